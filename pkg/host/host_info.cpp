/*
 * Works out which distribution and which container or hypervisor the process sees, from text files
 * and path probes read through a Source. GetHostInfo takes the first os-release file that can be
 * read, pulls single keys out of it and maps the id to a family, then hands the same record to
 * DetectVirtualization for the last two fields. Only the os-release step can fail; the probes
 * treat an unreadable file as no evidence. Nothing is kept between calls.
 */
#include "pkg/host/host_info.hpp"

#include <string_view>
#include <vector>

#include "platform/text/unicode.hpp"

namespace tarnisol::host {

using platform::Fail;
using platform::Result;

namespace {

bool Contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

std::string Trim(std::string_view s) { return std::string(platform::strings::TrimSpace(s)); }

// The value of KEY=value in an os-release text, without its quotes.
std::string ReleaseValue(std::string_view text, std::string_view key) {
  size_t pos = 0;
  // A last line without a line end is still looked at: end falls back to the text's size, and pos
  // then becomes size + 1, which ends the loop.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = platform::strings::TrimSpace(text.substr(pos, end - pos));
    // The '=' must follow the key directly, so a search for ID does not stop at ID_LIKE=. The size
    // test comes first to keep line[key.size()] in range.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      std::string_view v = line.substr(key.size() + 1);
      // Quotes go only as a matching pair, and the length test keeps a lone quote from counting as
      // both ends.
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        v = v.substr(1, v.size() - 2);
      }
      return std::string(v);
    }
    pos = end + 1;
  }
  return "";
}

std::string FamilyOf(const std::string& id, const std::string& idLike) {
  static const std::vector<std::pair<std::string_view, std::string_view>> kFamilies = {
      {"debian", "debian"}, {"ubuntu", "debian"}, {"linuxmint", "debian"}, {"raspbian", "debian"},
      {"fedora", "fedora"}, {"rhel", "rhel"},     {"centos", "rhel"},      {"rocky", "rhel"},
      {"almalinux", "rhel"}, {"ol", "rhel"},      {"amzn", "rhel"},        {"opensuse", "suse"},
      {"opensuse-leap", "suse"}, {"sles", "suse"}, {"alpine", "alpine"},   {"arch", "arch"},
      {"gentoo", "gentoo"},
  };
  // The table goes before ID_LIKE, so ubuntu gives debian whatever else the file says. An id not
  // listed, with ID_LIKE "rhel centos fedora", gives rhel.
  for (const auto& [k, f] : kFamilies) {
    if (id == k) return std::string(f);
  }
  // Otherwise the first distribution it names itself like.
  std::string_view like = idLike;
  size_t sp = like.find(' ');
  // Without a blank, sp is npos and the whole text is taken; an empty ID_LIKE gives an empty
  // family.
  return std::string(like.substr(0, sp));
}

// First match wins: the container the process runs in is the most telling
// fact, then the hypervisor below it.
void DetectVirtualization(const Source& src, HostInfo& info) {
  auto set = [&](std::string_view sys, std::string_view role) {
    info.VirtualizationSystem = sys;
    info.VirtualizationRole = role;
  };
  if (src.Exists("/.dockerenv")) return set("docker", "guest");
  if (src.Exists("/run/.containerenv")) return set("podman", "guest");
  if (auto env = src.ReadFile("/proc/1/environ")) {
    std::string_view e = *env;
    size_t p = e.find("container=");
    // The name has to begin an entry, at the start of the text or just after a zero byte, so that
    // a variable whose name merely ends in "container" is not taken for it.
    if (p != std::string_view::npos && (p == 0 || e[p - 1] == '\0')) {
      // 10 is the length of "container=". The value runs to the next zero byte, and an empty one
      // falls through to the later probes.
      std::string_view v = e.substr(p + 10);
      v = v.substr(0, v.find('\0'));
      if (!v.empty()) return set(v, "guest");
    }
  }
  if (auto cg = src.ReadFile("/proc/self/cgroup")) {
    if (Contains(*cg, "docker")) return set("docker", "guest");
    if (Contains(*cg, "lxc")) return set("lxc", "guest");
    if (Contains(*cg, "kubepods")) return set("kubernetes", "guest");
  }
  if (src.Exists("/proc/vz")) return set("openvz", src.Exists("/proc/bc") ? "host" : "guest");
  if (src.Exists("/proc/xen")) {
    auto caps = src.ReadFile("/proc/xen/capabilities");
    // Capabilities that cannot be read count as a guest; only a text naming control_d makes it the
    // host.
    return set("xen", caps && Contains(*caps, "control_d") ? "host" : "guest");
  }
  if (auto mods = src.ReadFile("/proc/modules")) {
    // The trailing blank keeps kvm_intel from matching as kvm. The first line has no line end
    // before it, hence the second test.
    if (Contains(*mods, "\nkvm ") || mods->starts_with("kvm ")) return set("kvm", "host");
    if (Contains(*mods, "vboxdrv")) return set("vbox", "host");
    if (Contains(*mods, "vboxguest")) return set("vbox", "guest");
    if (Contains(*mods, "vmw_balloon") || Contains(*mods, "vmw_vmci")) return set("vmware", "guest");
  }
  // DMI files that cannot be read leave these texts empty, which matches no test below, so control
  // goes on to cpuinfo.
  std::string vendor;
  if (auto v = src.ReadFile("/sys/class/dmi/id/sys_vendor")) vendor = Trim(*v);
  std::string product;
  if (auto p = src.ReadFile("/sys/class/dmi/id/product_name")) product = Trim(*p);
  if (vendor == "QEMU" || product == "KVM" || Contains(product, "QEMU")) return set("kvm", "guest");
  if (Contains(vendor, "VMware")) return set("vmware", "guest");
  if (Contains(product, "VirtualBox")) return set("vbox", "guest");
  if (Contains(vendor, "Xen") || Contains(product, "HVM domU")) return set("xen", "guest");
  if (Contains(vendor, "Microsoft") && Contains(product, "Virtual Machine")) return set("hyperv", "guest");
  if (auto cpu = src.ReadFile("/proc/cpuinfo")) {
    if (Contains(*cpu, "QEMU Virtual CPU") || Contains(*cpu, "Common KVM processor") ||
        Contains(*cpu, "Common 32-bit KVM processor")) {
      return set("kvm", "guest");
    }
  }
}

}  // namespace

Result<HostInfo> GetHostInfo(const Source& src) {
  HostInfo info;
  std::string text;
  bool found = false;
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    auto r = src.ReadFile(path);
    if (r) {
      text = std::move(*r);
      found = true;
      break;
    }
    // Only a missing file moves on to the next path; any other error ends the call, so that the
    // second file does not hide it.
    if (!platform::Is(r.error(), platform::ErrNotExist)) return Fail(r.error());
  }
  if (found) {
    std::string id = ReleaseValue(text, "ID");
    info.Platform = id;
    info.PlatformFamily = FamilyOf(id, ReleaseValue(text, "ID_LIKE"));
    info.PlatformVersion = ReleaseValue(text, "VERSION_ID");
    // Debian names only its major release in os-release; the point release
    // is in debian_version.
    if (id == "debian") {
      if (auto dv = src.ReadFile("/etc/debian_version")) {
        std::string v = Trim(*dv);
        if (!v.empty()) info.PlatformVersion = v;
      }
    }
  }
  DetectVirtualization(src, info);
  return info;
}

}  // namespace tarnisol::host
