// The parser against real exporter traffic (softflowd's IPFIX and NetFlow v9
// recordings) and independent decoders: tshark per datagram, nfcapd/nfdump
// per flow; and the dictionaries against ipfixDump and scapy.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <regex>
#include <set>

#include "ipfix/ipfix.hpp"
#include "tests/ipfix/support.hpp"

namespace tarnisol::ipfix::e2e {
namespace {

struct Decoded {
  std::vector<std::string> templates;  // "T id e/f/l ..."
  std::vector<std::string> records;    // "D id hex ..."
};

std::string templateLine(const TemplateRecord& t) {
  std::string s = "T " + std::to_string(t.TemplateID);
  if (t.FieldSpecifiers) {
    for (const auto& f : *t.FieldSpecifiers) s += platform::Sprintf(" %d/%d/%d", f.EnterpriseID, f.FieldID, f.Length);
  }
  return s;
}

std::string recordLine(const DataRecord& r) {
  std::string s = "D " + std::to_string(r.TemplateID);
  for (auto v : r.Fields) s += " " + (v.empty() ? std::string("-") : hex(v));
  return s;
}

void add(Decoded& d, const Message& m) {
  for (const auto& t : m.TemplateRecords) d.templates.push_back(templateLine(t));
  for (const auto& r : m.DataRecords) d.records.push_back(recordLine(r));
}

// tshark's decode, one entry per frame.
std::vector<Decoded> tsharkFrames(const std::string& pcap) {
  std::vector<Decoded> out;
  for (const std::string& l : lines(oracle("tshark " + shellQuote(pcap)))) {
    if (l.rfind("M ", 0) == 0) out.emplace_back();
    if (out.empty()) continue;
    if (l.rfind("T ", 0) == 0) out.back().templates.push_back(l);
    if (l.rfind("D ", 0) == 0) out.back().records.push_back(l);
  }
  return out;
}

std::string withID(const std::string& line, uint16_t id) {
  std::size_t a = line.find(' ') + 1, b = line.find(' ', a);
  return line.substr(0, a) + std::to_string(id) + (b == std::string::npos ? "" : line.substr(b));
}

uint16_t idOf(const std::string& line) { return static_cast<uint16_t>(std::stoi(line.substr(2))); }

// Parses every datagram with ParseBuffer and compares with tshark; with
// aliasing, tshark's wire ids are mapped to the virtual ids our templates got.
// Returns the records in our numbering.
std::vector<std::string> compareWithTshark(const std::string& pcap, bool aliasing) {
  auto datagrams = udpPayloads(pcap);
  auto want = tsharkFrames(pcap);
  EXPECT_EQ(datagrams.size(), want.size());
  auto s = NewSession({WithIDAliasing(aliasing)});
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
      virtualOf[wire] = got;
      EXPECT_EQ(ours.templates[k], withID(want[i].templates[k], got)) << pcap << " datagram " << i;
    }
    std::vector<std::string> wantRecords;
    for (const auto& r : want[i].records) {
      auto it = virtualOf.find(idOf(r));
      wantRecords.push_back(it == virtualOf.end() ? r : withID(r, it->second));
    }
    EXPECT_EQ(ours.records, wantRecords) << pcap << " datagram " << i << (aliasing ? " with aliasing" : "");
    all.insert(all.end(), ours.records.begin(), ours.records.end());
  }
  if (aliasing) {
    std::set<uint16_t> ids;
    for (auto [w, v] : virtualOf) ids.insert(v);
    EXPECT_EQ(ids.size(), virtualOf.size()) << "distinct field lists get distinct virtual ids";
    EXPECT_EQ(*ids.begin(), 256);
  }
  EXPECT_FALSE(all.empty());
  return all;
}

TEST(Softflowd, DatagramsAgreeWithTshark) {
  for (const char* f : {"softflowd_ipfix.pcap", "softflowd_nfv9.pcap"}) {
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
  EXPECT_FALSE(s->lookupTemplateFieldSpecifiers(256));
  ASSERT_FALSE(m.DataRecords.empty());
  for (const auto& r : m.DataRecords) EXPECT_NE(r.TemplateID, 256);
  // Reverse elements of the bidirectional export.
  bool reverse = false;
  for (const auto& f : *m.TemplateRecords[0].FieldSpecifiers) reverse |= f == TemplateFieldSpecifier{29305, 1, 4};
  EXPECT_TRUE(reverse);
}

// The key fields of one flow: addresses, ports, protocol, octets, packets and,
// when present, the reverse octets and packets.
std::string flowKey(const TemplateRecord& t, const DataRecord& r) {
  auto field = [&](uint32_t e, uint16_t id) -> std::span<const uint8_t> {
    for (std::size_t i = 0; i < t.FieldSpecifiers->size() && i < r.Fields.size(); i++) {
      const auto& f = (*t.FieldSpecifiers)[i];
      if (f.EnterpriseID == e && f.FieldID == id) return r.Fields[i];
    }
    return {};
  };
  auto src = field(0, 8).empty() ? field(0, 27) : field(0, 8);
  auto dst = field(0, 12).empty() ? field(0, 28) : field(0, 12);
  std::string key = platform::Sprintf("%s %s %d %d %d %d %d", ipText(src), ipText(dst), number(field(0, 7)),
                                      number(field(0, 11)), number(field(0, 4)), number(field(0, 1)),
                                      number(field(0, 2)));
  if (!field(29305, 1).empty()) key += platform::Sprintf(" %d %d", number(field(29305, 1)), number(field(29305, 2)));
  return key;
}

std::vector<std::string> ourFlows(const std::string& pcap) {
  auto s = NewSession();
  std::vector<std::string> out;
  for (const auto& d : udpPayloads(pcap)) {
    auto [m, err] = s->ParseBuffer(d);
    EXPECT_FALSE(err) << err.Message();
    for (const auto& r : m.DataRecords) {
      TemplateRecord t{r.TemplateID, s->lookupTemplateFieldSpecifiers(r.TemplateID)};
      out.push_back(flowKey(t, r));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> nfdumpFlows(const std::string& pcap) {
  std::vector<std::string> out;
  for (const std::string& l : lines(oracle("nfdump " + shellQuote(pcap)))) {
    auto j = nlohmann::json::parse(l);
    std::string src = j.contains("src4_addr") ? j["src4_addr"].get<std::string>() : j["src6_addr"].get<std::string>();
    std::string dst = j.contains("dst4_addr") ? j["dst4_addr"].get<std::string>() : j["dst6_addr"].get<std::string>();
    std::string key = platform::Sprintf("%s %s %d %d %d %d %d", src, dst, j["src_port"].get<int>(),
                                        j["dst_port"].get<int>(), j["proto"].get<int>(), j["in_bytes"].get<uint64_t>(),
                                        j["in_packets"].get<uint64_t>());
    if (j.contains("out_bytes")) {
      key += platform::Sprintf(" %d %d", j["out_bytes"].get<uint64_t>(), j["out_packets"].get<uint64_t>());
    }
    out.push_back(key);
  }
  std::sort(out.begin(), out.end());
  return out;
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

  auto s1 = NewSession();
  platform::io::SpanReader r1(bytes);
  std::vector<Message> viaReader;
  for (;;) {
    auto [m, err] = s1->ParseReader(r1);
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
    EXPECT_EQ(h.Length, msg.size());
    auto [m, perr] = s2->ParseBuffer(msg);
    ASSERT_FALSE(perr) << perr.Message();
    viaRead.push_back(std::move(m));
  }

  auto [viaAll, err] = NewSession()->ParseBufferAll(bytes);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(viaReader, viaAll);
  EXPECT_EQ(viaRead, viaAll);
  EXPECT_EQ(recordsOf(viaAll), want);
}

TEST(Softflowd, TcpStreamGivesTheSameRecords) {
  compareStream(kFixtures + "/softflowd_ipfix_tcp.bin", kFixtures + "/softflowd_ipfix.pcap");
}

// Records the exporter again and runs the same comparisons on the new files.
TEST(Softflowd, FreshRecording) {
  TempDir dir;
  run(kPython + " " + kHere + "/record_exports.py " + shellQuote(dir.path()));
  for (const char* f : {"softflowd_ipfix.pcap", "softflowd_nfv9.pcap"}) {
    std::string pcap = dir.path() + "/" + f;
    for (bool aliasing : {false, true}) compareWithTshark(pcap, aliasing);
    EXPECT_EQ(ourFlows(pcap), nfdumpFlows(pcap)) << f;
  }
  compareStream(dir.path() + "/softflowd_ipfix_tcp.bin", dir.path() + "/softflowd_ipfix.pcap");
}

// ---- dictionaries ----

struct Key {
  uint32_t e;
  uint16_t id;
  auto operator<=>(const Key&) const = default;
};

// Every key of the IPFIX dictionary, as lookups give them (forward ids 0 to
// 65535 and their reverse ids).
std::map<Key, std::pair<std::string, FieldType>> ipfixEntries() {
  std::map<Key, std::pair<std::string, FieldType>> out;
  for (uint32_t e : {0u, 29305u}) {
    for (uint32_t id = 0; id <= 0x7FFF; id++) {
      auto [name, ok] = IpfixIDLookup(e, static_cast<uint16_t>(id));
      if (ok) out[Key{e, static_cast<uint16_t>(id)}] = {name, IPfixIDTypeLookup(e, static_cast<uint16_t>(id)).first};
    }
  }
  return out;
}

TEST(Dictionary, AgreesWithIpfixDump) {
  auto entries = ipfixEntries();
  ASSERT_EQ(entries.size(), 780u);
  // One template listing every key, variable length (valid for any type).
  std::vector<uint8_t> t = {0x01, 0x00, static_cast<uint8_t>(entries.size() >> 8), static_cast<uint8_t>(entries.size())};
  for (const auto& [k, v] : entries) {
    t.push_back(static_cast<uint8_t>((k.e ? 0x80 : 0) | k.id >> 8));
    t.push_back(static_cast<uint8_t>(k.id));
    t.push_back(0xFF);
    t.push_back(0xFF);
    if (k.e) {
      for (int s = 24; s >= 0; s -= 8) t.push_back(static_cast<uint8_t>(k.e >> s));
    }
  }
  std::size_t setLen = 4 + t.size(), msgLen = 16 + setLen;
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

  std::regex row(R"(ent:\s+(\d+)\s+id:\s+(\d+)\s+type:\s+(\S+)\s+len:\s+\d+\s+(\S+))");
  std::size_t seen = 0;
  std::vector<std::string> unexpected;
  for (const std::string& l : lines(oracle("ipfixdump " + shellQuote(dir.path() + "/all.ipfix")))) {
    std::smatch m;
    if (!std::regex_search(l, m, row)) continue;
    seen++;
    Key k{static_cast<uint32_t>(std::stoul(m[1])), static_cast<uint16_t>(std::stoul(m[2]))};
    auto it = entries.find(k);
    if (it == entries.end()) {
      unexpected.push_back("not ours: " + l);
      continue;
    }
    const auto& [name, type] = it->second;
    bool typeOK = type == Unknown ? listTypes.count(m[3]) > 0 : dumpType.at(type) == m[3];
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
    scapy[static_cast<uint16_t>(std::stoi(l.substr(0, sp)))] = l.substr(sp + 1);
  }
  std::size_t ours = 0;
  std::vector<uint16_t> onlyScapy;
  for (uint32_t id = 0; id <= 0xFFFF; id++) {
    auto [name, ok] = NetflowV9IDLookup(static_cast<uint16_t>(id));
    if (!ok) {
      // scapy names more types than the codec's table (25, 26, 43-45, 80 on):
      // those are the dictionary's holes, not a disagreement.
      if (scapy.count(static_cast<uint16_t>(id))) onlyScapy.push_back(static_cast<uint16_t>(id));
      continue;
    }
    ours++;
    EXPECT_EQ(name, scapy[static_cast<uint16_t>(id)]) << id;
  }
  EXPECT_EQ(ours, 65u);
  for (uint16_t id : onlyScapy) {
    EXPECT_TRUE((id >= 25 && id <= 26) || (id >= 43 && id <= 45) || (id >= 51 && id <= 54) ||
                (id >= 65 && id <= 69) || id > 79)
        << id;
  }
}

}  // namespace
}  // namespace tarnisol::ipfix::e2e
