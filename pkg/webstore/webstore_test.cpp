/*
 * Checks the bucket lists against a written-out copy, then sends nested open containers through
 * the encoding and back.
 */
#include "pkg/webstore/webstore.hpp"

#include <gtest/gtest.h>

#include <map>

#include "platform/gob/gob.hpp"

namespace tarnisol::webstore {
namespace {

namespace gob = platform::gob;

TEST(WebStore, BucketNamesInOrder) {
  const std::vector<std::string> want = {"templates", "manifests", "pivots", "kits",    "kitbuilds",
                                         "files",     "searchlib", "tokens", "secrets", "alerts"};
  EXPECT_EQ(BucketNames(), want);
  // Sizes must match before the loop indexes the keys.
  ASSERT_EQ(BucketKeys().size(), want.size());
  for (std::size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(std::string(BucketKeys()[i].begin(), BucketKeys()[i].end()), want[i]);
  }
}

TEST(WebStore, OpenTypesTravelInInterfaceValues) {
  EXPECT_FALSE(RegisterOpenTypes());  // again: harmless
  using List = std::vector<gob::Any>;
  using Map = std::map<std::string, gob::Any>;
  // The map holds a list that holds a number and a text, so both registered types are needed for
  // one value.
  gob::Any v = gob::Any::Of(Map{{"list", gob::Any::Of(List{gob::Any::Of(int64_t{1}), gob::Any::Of(std::string("a"))})}});
  auto b = gob::Marshal(v);
  ASSERT_TRUE(b) << b.error().Message();
  // The names on the wire are Go's reflect names, with a blank before "{}".
  EXPECT_NE(b->find("map[string]interface {}"), std::string::npos);
  EXPECT_NE(b->find("[]interface {}"), std::string::npos);
  gob::Any back;
  // An error converts to true, so false means the decoding succeeded.
  ASSERT_FALSE(gob::Unmarshal(*b, back));
  EXPECT_EQ(back, v);
}

}  // namespace
}  // namespace tarnisol::webstore
