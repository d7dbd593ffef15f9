// The interpreter, the walker and the encoder on softflowd's recordings,
// against tshark's decoded values, nfdump, ipfixDump and Python's hashlib.
#include <cstdlib>
#include <map>
#include <sstream>

#include "ipfix/internal.hpp"
#include "ipfix/ipfix.hpp"
#include "platform/time/time.hpp"
#include "tests/ipfix/support.hpp"

namespace tarnisol::ipfix::e2e {
namespace {

const char* const kIpfixFixtures[] = {"softflowd_ipfix.pcap", "softflowd_ipfix_sec.pcap", "softflowd_ipfix_micro.pcap",
                                      "softflowd_ipfix_nano.pcap"};
// Four IPFIX recordings and one of NetFlow v9, so a loop over this list covers both protocols. The
// v9 one is what reaches the branches on Header.Version, such as the expected Length in
// ParsedMessagesComeBack.
const char* const kAllFixtures[] = {"softflowd_ipfix.pcap", "softflowd_ipfix_sec.pcap", "softflowd_ipfix_micro.pcap",
                                    "softflowd_ipfix_nano.pcap", "softflowd_nfv9.pcap"};

// Used in both directions: shown formats our times with it and ValuesAgreeWithTshark parses
// tshark's text with it. A change has to suit both.
constexpr std::string_view kTsharkTime = "Jan _2, 2006 15:04:05.000000000 UTC";

// The session stays with its messages because it holds the templates: Marshal,
// LookupTemplateRecords and lookupRecordFieldSpecifiers need it to make sense of a data record's
// template id.
struct Parsed {
  std::shared_ptr<Session> s;
  std::vector<Message> messages;
};

Parsed parseAll(const std::string& pcap, bool aliasing = false) {
  Parsed p{NewSession({WithIDAliasing(aliasing)}), {}};
  // One session takes the datagrams in recorded order, as later ones hold data for templates seen
  // earlier.
  for (const auto& d : udpPayloads(pcap)) {
    auto [m, err] = p.s->ParseBuffer(d);
    // EXPECT and not ASSERT, since gtest's fatal checks can't be used in a function that returns a
    // value. The message is kept even after an error, so messages[i] still belongs to datagram i.
    EXPECT_FALSE(err) << pcap << ": " << err.Message();
    p.messages.push_back(std::move(m));
  }
  return p;
}

// A value as tshark shows it (numbers in decimal).
std::string shown(const FieldValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, platform::Time>) {
          // The layout ends in a literal UTC, so the time has to be moved to that zone before it
          // is formatted.
          return x.UTC().Format(kTsharkTime);
        } else if constexpr (std::is_same_v<T, IPAddress>) {
          return x.String();
        } else if constexpr (std::is_same_v<T, std::span<const uint8_t>>) {
          return hex(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "1" : "0";
        } else if constexpr (std::is_floating_point_v<T>) {
          // std::to_string would pad to six decimals (0.5 as 0.500000), which a text comparison
          // would not forgive.
          return platform::Sprintf("%v", x);
        } else {
          // Narrow integers are promoted to int here, so a uint8_t of 6 gives "6" and not a
          // control character.
          return std::to_string(x);
        }
      },
      v);
}

// tshark prints times truncated to the nanosecond; an NTP value that means a
// whole microsecond (or nanosecond) is rounded here.
platform::Duration tolerance(const InterpretedField& f) {
  // The dictionary type decides, since the variant holds the same platform::Time for every time
  // type. If tshark prints .000123999 and we hold .000124000, the difference of 1 ns passes for a
  // microsecond field. Second and millisecond fields get zero tolerance and must match exactly.
  auto [type, ok] = IPfixIDTypeLookup(f.EnterpriseID, f.FieldID);
  if (type == DateTimeMicroseconds) return platform::Microsecond;
  if (type == DateTimeNanoseconds) return platform::Nanosecond;
  return platform::Duration(0);
}

TEST(Interpreter, ValuesAgreeWithTshark) {
  for (const char* f : kAllFixtures) {
    const std::string pcap = kFixtures + "/" + f;
    for (bool aliasing : {false, true}) {
      auto s = NewSession({WithIDAliasing(aliasing)});
      auto datagrams = udpPayloads(pcap);
      auto want = tsharkFrames(pcap);
      // Both lists are indexed by i below, so a difference in size has to end the test here.
      ASSERT_EQ(datagrams.size(), want.size());
      std::vector<InterpretedField> list;
      std::size_t compared = 0;
      for (std::size_t i = 0; i < datagrams.size(); i++) {
        auto [m, err] = s->ParseBuffer(datagrams[i]);
        ASSERT_FALSE(err) << err.Message();
        Interpreter in = NewInterpreter(s);  // after a header was read: v9 gets its dictionary
        ASSERT_EQ(m.DataRecords.size(), want[i].values.size()) << f;
        for (std::size_t r = 0; r < m.DataRecords.size(); r++) {
          // The same list is passed for each record, so the fields of one record are checked
          // before the next call.
          auto fields = in.InterpretInto(m.DataRecords[r], list);
          const auto& tv = want[i].values[r];
          ASSERT_EQ(fields.size(), tv.size()) << f;
          for (std::size_t k = 0; k < fields.size(); k++) {
            const InterpretedField& fld = fields[k];
            // A field the dictionary has no name for is checked only for carrying the record's
            // bytes unchanged. It is not compared with tshark and doesn't count towards compared.
            if (fld.Name.empty()) {
              EXPECT_EQ(hex(fld.RawValue), hex(m.DataRecords[r].Fields[k])) << f;
              continue;
            }
            // Times are compared as a difference and not as text, because only a difference can be
            // held against a tolerance.
            if (const auto* t = std::get_if<platform::Time>(&fld.Value)) {
              auto theirs = platform::Parse(kTsharkTime, tv[k]);
              ASSERT_TRUE(theirs) << tv[k];
              platform::Duration d = t->Sub(*theirs).Abs();
              EXPECT_LE(d, tolerance(fld)) << f << " " << fld.Name << ": " << shown(fld.Value) << " vs " << tv[k];
            } else {
              EXPECT_EQ(shown(fld.Value), tv[k]) << f << " field " << fld.Name;
            }
            compared++;
          }
        }
      }
      // Keeps the test from passing on nothing, for instance if every lookup failed and all fields
      // took the unnamed path.
      EXPECT_GT(compared, 100u) << f;
    }
  }
}

TEST(Interpreter, NetflowV9AgreesWithNfdump) {
  const std::string pcap = kFixtures + "/softflowd_nfv9.pcap";
  auto p = parseAll(pcap);
  // Made after the whole recording was parsed, so the session has seen a v9 header and the fields
  // get v9 names such as IN_BYTES.
  Interpreter in = NewInterpreter(p.s);
  std::vector<std::string> ours;
  for (const auto& m : p.messages) {
    for (const auto& r : m.DataRecords) {
      std::map<std::string_view, std::string> v;
      for (const auto& f : in.Interpret(r)) v[f.Name] = shown(f.Value);
      // IPv4 is taken when the record has it, otherwise IPv6. Reading a missing key of the map
      // gives an empty string, so an absent field leaves a gap in the line.
      std::string src = v.count("IPV4_SRC_ADDR") ? v["IPV4_SRC_ADDR"] : v["IPV6_SRC_ADDR"];
      std::string dst = v.count("IPV4_DST_ADDR") ? v["IPV4_DST_ADDR"] : v["IPV6_DST_ADDR"];
      ours.push_back(src + " " + dst + " " + v["L4_SRC_PORT"] + " " + v["L4_DST_PORT"] + " " + v["PROTOCOL"] + " " +
                     v["IN_BYTES"] + " " + v["IN_PKTS"]);
    }
  }
  // Our lines come in datagram order. Sorting makes the comparison independent of it, and relies
  // on nfdumpFlows giving sorted lines too, one per flow with duplicates kept.
  std::sort(ours.begin(), ours.end());
  EXPECT_EQ(ours, nfdumpFlows(pcap));
}

TEST(Interpreter, AddressDigestsAgreeWithHashlib) {
  const std::string salt = "tarnisol-salt";
  auto p = parseAll(kFixtures + "/softflowd_ipfix.pcap");
  Interpreter in = NewInterpreter(p.s);
  std::vector<std::string> addresses, digests;
  const std::string saved = ipHashSalt;
  // The salt is global state that changes what Interpret returns: while it is set, addresses come
  // out as digest strings and not as IPAddress. The old value is put back after the loop because
  // other tests in the process expect readable addresses.
  ipHashSalt = salt;
  for (const auto& m : p.messages) {
    for (const auto& r : m.DataRecords) {
      auto fields = in.Interpret(r);
      for (std::size_t k = 0; k < fields.size(); k++) {
        auto [type, ok] = IPfixIDTypeLookup(fields[k].EnterpriseID, fields[k].FieldID);
        if (type != Ipv4Address && type != Ipv6Address) continue;
        ASSERT_TRUE(std::holds_alternative<std::string>(fields[k].Value));
        // The oracle gets the raw address bytes in hex, not the printed address, so the digest is
        // checked over the bytes as they came. Index k is the same field in fields and in
        // r.Fields.
        addresses.push_back(hex(r.Fields[k]));
        digests.push_back(std::get<std::string>(fields[k].Value));
      }
    }
  }
  ipHashSalt = saved;
  ASSERT_FALSE(addresses.empty());
  std::string args = "md5 " + shellQuote(salt);
  for (const auto& a : addresses) args += " " + a;
  // Compared in order and with repeats, so the oracle has to print one digest per argument, in
  // argument order.
  EXPECT_EQ(digests, lines(oracle(args)));
}

// (enterprise, id, bytes) of every field and an end mark per record.
struct Call {
  uint32_t e;
  uint16_t id;
  std::string value;
  // The end mark is {0, 0, "", true}. parsedCalls and tsharkCalls build it by hand, so it must
  // equal what the walker passes to its callback when a record ends.
  bool end;
  bool operator==(const Call&) const = default;
};

// Runs a walker over buf and logs each callback. A failure is reported through err, and the calls
// made before it are still returned.
std::vector<Call> walk(std::span<const uint8_t> buf, Error& err) {
  std::vector<Call> out;
  auto cb = [&](Record& r, uint32_t e, uint16_t id, std::span<const uint8_t> v) -> Error {
    // The bytes become text at once, so no Call keeps a view into buf.
    out.push_back({e, id, hex(v), r.EndOfRecord});
    return Error();
  };
  // A new walker for each buffer, so no template carries over from an earlier one. The test below
  // depends on this when it expects no calls for later datagrams.
  Walker w = *NewWalker(nullptr, 0, 0);
  err = w.WalkBuffer(buf, cb);
  return out;
}

std::vector<Call> parsedCalls(const Session& s, const Message& m) {
  std::vector<Call> out;
  for (const auto& r : m.DataRecords) {
    // The specifiers run parallel to r.Fields, so index k pairs an id with its bytes. The lookup
    // must be made in the session that parsed the record.
    auto list = s.lookupRecordFieldSpecifiers(r.TemplateID);
    for (std::size_t k = 0; k < r.Fields.size(); k++) out.push_back({(*list)[k].EnterpriseID, (*list)[k].FieldID, hex(r.Fields[k]), false});
    out.push_back({0, 0, "", true});
  }
  return out;
}

// The field bytes of tshark's records, one call per field and an end mark.
std::vector<Call> tsharkCalls(const Decoded& d) {
  std::vector<Call> out;
  for (const auto& line : d.records) {
    // The line "D 1024 0a -" gives {0, 0, "0a", false}, {0, 0, "", false} and the end mark. An
    // empty field needs the "-" because reading by words would skip it. These lines don't carry
    // field ids, hence the zeros.
    std::istringstream in(line);
    std::string w;
    in >> w >> w;  // "D" and the template id
    while (in >> w) out.push_back({0, 0, w == "-" ? "" : w, false});
    out.push_back({0, 0, "", true});
  }
  return out;
}

// Works on a copy, as the caller still needs the ids for its comparison with the raw datagram.
// Values and end marks stay.
std::vector<Call> withoutIDs(std::vector<Call> calls) {
  for (auto& c : calls) c.e = c.id = 0;
  return calls;
}

TEST(Walker, AgreesWithTheParserAndTshark) {
  for (const char* f : kAllFixtures) {
    const std::string pcap = kFixtures + "/" + f;
    auto p = parseAll(pcap);
    auto want = tsharkFrames(pcap);
    auto datagrams = udpPayloads(pcap);
    for (std::size_t i = 0; i < p.messages.size(); i++) {
      // softflowd sends its templates once: the message gets them again for
      // the walker, which knows only the templates of the buffer it walks.
      Message m = p.messages[i];
      auto templates = p.s->LookupTemplateRecords(m);
      ASSERT_TRUE(templates);
      m.TemplateRecords = *templates;
      auto enc = m.Marshal();
      ASSERT_TRUE(enc) << enc.error().Message();
      Error err;
      auto calls = walk(*enc, err);
      ASSERT_FALSE(err) << f << ": " << err.Message();
      EXPECT_EQ(calls, parsedCalls(*p.s, p.messages[i])) << f << " datagram " << i;
      EXPECT_EQ(withoutIDs(calls), tsharkCalls(want[i])) << f << " datagram " << i;

      // The datagram as it came: the first carries the templates; the data
      // sets of later ones are skipped.
      auto raw = walk(datagrams[i], err);
      ASSERT_FALSE(err) << err.Message();
      if (i == 0) {
        EXPECT_EQ(raw, calls);
      } else {
        // Holds as long as the recordings carry templates in the first datagram alone. A recording
        // with template refreshes would break it.
        EXPECT_TRUE(raw.empty());
      }
    }
  }
}

struct Encoded {
  // viaSession repeats the templates just where the parsed messages had them, so later messages
  // depend on earlier ones. In viaMessage each message brings the templates its records use and
  // can be read by itself.
  std::vector<std::vector<uint8_t>> viaSession, viaMessage;
};

Encoded encodeAll(const Parsed& p) {
  Encoded out;
  for (const auto& m : p.messages) {
    auto a = p.s->Marshal(m);
    EXPECT_TRUE(a) << a.error().Message();
    // A failed message is left out, which shifts the ones after it. Callers that index by message
    // check the sizes first.
    if (a) out.viaSession.push_back(std::move(*a));
    Message full = m;
    auto templates = p.s->LookupTemplateRecords(m);
    EXPECT_TRUE(templates);
    if (templates) full.TemplateRecords = *templates;
    auto b = full.Marshal();
    EXPECT_TRUE(b) << b.error().Message();
    if (b) out.viaMessage.push_back(std::move(*b));
  }
  return out;
}

// Joins the frames, so tests compare records in order without regard to which datagram held them.
std::vector<std::string> allRecords(const std::vector<Decoded>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.insert(out.end(), f.records.begin(), f.records.end());
  return out;
}

std::vector<std::vector<std::string>> allValues(const std::vector<Decoded>& frames) {
  std::vector<std::vector<std::string>> out;
  for (const auto& f : frames) out.insert(out.end(), f.values.begin(), f.values.end());
  return out;
}

TEST(Marshal, TsharkReadsOurMessages) {
  TempDir dir;
  for (const char* f : kAllFixtures) {
    const std::string pcap = kFixtures + "/" + f;
    auto original = tsharkFrames(pcap);
    auto enc = encodeAll(parseAll(pcap));
    for (const auto* msgs : {&enc.viaSession, &enc.viaMessage}) {
      const std::string ours = dir.path() + "/ours.pcap";
      auto bytes = pcapOf(*msgs);
      writeFile(ours, bytes);
      // The -d option makes tshark decode UDP port 2055 as cflow, so pcapOf has to write its
      // packets with that port. Dropping stderr keeps tshark's own messages out of the search for
      // "Error" below.
      std::string expert = run("tshark -r " + shellQuote(ours) + " -d udp.port==2055,cflow -q -z expert 2>/dev/null");
      EXPECT_EQ(expert.find("Malformed"), std::string::npos) << f << "\n" << expert;
      EXPECT_EQ(expert.find("Error"), std::string::npos) << f << "\n" << expert;
      auto decoded = tsharkFrames(ours);
      EXPECT_EQ(allRecords(decoded), allRecords(original)) << f;
      EXPECT_EQ(allValues(decoded), allValues(original)) << f;
    }
  }
}

TEST(Marshal, ParsedMessagesComeBack) {
  for (const char* f : kAllFixtures) {
    for (bool aliasing : {false, true}) {
      auto p = parseAll(kFixtures + "/" + f, aliasing);
      auto enc = encodeAll(p);
      // A fresh session with the same aliasing setting: the templates must be learnt from the
      // encoded bytes alone and end up under the same ids as in the first parse.
      auto again = NewSession({WithIDAliasing(aliasing)});
      ASSERT_EQ(enc.viaSession.size(), p.messages.size());
      for (std::size_t i = 0; i < p.messages.size(); i++) {
        auto [back, err] = again->ParseBuffer(enc.viaSession[i]);
        ASSERT_FALSE(err) << err.Message();
        Message want = p.messages[i];
        // The recorded Length can't be expected back, as options sets are skipped in parsing and
        // so not written again. Version 10 counts bytes, so it is the size of the new message.
        // Version 9 counts records: 3 data records and 2 templates give 5.
        want.Header.Length = want.Header.Version == 10 ? static_cast<uint16_t>(enc.viaSession[i].size())
                                                       : static_cast<uint16_t>(want.DataRecords.size() + want.TemplateRecords.size());
        EXPECT_EQ(back, want) << f << " message " << i << (aliasing ? " with aliasing" : "");
      }
    }
  }
}

TEST(Marshal, NfdumpReadsOurNetflowV9) {
  const std::string pcap = kFixtures + "/softflowd_nfv9.pcap";
  auto enc = encodeAll(parseAll(pcap));
  TempDir dir;
  const std::string ours = dir.path() + "/ours.pcap";
  writeFile(ours, pcapOf(enc.viaSession));
  EXPECT_EQ(nfdumpFlows(ours), nfdumpFlows(pcap));
}

TEST(Marshal, IpfixDumpReadsOurMessages) {
  auto p = parseAll(kFixtures + "/softflowd_ipfix.pcap");
  auto enc = encodeAll(p);
  std::size_t records = 0, templates = 0, completed = 0;
  for (const auto& m : p.messages) {
    records += m.DataRecords.size();
    templates += m.TemplateRecords.size();
    // Counts the templates again for each message that uses them. Two messages using one template
    // sent only in the first add 1 to templates and 2 to completed.
    completed += p.s->LookupTemplateRecords(m)->size();
  }
  TempDir dir;
  for (const auto* msgs : {&enc.viaSession, &enc.viaMessage}) {
    std::vector<uint8_t> file;
    // An IPFIX file is just messages one after another; the length in each header marks where the
    // next begins.
    for (const auto& m : *msgs) file.insert(file.end(), m.begin(), m.end());
    writeFile(dir.path() + "/ours.ipfix", file);
    std::string out = oracle("ipfixdump " + shellQuote(dir.path() + "/ours.ipfix"));
    std::size_t wantTemplates = msgs == &enc.viaSession ? templates : completed;
    // Looks for the whole statistics line, so a message or record that ipfixDump dropped fails the
    // test. On failure the last 400 characters are shown, since the statistics come at the end.
    EXPECT_NE(out.find(platform::Sprintf("*** File Stats: %d Messages, %d Data Records, %d Template Records ***",
                                         p.messages.size(), records, wantTemplates)),
              std::string::npos)
        << out.substr(out.size() > 400 ? out.size() - 400 : 0);
  }
}

}  // namespace
}  // namespace tarnisol::ipfix::e2e
