// A host figure source with fixed answers: files from a table, everything else
// from fields the test sets.
#pragma once

#include <sys/resource.h>

#include <map>
#include <set>
#include <string>

#include "pkg/host/source.hpp"
#include "platform/text/fmt.hpp"

namespace tarnisol::host {

// Answers host queries from in-memory tables and plain fields, so a test fills those in first and
// then passes the object wherever a Source is taken. Lookups by path, mount, resource or uid
// return the stored entry, and a key missing from its table gives a failure instead of a default.
// Nothing is locked, so the tables must not change while another thread is asking.
class FakeSource : public Source {
 public:
  std::map<std::string, std::string> files;
  std::set<std::string> dirs;  // paths that exist without content
  // The value is a Result, so a test can also store a failure for a mount, which StatFS hands back
  // unchanged.
  std::map<std::string, platform::Result<FsUsage>> usage;
  std::map<int, Rlimit> limits;
  std::map<uint32_t, std::string> users;
  int pid = 100, ppid = 50, cpus = 4;
  HeapFigures heap{1000, 5000};

  platform::Result<std::string> ReadFile(const std::string& path) const override {
    auto it = files.find(path);
    if (it == files.end()) return platform::Fail(platform::SysErr("open", path, ENOENT));
    return it->second;
  }
  // A path listed just in dirs exists here, yet ReadFile on it fails with ENOENT.
  bool Exists(const std::string& path) const override { return files.count(path) || dirs.count(path); }
  platform::Result<FsUsage> StatFS(const std::string& mount) const override {
    auto it = usage.find(mount);
    if (it == usage.end()) return platform::Fail(platform::SysErr("statfs", mount, ENOENT));
    return it->second;
  }
  platform::Result<Rlimit> GetRlimit(int resource) const override {
    auto it = limits.find(resource);
    if (it == limits.end()) return platform::Fail(platform::SysErr("getrlimit", "", EINVAL));
    return it->second;
  }
  platform::Result<std::string> LookupUser(uint32_t uid) const override {
    auto it = users.find(uid);
    if (it == users.end()) return platform::Fail(platform::Errorf("user: unknown userid %d", uid));
    return it->second;
  }
  int Getpid() const override { return pid; }
  int Getppid() const override { return ppid; }
  HeapFigures Heap() const override { return heap; }
  int CPUCount() const override { return cpus; }
};

}  // namespace tarnisol::host
