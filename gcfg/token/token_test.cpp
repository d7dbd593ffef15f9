/*
 * Tests position numbering from both ends: how ranges are handed out, and how a number resolves to
 * file, line and column. Most cases sit on a boundary, such as the end of a file, the first
 * refused offset or the largest size that fits. Each test builds its own set, so the literal
 * numbers depend only on the AddFile calls within it.
 */
#include "gcfg/token/token.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tarnisol::gcfg::token {
namespace {

TEST(FileSet, AddFileChecksBaseSizeAndOverflow) {
  auto fs = NewFileSet();
  EXPECT_EQ(fs->Base(), 1);
  auto f = fs->AddFile("a", fs->Base(), 10);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(fs->Base(), 12);  // one position more than the size

  struct Case {
    Pos base;
    int64_t size;
    std::string want;
  } cases[] = {
      {11, 1, "illegal base or size"},  // below the set's base
      {12, -1, "illegal base or size"},
      {12, std::numeric_limits<int64_t>::max(), "token.Pos offset overflow (> 2G of source code in file set)"},
      {std::numeric_limits<Pos>::max(), 0, "token.Pos offset overflow (> 2G of source code in file set)"},
  };
  for (const auto& c : cases) {
    auto r = fs->AddFile("x", c.base, c.size);
    ASSERT_FALSE(r.has_value()) << c.base << " " << c.size;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // Refused files must not use up any positions.
  EXPECT_EQ(fs->Base(), 12);
  // The largest size that still fits.
  auto big = fs->AddFile("big", 12, std::numeric_limits<Pos>::max() - 13);
  // 12 + (max - 13) + 1 is exactly max, so one byte more would be refused.
  EXPECT_TRUE(big.has_value());
}

TEST(File, LinesPositionsAndText) {
  auto fs = NewFileSet();
  File* f = *fs->AddFile("", 1, 6);  // "a = 1\n"
  f->AddLine(6);                     // equal to the size: not a line start
  f->AddLine(0);                     // not greater than the last
  EXPECT_EQ(f->LineCount(), 1);

  struct Case {
    int64_t offset;
    std::string text;
  } cases[] = {{0, "1:1"}, {4, "1:5"}, {6, "1:7"}};
  for (const auto& c : cases) {
    auto p = f->PosOf(c.offset);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(fs->PositionOf(*p).String(), c.text);
    EXPECT_EQ(f->Offset(*p), c.offset);
  }
  EXPECT_EQ(f->PosOf(7).error().Message(), "illegal file offset");
  // Position 9 is offset 8 in a file with base 1 and size 6; the last valid position is 7.
  EXPECT_EQ(f->PositionOf(9).error().Message(), "illegal Pos value");
  EXPECT_FALSE(f->PositionOf(NoPos)->IsValid());
  EXPECT_EQ(f->Offset(100), 0);
}

TEST(FileSet, FindsFilesByPosition) {
  auto fs = NewFileSet();
  File* a = *fs->AddFile("a.conf", fs->Base(), 4);
  // The first file covers positions 1 to 5, so this one gets base 6 and covers 6 to 14.
  File* b = *fs->AddFile("b.conf", fs->Base(), 8);
  b->AddLine(3);
  EXPECT_EQ(fs->PositionOf(*a->PosOf(2)).String(), "a.conf:1:3");
  EXPECT_EQ(fs->PositionOf(*b->PosOf(5)).String(), "b.conf:2:3");
  EXPECT_EQ(fs->PositionOf(*a->PosOf(4)).String(), "a.conf:1:5");  // a's end
  EXPECT_EQ(fs->FileOf(*a->PosOf(0)), a);                          // after b was the last found
  EXPECT_EQ(fs->PositionOf(NoPos).String(), "-");
  EXPECT_EQ(fs->PositionOf(1000).String(), "-");
}

TEST(Position, String) {
  struct Case {
    Position p;
    std::string want;
  } cases[] = {
      {{"", 0, 0, 0}, "-"},
      {{"f", 0, 0, 0}, "f"},
      {{"", 3, 2, 4}, "2:4"},
      {{"f.conf", 3, 2, 4}, "f.conf:2:4"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.p.String(), c.want);
}

}  // namespace
}  // namespace tarnisol::gcfg::token
