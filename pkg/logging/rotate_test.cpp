#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "pkg/logging/file_logger.hpp"
#include "tests/support/small_disk.hpp"
#include "tests/support/wait.hpp"

namespace tarnisol::logging {
namespace {

namespace fs = std::filesystem;

struct Dir {
  std::string path;
  Dir() {
    char tmpl[] = "/tmp/rotate_test_XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Dir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string file(const std::string& n) const { return path + "/" + n; }
  void put(const std::string& n, const std::string& content) const { std::ofstream(file(n)) << content; }
  std::string get(const std::string& n) const {
    std::ifstream in(file(n));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The names present, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> r;
    for (const auto& e : fs::directory_iterator(path)) r.push_back(e.path().filename().string());
    std::sort(r.begin(), r.end());
    return r;
  }
};

std::string gunzip(const std::string& path) {
  const std::string tmp = path + ".out";
  if (std::system(("gzip -t " + path + " && gzip -dc " + path + " > " + tmp).c_str()) != 0) return "<bad gzip>";
  std::ifstream in(tmp);
  std::stringstream ss;
  ss << in.rdbuf();
  fs::remove(tmp);
  return ss.str();
}

TEST(GetFilePostfixId, Names) {
  struct Case {
    const char* name;
    bool ok;
    uint32_t id;
    bool gz;
  } cases[] = {
      {"info.log", true, 0, false},         {"info.log.4", true, 4, false},
      {"info.log.7.gz", true, 7, true},     {"info.log.gz", false, 0, false},
      {"info.logger.2", true, 2, false},    {"info.log.4294967295", true, 4294967295u, false},
      {"info.log.0", false, 0, false},      {"info.log.old", false, 0, false},
      {"info.log.1.tmp", false, 0, false},  {"info.log.", false, 0, false},
      {"info", false, 0, false},            {"info.log.4294967296", false, 0, false},
      {"info.log.-1", false, 0, false},     {"info.log.0.gz", false, 0, false},
  };
  for (const auto& c : cases) {
    auto r = getFilePostfixId(c.name);
    ASSERT_EQ(static_cast<bool>(r), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(r->id, c.id) << c.name;
    EXPECT_EQ(r->gzipped, c.gz) << c.name;
  }
  EXPECT_EQ(getFilePostfixId("info.log.0").error().Message(), "Invalid File");
  EXPECT_EQ(getFilePostfixId("x").error().Message(), "Invalid File");
}

TEST(SetNewIDs, Renumbering) {
  struct Case {
    std::vector<uint32_t> in;
    std::vector<uint32_t> want;  // in the sorted order, highest first
  } cases[] = {
      {{0, 1, 2, 3}, {4, 3, 2, 1}},
      {{5, 2, 1, 0}, {5, 3, 2, 1}},
      {{0}, {1}},
      {{7}, {7}},
      {{9, 0}, {9, 1}},
      {{2, 2, 1, 0}, {2, 3, 2, 1}},  // ties are not ordered further
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<logFileId> files;
    for (uint32_t id : c.in) files.push_back(logFileId{"f" + std::to_string(id), id, false});
    setNewIDs(files);
    std::vector<uint32_t> got;
    for (const auto& f : files) got.push_back(f.ID);
    EXPECT_EQ(got, c.want);
  }
  // Odd entries hold their numbers; the files that move go past them.
  const struct {
    std::vector<logFileId> in;
    std::vector<uint32_t> want;
  } odd[] = {
      {{{"c3", 3, true}, {"d2", 2, false, true}, {"c1", 1}, {"c0", 0}}, {4, 2, 3, 1}},
      {{{"d1", 1, false, true}, {"c0", 0}}, {1, 2}},
      {{{"d2", 2, false, true}, {"d1", 1, false, true}, {"c0", 0}}, {2, 1, 3}},
      {{{"c5", 5}, {"d2", 2, false, true}, {"c0", 0}}, {5, 2, 1}},
  };
  for (auto c : odd) {
    setNewIDs(c.in);
    std::vector<uint32_t> got;
    for (const auto& f : c.in) got.push_back(f.ID);
    EXPECT_EQ(got, c.want) << c.in.front().OrigName;
  }
  EXPECT_EQ((logFileId{"x", 3, true}).Ext(), "3.gz");
  EXPECT_EQ((logFileId{"x", 12, false}).Ext(), "12");
}

TEST(GzipFile, Outcomes) {
  Dir d;
  d.put("a", "hello\nworld\n");
  ASSERT_FALSE(gzipFile(d.file("a")));
  EXPECT_FALSE(fs::exists(d.file("a")));
  EXPECT_EQ(gunzip(d.file("a.gz")), "hello\nworld\n");
  struct stat st;
  ASSERT_EQ(::stat(d.file("a.gz").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  d.put("b", "keep");
  d.put("b.gz", "already");
  EXPECT_EQ(gzipFile(d.file("b")), ErrOutputExists);
  EXPECT_EQ(d.get("b"), "keep");
  EXPECT_EQ(d.get("b.gz"), "already");

  auto err = gzipFile(d.file("missing"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "open " + d.file("missing") + ": no such file or directory");
  EXPECT_FALSE(fs::exists(d.file("missing.gz")));
}

// What a test puts where a regular file would be: a FIFO, a directory with
// a file inside or a link to a file outside.
enum class Odd { Fifo, Dir, Link };
constexpr Odd kOdds[] = {Odd::Fifo, Odd::Dir, Odd::Link};

const char* oddName(Odd o) { return o == Odd::Fifo ? "FIFO" : o == Odd::Dir ? "directory" : "link"; }

void putOdd(const Dir& d, const std::string& n, Odd o) {
  switch (o) {
    case Odd::Fifo: ASSERT_EQ(::mkfifo(d.file(n).c_str(), 0600), 0); break;
    case Odd::Dir:
      fs::create_directory(d.file(n));
      d.put(n + "/inside", "inside");
      break;
    case Odd::Link:
      d.put("outside", "outside");
      fs::create_symlink(d.file("outside"), d.file(n));
      break;
  }
}

void expectOddUntouched(const Dir& d, const std::string& n, Odd o) {
  switch (o) {
    case Odd::Fifo: EXPECT_TRUE(fs::is_fifo(fs::symlink_status(d.file(n)))) << n; break;
    case Odd::Dir: EXPECT_EQ(d.get(n + "/inside"), "inside") << n; break;
    case Odd::Link:
      EXPECT_TRUE(fs::is_symlink(d.file(n))) << n;
      EXPECT_EQ(d.get("outside"), "outside");
      break;
  }
}

// How long a call that should return at once is given.
constexpr auto kPromptly = testing::kWaitBound;

// Waits for `call` at most kPromptly; when it is stuck on a FIFO's open
// (read side), opening the FIFO's other end lets it go, so the test ends.
bool returnsPromptly(testing::BoundedCall<bool>& call, const std::string& fifo) {
  if (call.ReturnedWithin(kPromptly)) return true;
  // The open that waits returns once a writer came, even one already gone;
  // it then reads to the end at once.
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  call.Join();
  return false;
}

TEST(GzipFile, RefusesWhatIsNotARegularFile) {
  // A FIFO (opening it to read waits for a writer), a directory and a link
  // (followed, it would copy and then unlink a file that is not ours): each
  // is refused at once and left as it is, and no ".gz" is made.
  for (Odd o : kOdds) {
    SCOPED_TRACE(oddName(o));
    Dir d;
    putOdd(d, "p", o);
    platform::Error err;
    testing::BoundedCall<bool> call([&] {
      err = gzipFile(d.file("p"));
      return true;
    });
    EXPECT_TRUE(returnsPromptly(call, d.file("p")));
    EXPECT_EQ(err ? err.Message() : "no error", "open " + d.file("p") + ": not a regular file");
    expectOddUntouched(d, "p", o);
    EXPECT_FALSE(fs::exists(fs::symlink_status(d.file("p.gz"))));
  }
  // A regular file, but not the one the rotation moved there.
  Dir d;
  d.put("moved", "moved");
  d.put("other", "other");
  struct stat st;
  ASSERT_EQ(::stat(d.file("moved").c_str(), &st), 0);
  const fileIdentity moved{st.st_dev, st.st_ino};
  ASSERT_EQ(::rename(d.file("other").c_str(), d.file("moved").c_str()), 0);
  auto err = gzipCopyOf(d.file("moved"), &moved);
  EXPECT_EQ(err ? err.Message() : "no error", "open " + d.file("moved") + ": not the file rotated there");
  EXPECT_EQ(d.get("moved"), "other");
  EXPECT_FALSE(fs::exists(d.file("moved.gz")));
}

// A stopped logger over the directory: its rotation runs on the calling
// thread.
std::shared_ptr<fileLogger> stopped(const std::string& dir, int maxFiles) {
  auto l = fileLogger::newFileLogger(dir);
  EXPECT_TRUE(l);
  EXPECT_FALSE((*l)->Close());
  EXPECT_FALSE((*l)->SetMaxFiles(maxFiles));
  return *l;
}
std::shared_ptr<fileLogger> stopped(const Dir& d, int maxFiles) { return stopped(d.path, maxFiles); }

constexpr int kInfo = static_cast<int>(fileKind::Info);

// `n` bytes that do not compress.
std::string noise(std::size_t n) {
  std::string s(n, '\0');
  std::ifstream("/dev/urandom", std::ios::binary).read(s.data(), static_cast<std::streamsize>(n));
  return s;
}

TEST(RotateFileType, TenFilesKept) {
  Dir d;
  auto lg = stopped(d, 10);
  d.put("info.log", "c0");
  d.put("info.log.1", "c1");
  for (int i = 2; i <= 9; i++) d.put("info.log." + std::to_string(i) + ".gz", "c" + std::to_string(i));
  ASSERT_FALSE(lg->rotateFileType(kInfo));
  lg->waitCompression();
  EXPECT_EQ(d.get("info.log"), "");
  EXPECT_EQ(d.get("info.log.1"), "c0");
  EXPECT_EQ(gunzip(d.file("info.log.2.gz")), "c1");
  for (int i = 3; i <= 9; i++) EXPECT_EQ(d.get("info.log." + std::to_string(i) + ".gz"), "c" + std::to_string(i - 1));
  int infos = 0;
  for (const auto& n : d.names()) infos += n.rfind("info.log", 0) == 0;
  EXPECT_EQ(infos, 10);
  EXPECT_FALSE(fs::exists(d.file("info.log.10.gz")));
  EXPECT_FALSE(fs::exists(d.file("info.log.2")));
  struct stat st;
  ASSERT_EQ(::stat(d.file("info.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(RotateFileType, Scenarios) {
  struct Case {
    const char* name;
    int maxFiles;
    std::map<std::string, std::string> before;
    std::map<std::string, std::string> after;  // ".gz" contents are the uncompressed text when marked "gz:"
  } cases[] = {
      {"gap keeps older numbers", 0,
       {{"info.log", "c0"}, {"info.log.1", "c1"}, {"info.log.3.gz", "c3"}},
       {{"info.log", ""}, {"info.log.1", "c0"}, {"info.log.2.gz", "gz:c1"}, {"info.log.3.gz", "c3"}}},
      {"strays untouched, same prefix taken", 0,
       {{"info.log", "c0"}, {"info.log.1", "c1"}, {"info.logger.2", "c2"}, {"info.log.0", "s0"},
        {"info.log.old", "s1"}, {"info.log.1.tmp", "s2"}},
       {{"info.log", ""}, {"info.log.1", "c0"}, {"info.log.2.gz", "gz:c1"}, {"info.log.3.gz", "gz:c2"},
        {"info.log.0", "s0"}, {"info.log.old", "s1"}, {"info.log.1.tmp", "s2"}}},
      // A compressed file without a number is not the live file: before, it
      // was numbered 0 beside it and the live file went to "info.log.0", a
      // name no later rotation moves or trims.
      {"compressed file without a number untouched", 0,
       {{"info.log", "c0"}, {"info.log.gz", "z"}, {"info.log.1", "c1"}},
       {{"info.log", ""}, {"info.log.1", "c0"}, {"info.log.2.gz", "gz:c1"}, {"info.log.gz", "z"}}},
      {"one file kept", 1,
       {{"info.log", "c0"}, {"info.log.1", "c1"}, {"info.log.2.gz", "c2"}},
       {{"info.log", ""}}},
      {"no limit", 0,
       {{"info.log", "c0"}, {"info.log.1", "c1"}, {"info.log.2.gz", "c2"}},
       {{"info.log", ""}, {"info.log.1", "c0"}, {"info.log.2.gz", "gz:c1"}, {"info.log.3.gz", "c2"}}},
      {"fewer files than the limit", 5,
       {{"info.log", "c0"}, {"info.log.1", "c1"}},
       {{"info.log", ""}, {"info.log.1", "c0"}, {"info.log.2.gz", "gz:c1"}}},
      {"limit three", 3,
       {{"info.log", "c0"}, {"info.log.1", "c1"}, {"info.log.2.gz", "c2"}, {"info.log.3.gz", "c3"}},
       {{"info.log", ""}, {"info.log.1", "c0"}, {"info.log.2.gz", "gz:c1"}}},
      {"other kinds untouched", 1,
       {{"info.log", "c0"}, {"warn.log.1", "w1"}},
       {{"info.log", ""}, {"warn.log.1", "w1"}}},
      // What is not a regular file at a copy's name is not a copy: it keeps
      // its name (and what it holds), is never opened, counted or removed,
      // and the copies move past it.
      {"a directory among the copies is skipped past", 0,
       {{"info.log", "c0"}, {"info.log.1", "c1"}, {"info.log.2", "<dir>"}, {"info.log.3.gz", "c3"}},
       {{"info.log", ""}, {"info.log.1", "c0"}, {"info.log.2", "<dir>"}, {"info.log.3.gz", "gz:c1"},
        {"info.log.4.gz", "c3"}}},
      {"a directory beyond the kept copies is not removed", 2,
       {{"info.log", "c0"}, {"info.log.1", "c1"}, {"info.log.2", "<dir>"}},
       {{"info.log", ""}, {"info.log.1", "c0"}, {"info.log.2", "<dir>"}}},
      {"a link at the first copy's name is neither moved nor followed", 0,
       {{"info.log", "c0"}, {"info.log.1", "<link>"}},
       {{"info.log", ""}, {"info.log.1", "<link>"}, {"info.log.2.gz", "gz:c0"}}},
      {"a FIFO is never opened", 3,
       {{"info.log", "c0"}, {"info.log.1", "c1"}, {"info.log.2", "<fifo>"}, {"info.log.3.gz", "c3"}},
       {{"info.log", ""}, {"info.log.1", "c0"}, {"info.log.2", "<fifo>"}, {"info.log.3.gz", "gz:c1"}}},
  };
  for (const auto& c : cases) {
    Dir d;
    auto lg = stopped(d, c.maxFiles);
    for (const auto& n : d.names()) fs::remove(d.file(n));
    d.put("outside", "outside");
    for (const auto& [n, content] : c.before) {
      if (content == "<dir>") {
        fs::create_directory(d.file(n));
        d.put(n + "/inside", "inside");
      } else if (content == "<link>") {
        fs::create_symlink(d.file("outside"), d.file(n));
      } else if (content == "<fifo>") {
        ASSERT_EQ(::mkfifo(d.file(n).c_str(), 0600), 0);
      } else {
        d.put(n, content);
      }
    }
    ASSERT_FALSE(lg->rotateFileType(kInfo)) << c.name;
    lg->waitCompression();
    std::vector<std::string> want{"outside"};
    EXPECT_EQ(d.get("outside"), "outside") << c.name;
    for (const auto& [n, content] : c.after) {
      want.push_back(n);
      if (content == "<dir>") {
        EXPECT_EQ(d.get(n + "/inside"), "inside") << c.name << " " << n;
      } else if (content == "<link>") {
        EXPECT_TRUE(fs::is_symlink(d.file(n))) << c.name << " " << n;
      } else if (content == "<fifo>") {
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(d.file(n)))) << c.name << " " << n;
      } else if (content.rfind("gz:", 0) == 0) {
        EXPECT_EQ(gunzip(d.file(n)), content.substr(3)) << c.name << " " << n;
      } else {
        EXPECT_EQ(d.get(n), content) << c.name << " " << n;
      }
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(d.names(), want) << c.name;
  }
}

TEST(RotateFileType, ALiveFileThatIsNotRegularIsNeverCompressed) {
  // The live name holds a FIFO or a link (an operator's, made after the
  // logger opened its file). The rotation moves it past the directory at
  // the first copy's name to a number whose copies are compressed; it is
  // moved, never opened (a FIFO would hold the compression, and the next
  // rotation, for ever) nor followed, and a new regular live file is made.
  for (Odd o : {Odd::Fifo, Odd::Link}) {
    SCOPED_TRACE(oddName(o));
    Dir d;
    auto lg = stopped(d, 0);
    for (const auto& n : d.names()) fs::remove(d.file(n));
    putOdd(d, "info.log", o);
    putOdd(d, "info.log.1", Odd::Dir);
    ASSERT_FALSE(lg->rotateFileType(kInfo));
    testing::BoundedCall<bool> call([&] {
      lg->waitCompression();
      return true;
    });
    EXPECT_TRUE(returnsPromptly(call, d.file("info.log.2")));
    expectOddUntouched(d, "info.log.2", o);
    expectOddUntouched(d, "info.log.1", Odd::Dir);
    EXPECT_FALSE(fs::exists(d.file("info.log.2.gz")));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(d.file("info.log"))));
  }
}

TEST(RotateFileType, ADirectoryAtTheLiveNameIsLeftAlone) {
  // With one file kept the live file is removed, not moved: a directory
  // there is not removed with what it holds, and no live file is made in
  // its place (the failure is returned and the kind has no output).
  Dir d;
  auto lg = stopped(d, 1);
  for (const auto& n : d.names()) fs::remove(d.file(n));
  putOdd(d, "info.log", Odd::Dir);
  auto err = lg->rotateFileType(kInfo);
  lg->waitCompression();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "open " + d.file("info.log") + ": file exists");
  expectOddUntouched(d, "info.log", Odd::Dir);
}

TEST(RotateFileType, FullDiskKeepsEveryCopy) {
  // No room for a compressed copy: the renames take none, the compression
  // fails and leaves the copy whole under its new number, and the next
  // rotation, with room again, compresses it.
  testing::SmallDisk disk(512 << 10);
  if (!disk.ok()) GTEST_SKIP() << disk.why();
  auto lg = stopped(disk.path(), 0);
  const std::string live = noise(32 << 10), one = noise(32 << 10);
  auto put = [&](const std::string& n, const std::string& content) { std::ofstream(disk / n) << content; };
  auto get = [&](const std::string& n) {
    std::ifstream in(disk / n, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  put("info.log", live);
  put("info.log.1", one);
  put("two", "c2");
  ASSERT_EQ(std::system(("gzip -c " + disk / "two" + " > " + disk / "info.log.2.gz").c_str()), 0);
  fs::remove(disk / "two");
  ASSERT_TRUE(disk.FillUntil(8 << 10));
  ASSERT_FALSE(lg->rotateFileType(kInfo));
  lg->waitCompression();
  EXPECT_EQ(get("info.log"), "");
  EXPECT_TRUE(get("info.log.1") == live);
  EXPECT_TRUE(get("info.log.2") == one);
  EXPECT_FALSE(fs::exists(disk / "info.log.2.gz"));
  EXPECT_EQ(gunzip(disk / "info.log.3.gz"), "c2");

  fs::remove(disk / ".filler");
  ASSERT_FALSE(lg->rotateFileType(kInfo));
  lg->waitCompression();
  EXPECT_EQ(get("info.log"), "");
  EXPECT_EQ(get("info.log.1"), "");
  EXPECT_TRUE(gunzip(disk / "info.log.2.gz") == live);
  EXPECT_TRUE(gunzip(disk / "info.log.3.gz") == one);
  EXPECT_EQ(gunzip(disk / "info.log.4.gz"), "c2");
  EXPECT_FALSE(fs::exists(disk / "info.log.2"));
  EXPECT_FALSE(fs::exists(disk / "info.log.3"));
}

TEST(RotateFileType, UnlistableDirectoryKeepsOutput) {
  Dir d;
  auto lg = stopped(d, 0);
  const std::string gone = d.path;
  fs::remove_all(gone);
  auto err = lg->rotateFileType(kInfo);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "open " + gone + ": no such file or directory");
  fs::create_directory(gone);
}

}  // namespace
}  // namespace tarnisol::logging
