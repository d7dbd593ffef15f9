/*
 * Runs both listing functions on a real temporary directory that is made before each test and
 * removed with its contents afterwards. One test checks order, kinds and the empty listing, the
 * other the exact error texts.
 */
#include "platform/os/dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

namespace p = tarnisol::platform;

class DirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = ::testing::TempDir() + "/dir_test.XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs the string's own writable buffer.
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    dir_ = t;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Touch(const std::string& name) {
    int fd = ::open((dir_ + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    // A fatal failure here leaves only Touch; the calling test goes on.
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  }
  std::string dir_;
};

// Names come sorted by byte, without "." and "..", each with its kind.
TEST_F(DirTest, SortedEntriesWithKinds) {
  // Created out of order, with names that tell byte order from a case-blind one: '.' is 0x2E, 'B'
  // 0x42 and 'a' 0x61, so "B.1" comes before "a".
  Touch("b");
  Touch("B.1");
  Touch(".hidden");
  ASSERT_EQ(::mkdir((dir_ + "/a").c_str(), 0700), 0);
  // The target is relative to the link's own directory. Expecting DT_LNK shows that the entry
  // describes the link and not the file behind it.
  ASSERT_EQ(::symlink("b", (dir_ + "/c").c_str()), 0);

  auto entries = p::ReadDir(dir_);
  ASSERT_TRUE(entries) << entries.error().Message();
  struct Want {
    const char* name;
    unsigned char type;
  } want[] = {{".hidden", DT_REG}, {"B.1", DT_REG}, {"a", DT_DIR}, {"b", DT_REG}, {"c", DT_LNK}};
  // Fatal, so that the loop below cannot index past a shorter result.
  ASSERT_EQ(entries->size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); i++) {
    EXPECT_EQ((*entries)[i].name, want[i].name);
    // A file system may leave the kind unknown; then callers look themselves.
    if ((*entries)[i].type != DT_UNKNOWN) EXPECT_EQ(+(*entries)[i].type, +want[i].type) << want[i].name;
  }

  auto names = p::ReadDirNames(dir_);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "B.1", "a", "b", "c"}));

  // The subdirectory has no entries of its own, so the result must be a success with an empty
  // list.
  auto empty = p::ReadDirNames(dir_ + "/a");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Go's os.ReadDir texts for a directory that cannot be opened.
TEST_F(DirTest, OpenFailures) {
  Touch("file");
  struct Case {
    std::string path, want;
  } cases[] = {
      {dir_ + "/missing", "open " + dir_ + "/missing: no such file or directory"},
      {dir_ + "/file", "open " + dir_ + "/file: not a directory"},
  };
  // Both functions must give the same text for the same path.
  for (const auto& c : cases) {
    auto entries = p::ReadDir(c.path);
    ASSERT_FALSE(entries) << c.path;
    EXPECT_EQ(entries.error().Message(), c.want);
    auto names = p::ReadDirNames(c.path);
    ASSERT_FALSE(names) << c.path;
    EXPECT_EQ(names.error().Message(), c.want);
  }
}

}  // namespace
