/*
 * Checks the built-in dictionaries entry by entry, then the lookups over them, the type names, the
 * environment settings and the debug line format. The dictionary tests do not start the codec
 * themselves: they rely on start-up having filled both dictionaries before they run. They also
 * walk the entries without taking the lock, so nothing may change a dictionary meanwhile. Expected
 * counts and id lists are written out here instead of being derived from the code under test, so a
 * changed table or rule shows up as a failure.
 */
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <set>

#include "ipfix/internal.hpp"
#include "tests/support/ipfix_messages.hpp"

namespace tarnisol::ipfix {
namespace {

std::vector<uint16_t> idRange(uint16_t lo, uint16_t hi) {
  std::vector<uint16_t> out;
  // The counter is wider than the ids: with hi = 0xFFFF a 16-bit one would wrap to 0 and the loop
  // would not end.
  for (uint32_t i = lo; i <= hi; i++) out.push_back(static_cast<uint16_t>(i));
  return out;
}

TEST(Dictionary, CountsOfBothDictionaries) {
  const auto& v9 = netflowV9Dictionary().entries;
  const auto& ipfix = ipfixDictionary().entries;
  EXPECT_EQ(v9.size(), 65u);
  std::size_t forward = 0, reverse = 0;
  for (const auto& [k, row] : ipfix) {
    const DictionaryEntry& e = row.entry;
    // A row holds its name twice, in the entry and as a view of the stored text; the two must
    // agree, as must the key and the ids in the entry.
    EXPECT_EQ(row.name, e.Name);
    EXPECT_EQ(k.EnterpriseID, e.EnterpriseID);
    EXPECT_EQ(k.FieldID, e.FieldID);
    ASSERT_TRUE(k.EnterpriseID == 0 || k.EnterpriseID == 29305) << e.Name;
    (k.EnterpriseID == 0 ? forward : reverse)++;
  }
  EXPECT_EQ(forward, 402u);
  // 402 forward entries less the 24 excluded ids give 378, and 402 + 378 = 780 in total.
  EXPECT_EQ(reverse, 378u);
  EXPECT_EQ(ipfix.size(), 780u);
  for (const auto& [k, row] : v9) EXPECT_EQ(k.EnterpriseID, 0u) << row.name;
}

TEST(Dictionary, ForwardEntriesPerType) {
  std::map<int64_t, std::size_t> got;
  for (const auto& [k, row] : ipfixDictionary().entries) {
    if (k.EnterpriseID == 0) got[row.entry.Type]++;
  }
  // The counts add up to 402. Comparing whole maps also catches a forward entry of a type not
  // listed here, such as a signed integer. The three Unknown ones have a type name that FieldTypes
  // does not hold.
  const std::map<int64_t, std::size_t> want = {
      {Uint8, 60},           {Uint16, 53},          {Uint32, 62},
      {Uint64, 104},         {Float64, 6},          {Boolean, 4},
      {MacAddress, 8},       {OctetArray, 26},      {String, 23},
      {DateTimeSeconds, 7},  {DateTimeMilliseconds, 9},
      {DateTimeMicroseconds, 5},                    {DateTimeNanoseconds, 5},
      {Ipv4Address, 15},     {Ipv6Address, 12},     {Unknown, 3},
  };
  EXPECT_EQ(got, want);
}

TEST(Dictionary, Holes) {
  // Ids inside and beyond the table's range that must stay unassigned; a row added for one of them
  // by mistake fails here.
  std::vector<uint16_t> v9Holes = {25, 26, 80, 100, 0xFFFF};
  for (auto r : {idRange(43, 45), idRange(51, 54), idRange(65, 69)}) v9Holes.insert(v9Holes.end(), r.begin(), r.end());
  for (uint16_t id : v9Holes) EXPECT_FALSE(NetflowV9IDLookup(id).second) << id;

  std::vector<uint16_t> ipfixHoles = {0, 97, 416, 419, 434, 1000};
  for (auto r : {idRange(65, 69), idRange(105, 127)}) ipfixHoles.insert(ipfixHoles.end(), r.begin(), r.end());
  for (uint16_t id : ipfixHoles) {
    EXPECT_FALSE(IpfixIDLookup(0, id).second) << id;
    // A hole has no forward entry to derive from, so its reverse must be missing as well.
    EXPECT_FALSE(IpfixIDLookup(29305, id).second) << id;
  }
  // These ids exist under enterprise 0. A lookup for another enterprise must not fall back to
  // them.
  for (uint16_t id : {1, 8, 152}) EXPECT_FALSE(IpfixIDLookup(9, id).second);
}

TEST(Dictionary, ReverseEntriesFollowTheRule) {
  // Spelled out instead of calling reverseExcluded, so that a slip in its ranges is noticed.
  const std::set<uint16_t> excluded = {40, 41, 42, 130, 131, 137, 145, 148, 149, 163, 164, 165,
                                       166, 167, 168, 173, 210, 211, 212, 213, 214, 215, 216, 217};
  const auto& d = ipfixDictionary();
  for (const auto& [k, row] : d.entries) {
    if (k.EnterpriseID != 0) continue;
    const dictionaryRow* r = d.find(29305, k.FieldID);
    // An excluded id must have no reverse entry; every other forward id must have one with the
    // same type and field id.
    if (excluded.count(k.FieldID)) {
      EXPECT_EQ(r, nullptr) << row.name;
      continue;
    }
    ASSERT_NE(r, nullptr) << row.name;
    EXPECT_EQ(r->entry.Type, row.entry.Type);
    EXPECT_EQ(r->entry.EnterpriseID, 29305u);
    EXPECT_EQ(r->entry.FieldID, k.FieldID);
  }
  struct {
    uint16_t id;
    const char* name;
  } names[] = {
      {1, "reverseOctetDeltaCount"},
      {236, "reverseVRFname"},
      {19, "reversePostMCastPacketDeltaCount"},
      {359, "reverseMonitoringIntervalStartMilliSeconds"},
      {102, "reverseLayer2packetSectionOffset"},
      {295, "reverseIPSecSPI"},
  };
  // The cases pin down that the first letter alone changes: VRFname is already upper case and
  // stays as it is, and the small p in Layer2packet is kept.
  for (auto& n : names) EXPECT_EQ(IpfixIDLookup(29305, n.id), std::make_pair(std::string(n.name), true));
}

TEST(Dictionary, NamesAreUniqueAcrossBoth) {
  // A search by name returns the first match in storage order, so a name occurring twice would
  // make the result depend on that order, or on which dictionary LookupAndIdentify asks first.
  std::set<std::string> seen;
  for (const auto* d : {&netflowV9Dictionary(), &ipfixDictionary()}) {
    for (const auto& [k, row] : d->entries) EXPECT_TRUE(seen.insert(row.entry.Name).second) << row.name;
  }
}

TEST(Dictionary, Lookups) {
  EXPECT_EQ(IpfixIDLookup(0, 1), std::make_pair(std::string("octetDeltaCount"), true));
  EXPECT_EQ(IpfixIDLookup(29305, 1), std::make_pair(std::string("reverseOctetDeltaCount"), true));
  // 210 has a forward entry but is excluded from the reverse ones.
  EXPECT_EQ(IpfixIDLookup(29305, 210), std::make_pair(std::string(), false));
  EXPECT_EQ(IpfixIDLookup(0, 97).second, false);
  EXPECT_EQ(IpfixIDLookup(0, 434).second, false);

  // Both answers have type Unknown; the flag alone tells a known field without a usable type (291)
  // from a hole (416).
  EXPECT_EQ(IPfixIDTypeLookup(0, 291), std::make_pair(Unknown, true));
  EXPECT_EQ(IPfixIDTypeLookup(0, 416), std::make_pair(Unknown, false));
  EXPECT_EQ(IPfixIDTypeLookup(29305, 152), std::make_pair(DateTimeMilliseconds, true));
  EXPECT_EQ(IPfixIDTypeLookup(0, 8), std::make_pair(Ipv4Address, true));

  EXPECT_EQ(NetflowV9IDTypeLookup(1), std::make_pair(VarInt, true));
  EXPECT_EQ(NetflowV9IDTypeLookup(31), std::make_pair(Uint24, true));
  EXPECT_EQ(NetflowV9IDLookup(79), std::make_pair(std::string("MPLS_LABEL_10"), true));
  EXPECT_FALSE(NetflowV9IDLookup(25).second);
  EXPECT_FALSE(NetflowV9IDLookup(80).second);

  EXPECT_EQ(IpfixNameLookup("reverseOctetDeltaCount"), std::make_tuple(29305u, uint16_t{1}, true));
  // Neither dictionary finds the other's names, and a miss returns zeros with the flag false.
  EXPECT_EQ(IpfixNameLookup("IN_BYTES"), std::make_tuple(0u, uint16_t{0}, false));
  EXPECT_EQ(NetflowV9NameLookup("IPV6_SRC_ADDR"), std::make_pair(uint16_t{27}, true));
  EXPECT_EQ(NetflowV9NameLookup("octetDeltaCount"), std::make_pair(uint16_t{0}, false));

  // The third value is the version: 9 for a NetFlow v9 name, otherwise 10, even when nothing is
  // found. The lower-case in_bytes misses because names are compared exactly.
  struct {
    const char* name;
    std::tuple<uint32_t, uint16_t, uint16_t, bool> want;
  } cases[] = {
      {"IN_BYTES", {0, 1, 9, true}},
      {"octetDeltaCount", {0, 1, 10, true}},
      {"reverseOctetDeltaCount", {29305, 1, 10, true}},
      {"in_bytes", {0, 0, 10, false}},
      {"", {0, 0, 10, false}},
  };
  for (auto& c : cases) EXPECT_EQ(LookupAndIdentify(c.name), c.want) << c.name;
}

TEST(FieldType, TextNames) {
  EXPECT_EQ(FieldTypes.size(), 22u);
  // Pins the numeric values: Uint24 comes after Uint32, not in order of width.
  EXPECT_EQ(Uint32.value, 3);
  EXPECT_EQ(Uint24.value, 4);
  struct {
    const char* text;
    FieldType want;
  } cases[] = {
      {"unsigned24", Uint24}, {"unsigned32", Uint32}, {"varint", VarInt},     {"dateTimeNanoseconds", DateTimeNanoseconds},
      {"signed8", Int8},      {"basicList", Unknown}, {"", Unknown},          {"Unsigned8", Unknown},
      {"UNSIGNED8", Unknown}, {"ipv6Address", Ipv6Address},
  };
  for (auto& c : cases) {
    // Starting from a type that none of the cases expects shows that Unknown was really written
    // and not just left over.
    FieldType t = Float64;
    EXPECT_FALSE(t.UnmarshalText(c.text)) << c.text;
    EXPECT_EQ(t, c.want) << c.text;
  }
}

TEST(Startup, EnvironmentSettings) {
  struct {
    const char* debug;  // null: unset
    const char* salt;
    bool wantDebug;
    std::string wantSalt;
  } cases[] = {
      {nullptr, nullptr, false, ""}, {"", "", false, ""},   {"0", nullptr, true, ""},
      {"1", "s3cret", true, "s3cret"}, {"false", "x", true, "x"},
  };
  for (auto& c : cases) {
    // A lambda has to capture nothing to convert to a plain function pointer, so the values of the
    // current case are passed through statics.
    static const char* debug;
    static const char* salt;
    debug = c.debug;
    salt = c.salt;
    envSettings s = readEnvSettings([](const char* name) -> const char* {
      return std::string_view(name) == "IPFIXDEBUG" ? debug : std::string_view(name) == "IPFIX_IP_HASH" ? salt : nullptr;
    });
    EXPECT_EQ(s.debug, c.wantDebug) << (c.debug ? c.debug : "(unset)");
    EXPECT_EQ(s.salt, c.wantSalt);
  }
}

TEST(Startup, EnvironmentIsReadOnce) {
  // The variables are then set to the opposite of the present state, so reading them a second time
  // would flip the switch and change the salt.
  const bool before = debugEnabled;
  const std::string salt = ipHashSalt;
  ::setenv("IPFIXDEBUG", before ? "" : "1", 1);
  ::setenv("IPFIX_IP_HASH", "changed", 1);
  // This holds when start-up has already run in the process; the call must then leave both
  // settings alone.
  Startup();
  EXPECT_EQ(debugEnabled, before);
  EXPECT_EQ(ipHashSalt, salt);
  ::unsetenv("IPFIXDEBUG");
  ::unsetenv("IPFIX_IP_HASH");
}

TEST(Debug, LineFormat) {
  std::string got = testing::captureDebug([] {
    debugLog("hello world");
    debugLog("ends with a line feed\n");
  });
  // The first message gets a line feed added, while the second brings its own and must not get
  // another. regex_match covers the whole output, so an extra blank line would fail.
  std::regex line(R"(\[ipfix\] \d\d:\d\d:\d\d\.\d{6} hello world\n)"
                  R"(\[ipfix\] \d\d:\d\d:\d\d\.\d{6} ends with a line feed\n)");
  EXPECT_TRUE(std::regex_match(got, line)) << got;
}

}  // namespace
}  // namespace tarnisol::ipfix
