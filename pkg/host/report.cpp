/*
 * Writes the debug report in a fixed order: build and library versions, operating system
 * information, this process and its parent, the figures of SystemStats, then the map count and
 * resource limits. ReadProcess gathers what is known of one process, and Put sends the finished
 * lines to the stream. A source that gives nothing drops its lines and the report goes on.
 * SystemStats gives all its figures or an error, so one failing step there drops that whole block.
 */
#include <gnu/libc-version.h>
#include <sys/resource.h>

#include <string_view>

#include "ingest/log/os_info.hpp"
#include "pkg/host/host.hpp"
#include "pkg/utils/utils.hpp"
#include "platform/text/fmt.hpp"

namespace tarnisol::host {

namespace {

constexpr uint32_t kAPIMajor = 0;
constexpr uint32_t kAPIMinor = 2;

// Flushes after each line, so the lines before a later crash have already been handed on.
void Put(std::ostream& w, const std::string& line) {
  w.write(line.data(), static_cast<std::streamsize>(line.size()));
  w.flush();
  w.clear();  // a failed write is ignored; the next line is still tried
}

// The run-time platform this program was built with.
std::string RuntimeVersion() { return std::string("g++ ") + __VERSION__ + ", glibc " + gnu_get_libc_version(); }

struct ProcessInfo {
  bool exists = false;
  std::optional<std::string> cmdline;
  std::optional<std::string> user;
};

// Command line and user are looked up separately, so either can be missing alone. A process that
// ends between the reads just leaves the later fields unset.
ProcessInfo ReadProcess(const Source& src, int pid) {
  ProcessInfo p;
  const std::string dir = "/proc/" + std::to_string(pid);
  p.exists = src.Exists(dir);
  if (!p.exists) return p;
  if (auto raw = src.ReadFile(dir + "/cmdline")) {
    // The argument list: split at zero bytes, empty pieces dropped, joined
    // by single blanks.
    std::string out;
    size_t pos = 0;
    const std::string& s = *raw;
    // "a\0-b\0" becomes "a -b"; the empty piece after the last zero byte is dropped.
    while (pos <= s.size()) {
      size_t end = s.find('\0', pos);
      if (end == std::string::npos) end = s.size();
      if (end > pos) {
        if (!out.empty()) out += ' ';
        out.append(s, pos, end - pos);
      }
      pos = end + 1;
    }
    // An empty file, as kernel threads have, still sets an empty text, so its report line appears
    // without a value.
    p.cmdline = out;
  }
  if (auto status = src.ReadFile(dir + "/status")) {
    // "Uid:\t<real>\t<effective>\t<saved>\t<fs>"
    size_t at = status->find("\nUid:");
    // Searching with the line end in front finds the label only at the start of a line. Adding 1
    // steps over that line end, so at points to the 'U' in both cases.
    if (at == std::string::npos && status->starts_with("Uid:")) at = 0;
    else if (at != std::string::npos) at += 1;
    if (at != std::string::npos) {
      // Takes the first number after the label, the real user id: "Uid:\t1000\t1000" gives start
      // 5, end 9 and "1000". start must be checked before substr, which throws on npos.
      size_t start = status->find_first_not_of(" \t", at + 4);
      size_t end = status->find_first_of(" \t\n", start);
      if (start != std::string::npos) {
        // An id above 32 bits is dropped here, since the cast below would cut it down to another
        // user's number.
        if (auto uid = ParseUint64(std::string_view(*status).substr(start, end - start)); uid && *uid <= UINT32_MAX) {
          if (auto name = src.LookupUser(static_cast<uint32_t>(*uid))) p.user = *name;
        }
      }
    }
  }
  return p;
}

}  // namespace

void Host::OutputDebugInfo(std::ostream& w) {
  const utils::Version& v = utils::BuildVersion();
  Put(w, platform::Sprintf("Version\t\t%d.%d.%d\n", v.Major, v.Minor, v.Point));
  Put(w, platform::Sprintf("Runtime:\t%s\n", RuntimeVersion()));
  Put(w, platform::Sprintf("API Version\t%d.%d\n", kAPIMajor, kAPIMinor));
  Put(w, platform::Sprintf("Build Date\t%s\n", v.BuildDate.Format(utils::kBuildDateLayout)));
  Put(w, platform::Sprintf("Build ID\t%s\n", v.BuildID));
  if (&src_ == &DefaultSource()) {
    log::PrintOSInfo(w);
  } else {
    log::PrintOSInfo(w, src_);
  }
  // Put clears the stream only after its own write, so an error left by PrintOSInfo would lose the
  // next line.
  w.clear();

  ProcessInfo self = ReadProcess(src_, src_.Getpid());
  if (self.exists && self.cmdline) Put(w, platform::Sprintf("Cmdline\t\t%s\n", *self.cmdline));
  if (self.exists && self.user) Put(w, platform::Sprintf("Executing user\t%s\n", *self.user));
  const int ppid = src_.Getppid();
  // Written even when the parent has no directory under /proc, as when it lives outside this
  // process's PID namespace.
  Put(w, platform::Sprintf("Parent PID\t%d\n", ppid));
  ProcessInfo parent = ReadProcess(src_, ppid);
  if (parent.exists && parent.cmdline) Put(w, platform::Sprintf("Parent cmdline\t%s\n", *parent.cmdline));
  if (parent.exists && parent.user) Put(w, platform::Sprintf("Parent user\t%s\n", *parent.user));

  // Disks and load averages are collected too but not printed; a failure of either still drops
  // these lines.
  if (auto st = SystemStats()) {
    Put(w, platform::Sprintf("Total memory\t%v\n", st->TotalMemory));
    Put(w, platform::Sprintf("Memory used\t%v%%\n", st->MemoryUsedPercent));
    Put(w, platform::Sprintf("Process heap allocation\t%v\n", st->ProcessHeapAlloc));
    Put(w, platform::Sprintf("Process sys reserved\t%v\n", st->ProcessSysMemory));
    Put(w, platform::Sprintf("CPU count\t%v\n", st->CPUCount));
    Put(w, platform::Sprintf("Host hash\t%v\n", st->HostHash));
    Put(w, platform::Sprintf("Virtualization role\t%v\n", st->VirtualizationRole));
    Put(w, platform::Sprintf("Virtualization system\t%v\n", st->VirtualizationSystem));
  }

  if (auto mmc = src_.ReadFile("/proc/sys/vm/max_map_count")) {
    // No line end in the format: the kernel's text brings its own.
    Put(w, platform::Sprintf("max_map_count\t%v", *mmc));
  }
  struct Limit {
    int resource;
    const char* label;
  };
  static constexpr Limit kLimits[] = {
      {RLIMIT_AS, "RLIMIT_AS (address space)"},   {RLIMIT_DATA, "RLIMIT_DATA (data seg)"},
      {RLIMIT_FSIZE, "RLIMIT_FSIZE (file size)"}, {RLIMIT_NOFILE, "RLIMIT_NOFILE (file count)"},
      {RLIMIT_STACK, "RLIMIT_STACK (stack size)"},
  };
  for (const Limit& l : kLimits) {
    if (auto r = src_.GetRlimit(l.resource)) Put(w, platform::Sprintf("%s\t%v / %v\n", l.label, r->Cur, r->Max));
  }
}

}  // namespace tarnisol::host
