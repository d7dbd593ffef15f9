// Host debug report and host statistics.
//
// OutputDebugInfo writes a plain-text report about the build, this process,
// its parent and the host, one "label<TAB>value" line per item, for support
// staff reading the file that receives standard error. SystemStats collects
// the figures behind its memory and host lines; its memory figures prefer the
// limits of the process's own (unified hierarchy) control group over the
// host's.
//
// The package-level functions use the running system. A Host object over
// another Source (fixture files, fixed answers) does the same work on those;
// each Host keeps its own cache of mounted partitions.
#pragma once

#include <array>
#include <map>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/host/host_info.hpp"
#include "pkg/host/source.hpp"
#include "platform/error.hpp"

namespace tarnisol::host {

// One mounted partition and its usage.
struct DiskStats {
  std::string Mount;      // mount point
  std::string Partition;  // device
  uint64_t Total = 0;     // bytes: Used plus the bytes available to unprivileged users
  uint64_t Used = 0;      // bytes
  std::string ID;         // disk identifier; always empty in this system
  friend bool operator==(const DiskStats&, const DiskStats&) = default;
};

struct HostStats {
  uint64_t Uptime = 0;            // seconds since the host booted
  uint64_t TotalMemory = 0;       // the container's limit, else the host's total
  uint64_t ProcessHeapAlloc = 0;  // bytes allocated on this process's heap
  uint64_t ProcessSysMemory = 0;  // bytes the process's allocator obtained from the system
  double MemoryUsedPercent = 0;
  std::vector<DiskStats> Disks;
  int CPUCount = 0;
  std::string HostHash;  // 64 lower-case hex digits, or empty
  std::string VirtualizationSystem;
  std::string VirtualizationRole;
  std::array<double, 3> LoadAverage{};  // 1, 5 and 15 minutes
};

struct MemoryFigures {
  uint64_t Total = 0;
  double UsedPercent = 0;
};

// The application identifier the host hash is computed over.
inline constexpr std::string_view kAppID = "tarnisol";

// The failure of a container reporting a memory limit of 0.
extern const platform::Error ErrZeroMemory;  // "zero memory reported"

// The disk identifiers by (partition, mount), with its own lock. No table
// is ever made in this system, so every disk's identifier is empty.
class diskIDTracker {
 public:
  std::string ID(std::string_view partition, std::string_view mount) {
    std::lock_guard lock(mu_);
    if (!table_) return {};
    auto it = table_->find({std::string(partition), std::string(mount)});
    return it == table_->end() ? std::string() : it->second;
  }

 private:
  std::mutex mu_;
  std::optional<std::map<std::pair<std::string, std::string>, std::string>> table_;
};

class Host {
 public:
  explicit Host(const Source& src) : src_(src) {}

  // Writes the report; never fails (each missing source drops its lines).
  void OutputDebugInfo(std::ostream& w);
  // On failure the first failing step's error (memory, mounts, uptime, host
  // information, load averages).
  platform::Result<HostStats> SystemStats();
  platform::Result<MemoryFigures> MemoryStats();
  // The first successful scan is kept for the life of this object.
  platform::Result<std::vector<DiskStats>> MountStats();
  platform::Result<uint64_t> Uptime();
  platform::Result<std::array<double, 3>> LoadAverage();
  // HMAC-SHA256 of kAppID keyed with the machine id; empty without one.
  std::string HostHash();

 private:
  const Source& src_;
  std::mutex mu_;
  std::optional<std::vector<DiskStats>> disks_;
  diskIDTracker ids_;
};

// The process-wide host over the running system.
Host& DefaultHost();

inline void OutputDebugInfo(std::ostream& w) { DefaultHost().OutputDebugInfo(w); }
inline platform::Result<HostStats> SystemStats() { return DefaultHost().SystemStats(); }
inline platform::Result<MemoryFigures> MemoryStats() { return DefaultHost().MemoryStats(); }
inline platform::Result<std::vector<DiskStats>> MountStats() { return DefaultHost().MountStats(); }
inline platform::Result<uint64_t> Uptime() { return DefaultHost().Uptime(); }

// HMAC-SHA256 of `message` keyed with `key`, as 64 lower-case hex digits.
std::string HMACSHA256Hex(std::string_view key, std::string_view message);

// Orders disks by used fraction, smallest first; a disk whose Total is 0
// sorts after every other.
void SortDisks(std::vector<DiskStats>& disks);

}  // namespace tarnisol::host
