/*
 * Checks the capability lookups, the derived lists and the fixed values against literals written
 * out here, so a shifted table row or a changed order shows up as a failure. The expected texts
 * are separate copies and must be edited together with the table.
 */
#include "client/types/types.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tarnisol::types {
namespace {

TEST(Capabilities, NamesCategoriesAndDescriptions) {
  struct Case {
    int value;
    const char *name, *category, *desc;
  };
  // Samples assigned values across the table, then the three ways to miss: the gap at 5, the first
  // index past the end, and the largest 16-bit number.
  const Case cases[] = {
      {0, "Search", "Search", "User can execute ad-hoc queries"},
      {2, "SaveSearch", "Search", "User can save search results for later viewing"},
      {20, "LibraryRead", "Query Library", "User can view and execute search library queries"},
      {31, "ScheduleWrite", "Automations", "User can create and update scheduled queries and SOAR scripts"},
      {44, "SystemInfoRead", "System and Stats", "User can read system info about indexers and webservers"},
      {50, "AlertWrite", "Automations", "User can create, update, and delete alerts"},
      {5, "UNKNOWN", "UNKNOWN", "UNKNOWN"},
      {52, "UNKNOWN", "UNKNOWN", "UNKNOWN"},
      {65535, "UNKNOWN", "UNKNOWN", "UNKNOWN"},
  };
  for (const auto& c : cases) {
    // The enum has a fixed underlying type, so casting a number without an enumerator, such as
    // 65535, is well defined.
    auto cap = static_cast<Capability>(c.value);
    EXPECT_EQ(Name(cap), c.name) << c.value;
    EXPECT_EQ(Category(cap), c.category) << c.value;
    EXPECT_EQ(Description(cap), c.desc) << c.value;
    // The extra parentheses keep the macro from splitting the braced initialiser at its commas.
    EXPECT_EQ(DescOf(cap), (CapabilityDesc{cap, c.name, c.desc, c.category}));
  }
  EXPECT_EQ(Description(Capability::AIServices), "User can use the AI completions and MCP services");
}

TEST(Capabilities, TablesInTheirOrder) {
  const auto& d = CapabilityDescriptors();
  // ASSERT ends the test on a wrong size, so the indexing below cannot run past the end.
  ASSERT_EQ(d.size(), 51u);
  EXPECT_EQ(d[2].Name, "AttachSearch");
  EXPECT_EQ(d[3].Name, "SaveSearch");
  EXPECT_EQ(d[4].Cap, Capability::BackgroundSearch);
  EXPECT_EQ(d[5].Cap, Capability::SetSearchGroup);
  EXPECT_EQ(d.back().Cap, static_cast<Capability>(51));
  ASSERT_EQ(AllCapabilities().size(), 51u);
  // One index serves all four lists, which proves they share one order.
  for (std::size_t i = 0; i < d.size(); i++) {
    EXPECT_EQ(AllCapabilities()[i], d[i].Cap);
    EXPECT_EQ(AllCapabilityNames()[i], d[i].Name);
    EXPECT_EQ(CapabilityNames()[i], d[i].Name);
  }
  const auto& t = CapabilityTemplates();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].Name, "Full User");
  EXPECT_EQ(t[0].Desc, "Standard user that can operate all aspects of Tarnisol.\nThis user has full access to automations.");
  EXPECT_EQ(t[0].Caps, AllCapabilities());
  EXPECT_EQ(t[1].Name, "Read Only User");
  EXPECT_EQ(t[1].Desc,
            "Standard user that can access all resources, but not create or modify stored data.\n"
            "This user can execute queries.\nThis user cannot access automations.");
  // The count guards the index and the back() call below.
  ASSERT_EQ(t[1].Caps.size(), 25u);
  EXPECT_EQ(t[1].Caps[2], Capability::AttachSearch);
  EXPECT_EQ(t[1].Caps.back(), static_cast<Capability>(51));
}

TEST(Capabilities, PackageValues) {
  // An equality check could not pass here, since a not-a-number differs from itself.
  EXPECT_TRUE(std::isnan(NotANumber()));
  // The nanosecond layout is needed to make the trailing 99 visible.
  EXPECT_EQ(FarFuture().Format(platform::RFC3339Nano), "9999-12-12T23:59:59.000000099Z");
  EXPECT_EQ(CenturyEnd().Format(platform::RFC3339), "2099-12-31T12:00:00Z");
}

}  // namespace
}  // namespace tarnisol::types
