// The rotating file writer: names, roll-over rules over directory fixtures
// (numbered live names, odd entries at history names), failures (injected
// through the file calls, a file size limit, a read-only directory, a full
// small disk) and four threads writing through one rotator.
#include "ingest/log/rotate/rotate.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/small_disk.hpp"

namespace tarnisol::rotate {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/rotateXXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path, fs::perms::all, ec);
    fs::remove_all(path, ec);
  }
  std::string operator/(std::string_view name) const { return path + "/" + std::string(name); }
};

void put(const std::string& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

std::string get(const std::string& path) {
  std::stringstream ss;
  ss << std::ifstream(path, std::ios::binary).rdbuf();
  return ss.str();
}

// A file's content decompressed by gzip(1); "<bad gzip>" when it fails.
std::string gunzip(const std::string& path) {
  FILE* p = ::popen(("gzip -dc '" + path + "' 2>/dev/null").c_str(), "r");
  if (p == nullptr) return "<bad gzip>";
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  return ::pclose(p) == 0 ? out : "<bad gzip>";
}

// name -> content; compressed files by their decompressed content, links,
// FIFOs and directories by a marker.
std::map<std::string, std::string> listing(const std::string& dir) {
  std::map<std::string, std::string> m;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    if (e.is_symlink()) {
      m[name] = "<link>";
    } else if (e.is_fifo()) {
      m[name] = "<fifo>";
    } else if (e.is_directory()) {
      m[name] = "<dir>";
    } else if (name.size() > 3 && name.substr(name.size() - 3) == ".gz") {
      m[name] = "gz:" + gunzip(e.path());
    } else {
      m[name] = get(e.path());
    }
  }
  return m;
}
std::map<std::string, std::string> listing(const TempDir& d) { return listing(d.path); }

platform::io::IOResult write(FileRotator& r, std::string_view s) { return r.Write(platform::io::AsBytes(s)); }

TEST(RotateNames, Split) {
  const struct {
    std::string_view name;
    bool ok;
    std::string_view base, ext;
    uint64_t id;
  } cases[] = {
      {"app.log", true, "app", ".log", 0},
      {"app.log.gz", true, "app", ".log.gz", 0},
      {"app.3.gz", true, "app", ".gz", 3},
      {"app.gz", true, "app", ".gz", 0},
      {"app.3.log", true, "app", ".log", 3},
      {"app.3.log.gz", true, "app", ".log.gz", 3},
      {"app.007.log", true, "app", ".log", 7},
      {"app.0.log", true, "app.0", ".log", 0},
      {"app.0.gz", true, "app", ".0.gz", 0},
      {"app.18446744073709551614.log", true, "app", ".log", 18446744073709551614ull},
      // Cannot grow by one, or does not fit in 64 bits: no history number.
      {"app.18446744073709551615.log", true, "app.18446744073709551615", ".log", 0},
      {"app.99999999999999999999.log", true, "app.99999999999999999999", ".log", 0},
      {"app.conf", true, "app", ".conf", 0},
      {"app.tar.gz", true, "app", ".tar.gz", 0},
      {"a.b.c", true, "a.b", ".c", 0},
      {".probe", true, "", ".probe", 0},
      {"app", false, "", "", 0},
  };
  for (const auto& c : cases) {
    auto h = resolveHistory("d/", c.name);
    ASSERT_EQ(h.has_value(), c.ok) << c.name;
    if (!h) continue;
    EXPECT_EQ(h->baseName, c.base) << c.name;
    EXPECT_EQ(h->ext, c.ext) << c.name;
    EXPECT_EQ(h->historyID, c.id) << c.name;
    // "%s.%d%s", or "%s%s" without a number.
    EXPECT_EQ(h->Name(), std::string(c.base) + (c.id ? "." + std::to_string(c.id) : "") + std::string(c.ext));
    EXPECT_EQ(h->FoundPath(), "d/" + std::string(c.name));
  }
  auto h = resolveHistory("", "app.log.gz");
  h->historyID = 2;
  EXPECT_EQ(h->Path(), "app.2.log.gz");
}

TEST(RotateOpen, Paths) {
  TempDir d;
  ::mkdir((d / "logs").c_str(), 0755);
  const struct {
    std::string path;
    std::string err;
  } cases[] = {
      {d / "logs/ingest", "file extension required on path"},
      {d / "logs/", "file extension required on path"},
      {"/", "file path does not contain a filename"},
      {d / "missing/app.log", "open " + d.path + "/missing/app.log: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = OpenEx(c.path, 0640, 100, 3, true);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().Message(), c.err);
  }
  // A doubled slash and a '.' element are cleaned away.
  auto r = OpenEx(d.path + "//./app.log", 0640, 100, 3, true);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(fs::exists(d / "app.log"));
  EXPECT_FALSE((*r)->Close());
  EXPECT_TRUE((*r)->Close() == ErrAlreadyClosed);
}

TEST(RotateOpen, DefaultsAndRollAtOpen) {
  TempDir d;
  // A 5 MiB file and the defaults (4 MiB, one history file) roll at once.
  put(d / "app.log", std::string(5 << 20, 'x'));
  put(d / "app.2.log", "older");
  auto r = OpenEx(d / "app.log", 0640, 0, 0, false);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(fs::file_size(d / "app.log"), 0u);
  EXPECT_EQ(fs::file_size(d / "app.1.log"), 5u << 20);
  EXPECT_EQ(get(d / "app.2.log"), "older");
  // Below 4 MiB nothing rolls.
  ASSERT_FALSE(write(**r, std::string((4 << 20) - 2, 'y') + "\n").err);
  EXPECT_EQ(fs::file_size(d / "app.1.log"), 5u << 20);
  ASSERT_FALSE(write(**r, "z\n").err);
  EXPECT_EQ(fs::file_size(d / "app.1.log"), (4u << 20) + 1);
  EXPECT_EQ(fs::file_size(d / "app.log"), 0u);
}

TEST(RotateWrite, LineBoundaries) {
  TempDir d;
  put(d / "app.log", "");
  auto r = OpenEx(d / "app.log", 0640, 100, 2, false);
  ASSERT_TRUE(r.has_value());
  // Past the limit without a line end: written whole, no roll-over.
  auto w = write(**r, std::string(150, 'a'));
  EXPECT_EQ(w.n, 150u);
  EXPECT_FALSE(fs::exists(d / "app.1.log"));
  EXPECT_EQ(write(**r, "").n, 0u);
  EXPECT_FALSE(fs::exists(d / "app.1.log"));
  // The next write that ends a line rolls, whatever its size.
  ASSERT_FALSE(write(**r, "\r").err);
  EXPECT_EQ(get(d / "app.1.log"), std::string(150, 'a') + "\r");
  EXPECT_EQ(fs::file_size(d / "app.log"), 0u);
  ASSERT_FALSE(write(**r, "next\n").err);
  EXPECT_EQ(get(d / "app.log"), "next\n");
}

using Files = std::map<std::string, std::string>;

// Makes the files of a fixture: "<gz>" a gzip file holding "two" for names
// with ".2." (and app.tar.gz), else "one"; "<dir>", "<fifo>" and "<link>" (to
// the file "outside", which is made too) as they say; anything else is the
// content.
void makeFixture(const TempDir& d, const Files& files) {
  put(d / "outside", "outside");
  for (const auto& [name, content] : files) {
    if (content == "<gz>") {
      put(d / ".src", name.find(".2.") != std::string::npos || name == "app.tar.gz" ? "two" : "one");
      ASSERT_EQ(std::system(("gzip -c " + d / ".src" + " > '" + d / name + "'").c_str()), 0);
      fs::remove(d / ".src");
    } else if (content == "<dir>") {
      fs::create_directory(d / name);
    } else if (content == "<fifo>") {
      ASSERT_EQ(::mkfifo((d / name).c_str(), 0600), 0);
    } else if (content == "<link>") {
      fs::create_symlink(d / "outside", d / name);
    } else {
      put(d / name, content);
    }
  }
}

TEST(RotateHistory, DirectoryFixtures) {
  const struct {
    std::string_view what;
    uint64_t count;
    bool compress;
    Files before;
    Files after;
  } cases[] = {
      {"count 1 replaces history 1 and leaves history 2 alone", 1, true,
       {{"app.log", "live\n"}, {"app.1.log.gz", "<gz>"}, {"app.2.log.gz", "<gz>"}},
       {{"app.log", ""}, {"app.1.log.gz", "gz:live\n"}, {"app.2.log.gz", "gz:two"}}},
      {"count 3 shifts 2 to 3 and 1 to 2", 3, false,
       {{"app.log", "live\n"}, {"app.1.log", "one"}, {"app.2.log", "two"}},
       {{"app.log", ""}, {"app.1.log", "live\n"}, {"app.2.log", "one"}, {"app.3.log", "two"}}},
      {"count 3 deletes 3 first", 3, false,
       {{"app.log", "live\n"}, {"app.1.log", "one"}, {"app.2.log", "two"}, {"app.3.log", "three"}},
       {{"app.log", ""}, {"app.1.log", "live\n"}, {"app.2.log", "one"}, {"app.3.log", "two"}}},
      {"gaps stay", 3, false,
       {{"app.log", "live\n"}, {"app.1.log", "one"}, {"app.3.log", "three"}, {"app.7.log", "seven"}},
       {{"app.log", ""}, {"app.1.log", "live\n"}, {"app.2.log", "one"}, {"app.4.log", "three"}}},
      {"compressed and plain history keep their extensions", 3, true,
       {{"app.log", "live\n"}, {"app.1.log", "one"}, {"app.2.log.gz", "<gz>"}},
       {{"app.log", ""}, {"app.1.log.gz", "gz:live\n"}, {"app.2.log", "one"}, {"app.3.log.gz", "gz:two"}}},
      {"other files of the base name and other bases are not history", 3, false,
       {{"app.log", "live\n"},
        {"app.conf", "conf"},
        {"app.tar.gz", "<gz>"},
        {"app.0.log", "zero"},
        {"app.1.conf", "c1"},
        {"app.18446744073709551615.log", "max"},
        {"other.1.log", "o1"},
        {"app.1.log", "one"}},
       {{"app.log", ""},
        {"app.conf", "conf"},
        {"app.tar.gz", "gz:two"},
        {"app.0.log", "zero"},
        {"app.1.conf", "c1"},
        {"app.18446744073709551615.log", "max"},
        {"other.1.log", "o1"},
        {"app.1.log", "live\n"},
        {"app.2.log", "one"}}},
      {"links and directories hold their slots: left alone, skipped past", 3, false,
       {{"app.log", "live\n"}, {"app.1.log", "one"}, {"app.2.log", "<link>"}, {"app.3.log", "<dir>"}},
       {{"app.log", ""}, {"app.1.log", "live\n"}, {"app.2.log", "<link>"}, {"app.3.log", "<dir>"}, {"app.4.log", "one"}}},
      {"a directory at the next history name", 3, false,
       {{"app.log", "live\n"}, {"app.1.log", "one"}, {"app.2.log", "<dir>"}},
       {{"app.log", ""}, {"app.1.log", "live\n"}, {"app.2.log", "<dir>"}, {"app.3.log", "one"}}},
      {"a FIFO in a slot is never opened", 3, true,
       {{"app.log", "live\n"}, {"app.1.log.gz", "<gz>"}, {"app.2.log.gz", "<fifo>"}},
       {{"app.log", ""}, {"app.1.log.gz", "gz:live\n"}, {"app.2.log.gz", "<fifo>"}, {"app.3.log.gz", "gz:one"}}},
      {"the live file skips past an odd first slot", 3, true,
       {{"app.log", "live\n"}, {"app.1.log.gz", "<dir>"}, {"app.2.log.gz", "<gz>"}},
       {{"app.log", ""}, {"app.1.log.gz", "<dir>"}, {"app.2.log.gz", "gz:live\n"}, {"app.3.log.gz", "gz:two"}}},
      {"with one history file too", 1, false,
       {{"app.log", "live\n"}, {"app.1.log", "<link>"}},
       {{"app.log", ""}, {"app.1.log", "<link>"}, {"app.2.log", "live\n"}}},
      {"a temporary of the same name that is not ours stays", 3, true,
       {{"app.log", "live\n"}, {"app.1.log.gz.tmp", "operator's"}},
       {{"app.log", ""}, {"app.1.log.gz", "gz:live\n"}, {"app.1.log.gz.tmp", "operator's"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    TempDir d;
    makeFixture(d, c.before);
    auto r = OpenEx(d / "app.log", 0640, 4, c.count, c.compress);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    Files want = c.after;
    want["outside"] = "outside";
    EXPECT_EQ(listing(d), want);
  }
}

TEST(RotateHistory, NumberedLiveNames) {
  // The live file is history 0 of its own base name, whatever digits that
  // name holds: it rolls to <base>.1<ext>, its history shifts, and the
  // operator's files of a shorter base name are not its history.
  const struct {
    std::string_view live;
    uint64_t count;
    bool compress;
    Files before, after;
  } cases[] = {
      {"ingest.2024.log", 3, true,
       {{"ingest.2024.log", "live\n"}, {"ingest.2024.1.log.gz", "<gz>"}, {"ingest.2025.log.gz", "<gz>"}},
       {{"ingest.2024.log", ""},
        {"ingest.2024.1.log.gz", "gz:live\n"},
        {"ingest.2024.2.log.gz", "gz:one"},
        {"ingest.2025.log.gz", "gz:one"}}},
      {"ingest.2024.log", 1, true,
       {{"ingest.2024.log", "live\n"}, {"ingest.2025.log.gz", "<gz>"}},
       {{"ingest.2024.log", ""}, {"ingest.2024.1.log.gz", "gz:live\n"}, {"ingest.2025.log.gz", "gz:one"}}},
      {"app-v2.1.log", 3, false,
       {{"app-v2.1.log", "live\n"}, {"app-v2.1.1.log", "one"}, {"app-v2.2.log", "other"}},
       {{"app-v2.1.log", ""}, {"app-v2.1.1.log", "live\n"}, {"app-v2.1.2.log", "one"}, {"app-v2.2.log", "other"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.live) + " count " + std::to_string(c.count));
    TempDir d;
    makeFixture(d, c.before);
    auto r = OpenEx(d / std::string(c.live), 0640, 4, c.count, c.compress);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    Files want = c.after;
    want["outside"] = "outside";
    EXPECT_EQ(listing(d), want);
  }
}

TEST(RotateHistory, OddSlotsDoNotStopTheRollOver) {
  // A directory, a FIFO and a link to a file elsewhere at history names, and
  // an operator's file named like a temporary: every line past the limit
  // still rolls the live file, none of them is touched, and the kept history
  // stays at three files.
  TempDir d;
  makeFixture(d, {{"app.2.log.gz", "<dir>"},
                  {"app.3.log.gz", "<link>"},
                  {"app.5.log.gz", "<fifo>"},
                  {"app.1.log.gz.tmp", "operator's"}});
  constexpr int64_t kLimit = 2000;
  auto r = OpenEx(d / "app.log", 0640, kLimit, 3, true);
  ASSERT_TRUE(r.has_value());
  std::size_t longest = 0;
  for (int i = 0; i < 300; i++) {
    const std::string line = "line " + std::to_string(i) + " " + std::string(40 + i % 13, 'x') + "\n";
    longest = std::max(longest, line.size());
    const auto w = write(**r, line);
    ASSERT_FALSE(w.err) << "line " << i << ": " << w.err.Message();
    ASSERT_LT(fs::file_size(d / "app.log"), static_cast<uintmax_t>(kLimit) + longest) << "line " << i;
  }
  auto files = listing(d);
  EXPECT_EQ(files["app.2.log.gz"], "<dir>");
  EXPECT_EQ(files["app.3.log.gz"], "<link>");
  EXPECT_EQ(files["app.5.log.gz"], "<fifo>");
  EXPECT_EQ(files["app.1.log.gz.tmp"], "operator's");
  EXPECT_EQ(files["outside"], "outside");
  std::vector<std::string> history;
  for (const auto& [name, content] : files) {
    if (content.rfind("gz:", 0) == 0) history.push_back(name);
  }
  EXPECT_EQ(history, (std::vector<std::string>{"app.1.log.gz", "app.4.log.gz", "app.6.log.gz"}));
}

// Lines of hexadecimal noise (they compress to about half) up to `size`
// bytes.
std::string noiseLines(std::size_t size, uint32_t seed) {
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  while (out.size() + 81 <= size) {
    for (int i = 0; i < 80; i++) {
      seed = seed * 1103515245 + 12345;
      out += kHex[(seed >> 16) & 15];
    }
    out += '\n';
  }
  return out;
}

TEST(RotateFullDisk, HistoryKeptAndOneAttemptPerLimit) {
  // The local logging settings (three compressed history files) on a disk
  // with no room for the compressed copy: the roll-over fails once, the
  // history stays as it was, and the next attempt waits until the live file
  // has grown by another limit, which it can once room is made.
  constexpr int64_t kLimit = 32 << 10;
  testing::SmallDisk disk(256 << 10);
  if (!disk.ok()) GTEST_SKIP() << disk.why();
  for (int i = 1; i <= 3; i++) {
    const std::string h = disk / ("app." + std::to_string(i) + ".log");
    put(h, "history " + std::to_string(i) + "\n");
    ASSERT_EQ(std::system(("gzip -9 " + h).c_str()), 0);
  }
  const std::string live = disk / "app.log";
  put(live, noiseLines(kLimit - 100, 1));
  ASSERT_TRUE(disk.FillUntil(8 << 10));
  auto r = OpenEx(live, 0640, kLimit, 3, true);
  ASSERT_TRUE(r.has_value());

  int failedRollOvers = 0;
  int64_t failedAt = 0;
  for (int i = 0; i < 200; i++) {
    const std::string line = noiseLines(81, static_cast<uint32_t>(i + 2));
    const auto w = write(**r, line);
    if (w.err && w.n == line.size()) {
      failedRollOvers++;
      failedAt = static_cast<int64_t>(fs::file_size(live));
    }
  }
  EXPECT_EQ(failedRollOvers, 1);
  auto history = [&] {
    std::vector<std::string> v;
    for (const auto& [name, content] : listing(disk.path())) {
      if (name.rfind("app.", 0) == 0 && name != "app.log") v.push_back(name + "=" + content);
    }
    return v;
  };
  EXPECT_EQ(history(), (std::vector<std::string>{"app.1.log.gz=gz:history 1\n", "app.2.log.gz=gz:history 2\n",
                                                 "app.3.log.gz=gz:history 3\n"}));
  for (const auto& e : fs::directory_iterator(disk.path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }

  // Room again: the live file rolls at the first line that ends past
  // another limit of growth, and only then.
  fs::remove(disk / ".filler");
  std::string rolled;
  for (int i = 0; i < 1000 && rolled.empty(); i++) {
    const std::string line = noiseLines(81, static_cast<uint32_t>(1000 + i));
    const std::string before = get(live) + line;
    ASSERT_FALSE(write(**r, line).err);
    if (fs::file_size(live) == 0) rolled = before;
  }
  ASSERT_FALSE(rolled.empty());
  EXPECT_GE(static_cast<int64_t>(rolled.size()), failedAt + kLimit);
  EXPECT_LT(static_cast<int64_t>(rolled.size()), failedAt + kLimit + 81);
  const auto after = listing(disk.path());
  EXPECT_TRUE(after.count("app.1.log.gz") && after.at("app.1.log.gz") == "gz:" + rolled)
      << "app.1.log.gz does not hold the rolled file's " << rolled.size() << " bytes";
  std::vector<std::string> older;
  for (const auto& h : history()) {
    if (h.rfind("app.1.log.gz=", 0) != 0) older.push_back(h);
  }
  EXPECT_EQ(older, (std::vector<std::string>{"app.2.log.gz=gz:history 1\n", "app.3.log.gz=gz:history 2\n"}));
}

// A seam over the file calls that fails the n-th call of one kind.
struct FaultOps final : FileOps {
  std::string failOp;  // "open", "lseek", "write", "close", "rename", "unlink", "list"
  std::string match;   // only for paths holding this text ("" any)
  int err = EIO;
  int skip = 0;        // calls to let through first
  std::map<int, std::string> paths;

  bool hit(const std::string& op, std::string_view path) {
    if (op != failOp || path.find(match) == std::string_view::npos) return false;
    if (skip > 0) {
      skip--;
      return false;
    }
    failOp.clear();
    errno = err;
    return true;
  }
  int open(const char* p, int f, mode_t m) override {
    if (hit("open", p)) return -1;
    const int fd = FileOps::open(p, f, m);
    if (fd >= 0) paths[fd] = p;
    return fd;
  }
  off_t lseek(int fd, off_t o, int w) override { return hit("lseek", paths[fd]) ? -1 : FileOps::lseek(fd, o, w); }
  ssize_t write(int fd, const void* p, size_t n) override {
    return hit("write", paths[fd]) ? -1 : FileOps::write(fd, p, n);
  }
  int close(int fd) override {
    if (hit("close", paths[fd])) {
      FileOps::close(fd);
      return -1;
    }
    return FileOps::close(fd);
  }
  int rename(const char* a, const char* b, bool replace) override {
    return hit("rename", a) ? -1 : FileOps::rename(a, b, replace);
  }
  int unlink(const char* p) override { return hit("unlink", p) ? -1 : FileOps::unlink(p); }
  bool list(const char* d, std::vector<std::string>& n) override { return hit("list", d) ? false : FileOps::list(d, n); }
};

TEST(RotateFailures, InjectedFileCalls) {
  const struct {
    std::string_view op, match;
    int skip;
    bool compress;
    std::string_view err;  // with {d} for the directory
  } cases[] = {
      {"list", "", 0, false, "failed to get log history for {d}/app.log open {d}/: input/output error"},
      {"unlink", "app.3.log", 0, false, "failed to remove old file {d}/app.3.log remove {d}/app.3.log: input/output error"},
      {"rename", "app.1.log", 0, false,
       "failed to rotate {d}/app.1.log -> {d}/app.2.log rename {d}/app.1.log: input/output error"},
      {"close", "app.log", 0, false, "failed to close {d}/app.log close {d}/app.log: input/output error"},
      {"rename", "/app.log", 0, false,
       "failed to rename {d}/app.log -> {d}/app.1.log rename {d}/app.log: input/output error"},
      {"open", "app.1.log.gz", 0, true, "open {d}/app.1.log.gz.tmp: input/output error"},
      {"write", "app.1.log.gz", 0, true,
       "failed to compress file {d}/app.log -> {d}/app.1.log.gz write {d}/app.1.log.gz.tmp: input/output error"},
      {"rename", ".tmp", 0, true,
       "failed to compress file {d}/app.log -> {d}/app.1.log.gz rename {d}/app.1.log.gz.tmp: input/output error"},
      {"unlink", "/app.log", 0, true,
       "failed to remove original file {d}/app.log after compression remove {d}/app.log: input/output error"},
      {"open", "/app.log", 0, false, "failed to open {d}/app.log (-rw-r-----) open {d}/app.log: input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.err));
    TempDir d;
    put(d / "app.log", "");
    put(d / "app.1.log", "one");
    put(d / "app.2.log", "two");
    put(d / "app.3.log", "three");
    if (c.compress) {
      fs::remove(d / "app.1.log");
      put(d / ".src", "one");
      ASSERT_EQ(std::system(("gzip -c " + d / ".src" + " > " + d / "app.1.log.gz").c_str()), 0);
      fs::remove(d / ".src");
    }
    auto ops = std::make_shared<FaultOps>();
    auto r = OpenEx(d / "app.log", 0640, 10, c.compress ? 1 : 3, c.compress, ops);
    ASSERT_TRUE(r.has_value());
    ops->failOp = c.op;
    ops->match = c.match;
    ops->skip = c.skip;
    auto w = write(**r, "0123456789\n");
    EXPECT_EQ(w.n, 11u);
    std::string want(c.err);
    for (std::size_t p; (p = want.find("{d}")) != std::string::npos;) want.replace(p, 3, d.path);
    ASSERT_TRUE(w.err);
    EXPECT_EQ(w.err.Message(), want);
    // The previous history is intact, no temporary is left behind.
    if (c.compress) {
      EXPECT_EQ(listing(d).at("app.1.log.gz"), c.op == "unlink" ? "gz:0123456789\n" : "gz:one");
    }
    EXPECT_FALSE(fs::exists(d / "app.1.log.gz.tmp"));
    // Logging goes on (except when the live file cannot be opened at all).
    const auto next = write(**r, "more\n");
    if (c.op == "open" && c.match == "/app.log") {
      EXPECT_TRUE(next.err);
      EXPECT_TRUE((*r)->Close() == ErrAlreadyClosed);
      continue;
    }
    EXPECT_FALSE(next.err) << next.err.Message();
    bool found = false;
    for (const auto& [name, content] : listing(d)) found = found || content.find("more\n") != std::string::npos;
    EXPECT_TRUE(found);
  }

  // The end of the live file cannot be found.
  TempDir d;
  auto ops = std::make_shared<FaultOps>();
  ops->failOp = "lseek";
  auto r = OpenEx(d / "app.log", 0640, 10, 1, false, ops);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "Failed to detect filesize seek " + d / "app.log" + ": input/output error");

  // A roll-over at opening that fails.
  put(d / "app.log", "0123456789\n");
  ops->failOp = "rename";
  r = OpenEx(d / "app.log", 0640, 10, 1, false, ops);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "failed to rotate log file " + d / "app.log" + " failed to rename " + d / "app.log" +
                                     " -> " + d / "app.1.log rename " + d / "app.log: input/output error");
}

TEST(RotateFailures, FileSizeLimitDuringCompression) {
  TempDir d;
  put(d / ".src", "previous");
  ASSERT_EQ(std::system(("gzip -c " + d / ".src" + " > " + d / "app.1.log.gz").c_str()), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit lim{8192, 8192};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = OpenEx(d / "app.log", 0640, 4096, 1, true);
    if (!r) ::_exit(10);
    // Bytes that do not compress: the gzip copy outgrows the limit.
    std::string noise(8191, '\0');
    uint32_t x = 12345;
    for (char& ch : noise) {
      x = x * 1103515245 + 12345;
      ch = static_cast<char>(x >> 24);
    }
    noise.back() = '\n';
    auto w = write(**r, noise.substr(0, 8191));
    const std::string want = "failed to compress file " + d / "app.log" + " -> " + d / "app.1.log.gz write " +
                             d / "app.1.log.gz.tmp: file too large";
    if (!w.err || w.err.Message() != want) ::_exit(11);
    // Logging goes on into the live file (one more byte fits).
    if (write(**r, "x").err) ::_exit(12);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(listing(d).at("app.1.log.gz"), "gz:previous");
  EXPECT_FALSE(fs::exists(d / "app.1.log.gz.tmp"));
  EXPECT_EQ(fs::file_size(d / "app.log"), 8192u);
}

// Makes a directory read-only for this process: without write permission,
// or, for the superuser whom permissions do not bind, immutable. Returns the
// errno that changing its entries then gives, or 0 when neither works.
int makeReadOnly(const std::string& dir, bool on) {
  if (::geteuid() != 0) {
    ::chmod(dir.c_str(), on ? 0555 : 0755);
    return EACCES;
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return 0;
  int flags = 0;
  int rc = ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
  if (rc == 0) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    rc = ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  ::close(fd);
  return rc == 0 ? EPERM : 0;
}

TEST(RotateFailures, ReadOnlyDirectory) {
  TempDir d;
  put(d / "app.log", "");
  put(d / "app.1.log", "one");
  auto r = OpenEx(d / "app.log", 0640, 4, 3, false);
  ASSERT_TRUE(r.has_value());
  const int e = makeReadOnly(d.path, true);
  if (e == 0) GTEST_SKIP() << "no way to make a directory read-only here";
  auto w = write(**r, "line\n");
  // (Less than another 4 bytes.)
  auto more = write(**r, "m\n");
  makeReadOnly(d.path, false);
  ASSERT_TRUE(w.err);
  EXPECT_EQ(w.err.Message(), "failed to rotate " + d / "app.1.log" + " -> " + d / "app.2.log" + " rename " +
                                 d / "app.1.log" + ": " + platform::ErrnoText(e));
  // Nothing moved; the live file stays open and takes the next lines, with
  // no new attempt before it has grown by another limit.
  EXPECT_FALSE(more.err);
  EXPECT_EQ(get(d / "app.log"), "line\nm\n");
  EXPECT_EQ(get(d / "app.1.log"), "one");
  EXPECT_FALSE(fs::exists(d / "app.2.log"));
}

TEST(RotateConcurrency, FourWriters) {
  TempDir d;
  const std::string live = d / "app.log";
  auto r = OpenEx(live, 0640, 100, 3, true);
  ASSERT_TRUE(r.has_value());
  constexpr int kThreads = 4, kLines = 400;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kLines; i++) {
        const std::string line = "t" + std::to_string(t) + " " + std::to_string(i) + "\n";
        EXPECT_FALSE(write(**r, line).err);
      }
    });
  }
  for (auto& t : ts) t.join();

  std::vector<std::string> gz;
  for (const auto& e : fs::directory_iterator(d.path)) {
    const std::string name = e.path().filename();
    if (name == "app.log") continue;
    gz.push_back(name);
    EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(std::system(("gzip -t " + e.path().string()).c_str()), 0) << name;
    // The header: FLG 0 (no name) and MTIME 0.
    const std::string py = "/usr/bin/python3 -c \"import sys; b=open(sys.argv[1],'rb').read(10); "
                           "sys.exit(0 if b[:3]==b'\\x1f\\x8b\\x08' and b[3]==0 and b[4:8]==bytes(4) else 1)\" " +
                           e.path().string();
    EXPECT_EQ(std::system(py.c_str()), 0) << name;
  }
  std::sort(gz.begin(), gz.end());
  EXPECT_EQ(gz, (std::vector<std::string>{"app.1.log.gz", "app.2.log.gz", "app.3.log.gz"}));

  // Oldest first, then the live file: a tail of the lines in the order they
  // were written, so per thread a gap-free, duplicate-free tail of its lines
  // (a thread that finished early may have none left).
  const std::string all = d / "all";
  ASSERT_EQ(std::system(("gzip -dc " + d / "app.3.log.gz" + " " + d / "app.2.log.gz" + " " + d / "app.1.log.gz" +
                         " > " + all + " && cat " + live + " >> " + all)
                            .c_str()),
            0);
  std::istringstream in(get(all));
  std::map<int, std::vector<int>> seen;
  std::string tok;
  int n;
  while (in >> tok >> n) seen[std::stoi(tok.substr(1))].push_back(n);
  EXPECT_FALSE(seen.empty());
  for (const auto& [t, v] : seen) {
    EXPECT_EQ(v.back(), kLines - 1) << t;
    for (std::size_t i = 1; i < v.size(); i++) EXPECT_EQ(v[i], v[i - 1] + 1) << t;
  }
}

}  // namespace
}  // namespace tarnisol::rotate
