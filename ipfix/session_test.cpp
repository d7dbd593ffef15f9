/*
 * Checks how a session stores, finds, limits, exports and reloads templates, with id aliasing off
 * and on. Registration takes the record by reference: with aliasing it writes the virtual id back
 * into the record, so later steps compare the record's id as well as the lookups. Virtual ids
 * start at 256 and are shared by wire ids whose field lists are equal. The small helpers at the
 * top build records and bring results into a form that compares by value. Each test makes its own
 * sessions, so no template carries over from one test to the next.
 */
#include <algorithm>
#include <thread>

#include "ipfix/internal.hpp"
#include "tests/support/ipfix_messages.hpp"

namespace tarnisol::ipfix {
namespace {

using S = std::vector<TemplateFieldSpecifier>;

TemplateRecord tr(uint16_t id, S list) { return TemplateRecord{id, MakeFieldSpecifierList(std::move(list))}; }

// Both fields are fixed, so the minimum record length is 4 + 4 = 8.
const S kListA = {{0, 8, 4}, {0, 12, 4}};
// A variable-length field counts as one byte, its shortest length prefix, so the minimum is 4 + 8
// + 1 = 13.
const S kListB = {{0, 8, 4}, {29305, 1, 8}, {0, 82, kVariableLength}};

// A null list and an empty one both come out empty; tests that must tell a missing template from a
// stored one check the pointer itself.
S listOf(const FieldSpecifierList& l) { return l ? *l : S{}; }

// The order of exported records is not relied on, so they are sorted by id. Lists are copied out
// because comparing the handles would compare identity, not content.
std::vector<std::pair<uint16_t, S>> sorted(std::vector<TemplateRecord> v) {
  std::vector<std::pair<uint16_t, S>> out;
  for (auto& t : v) out.emplace_back(t.TemplateID, listOf(t.FieldSpecifiers));
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.first < b.first; });
  return out;
}

TEST(Session, OptionsApplyInOrder) {
  // Options run from left to right, so the last one given wins.
  EXPECT_FALSE(NewSession({WithIDAliasing(true), WithIDAliasing(false)})->aliasing());
  EXPECT_TRUE(NewSession({WithIDAliasing(false), WithIDAliasing(true)})->aliasing());
  EXPECT_FALSE(NewSession()->aliasing());
  EXPECT_EQ(NewSession()->Version(), 10);
}

TEST(Session, UnaliasedRegistration) {
  auto s = NewSession();
  auto t = tr(300, {{0, 1, 4}, {0, 2, 4}});
  EXPECT_FALSE(s->registerTemplateRecord(t));
  EXPECT_EQ(t.TemplateID, 300);
  EXPECT_EQ(s->getMinRecLen(300), 8);
  EXPECT_EQ(listOf(s->lookupTemplateFieldSpecifiers(300)), (S{{0, 1, 4}, {0, 2, 4}}));
  EXPECT_EQ(s->lookupTemplateFieldSpecifiers(300), t.FieldSpecifiers);  // the very list, shared

  // Each list has a minimum length of 0 when counted in 16 bits: 65,000 + 536 = 65,536 wraps to 0.
  // Without aliasing that is what makes a registration a withdrawal, even where the list has
  // fields.
  struct {
    const char* name;
    S list;
  } withdrawals[] = {
      {"no fields", {}},
      {"fixed lengths adding up to 65,536", {{0, 1, 65000}, {0, 2, 536}}},
      {"one field of length 0", {{0, 1, 0}}},
  };
  for (auto& w : withdrawals) {
    // Defining 300 anew in each round gives the withdrawal something to remove; otherwise the
    // checks below would pass on what the round before had left.
    auto again = tr(300, {{0, 1, 4}});
    ASSERT_FALSE(s->registerTemplateRecord(again));
    ASSERT_TRUE(s->lookupTemplateFieldSpecifiers(300));
    auto wd = tr(300, w.list);
    EXPECT_FALSE(s->registerTemplateRecord(wd));
    EXPECT_FALSE(s->lookupTemplateFieldSpecifiers(300)) << w.name;
    EXPECT_EQ(s->getMinRecLen(300), 0) << w.name;
  }
  // Without aliasing the id comes back unchanged, whether it was withdrawn (300) or not registered
  // at all (1234).
  EXPECT_EQ(s->unaliasTemplateID(300), 300);
  EXPECT_EQ(s->unaliasTemplateID(1234), 1234);
}

TEST(Session, AliasedRegistration) {
  auto s = NewSession({WithIDAliasing(true)});
  // 300 and 301 carry equal lists and share 256; the new list of 302 takes the next id, 257.
  struct {
    uint16_t wire;
    S list;
    uint16_t want;
  } steps[] = {{300, kListA, 256}, {301, kListA, 256}, {302, kListB, 257}};
  for (auto& st : steps) {
    auto t = tr(st.wire, st.list);
    ASSERT_FALSE(s->registerTemplateRecord(t));
    EXPECT_EQ(t.TemplateID, st.want);
    EXPECT_EQ(s->unaliasTemplateID(st.wire), st.want);
    EXPECT_EQ(listOf(s->lookupTemplateFieldSpecifiers(st.wire)), st.list);
  }
  EXPECT_EQ(s->getMinRecLen(300), 8);
  EXPECT_EQ(s->getMinRecLen(302), 13);
  EXPECT_EQ(s->getMinRecLen(256), 0);  // 256 is no wire id here
  // This lookup takes the virtual id, where the one used in the loop takes the wire id.
  EXPECT_EQ(listOf(s->lookupUnaliasedTemplateFieldSpecifiers(257)), kListB);
  // Export goes back to wire ids: two stored lists give three records, the shared one appearing
  // under both 300 and 301.
  EXPECT_EQ(sorted(s->ExportTemplateRecords()),
            (std::vector<std::pair<uint16_t, S>>{{300, kListA}, {301, kListA}, {302, kListB}}));

  // Withdrawing 300 takes its alias only; defining it again finds 256.
  auto wd = tr(300, {});
  ASSERT_FALSE(s->registerTemplateRecord(wd));
  // A withdrawal leaves the record's own id in place instead of writing a virtual one.
  EXPECT_EQ(wd.TemplateID, 300);
  EXPECT_FALSE(s->lookupTemplateFieldSpecifiers(300));
  // With aliasing, 0 means that the wire id has no alias; without it the id itself would be
  // returned.
  EXPECT_EQ(s->unaliasTemplateID(300), 0);
  EXPECT_EQ(listOf(s->lookupTemplateFieldSpecifiers(301)), kListA);
  EXPECT_EQ(listOf(s->lookupUnaliasedTemplateFieldSpecifiers(256)), kListA);
  auto again = tr(300, kListA);
  ASSERT_FALSE(s->registerTemplateRecord(again));
  EXPECT_EQ(again.TemplateID, 256);

  // A template of one zero-length field has a field: it is stored.
  auto zero = tr(400, {{0, 1, 0}});
  ASSERT_FALSE(s->registerTemplateRecord(zero));
  // 258 directly follows 257, which shows that defining 300 again reused 256 and took no new id.
  EXPECT_EQ(zero.TemplateID, 258);
  // A minimum length of 0 is also the answer for an unknown id, so the lookup below is needed to
  // prove that the template was stored.
  EXPECT_EQ(s->getMinRecLen(400), 0);
  EXPECT_TRUE(s->lookupTemplateFieldSpecifiers(400));
}

TEST(Session, AliasFollowsTheNewestDefinition) {
  auto s = NewSession({WithIDAliasing(true)});
  // 300 is defined twice with no withdrawal between, first with list A (256), then with list B
  // (257).
  auto a = tr(300, kListA), a2 = tr(301, kListA), b = tr(300, kListB);
  ASSERT_FALSE(s->registerTemplateRecord(a));
  ASSERT_FALSE(s->registerTemplateRecord(a2));
  ASSERT_FALSE(s->registerTemplateRecord(b));
  EXPECT_EQ(b.TemplateID, 257);
  EXPECT_EQ(s->unaliasTemplateID(300), 257);
  EXPECT_EQ(listOf(s->lookupTemplateFieldSpecifiers(300)), kListB);
  EXPECT_EQ(s->getMinRecLen(300), 13);
  // The older virtual template stays for 301.
  EXPECT_EQ(s->unaliasTemplateID(301), 256);
  EXPECT_EQ(listOf(s->lookupTemplateFieldSpecifiers(301)), kListA);
}

TEST(Session, LookupTemplateRecords) {
  for (bool aliasing : {false, true}) {
    auto s = NewSession({WithIDAliasing(aliasing)});
    Message m;
    // 999 is defined in the message alone and not in the session, so the lookup has to consult the
    // message's own templates too.
    m.TemplateRecords.push_back(tr(999, kListA));
    m.DataRecords.push_back(DataRecord{999, {}});
    m.DataRecords.push_back(DataRecord{300, {}});
    m.DataRecords.push_back(DataRecord{300, {}});
    // One id that cannot be resolved, here 300, fails the whole call even though 999 is found.
    EXPECT_EQ(s->LookupTemplateRecords(m).error(), ErrUnknownTemplate);

    auto t = tr(300, kListB);
    ASSERT_FALSE(s->registerTemplateRecord(t));
    // Records of this session carry the id the registration gave.
    for (auto& r : m.DataRecords) {
      // With aliasing this turns 300 into 256; without it the id stays 300.
      if (r.TemplateID == 300) r.TemplateID = t.TemplateID;
    }
    auto got = s->LookupTemplateRecords(m);
    ASSERT_TRUE(got) << aliasing;
    // Three data records use two distinct ids, and a repeated id yields one template.
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0], m.TemplateRecords[0]);
    EXPECT_EQ((*got)[1].TemplateID, t.TemplateID);
    EXPECT_EQ(listOf((*got)[1].FieldSpecifiers), kListB);
  }
}

TEST(Session, WithAliasingRecordsAreLookedUpByTheirVirtualID) {
  // Wire id 256 names list B while records of list A carry virtual id 256.
  auto s = NewSession({WithIDAliasing(true)});
  auto a = tr(300, kListA), b = tr(256, kListB);
  ASSERT_FALSE(s->registerTemplateRecord(a));
  ASSERT_FALSE(s->registerTemplateRecord(b));
  ASSERT_EQ(a.TemplateID, 256);
  Message m;
  m.DataRecords.push_back(DataRecord{256, {}});
  auto got = s->LookupTemplateRecords(m);
  ASSERT_TRUE(got);
  // Taking 256 for a wire id would follow its alias to 257 and give list B, decoding the record
  // with the wrong fields.
  EXPECT_EQ(listOf((*got)[0].FieldSpecifiers), kListA);
}

TEST(Session, ExportAndLoad) {
  for (bool aliasing : {false, true}) {
    auto s = NewSession({WithIDAliasing(aliasing)});
    std::vector<TemplateRecord> in = {tr(300, kListA), tr(301, kListA), tr(302, kListB)};
    ASSERT_FALSE(s->LoadTemplateRecords(in));
    EXPECT_EQ(in[2].TemplateID, 302);  // the caller's records keep their ids
    auto out = s->ExportTemplateRecords();
    EXPECT_EQ(sorted(out), (std::vector<std::pair<uint16_t, S>>{{300, kListA}, {301, kListA}, {302, kListB}}));
    auto s2 = NewSession({WithIDAliasing(aliasing)});
    ASSERT_FALSE(s2->LoadTemplateRecords(out));
    for (uint16_t id : {300, 301, 302}) {
      // The two sessions are compared by wire id because their virtual ids depend on the order of
      // loading and may differ.
      EXPECT_EQ(listOf(s2->lookupTemplateFieldSpecifiers(id)), listOf(s->lookupTemplateFieldSpecifiers(id)));
    }
    // With aliasing, equal lists share one template in the new session too.
    if (aliasing) {
      EXPECT_EQ(s2->unaliasTemplateID(300), s2->unaliasTemplateID(301));
    }
  }
}

TEST(Session, VirtualIDsRunOut) {
  auto s = NewSession({WithIDAliasing(true)});
  uint32_t n = 0;
  // The counter is wider than an id. 0xFFFD - 256 + 1 = 65,278 lists are registered, all under
  // wire id 1000: moving the alias on does not free the virtual id it pointed to before.
  for (uint32_t id = 256; id <= 0xFFFD; id++, n++) {
    auto t = tr(1000, {{n >> 16, static_cast<uint16_t>(n), 4}});
    ASSERT_FALSE(s->registerTemplateRecord(t));
    ASSERT_EQ(t.TemplateID, id);
  }
  EXPECT_EQ(n, 65278u);
  // No list of the loop has enterprise 7, so this one needs a new id and none is left.
  auto fresh = tr(1001, {{7, 7, 7}});
  EXPECT_EQ(s->registerTemplateRecord(fresh), ErrVirtualTemplateIDs);
  EXPECT_FALSE(s->lookupTemplateFieldSpecifiers(1001));
  // A known list still finds its id.
  auto known = tr(1001, {{0, 0, 4}});
  EXPECT_FALSE(s->registerTemplateRecord(known));
  EXPECT_EQ(known.TemplateID, 256);
}

TEST(Session, SpecifierLimit) {
  for (bool aliasing : {false, true}) {
    auto s = NewSession({WithIDAliasing(aliasing), WithSpecifierLimit(5)});
    auto t1 = tr(300, {{0, 1, 4}, {0, 2, 4}, {0, 3, 4}});
    auto t2 = tr(301, {{0, 4, 4}, {0, 5, 4}, {0, 6, 4}});
    ASSERT_FALSE(s->registerTemplateRecord(t1));
    // 3 + 3 = 6 exceeds the limit of 5. The refusal must leave 300 stored and count nothing, so
    // that 3 + 2 = 5 fits below.
    EXPECT_EQ(s->registerTemplateRecord(t2), ErrSpecifierLimit) << aliasing;
    EXPECT_FALSE(s->lookupTemplateFieldSpecifiers(301));
    EXPECT_TRUE(s->lookupTemplateFieldSpecifiers(300));
    auto t3 = tr(302, {{0, 7, 4}, {0, 8, 4}});
    EXPECT_FALSE(s->registerTemplateRecord(t3)) << aliasing;
  }
  // Without aliasing a replacement counts only its difference.
  auto s = NewSession({WithSpecifierLimit(3)});
  auto t1 = tr(300, {{0, 1, 4}, {0, 2, 4}, {0, 3, 4}});
  auto t2 = tr(300, {{0, 4, 4}, {0, 5, 4}});
  auto t3 = tr(301, {{0, 6, 4}});
  EXPECT_FALSE(s->registerTemplateRecord(t1));
  // The count goes 3 - 3 + 2 = 2, then 2 + 1 = 3 with the next template. Adding the new list in
  // full would give 5 and be refused.
  EXPECT_FALSE(s->registerTemplateRecord(t2));
  EXPECT_FALSE(s->registerTemplateRecord(t3));
}

TEST(Session, MappedTemplateDebugLines) {
  std::string got = testing::captureDebug([] {
    auto s = NewSession({WithIDAliasing(true)});
    auto a = tr(300, kListA), w = tr(300, {});
    (void)s->registerTemplateRecord(a);
    (void)s->registerTemplateRecord(w);
  });
  // The time in each line varies, so just the tail is matched. The withdrawal logs 300 -> 300
  // because its record keeps its id.
  EXPECT_NE(got.find(" Mapped template id 300 -> 256\n"), std::string::npos) << got;
  EXPECT_NE(got.find(" Mapped template id 300 -> 300\n"), std::string::npos) << got;
}

TEST(Session, ConcurrentRegistrationsAndLookups) {
  auto s = NewSession({WithIDAliasing(true)});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&s, t] {
      for (int i = 0; i < 500; i++) {
        // A wire id alternates between two lists, 300 between fields 0 and 10 for instance, so
        // aliases move while other threads read. Results are dropped because they depend on
        // timing.
        auto rec = tr(static_cast<uint16_t>(300 + i % 50), {{0, static_cast<uint16_t>(i % 20), 4}});
        (void)s->registerTemplateRecord(rec);
        (void)s->lookupTemplateFieldSpecifiers(static_cast<uint16_t>(300 + (i + t) % 50));
        (void)s->getMinRecLen(static_cast<uint16_t>(300 + i % 50));
      }
    });
  }
  for (auto& th : threads) th.join();
  // Every thread defines all 50 wire ids and no list has length 0, so nothing is withdrawn and the
  // count holds for any interleaving.
  EXPECT_EQ(s->ExportTemplateRecords().size(), 50u);
}

}  // namespace
}  // namespace tarnisol::ipfix
