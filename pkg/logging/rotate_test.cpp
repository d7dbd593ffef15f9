#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "pkg/logging/file_logger.hpp"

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

// A stopped logger over the directory: its rotation runs on the calling
// thread.
std::shared_ptr<fileLogger> stopped(const Dir& d, int maxFiles) {
  auto l = fileLogger::newFileLogger(d.path);
  EXPECT_TRUE(l);
  EXPECT_FALSE((*l)->Close());
  EXPECT_FALSE((*l)->SetMaxFiles(maxFiles));
  return *l;
}

constexpr int kInfo = static_cast<int>(fileKind::Info);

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
  };
  for (const auto& c : cases) {
    Dir d;
    auto lg = stopped(d, c.maxFiles);
    for (const auto& n : d.names()) fs::remove(d.file(n));
    for (const auto& [n, content] : c.before) d.put(n, content);
    ASSERT_FALSE(lg->rotateFileType(kInfo)) << c.name;
    lg->waitCompression();
    std::vector<std::string> want;
    for (const auto& [n, content] : c.after) {
      want.push_back(n);
      if (content.rfind("gz:", 0) == 0) {
        EXPECT_EQ(gunzip(d.file(n)), content.substr(3)) << c.name << " " << n;
      } else {
        EXPECT_EQ(d.get(n), content) << c.name << " " << n;
      }
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(d.names(), want) << c.name;
  }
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
