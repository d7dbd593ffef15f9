/*
 * Gathers memory, disk, uptime, load and identity figures by parsing kernel and system text files
 * read through the Host's Source. SystemStats runs the steps in a fixed order and returns the
 * first error, so it gives a full record or none. MountStats filters, measures and sorts what
 * Partitions lists and keeps the result under mu_; the other figures are read anew on each call.
 * The splitting helpers return views, so the file's text must outlive their results.
 */
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "pkg/host/host.hpp"
#include "platform/text/fmt.hpp"
#include "platform/text/unicode.hpp"

namespace tarnisol::host {

using platform::Error;
using platform::Fail;
using platform::Result;

const Error ErrZeroMemory = platform::NewError("zero memory reported");

namespace {

std::string_view Trim(std::string_view s) { return platform::strings::TrimSpace(s); }

// Splits at runs of blanks and tabs.
std::vector<std::string_view> Fields(std::string_view line) {
  // The pieces point into line and are never empty; a line of blanks gives an empty list, which
  // callers check by size before indexing.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') j++;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// "a\n\nb\n" calls f with "a", "" and "b"; the closing line end adds no further line. A return
// inside f skips just that line, not the rest of the text.
template <class F>
void ForEachLine(std::string_view text, F&& f) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    f(text.substr(pos, end - pos));
    pos = end + 1;
  }
}

// Mount table fields escape blanks, tabs, line ends and backslashes as \ooo.
std::string Unescape(std::string_view s) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    // The size test makes sure three characters follow the backslash. "\040" gives 0*64 + 4*8 + 0
    // = 32, a blank; anything that is not three octal digits is kept as written.
    if (s[i] == '\\' && s.size() - i > 3 &&
        oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      // Steps over the digits; the loop's own increment passes the backslash.
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

struct Partition {
  std::string Device;
  std::string Mount;
};

Result<std::vector<Partition>> Partitions(const Source& src) {
  std::vector<Partition> out;
  // The older mounts table is read only when this file cannot be, and then it is that table's
  // error which is returned.
  if (auto mi = src.ReadFile("/proc/self/mountinfo")) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    ForEachLine(*mi, [&](std::string_view line) {
      // Split first and unescape afterwards, or an escaped blank in a mount point would break the
      // field in two.
      auto f = Fields(line);
      if (f.size() < 5) return;
      std::string device;
      // The number of optional fields varies, so the "-" has to be searched for. In "36 35 98:0 /
      // /data rw shared:1 - ext4 /dev/sda1 rw" it is field 7, and the device is field 9. A line
      // without it is kept with an empty device.
      for (size_t i = 6; i < f.size(); i++) {
        if (f[i] == "-") {
          if (i + 2 < f.size()) device = Unescape(f[i + 2]);
          break;
        }
      }
      out.push_back({device, Unescape(f[4])});
    });
    return out;
  }
  auto m = src.ReadFile("/proc/self/mounts");
  if (!m) return Fail(m.error());
  ForEachLine(*m, [&](std::string_view line) {
    auto f = Fields(line);
    if (f.size() < 2) return;
    out.push_back({Unescape(f[0]), Unescape(f[1])});
  });
  return out;
}

// The "Key: value kB" figures of the kernel's memory information, in bytes.
Result<MemoryFigures> HostMemory(const Source& src) {
  auto text = src.ReadFile("/proc/meminfo");
  if (!text) return Fail(text.error());
  std::optional<uint64_t> total, free, buffers, cached, sreclaimable;
  ForEachLine(*text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view key = line.substr(0, colon);
    auto f = Fields(line.substr(colon + 1));
    if (f.empty()) return;
    auto v = ParseUint64(f[0]);
    if (!v) return;
    uint64_t bytes = *v;
    if (f.size() > 1 && f[1] == "kB") bytes *= 1024;
    // Keys are compared whole, so SwapCached is not taken for Cached.
    if (key == "MemTotal") total = bytes;
    else if (key == "MemFree") free = bytes;
    else if (key == "Buffers") buffers = bytes;
    else if (key == "Cached") cached = bytes;
    else if (key == "SReclaimable") sreclaimable = bytes;
  });
  // Only the total is required; other missing figures count as 0. With total 1000, free 200,
  // buffers 100 and cached 300, the used share is 40 percent.
  if (!total) return Fail(platform::NewError("no MemTotal in /proc/meminfo"));
  MemoryFigures m;
  m.Total = *total;
  if (*total > 0) {
    // In floating point: on a host whose counters do not add up the result
    // must not wrap around as an unsigned difference would.
    double used = static_cast<double>(*total) - static_cast<double>(free.value_or(0)) -
                  static_cast<double>(buffers.value_or(0)) - static_cast<double>(cached.value_or(0)) -
                  static_cast<double>(sreclaimable.value_or(0));
    m.UsedPercent = used / static_cast<double>(*total) * 100.0;
  }
  return m;
}

struct ContainerMemory {
  uint64_t Limit = 0, Current = 0, InactiveFile = 0;
};

// The unified control group's figures; none when a file is missing or holds
// no number ("max" for no limit is the usual case).
std::optional<ContainerMemory> CgroupMemory(const Source& src) {
  auto max = src.ReadFile("/sys/fs/cgroup/memory.max");
  auto cur = src.ReadFile("/sys/fs/cgroup/memory.current");
  auto stat = src.ReadFile("/sys/fs/cgroup/memory.stat");
  // All three files must give a number, otherwise MemoryStats uses the host's figures; a limit is
  // not combined with host usage.
  if (!max || !cur || !stat) return std::nullopt;
  auto limit = ParseUint64(Trim(*max));
  auto current = ParseUint64(Trim(*cur));
  if (!limit || !current) return std::nullopt;
  constexpr std::string_view kKey = "inactive_file";
  size_t p = stat->find(kKey);
  if (p == std::string::npos) return std::nullopt;
  size_t start = p + kKey.size();
  size_t nl = stat->find('\n', start);
  // The number must be closed by a line end; without one there are no container figures at all.
  if (nl == std::string::npos) return std::nullopt;
  auto inactive = ParseUint64(Trim(std::string_view(*stat).substr(start, nl - start)));
  if (!inactive) return std::nullopt;
  return ContainerMemory{*limit, *current, *inactive};
}

}  // namespace

Result<MemoryFigures> Host::MemoryStats() {
  if (auto c = CgroupMemory(src_)) {
    // A limit of 0 would be divided by below. It is reported as an error and does not fall back to
    // the host's memory.
    if (c->Limit == 0) return Fail(ErrZeroMemory);
    MemoryFigures m;
    m.Total = c->Limit;
    // Inactive file cache is taken off because the kernel can reclaim it: limit 1000, current 600
    // and inactive 100 give 50 percent. Floating point keeps the difference from wrapping when
    // inactive is the larger.
    m.UsedPercent = (static_cast<double>(c->Current) - static_cast<double>(c->InactiveFile)) /
                    static_cast<double>(c->Limit) * 100.0;
    return m;
  }
  return HostMemory(src_);
}

void SortDisks(std::vector<DiskStats>& disks) {
  std::stable_sort(disks.begin(), disks.end(), [](const DiskStats& a, const DiskStats& b) {
    // Zero totals are settled before dividing, since 0/0 is not a number and would break the
    // strict order the sort relies on. Two such disks compare equal and keep their mount table
    // order.
    if (a.Total == 0) return false;
    if (b.Total == 0) return true;
    return static_cast<double>(a.Used) / static_cast<double>(a.Total) <
           static_cast<double>(b.Used) / static_cast<double>(b.Total);
  });
}

Result<std::vector<DiskStats>> Host::MountStats() {
  {
    // The lock covers only the cache, not the scan, so a slow file system does not hold up other
    // callers. Two early callers may therefore both scan, and the later one's list stays. Callers
    // get a copy.
    std::lock_guard lock(mu_);
    if (disks_) return *disks_;
  }
  auto parts = Partitions(src_);
  // A failure is not stored, so the next call scans again.
  if (!parts) return Fail(parts.error());
  std::vector<DiskStats> disks;
  for (const Partition& p : *parts) {
    std::string_view m = p.Mount;
    if (m.starts_with("/dev") || m.starts_with("/sys") || m.starts_with("/proc")) continue;
    auto u = src_.StatFS(p.Mount);
    // A mount that cannot be measured is left out and does not fail the scan; the next test drops
    // file systems that have no blocks.
    if (!u) continue;
    if (u->Blocks * u->Bsize == 0) continue;
    DiskStats d;
    d.Mount = p.Mount;
    d.Partition = p.Device;
    // min keeps Used from wrapping if more blocks are free than exist. With 1000 blocks of 4096
    // bytes, 300 free and 250 available, Used is 700 blocks (2867200 bytes) and Total 950 (3891200
    // bytes), which leaves out the 50 reserved ones.
    d.Used = (u->Blocks - std::min(u->Bfree, u->Blocks)) * u->Bsize;
    d.Total = d.Used + u->Bavail * u->Bsize;
    d.ID = ids_.ID(d.Partition, d.Mount);
    disks.push_back(std::move(d));
  }
  SortDisks(disks);
  std::lock_guard lock(mu_);
  disks_ = disks;
  return disks;
}

Result<uint64_t> Host::Uptime() {
  auto text = src_.ReadFile("/proc/uptime");
  if (!text) return Fail(text.error());
  auto f = Fields(Trim(*text));
  if (f.empty()) return Fail(platform::NewError("malformed /proc/uptime"));
  // Cuts the fraction: "350735.47" gives 350735. Without a point, find returns npos and the whole
  // field is kept.
  std::string_view secs = f[0].substr(0, f[0].find('.'));
  auto v = ParseUint64(secs);
  if (!v) return Fail(v.error());
  return *v;
}

Result<std::array<double, 3>> Host::LoadAverage() {
  auto text = src_.ReadFile("/proc/loadavg");
  if (!text) return Fail(text.error());
  auto f = Fields(Trim(*text));
  if (f.size() < 3) return Fail(platform::NewError("malformed /proc/loadavg"));
  std::array<double, 3> out{};
  for (int i = 0; i < 3; i++) {
    // strtod needs a terminating zero, which a view into the line does not have.
    std::string s(f[i]);
    char* end = nullptr;
    out[i] = std::strtod(s.c_str(), &end);
    // Refuses a field with no number at all as well as one with text left over, such as "0.5x".
    if (end == s.c_str() || *end != '\0') return Fail(platform::Errorf("malformed /proc/loadavg: %q", s));
  }
  return out;
}

std::string HMACSHA256Hex(std::string_view key, std::string_view message) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // md has room for the largest digest; SHA-256 sets len to 32, which makes 64 digits. A failure
  // gives an empty text.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), md, &len) == nullptr) {
    return "";
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; i++) {
    // High half first: the byte 0xa7 becomes "a7".
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::string Host::HostHash() {
  for (const char* path : {"/var/lib/dbus/machine-id", "/etc/machine-id"}) {
    auto id = src_.ReadFile(path);
    if (!id) continue;
    std::string_view s = *id;
    while (!s.empty() && (s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    // The line end has to be off by now, as one extra byte in the key changes the whole hash. The
    // first file that can be read decides.
    return HMACSHA256Hex(Trim(s), kAppID);
  }
  return "";
}

Result<HostStats> Host::SystemStats() {
  HostStats st;
  auto mem = MemoryStats();
  if (!mem) return Fail(mem.error());
  auto disks = MountStats();
  if (!disks) return Fail(disks.error());
  auto up = Uptime();
  if (!up) return Fail(up.error());
  // Has no error to pass on: without a readable machine id the field stays empty and the record is
  // still returned.
  st.HostHash = HostHash();
  HeapFigures heap = src_.Heap();
  auto info = GetHostInfo(src_);
  if (!info) return Fail(info.error());
  auto load = LoadAverage();
  if (!load) return Fail(load.error());
  st.Uptime = *up;
  st.TotalMemory = mem->Total;
  st.ProcessHeapAlloc = heap.Alloc;
  st.ProcessSysMemory = heap.Sys;
  st.MemoryUsedPercent = mem->UsedPercent;
  // Moves the copy MountStats returned; the cached list is untouched.
  st.Disks = std::move(*disks);
  st.CPUCount = src_.CPUCount();
  st.VirtualizationSystem = info->VirtualizationSystem;
  st.VirtualizationRole = info->VirtualizationRole;
  st.LoadAverage = *load;
  return st;
}

Host& DefaultHost() {
  // Built on first use. DefaultSource's object is complete before this one, so it is also
  // destroyed after it and src_ stays valid.
  static Host h(DefaultSource());
  return h;
}

}  // namespace tarnisol::host
