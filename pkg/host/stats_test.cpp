/*
 * Checks the memory, disk, identity and uptime figures that Host derives from system files, and
 * the debug report it prints from them. Most tests feed it an in-memory FakeSource; two read real
 * files through SystemSource under a temporary directory. The fixtures build on one another:
 * MountFixture gives the mount table, StatsFixture adds what the full record needs, and
 * ReportFixture adds processes, users and limits, so an edit to a lower one can move expectations
 * in tests that use a higher one. The report tests compare against kFullReport or a copy of it
 * with lines dropped or replaced. Host keeps a successful mount scan, so a test that needs other
 * mounts needs a new Host.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>

#include "tests/support/fake_source.hpp"
#include "pkg/host/host.hpp"

namespace tarnisol::host {
namespace {

// MemAvailable is set so that it would give another answer: 1000 - 700 = 300 would be 30%, while
// the tests expect 50% from the free, buffer, cache and reclaimable figures.
constexpr const char* kMeminfo =
    "MemTotal:           1000 kB\n"
    "MemFree:             100 kB\n"
    "MemAvailable:        700 kB\n"
    "Buffers:              50 kB\n"
    "Cached:              200 kB\n"
    "SwapCached:            0 kB\n"
    "SReclaimable:        150 kB\n";

// Container figures count only when limit, current use and inactive_file can all be read and
// parsed; otherwise the host figures from kMeminfo are expected. The container percentage is
// (current - inactive_file) / max: for the 1 GiB case (512 - 256) / 1024 MiB = 25%.
TEST(MemoryStats, ContainerAndHostFigures) {
  const uint64_t GiB = 1ull << 30, MiB = 1ull << 20;
  struct Case {
    const char* name;
    const char* max;  // nullptr: file missing
    const char* current;
    const char* stat;
    // 1024000 is the host total, 1000 kB * 1024, so in this table it marks the cases that fall
    // back to the host. The container cases expect the limit itself.
    uint64_t total;   // expected
    double percent;
    // A limit of zero is an error of its own and does not fall back to the host figures.
    bool zeroErr;
  };
  // These strings must stay named locals that outlive the table: Case holds only the pointers from
  // c_str().
  const std::string limit1G = std::to_string(GiB) + "\n";
  const std::string cur512 = std::to_string(512 * MiB) + "\n";
  // The key is found as plain text, not as a whole word at the start of a line. In the case "first
  // occurrence wins" the match inside total_inactive_file gives (600 - 100) / 1000 = 50%; the
  // later line would give 10%.
  const std::string stat256 = "anon 1\nfile 2\nactive_file 3\ninactive_file " + std::to_string(256 * MiB) + "\nslab 4\n";
  const Case cases[] = {
      // host: used = 1000 - 100 - 50 - 200 - 150 = 500 of 1000
      {"max means no limit", "max\n", "4096\n", "inactive_file 1\n", 1024000, 50, false},
      {"1 GiB limit", limit1G.c_str(), cur512.c_str(), stat256.c_str(), GiB, 25, false},
      {"zero limit", "0\n", "10\n", "inactive_file 1\n", 0, 0, true},
      {"current missing", "1000\n", nullptr, "inactive_file 1\n", 1024000, 50, false},
      {"stat missing", "1000\n", "10\n", nullptr, 1024000, 50, false},
      {"no inactive_file", "1000\n", "10\n", "anon 5\n", 1024000, 50, false},
      {"inactive_file without line end", "1000\n", "600\n", "anon 5\ninactive_file 100", 1024000, 50, false},
      {"first occurrence wins", "1000\n", "600\n", "total_inactive_file 100\ninactive_file 500\n", 1000, 50, false},
      {"blanks around numbers", "  1000 \n", "\t600\n", "inactive_file   100  \n", 1000, 50, false},
      {"not a number", "1000\n", "6x\n", "inactive_file 1\n", 1024000, 50, false},
      // the difference is negative: the result is too, it must not wrap
      {"inactive above current", "100\n", "10\n", "inactive_file 20\n", 100, -10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSource src;
    src.files["/proc/meminfo"] = kMeminfo;
    // A null pointer leaves the path out of the source altogether, which is a different case from
    // a file with unusable content.
    if (c.max) src.files["/sys/fs/cgroup/memory.max"] = c.max;
    if (c.current) src.files["/sys/fs/cgroup/memory.current"] = c.current;
    if (c.stat) src.files["/sys/fs/cgroup/memory.stat"] = c.stat;
    Host h(src);
    auto m = h.MemoryStats();
    if (c.zeroErr) {
      // An ASSERT that fails leaves the whole test function, so the cases after it do not run; the
      // EXPECT checks let the loop go on.
      ASSERT_FALSE(m);
      EXPECT_TRUE(m.error() == ErrZeroMemory);
      EXPECT_EQ(m.error().Message(), "zero memory reported");
      continue;
    }
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->Total, c.total);
    EXPECT_DOUBLE_EQ(m->UsedPercent, c.percent);
  }
}

TEST(MemoryStats, HostFailureFails) {
  FakeSource src;  // no cgroup files, no meminfo
  Host h(src);
  EXPECT_FALSE(h.MemoryStats());
  // A meminfo that can be read but has no MemTotal must fail as well, since there is no total to
  // take a percentage of.
  src.files["/proc/meminfo"] = "MemFree: 5 kB\n";
  EXPECT_FALSE(h.MemoryStats());
}

// The mount table behind the disk tests. /devices and /system are ext4 mounts on ordinary devices,
// yet they are expected to be skipped along with /dev and /sys: the filter goes by the leading
// text of the mount path, not by whole path components or by file system type. /mnt/fail gets no
// usage entry below and is expected to be left out without failing the scan.
FakeSource MountFixture() {
  FakeSource src;
  src.files["/proc/self/mountinfo"] =
      "20 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "21 20 0:5 / /dev rw - devtmpfs devtmpfs rw\n"
      "22 21 0:6 / /dev/shm rw - tmpfs tmpfs rw\n"
      "23 20 0:7 / /sys rw - sysfs sysfs rw\n"
      "24 23 0:8 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"
      "25 20 0:9 / /proc rw - proc proc rw\n"
      "26 20 0:10 / /devices rw shared:5 - ext4 /dev/vdb rw\n"
      "27 20 0:11 / /system rw - ext4 /dev/vdc rw\n"
      "28 20 0:12 / /data rw shared:1 master:2 - xfs /dev/vdd rw\n"
      "29 20 0:13 / /mnt/zero rw - tmpfs none rw\n"
      "30 20 0:14 / /mnt/fail rw - nfs srv:/x rw\n"
      "31 20 0:15 / /mnt/my\\040disk rw - ext4 /dev/disk\\040one rw\n"
      "32 20 0:16 / /mnt/full rw - ext4 /dev/vde rw\n";
  // Arguments are counts of 4096-byte blocks. Used is blocks - bfree and total is used + bavail,
  // so blocks reserved from ordinary users do not count: for / that is 1000 - 400 = 600 used and
  // 600 + 300 = 900 total.
  auto ok = [](uint64_t blocks, uint64_t bfree, uint64_t bavail) {
    return platform::Result<FsUsage>(FsUsage{blocks, bfree, bavail, 4096});
  };
  // The pseudo mounts get good usage figures on purpose: if the path filter let one through, it
  // would show up in the result instead of being dropped for lack of usage.
  for (const char* m : {"/dev", "/dev/shm", "/sys", "/sys/fs/cgroup", "/proc", "/devices", "/system"}) {
    src.usage[m] = ok(100, 50, 50);
  }
  src.usage["/"] = ok(1000, 400, 300);            // used 600, total 900
  src.usage["/data"] = ok(1000, 900, 900);        // used 100, total 1000
  src.usage["/mnt/zero"] = ok(0, 0, 0);           // size 0: skipped
  // The key has a real space: the \040 escapes of the mount table must be decoded before usage is
  // asked for, and in the device name too.
  src.usage["/mnt/my disk"] = ok(1000, 500, 500); // used 500, total 1000
  // Kept although its total is 0, because its block count is 10; only a mount with zero blocks,
  // such as /mnt/zero, is left out.
  src.usage["/mnt/full"] = ok(10, 10, 0);         // used 0, total 0: last
  return src;
}

TEST(MountStats, SkipsPseudoAndEmptyAndSorts) {
  FakeSource src = MountFixture();
  Host h(src);
  auto disks = h.MountStats();
  ASSERT_TRUE(disks) << disks.error().Message();
  // Ordered by used share, lowest first: 100/1000, 500/1000, 600/900, and then the mount whose
  // total is 0.
  const std::vector<DiskStats> want = {
      {"/data", "/dev/vdd", 1000 * 4096, 100 * 4096, ""},
      {"/mnt/my disk", "/dev/disk one", 1000 * 4096, 500 * 4096, ""},
      {"/", "/dev/vda", 900 * 4096, 600 * 4096, ""},
      {"/mnt/full", "/dev/vde", 0, 0, ""},
  };
  EXPECT_EQ(*disks, want);

  // The first successful scan is kept.
  src.files.erase("/proc/self/mountinfo");
  // Changing the usage as well catches a cache that holds only the mount table: a fresh query
  // would now report / as 0 of 1 byte.
  src.usage["/"] = platform::Result<FsUsage>(FsUsage{1, 1, 1, 1});
  auto again = h.MountStats();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, want);
}

TEST(MountStats, FallsBackToMountsAndFailsWithoutTable) {
  FakeSource src;
  // The Host is built before the source has any files and must see the ones added later, so it has
  // to read through to src and not from a copy taken here.
  Host h(src);
  EXPECT_FALSE(h.MountStats());  // a failure is not cached
  // This older table format puts the device first and the mount point second, and is read when
  // mountinfo is not there.
  src.files["/proc/self/mounts"] = "/dev/vda / ext4 rw 0 0\nproc /proc proc rw 0 0\n";
  src.usage["/"] = platform::Result<FsUsage>(FsUsage{10, 5, 4, 1024});
  auto disks = h.MountStats();
  ASSERT_TRUE(disks);
  ASSERT_EQ(disks->size(), 1u);
  // Used is 10 - 5 = 5 blocks and total is 5 + 4 = 9 blocks, scaled by this entry's block size of
  // 1024.
  EXPECT_EQ((*disks)[0], (DiskStats{"/", "/dev/vda", 9 * 1024, 5 * 1024, ""}));
}

// Shares are 0.1, 0.5 and 1.0 for tenth, half and full. A zero total has no share (0/0 is NaN,
// which would break the ordering a sort relies on), so those entries must be handled apart and go
// last. Only their totals are checked, which leaves the order between z1 and z2 open.
TEST(SortDisks, ZeroTotalNeverFirst) {
  std::vector<DiskStats> d = {
      {"z1", "", 0, 0, ""}, {"half", "", 10, 5, ""}, {"z2", "", 0, 0, ""},
      {"full", "", 10, 10, ""}, {"tenth", "", 100, 10, ""},
  };
  SortDisks(d);
  ASSERT_EQ(d.size(), 5u);
  EXPECT_EQ(d[0].Mount, "tenth");
  EXPECT_EQ(d[1].Mount, "half");
  EXPECT_EQ(d[2].Mount, "full");
  EXPECT_EQ(d[3].Total, 0u);
  EXPECT_EQ(d[4].Total, 0u);
}

// Expected digests: HMAC-SHA256 over "tarnisol" from Python's hmac module.
TEST(HostHash, MachineIdSources) {
  // kA is the digest for idA and kB the one for idB, so the result shows which file supplied the
  // id.
  const std::string kA = "4d3f9e5d185de2366870f26b6e34e88e3fbb63c36e3c7ce04a41df0b9ab457be";
  const std::string kB = "f36653fbff82fe35a682fcd108a43ad6fda4f145072289c5ae93cbfb0cfaf401";
  const std::string idA = "0123456789abcdef0123456789abcdef", idB = "fedcba9876543210fedcba9876543210";
  struct Case {
    const char* name;
    // nullopt means that the file does not exist. With neither file the hash is empty, which is
    // not an error.
    std::optional<std::string> dbus, etc;
    std::string want;
  };
  const Case cases[] = {
      {"etc only", std::nullopt, idA + "\n", kA},
      {"dbus preferred", idB + "\n", idA + "\n", kB},
      {"line ends and blanks", std::nullopt, "\r\n  " + idA + " \t\n\r\n", kA},
      {"neither", std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSource src;
    if (c.dbus) src.files["/var/lib/dbus/machine-id"] = *c.dbus;
    if (c.etc) src.files["/etc/machine-id"] = *c.etc;
    Host h(src);
    EXPECT_EQ(h.HostHash(), c.want);
    EXPECT_EQ(h.HostHash(), c.want);  // the same inputs, the same hash
  }
}

// Adds to the mounts what SystemStats reads. There are no cgroup files, so memory comes from the
// host figures. FirstFailureWins removes entries from this fixture one or two at a time, so each
// path it names must be present here.
FakeSource StatsFixture() {
  FakeSource src = MountFixture();
  src.files["/proc/meminfo"] = kMeminfo;
  src.files["/proc/uptime"] = "12345.67 999.00\n";
  src.files["/proc/loadavg"] = "0.50 1.25 2.00 1/100 4242\n";
  src.files["/etc/machine-id"] = "0123456789abcdef0123456789abcdef\n";
  src.files["/etc/os-release"] = "ID=debian\nVERSION_ID=\"12\"\n";
  src.files["/.dockerenv"] = "";
  return src;
}

TEST(SystemStats, AssemblesRecord) {
  FakeSource src = StatsFixture();
  Host h(src);
  auto st = h.SystemStats();
  ASSERT_TRUE(st) << st.error().Message();
  // The fraction is cut off, not rounded: 12345.67 becomes 12345.
  EXPECT_EQ(st->Uptime, 12345u);
  EXPECT_EQ(st->TotalMemory, 1024000u);
  EXPECT_EQ(st->MemoryUsedPercent, 50);
  EXPECT_EQ(st->ProcessHeapAlloc, 1000u);
  EXPECT_EQ(st->ProcessSysMemory, 5000u);
  EXPECT_EQ(st->Disks.size(), 4u);
  EXPECT_EQ(st->CPUCount, 4);
  EXPECT_EQ(st->HostHash, "4d3f9e5d185de2366870f26b6e34e88e3fbb63c36e3c7ce04a41df0b9ab457be");
  EXPECT_EQ(st->VirtualizationSystem, "docker");
  EXPECT_EQ(st->VirtualizationRole, "guest");
  EXPECT_EQ(st->LoadAverage, (std::array<double, 3>{0.5, 1.25, 2.0}));
}

// Pins the order in which SystemStats gathers its parts: memory, mounts, uptime, load. Removing
// two files at once shows the order, because the error must name the one that is needed first.
TEST(SystemStats, FirstFailureWins) {
  struct Case {
    const char* name;
    std::vector<std::string> remove;
    // For the mounts case this is /proc/self/mounts although mountinfo was removed: the fallback
    // is tried last and its error is the one reported. An empty text means that the call must
    // succeed.
    std::string wantText;  // a part of the error text
  };
  const Case cases[] = {
      {"memory before uptime", {"/proc/meminfo", "/proc/uptime"}, "/proc/meminfo"},
      {"mounts before uptime", {"/proc/self/mountinfo", "/proc/uptime"}, "/proc/self/mounts"},
      {"uptime before load", {"/proc/uptime", "/proc/loadavg"}, "/proc/uptime"},
      {"load", {"/proc/loadavg"}, "/proc/loadavg"},
      {"machine id is not a failure", {"/etc/machine-id"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSource src = StatsFixture();
    for (const auto& f : c.remove) src.files.erase(f);
    Host h(src);
    auto st = h.SystemStats();
    if (c.wantText.empty()) {
      ASSERT_TRUE(st);
      EXPECT_EQ(st->HostHash, "");
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find(c.wantText), std::string::npos) << st.error().Message();
  }
}

// On Debian the point release from debian_version replaces VERSION_ID, so 12 becomes 12.11. Values
// may be bare or in single or double quotes. Having no release file is not an error and leaves the
// platform fields empty. A loaded kvm module marks a host, while the QEMU vendor string marks a
// guest.
TEST(HostInfo, PlatformAndVirtualization) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::string platform, version, family, virt, role;
  };
  const Case cases[] = {
      {"debian point release",
       {{"/etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\nID=debian\n"},
        {"/etc/debian_version", "12.11\n"}},
       "debian", "12.11", "debian", "", ""},
      {"ubuntu in docker",
       {{"/etc/os-release", "ID=ubuntu\nID_LIKE=debian\nVERSION_ID=\"22.04\"\n"}, {"/.dockerenv", ""}},
       "ubuntu", "22.04", "debian", "docker", "guest"},
      {"usr lib fallback, lxc", {{"/usr/lib/os-release", "ID='alpine'\nVERSION_ID=3.19.1\n"},
                                 {"/proc/self/cgroup", "0::/lxc/abc\n"}},
       "alpine", "3.19.1", "alpine", "lxc", "guest"},
      {"no release file, kvm host", {{"/proc/modules", "kvm_intel 1 0 - Live\nkvm 2 1 kvm_intel, Live\n"}},
       "", "", "", "kvm", "host"},
      {"qemu guest", {{"/sys/class/dmi/id/sys_vendor", "QEMU\n"}}, "", "", "", "kvm", "guest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSource src;
    src.files = c.files;
    auto info = GetHostInfo(src);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Platform, c.platform);
    EXPECT_EQ(info->PlatformVersion, c.version);
    EXPECT_EQ(info->PlatformFamily, c.family);
    EXPECT_EQ(info->VirtualizationSystem, c.virt);
    EXPECT_EQ(info->VirtualizationRole, c.role);
  }
}

// The real reader under a root directory: a release file that exists but
// cannot be read fails the query.
TEST(HostInfo, UnreadableReleaseFails) {
  // mkdtemp writes the chosen name over the X characters, so this must be a modifiable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/hostinfo-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string root = tmpl;
  // A directory in place of the file fails to read even when the tests run as root, which removing
  // permission bits would not achieve.
  ASSERT_EQ(system(("mkdir -p " + root + "/etc/os-release").c_str()), 0);  // a directory: read fails
  SystemSource src(root);
  auto info = GetHostInfo(src);
  // EXPECT and not ASSERT, so that the temporary directory is still removed below when the check
  // fails.
  EXPECT_FALSE(info);
  ASSERT_EQ(system(("rm -rf " + root).c_str()), 0);
}

TEST(SystemSource, ReadsUnderRoot) {
  char tmpl[] = "/tmp/hostsrc-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string root = tmpl;
  // The doubled backslash leaves \n for the shell's printf to turn into a line end.
  ASSERT_EQ(system(("mkdir -p " + root + "/proc && printf '5.5 1.0\\n' > " + root + "/proc/uptime").c_str()), 0);
  SystemSource src(root);
  Host h(src);
  auto up = h.Uptime();
  ASSERT_TRUE(up);
  EXPECT_EQ(*up, 5u);
  auto missing = src.ReadFile("/nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(platform::Is(missing.error(), platform::ErrNotExist));
  // The message names the path as the caller gave it, without the temporary root in front.
  EXPECT_EQ(missing.error().Message(), "open /nope: no such file or directory");
  ASSERT_EQ(system(("rm -rf " + root).c_str()), 0);
}

}  // namespace
}  // namespace tarnisol::host

namespace tarnisol::host {
namespace {

// Adds what only the debug report needs: process 100 as the running program and process 50 as its
// parent, with their directories, command lines and owners. The directory entry matters by itself:
// without it the report drops the lines of that process even though its files are still there.
FakeSource ReportFixture() {
  FakeSource src = StatsFixture();
  using namespace std::string_literals;
  src.files["/proc/sys/kernel/osrelease"] = "6.1.0-test\n";
  src.files["/etc/debian_version"] = "12.11\n";
  src.dirs.insert("/proc/100");
  // The s suffix keeps the embedded NUL bytes; a plain literal would end at the first one. The
  // empty argument between -stderr and x is dropped in the report, which shows "/usr/bin/lb
  // -stderr x".
  src.files["/proc/100/cmdline"] = "/usr/bin/lb\0-stderr\0\0x\0"s;
  // The first number after Uid: is the real user and the second the effective one. The report must
  // name alice (1000) and not root (0), so the real user is what counts.
  src.files["/proc/100/status"] = "Name:\tlb\nUmask:\t0022\nUid:\t1000\t0\t0\t0\nGid:\t5\t5\t5\t5\n";
  src.dirs.insert("/proc/50");
  src.files["/proc/50/cmdline"] = "bash\0"s;
  src.files["/proc/50/status"] = "Name:\tbash\nUid:\t0\t0\t0\t0\n";
  src.users[1000] = "alice";
  src.users[0] = "root";
  src.files["/proc/sys/vm/max_map_count"] = "65530\n";
  // The largest 64-bit value stands for "unlimited" and is printed as the plain number
  // 18446744073709551615, not as a word.
  const uint64_t inf = ~uint64_t{0};
  src.limits[RLIMIT_AS] = {inf, inf};
  src.limits[RLIMIT_DATA] = {inf, inf};
  src.limits[RLIMIT_FSIZE] = {inf, inf};
  src.limits[RLIMIT_NOFILE] = {1024, 524288};
  src.limits[RLIMIT_STACK] = {8388608, inf};
  return src;
}

// Splits text into lines that keep their line end, so that comparisons also catch a missing one. A
// last piece without a line end is kept as it is: "a\nb" gives "a\n" and "b". Empty text gives no
// lines.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t nl = s.find('\n', pos);
    if (nl == std::string::npos) nl = s.size() - 1;
    out.push_back(s.substr(pos, nl + 1 - pos));
    pos = nl + 1;
  }
  return out;
}

const std::vector<std::string> kFullReport = {
    "Version\t\t5.10.2\n",
    "Runtime:\t",  // prefix only: names the build's toolchain
    "API Version\t0.2\n",
    "Build Date\t2026-Sep-30\n",
    "Build ID\t",  // prefix only: 8 hex digits
    "OS:\t\tlinux amd64 [6.1.0-test] (debian 12.11)\n",
    "Cmdline\t\t/usr/bin/lb -stderr x\n",
    "Executing user\talice\n",
    "Parent PID\t50\n",
    "Parent cmdline\tbash\n",
    "Parent user\troot\n",
    "Total memory\t1024000\n",
    "Memory used\t50%\n",
    "Process heap allocation\t1000\n",
    "Process sys reserved\t5000\n",
    "CPU count\t4\n",
    "Host hash\t4d3f9e5d185de2366870f26b6e34e88e3fbb63c36e3c7ce04a41df0b9ab457be\n",
    "Virtualization role\tguest\n",
    "Virtualization system\tdocker\n",
    "max_map_count\t65530\n",
    "RLIMIT_AS (address space)\t18446744073709551615 / 18446744073709551615\n",
    "RLIMIT_DATA (data seg)\t18446744073709551615 / 18446744073709551615\n",
    "RLIMIT_FSIZE (file size)\t18446744073709551615 / 18446744073709551615\n",
    "RLIMIT_NOFILE (file count)\t1024 / 524288\n",
    "RLIMIT_STACK (stack size)\t8388608 / 18446744073709551615\n",
};

void ExpectReport(const std::string& got, const std::vector<std::string>& want) {
  auto lines = Lines(got);
  // The counts must match before the loop, which indexes both lists with one counter. A failure
  // here leaves only this helper; the calling test carries on.
  ASSERT_EQ(lines.size(), want.size()) << got;
  for (size_t i = 0; i < want.size(); i++) {
    if (want[i] == "Runtime:\t" || want[i] == "Build ID\t") {
      EXPECT_TRUE(lines[i].starts_with(want[i])) << lines[i];
      // One more than the prefix allows for the line end, so at least one character must follow
      // the prefix.
      EXPECT_GT(lines[i].size(), want[i].size() + 1) << lines[i];
    } else {
      EXPECT_EQ(lines[i], want[i]) << "line " << i + 1;
    }
  }
}

// Takes the list by value, so the shared kFullReport stays as it is. Matching is on the start of
// the line: "Cmdline" leaves "Parent cmdline" alone, and "Virtualization" removes both the role
// and the system line.
std::vector<std::string> Without(std::vector<std::string> lines, std::initializer_list<std::string_view> prefixes) {
  std::erase_if(lines, [&](const std::string& l) {
    for (auto p : prefixes) {
      if (l.starts_with(p)) return true;
    }
    return false;
  });
  return lines;
}

TEST(OutputDebugInfo, FullReport) {
  FakeSource src = ReportFixture();
  Host h(src);
  std::ostringstream out;
  h.OutputDebugInfo(out);
  ExpectReport(out.str(), kFullReport);
  auto lines = Lines(out.str());
  std::string id = lines[4].substr(std::string("Build ID\t").size());
  EXPECT_EQ(id.size(), 9u) << id;  // 8 digits and the line end
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef\n"), std::string::npos) << id;
}

// Each case damages one source and expects only the lines that depend on it to go. Everything
// taken from SystemStats goes together: an unreadable load average removes memory, CPU, hash and
// virtualization lines although the report prints no load, while the lines after that block still
// appear.
TEST(OutputDebugInfo, MissingSourcesDropTheirLines) {
  struct Case {
    const char* name;
    std::function<void(FakeSource&)> change;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"process unreadable", [](FakeSource& s) { s.dirs.erase("/proc/100"); },
       Without(kFullReport, {"Cmdline", "Executing user"})},
      {"command line unreadable", [](FakeSource& s) { s.files.erase("/proc/100/cmdline"); },
       Without(kFullReport, {"Cmdline"})},
      {"user unknown", [](FakeSource& s) { s.users.erase(1000); }, Without(kFullReport, {"Executing user"})},
      {"parent gone", [](FakeSource& s) { s.dirs.erase("/proc/50"); },
       Without(kFullReport, {"Parent cmdline", "Parent user"})},
      {"parent status unreadable", [](FakeSource& s) { s.files.erase("/proc/50/status"); },
       Without(kFullReport, {"Parent user"})},
      {"zero memory limit",
       [](FakeSource& s) {
         // All three cgroup files are needed to reach the zero-memory error; with one of them
         // absent the host figures would be used and no line would drop.
         s.files["/sys/fs/cgroup/memory.max"] = "0\n";
         s.files["/sys/fs/cgroup/memory.current"] = "0\n";
         s.files["/sys/fs/cgroup/memory.stat"] = "inactive_file 0\n";
       },
       Without(kFullReport, {"Total memory", "Memory used", "Process heap", "Process sys", "CPU count", "Host hash",
                             "Virtualization"})},
      {"load averages unreadable", [](FakeSource& s) { s.files.erase("/proc/loadavg"); },
       Without(kFullReport, {"Total memory", "Memory used", "Process heap", "Process sys", "CPU count", "Host hash",
                             "Virtualization"})},
      {"no machine id: the line stays, empty",
       [](FakeSource& s) { s.files.erase("/etc/machine-id"); },
       [] {
         auto l = kFullReport;
         l[16] = "Host hash\t\n";
         return l;
       }()},
      {"no max_map_count", [](FakeSource& s) { s.files.erase("/proc/sys/vm/max_map_count"); },
       Without(kFullReport, {"max_map_count"})},
      {"one limit fails", [](FakeSource& s) { s.limits.erase(RLIMIT_FSIZE); }, Without(kFullReport, {"RLIMIT_FSIZE"})},
      {"no kernel release", [](FakeSource& s) { s.files.erase("/proc/sys/kernel/osrelease"); },
       [] {
         auto l = kFullReport;
         l[5] = "OS:\t\tlinux amd64 [] (debian 12.11)\n";
         return l;
       }()},
      {"container memory figures",
       [](FakeSource& s) {
         // One byte in use of 1048576 is 100 / 1048576 = 0.000095367431640625 percent.
         s.files["/sys/fs/cgroup/memory.max"] = "1048576\n";
         s.files["/sys/fs/cgroup/memory.current"] = "1\n";
         s.files["/sys/fs/cgroup/memory.stat"] = "inactive_file 0\n";
       },
       [] {
         auto l = kFullReport;
         l[11] = "Total memory\t1048576\n";
         l[12] = "Memory used\t9.5367431640625e-05%\n";  // the shortest form, with an exponent below 1e-04
         return l;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSource src = ReportFixture();
    // The change is made before the Host exists, so nothing read from the intact fixture can
    // linger in it.
    c.change(src);
    Host h(src);
    std::ostringstream out;
    h.OutputDebugInfo(out);
    ExpectReport(out.str(), c.want);
  }
}

// max_map_count is printed as read: without a line end of its own the next
// line follows on the same line.
TEST(OutputDebugInfo, MaxMapCountAddsNoLineEnd) {
  FakeSource src = ReportFixture();
  src.files["/proc/sys/vm/max_map_count"] = "65530";
  Host h(src);
  std::ostringstream out;
  h.OutputDebugInfo(out);
  EXPECT_NE(out.str().find("max_map_count\t65530RLIMIT_AS (address space)\t"), std::string::npos) << out.str();
}

// A writer that fails is ignored and every later line is still tried.
TEST(OutputDebugInfo, FailingWriter) {
  // Refuses all output and counts the block writes. An ostream whose buffer takes nothing goes
  // into a failed state and passes no further inserts on until that is cleared, so reaching the
  // full count shows that the report gets past it for later lines. The count also requires each
  // line to arrive as a single block write.
  struct CountingBuf : std::streambuf {
    int calls = 0;
    std::streamsize xsputn(const char*, std::streamsize) override {
      calls++;
      return 0;  // nothing written
    }
    // Single characters are refused too and are not counted, so a line written piecemeal would put
    // the count off.
    int overflow(int) override { return EOF; }
  } buf;
  std::ostream out(&buf);
  FakeSource src = ReportFixture();
  Host h(src);
  h.OutputDebugInfo(out);
  EXPECT_EQ(buf.calls, static_cast<int>(kFullReport.size()));
}

}  // namespace
}  // namespace tarnisol::host
