/*
 * Pins the path functions to fixed pairs of input and wanted output. Tables of Case rows drive
 * Clean, Base, Dir and Ext, and a failed row prints its input, since the loop's line alone would
 * not tell which row broke. Join, Split and IsAbs are checked call by call.
 */
#include "platform/os/path.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace tarnisol::platform::filepath {
namespace {

struct Case {
  std::string_view in, want;
};

TEST(Filepath, Clean) {
  const Case cases[] = {
      {"", "."},
      {"a/", "a"},
      {"/../x", "/x"},
      {"a//b/./c", "a/b/c"},
      {"/", "/"},
      {"//", "/"},
      {".", "."},
      {"./", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../a/..", "../.."},
      {"a/..", "."},
      {"a/../..", ".."},
      {"a/b/../../../c", "../c"},
      {"/a/b/../../..", "/"},
      {"/..", "/"},
      {"abc/./../def", "def"},
      {"./a/./b/.", "a/b"},
      {"a/.../b", "a/.../b"},  // three dots are a name
      {"a/..b/c", "a/..b/c"},
      {"/opt//tarnisol/./etc/../etc/lb.conf", "/opt/tarnisol/etc/lb.conf"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << "Clean(" << c.in << ")";
}

TEST(Filepath, CleanDiffersFromLexicallyNormal) {
  // The normal form of std::filesystem keeps a trailing separator and turns
  // "" into ""; Go's path.Clean does neither.
  EXPECT_EQ(std::filesystem::path("a/").lexically_normal().string(), "a/");
  EXPECT_EQ(Clean("a/"), "a");
  EXPECT_EQ(Clean(""), ".");
}

TEST(Filepath, Join) {
  EXPECT_EQ(Join("a", "b"), "a/b");
  EXPECT_EQ(Join("a", "", "b"), "a/b");
  // Empty parts are dropped, and with none left the result is "", not the "." that Clean gives for
  // "".
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join(""), "");
  EXPECT_EQ(Join("", "a"), "a");
  EXPECT_EQ(Join("/dev/shm/", "x"), "/dev/shm/x");
  // The joined text is cleaned as a whole, so the ".." takes away "shm".
  EXPECT_EQ(Join("/dev/shm/", "../etc/passwd"), "/dev/etc/passwd");
  EXPECT_EQ(Join("a/", "/b/"), "a/b");
  EXPECT_EQ(Join("/", "/"), "/");
  EXPECT_EQ(Join(std::string("a"), std::string_view("b"), "c"), "a/b/c");
}

TEST(Filepath, BaseDirExtSplit) {
  const Case base[] = {{"", "."}, {"/", "/"}, {"///", "/"}, {"a/b", "b"}, {"a/b/", "b"}, {"b", "b"}, {"/a", "a"}};
  for (const auto& c : base) EXPECT_EQ(Base(c.in), c.want) << "Base(" << c.in << ")";
  // Dir cleans what stands before the last slash, so "a/b/" gives "a/b", while Base above drops
  // the trailing slash first and gives "b".
  const Case dir[] = {{"", "."}, {"a", "."}, {"/", "/"}, {"/a", "/"}, {"a/b", "a"}, {"a/b/", "a/b"},
                      {"a//b", "a"}, {"/a/../b/c", "/b"}, {"./a", "."}};
  for (const auto& c : dir) EXPECT_EQ(Dir(c.in), c.want) << "Dir(" << c.in << ")";
  // Only a dot in the last element counts, so "a.b/c" has no extension.
  const Case ext[] = {{"a.log", ".log"}, {"a.tar.gz", ".gz"}, {"a", ""}, {"a.b/c", ""}, {"a/.x", ".x"}, {"a.", "."}};
  for (const auto& c : ext) EXPECT_EQ(Ext(c.in), c.want) << "Ext(" << c.in << ")";
  // The slash stays with the first half, so both halves put together give the input back.
  EXPECT_EQ(Split("a/b/c"), (std::pair<std::string, std::string>("a/b/", "c")));
  EXPECT_EQ(Split("c"), (std::pair<std::string, std::string>("", "c")));
  EXPECT_EQ(Split("/"), (std::pair<std::string, std::string>("/", "")));
  EXPECT_TRUE(IsAbs("/x"));
  EXPECT_FALSE(IsAbs("x/"));
  EXPECT_FALSE(IsAbs(""));
}

}  // namespace
}  // namespace tarnisol::platform::filepath
