// The parser against real exporter traffic (softflowd's IPFIX and NetFlow v9
// recordings) and independent decoders: tshark per datagram, nfcapd/nfdump
// per flow; and the dictionaries against ipfixDump and scapy.
#include <algorithm>
#include <map>
#include <regex>
#include <set>

#include "ipfix/ipfix.hpp"
#include "tests/ipfix/support.hpp"

namespace tarnisol::ipfix::e2e {
namespace {

// Parses every datagram with ParseBuffer and compares with tshark; with
// aliasing, tshark's wire ids are mapped to the virtual ids our templates got.
// Returns the records in our numbering.
std::vector<std::string> compareWithTshark(const std::string& pcap, bool aliasing) {
  auto datagrams = udpPayloads(pcap);
  auto want = tsharkFrames(pcap);
  // A size mismatch is reported without stopping, because the function returns a value. That is
  // why the loops here run to the smaller of the two sizes.
  EXPECT_EQ(datagrams.size(), want.size());
  auto s = NewSession({WithIDAliasing(aliasing)});
  // Maps tshark's wire id to the id our session gave the template. It lives across datagrams,
  // since records often arrive after the datagram with their template.
  std::map<uint16_t, uint16_t> virtualOf;
  std::vector<std::string> all;
  for (std::size_t i = 0; i < std::min(datagrams.size(), want.size()); i++) {
    auto [m, err] = s->ParseBuffer(datagrams[i]);
    EXPECT_FALSE(err) << pcap << " datagram " << i << ": " << err.Message();
    Decoded ours;
    add(ours, m);
    EXPECT_EQ(ours.templates.size(), want[i].templates.size());
    for (std::size_t k = 0; k < std::min(ours.templates.size(), want[i].templates.size()); k++) {
      uint16_t wire = idOf(want[i].templates[k]), got = idOf(ours.templates[k]);
      if (!aliasing) {
        EXPECT_EQ(got, wire);
      }
      // Filled before the records of the same datagram are translated, as they may already use the
      // new template. Without aliasing it maps each id to itself.
      virtualOf[wire] = got;
      // Only the id is replaced in tshark's line; the rest of the template must match as it is.
      EXPECT_EQ(ours.templates[k], withID(want[i].templates[k], got)) << pcap << " datagram " << i;
    }
    std::vector<std::string> wantRecords;
    for (const auto& r : want[i].records) {
      auto it = virtualOf.find(idOf(r));
      // If wire id 1024 became 256, tshark's record line for 1024 is rewritten to carry 256 and
      // then compared. An id with no known template is left alone.
      wantRecords.push_back(it == virtualOf.end() ? r : withID(r, it->second));
    }
    EXPECT_EQ(ours.records, wantRecords) << pcap << " datagram " << i << (aliasing ? " with aliasing" : "");
    all.insert(all.end(), ours.records.begin(), ours.records.end());
  }
  if (aliasing) {
    std::set<uint16_t> ids;
    for (auto [w, v] : virtualOf) ids.insert(v);
    // The set drops repeats, so the sizes are equal only if no two wire ids share a virtual id.
    // This needs recordings whose templates all differ in their fields.
    EXPECT_EQ(ids.size(), virtualOf.size()) << "distinct field lists get distinct virtual ids";
    // The set is sorted, so its first element is the lowest id given out. Numbering starts at 256
    // because smaller set ids are not available for data.
    EXPECT_EQ(*ids.begin(), 256);
  }
  // Two empty decodings would agree with each other, so at least one record is demanded.
  EXPECT_FALSE(all.empty());
  return all;
}

// FreshRecording uses these names too, so record_exports.py has to write files under the same
// names.
const char* const kDatagramFixtures[] = {"softflowd_ipfix.pcap", "softflowd_nfv9.pcap", "softflowd_ipfix_sec.pcap",
                                        "softflowd_ipfix_micro.pcap", "softflowd_ipfix_nano.pcap"};

TEST(Softflowd, DatagramsAgreeWithTshark) {
  for (const char* f : kDatagramFixtures) {
    for (bool aliasing : {false, true}) compareWithTshark(kFixtures + "/" + f, aliasing);
  }
}

TEST(Softflowd, FirstIpfixMessageSkipsTheOptionsData) {
  auto datagrams = udpPayloads(kFixtures + "/softflowd_ipfix.pcap");
  ASSERT_FALSE(datagrams.empty());
  auto s = NewSession();
  auto [m, err] = s->ParseBuffer(datagrams[0]);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(m.TemplateRecords.size(), 4u);  // 1024, 1025, 2048, 2049; the options template is not decoded
  // The skipped options template must not leave an entry in the session, or its data would be
  // parsed as ordinary records.
  EXPECT_FALSE(s->lookupTemplateFieldSpecifiers(256));
  ASSERT_FALSE(m.DataRecords.empty());
  for (const auto& r : m.DataRecords) EXPECT_NE(r.TemplateID, 256);
  // Reverse elements of the bidirectional export.
  bool reverse = false;
  // Enterprise 29305 marks the reverse direction, where an element keeps its forward id. The first
  // template has to hold at least one such field, here element 1 with length 4.
  for (const auto& f : *m.TemplateRecords[0].FieldSpecifiers) reverse |= f == TemplateFieldSpecifier{29305, 1, 4};
  EXPECT_TRUE(reverse);
}

TEST(Softflowd, FlowsAgreeWithNfdump) {
  for (const char* f : {"softflowd_nfv9.pcap", "softflowd_ipfix.pcap"}) {
    std::string pcap = kFixtures + "/" + f;
    auto ours = ourFlows(pcap);
    auto want = nfdumpFlows(pcap);
    EXPECT_EQ(ours.size(), want.size()) << f;
    EXPECT_EQ(ours, want) << f;
  }
}

std::vector<std::string> recordsOf(const std::vector<Message>& ms) {
  Decoded d;
  for (const auto& m : ms) add(d, m);
  return d.records;
}

// The TCP stream read three ways: ParseReader, Read with ParseBuffer, and
// ParseBufferAll; all must equal tshark's records of the UDP recording.
void compareStream(const std::string& stream, const std::string& udpPcap) {
  auto bytes = readFile(stream);
  ASSERT_FALSE(bytes.empty());
  std::vector<std::string> want;
  for (const auto& f : tsharkFrames(udpPcap)) want.insert(want.end(), f.records.begin(), f.records.end());

  // Each way of reading gets its own session, so none can lean on templates that another has
  // learnt.
  auto s1 = NewSession();
  platform::io::SpanReader r1(bytes);
  std::vector<Message> viaReader;
  for (;;) {
    auto [m, err] = s1->ParseReader(r1);
    // Only a clean end of the stream leaves the loop. Any other error, such as a message cut
    // short, fails the test.
    if (err == platform::ErrEOF) break;
    ASSERT_FALSE(err) << err.Message();
    viaReader.push_back(std::move(m));
  }

  auto s2 = NewSession();
  platform::io::SpanReader r2(bytes);
  std::vector<Message> viaRead;
  std::vector<uint8_t> buf;
  for (;;) {
    auto [msg, h, err] = Read(r2, buf);
    if (err == platform::ErrEOF) break;
    ASSERT_FALSE(err) << err.Message();
    // Length in an IPFIX header covers the header as well, so it must equal the size of the whole
    // message.
    EXPECT_EQ(h.Length, msg.size());
    // Parsed before the next Read, which is given the same buf again.
    auto [m, perr] = s2->ParseBuffer(msg);
    ASSERT_FALSE(perr) << perr.Message();
    viaRead.push_back(std::move(m));
  }

  auto [viaAll, err] = NewSession()->ParseBufferAll(bytes);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(viaReader, viaAll);
  EXPECT_EQ(viaRead, viaAll);
  // Only records are compared with the UDP recording, since headers and the split into messages
  // may differ between transports. Whole messages are compared only among the three readings of
  // the stream.
  EXPECT_EQ(recordsOf(viaAll), want);
}

TEST(Softflowd, TcpStreamGivesTheSameRecords) {
  compareStream(kFixtures + "/softflowd_ipfix_tcp.bin", kFixtures + "/softflowd_ipfix.pcap");
}

// Records the exporter again and runs the same comparisons on the new files.
TEST(Softflowd, FreshRecording) {
  TempDir dir;
  run(kPython + " " + kHere + "/record_exports.py " + shellQuote(dir.path()));
  for (const char* f : kDatagramFixtures) {
    std::string pcap = dir.path() + "/" + f;
    for (bool aliasing : {false, true}) compareWithTshark(pcap, aliasing);
  }
  for (const char* f : {"softflowd_ipfix.pcap", "softflowd_nfv9.pcap"}) {
    std::string pcap = dir.path() + "/" + f;
    EXPECT_EQ(ourFlows(pcap), nfdumpFlows(pcap)) << f;
  }
  compareStream(dir.path() + "/softflowd_ipfix_tcp.bin", dir.path() + "/softflowd_ipfix.pcap");
}

// ---- dictionaries ----

struct Key {
  uint32_t e;
  uint16_t id;
  // Orders by enterprise, then by id, so the map and the template built from it list forward
  // elements before reverse ones.
  auto operator<=>(const Key&) const = default;
};

// Every key of the IPFIX dictionary, as lookups give them (forward ids 0 to
// 65535 and their reverse ids).
std::map<Key, std::pair<std::string, FieldType>> ipfixEntries() {
  std::map<Key, std::pair<std::string, FieldType>> out;
  for (uint32_t e : {0u, 29305u}) {
    // Ids end at 32767 because the top bit of the id on the wire tells whether an enterprise
    // number follows.
    for (uint32_t id = 0; id <= 0x7FFF; id++) {
      auto [name, ok] = IpfixIDLookup(e, static_cast<uint16_t>(id));
      if (ok) out[Key{e, static_cast<uint16_t>(id)}] = {name, IPfixIDTypeLookup(e, static_cast<uint16_t>(id)).first};
    }
  }
  return out;
}

TEST(Dictionary, AgreesWithIpfixDump) {
  auto entries = ipfixEntries();
  // The same count is expected of ipfixDump's rows below, so a dictionary entry added or removed
  // changes both numbers.
  ASSERT_EQ(entries.size(), 780u);
  // One template listing every key, variable length (valid for any type).
  std::vector<uint8_t> t = {0x01, 0x00, static_cast<uint8_t>(entries.size() >> 8), static_cast<uint8_t>(entries.size())};
  for (const auto& [k, v] : entries) {
    // The shift binds tighter than the bit-or, so the high byte of the id gets the enterprise bit
    // added. Key {29305, 89} becomes 80 59 FF FF 00 00 72 79, and a forward key stops after four
    // bytes.
    t.push_back(static_cast<uint8_t>((k.e ? 0x80 : 0) | k.id >> 8));
    t.push_back(static_cast<uint8_t>(k.id));
    t.push_back(0xFF);
    t.push_back(0xFF);
    if (k.e) {
      for (int s = 24; s >= 0; s -= 8) t.push_back(static_cast<uint8_t>(k.e >> s));
    }
  }
  // A set header takes 4 bytes and the message header 16. With at most 8 bytes a key the template
  // stays within 4 + 780 * 8 = 6244 bytes, so both lengths fit their 16-bit fields.
  std::size_t setLen = 4 + t.size(), msgLen = 16 + setLen;
  // The message header with version 10, length, export time, and zero for sequence number and
  // domain, followed by the header of set 2, the template set.
  std::vector<uint8_t> msg = {0, 10, static_cast<uint8_t>(msgLen >> 8), static_cast<uint8_t>(msgLen), 0x65, 0x53, 0xF1,
                              0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, static_cast<uint8_t>(setLen >> 8),
                              static_cast<uint8_t>(setLen)};
  msg.insert(msg.end(), t.begin(), t.end());
  TempDir dir;
  writeFile(dir.path() + "/all.ipfix", msg);

  const std::map<FieldType, std::string> dumpType = {
      {Uint8, "uint8"},         {Uint16, "uint16"},  {Uint32, "uint32"},
      {Uint64, "uint64"},       {Float64, "float64"}, {Boolean, "bool"},
      {MacAddress, "mac"},      {OctetArray, "octet"}, {String, "string"},
      {DateTimeSeconds, "sec"}, {DateTimeMilliseconds, "millisec"},
      {DateTimeMicroseconds, "microsec"},            {DateTimeNanoseconds, "nanosec"},
      {Ipv4Address, "ipv4"},    {Ipv6Address, "ipv6"},
  };
  // Where ipfixDump's names or types differ from ours, and why.
  const std::map<Key, std::string> divergences = {
      {{0, 89}, "forwardingStatus: listed as unsigned32, as first registered; the registry now says unsigned8"},
      {{29305, 89}, "reverseForwardingStatus: the type of forwardingStatus"},
      {{29305, 239}, "reverseBiflowDirection: RFC 5103 gives biflowDirection no reverse element, the codec's rule "
                     "derives one; ipfixDump does not know it"},
  };
  const std::set<std::string> listTypes = {"bl", "stl", "stml"};  // basicList and friends: Unknown here

  // Captures enterprise, id, type and name. A row "ent: 0 id: 89 type: uint32 len: 65535
  // forwardingStatus" gives 0, 89, uint32 and forwardingStatus; the length is matched but not
  // kept.
  std::regex row(R"(ent:\s+(\d+)\s+id:\s+(\d+)\s+type:\s+(\S+)\s+len:\s+\d+\s+(\S+))");
  std::size_t seen = 0;
  std::vector<std::string> unexpected;
  for (const std::string& l : lines(oracle("ipfixdump " + shellQuote(dir.path() + "/all.ipfix")))) {
    std::smatch m;
    if (!std::regex_search(l, m, row)) continue;
    // Counted before the lookup, so the check after the loop notices if ipfixDump's format changes
    // and rows no longer match.
    seen++;
    Key k{static_cast<uint32_t>(std::stoul(m[1])), static_cast<uint16_t>(std::stoul(m[2]))};
    auto it = entries.find(k);
    if (it == entries.end()) {
      unexpected.push_back("not ours: " + l);
      continue;
    }
    const auto& [name, type] = it->second;
    // Unknown is tested first because dumpType has no row for it and at() throws on a missing key.
    // A new field type needs a row there.
    bool typeOK = type == Unknown ? listTypes.count(m[3]) > 0 : dumpType.at(type) == m[3];
    // A listed divergence excuses both name and type of its key. Mismatches are collected, so one
    // run shows them all.
    if ((name != m[4] || !typeOK) && !divergences.count(k)) {
      unexpected.push_back(platform::Sprintf("(%d, %d) ours %s %d, ipfixDump %s %s", k.e, k.id, name, type.value,
                                             std::string(m[4]), std::string(m[3])));
    }
  }
  EXPECT_EQ(seen, 780u);
  EXPECT_TRUE(unexpected.empty()) << ::testing::PrintToString(unexpected);
}

TEST(Dictionary, NetflowV9NamesAgreeWithScapy) {
  std::map<uint16_t, std::string> scapy;
  for (const std::string& l : lines(oracle("scapy-v9-names"))) {
    auto sp = l.find(' ');
    // A line "8 IPV4_SRC_ADDR" is split at the first space into id 8 and the name.
    scapy[static_cast<uint16_t>(std::stoi(l.substr(0, sp)))] = l.substr(sp + 1);
  }
  std::size_t ours = 0;
  std::vector<uint16_t> onlyScapy;
  // The counter is wider than the id, as a uint16_t would wrap at 65535 and never end the loop.
  for (uint32_t id = 0; id <= 0xFFFF; id++) {
    auto [name, ok] = NetflowV9IDLookup(static_cast<uint16_t>(id));
    if (!ok) {
      // scapy names more types than the codec's table (25, 26, 43-45, 80 on):
      // those are the dictionary's holes, not a disagreement.
      if (scapy.count(static_cast<uint16_t>(id))) onlyScapy.push_back(static_cast<uint16_t>(id));
      continue;
    }
    ours++;
    // A name that scapy lacks reads as an empty string here and fails the comparison.
    EXPECT_EQ(name, scapy[static_cast<uint16_t>(id)]) << id;
  }
  EXPECT_EQ(ours, 65u);
  for (uint16_t id : onlyScapy) {
    // Only the known holes may be missing from our table; a lost entry such as id 8 fails here. Up
    // to 79 the holes number 2 + 3 + 4 + 5 = 14, and 79 - 14 = 65 is the count checked above.
    EXPECT_TRUE((id >= 25 && id <= 26) || (id >= 43 && id <= 45) || (id >= 51 && id <= 54) ||
                (id >= 65 && id <= 69) || id > 79)
        << id;
  }
}

}  // namespace
}  // namespace tarnisol::ipfix::e2e
