/*
 * Answers the host's questions with direct system and C library calls, turning their failures into
 * Result errors. File paths are put under the root before use, while errors name the path the
 * caller gave; limits, users, process ids and heap figures ignore the root. The processor count is
 * fixed at program start and the rest is read anew on each call. DefaultSource hands out one
 * shared instance without a root.
 */
#include "pkg/host/source.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/text/fmt.hpp"
#include "platform/os/heap.hpp"

namespace tarnisol::host {

using platform::Error;
using platform::Fail;
using platform::Result;

namespace {

// The processors this process may run on, counted once when it starts so that
// a later change of the affinity mask does not change the report.
int CountCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts what this process may use: pinned to 2 of 8 processors, it gives 2.
  // If the call fails, the online processors are counted, and 1 is the last resort, so the result
  // is at least 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

const int kStartCPUCount = CountCPUs();

}  // namespace

Result<std::string> SystemSource::ReadFile(const std::string& path) const {
  const std::string full = Path(path);
  int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(platform::SysErr("open", path, errno));
  std::string out;
  char buf[8192];
  // Reads until the end instead of asking for the size first, because files under /proc commonly
  // report a size of 0.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int e = errno;
      ::close(fd);
      return Fail(platform::SysErr("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// stat follows symbolic links, so a dangling link counts as missing, and so does a path that may
// not be searched.
bool SystemSource::Exists(const std::string& path) const {
  struct stat st;
  return ::stat(Path(path).c_str(), &st) == 0;
}

Result<FsUsage> SystemSource::StatFS(const std::string& mountPoint) const {
  struct statvfs st;
  if (::statvfs(Path(mountPoint).c_str(), &st) != 0) {
    return Fail(platform::SysErr("statfs", mountPoint, errno));
  }
  FsUsage u;
  u.Blocks = st.f_blocks;
  u.Bfree = st.f_bfree;
  u.Bavail = st.f_bavail;
  // statvfs counts its blocks in fragments, so f_frsize is the right factor; f_bsize stands in
  // only when that is 0.
  u.Bsize = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  return u;
}

Result<Rlimit> SystemSource::GetRlimit(int resource) const {
  struct rlimit rl;
  if (::getrlimit(static_cast<__rlimit_resource>(resource), &rl) != 0) {
    return Fail(platform::SysErr("getrlimit", "", errno));
  }
  return Rlimit{static_cast<uint64_t>(rl.rlim_cur), static_cast<uint64_t>(rl.rlim_max)};
}

Result<std::string> SystemSource::LookupUser(uint32_t uid) const {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
  for (;;) {
    struct passwd pw;
    struct passwd* res = nullptr;
    int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
    // The buffer doubles while it is below 1 MiB: from 4096 that is at most eight times, after
    // which ERANGE is returned as the error.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // getpwuid_r returns its error number; an unknown user is no error there but a null result.
    if (rc != 0) return Fail(platform::SysErr("getpwuid", "", rc));
    if (res == nullptr) return Fail(platform::Errorf("user: unknown userid %d", uid));
    // pw_name points into buf, so it is copied before buf goes away.
    return std::string(res->pw_name);
  }
}

int SystemSource::Getpid() const { return static_cast<int>(::getpid()); }
int SystemSource::Getppid() const { return static_cast<int>(::getppid()); }

HeapFigures SystemSource::Heap() const {
  // The allocator that serves the program, and the C library's beside it.
  const platform::heap::Figures f = platform::heap::Read();
  HeapFigures h;
  h.Alloc = f.totalAllocated();
  h.Sys = f.totalObtained();
  return h;
}

int SystemSource::CPUCount() const { return kStartCPUCount; }

const Source& DefaultSource() {
  // The address stays the same for the whole run; OutputDebugInfo compares against it to recognise
  // the running system.
  static const SystemSource src;
  return src;
}

Result<uint64_t> ParseUint64(std::string_view s) {
  if (s.empty()) return Fail(platform::Errorf("strconv.ParseUint: parsing %q: invalid syntax", s));
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return Fail(platform::Errorf("strconv.ParseUint: parsing %q: invalid syntax", s));
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, as the product could wrap unnoticed. With v at
    // 1844674407370955161, a next digit of 5 gives exactly UINT64_MAX and passes, while 6 is
    // refused.
    if (v > (UINT64_MAX - d) / 10) {
      return Fail(platform::Errorf("strconv.ParseUint: parsing %q: value out of range", s));
    }
    v = v * 10 + d;
  }
  return v;
}

}  // namespace tarnisol::host
