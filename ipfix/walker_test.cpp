#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>

#include "ipfix/internal.hpp"
#include "tests/support/ipfix_messages.hpp"

namespace tarnisol::ipfix {
namespace {

using namespace testing;  // the message builders

constexpr auto kLoopTimeout = std::chrono::seconds(20);

// One callback call as the walker made it.
struct Call {
  int64_t set, record;
  bool end;
  uint32_t e;
  uint16_t id;
  std::vector<uint8_t> value;
  bool operator==(const Call&) const = default;
};

std::string show(const std::vector<Call>& calls) {
  std::string s;
  for (const Call& c : calls) {
    s += platform::Sprintf("[%d %d %v %d/%d", c.set, c.record, c.end, c.e, c.id);
    for (uint8_t b : c.value) s += platform::Sprintf(" %02x", b);
    s += "]";
  }
  return s;
}

struct Walk {
  Error err;
  std::vector<Call> calls;
};

// Walks with the function reference and with the inlined callable; both must
// make the same calls and end with the same error.
Walk walk(Walker& w, const wire& msg) {
  Walk out, inlined;
  auto recorder = [](Walk& into) {
    return [&into](Record& r, uint32_t e, uint16_t id, std::span<const uint8_t> v) -> Error {
      into.calls.push_back({r.SetID, r.DataRecordID, r.EndOfRecord, e, id, {v.begin(), v.end()}});
      return Error();
    };
  };
  auto cb = recorder(out);
  out.err = w.WalkBuffer(msg.span(), cb);
  inlined.err = w.WalkBufferWith(msg.span(), recorder(inlined));
  EXPECT_EQ(inlined.err, out.err) << inlined.err.Message() << " / " << out.err.Message();
  EXPECT_EQ(show(inlined.calls), show(out.calls));
  return out;
}

Walker newWalker(std::shared_ptr<const Filter> f = nullptr) { return *NewWalker(std::move(f), 0, 0); }

const wire kTemplate = templ(256, {{0, 8, 4}, {29305, 7, 2}});

TEST(Walker, NilCallback) {
  Walker w = newWalker();
  EXPECT_EQ(w.WalkBuffer(ipfixMessage({}).span(), nullptr), ErrNilCallback);
  EXPECT_EQ(w.WalkBuffer({}, RecordCallback()), ErrNilCallback);
  Error (*none)(Record&, uint32_t, uint16_t, std::span<const uint8_t>) = nullptr;
  EXPECT_EQ(w.WalkBufferWith(ipfixMessage({}).span(), none), ErrNilCallback);
  EXPECT_EQ(w.WalkBufferWith(ipfixMessage({}).span(), RecordCallback()), ErrNilCallback);
  EXPECT_EQ(w.WalkBufferWith(ipfixMessage({}).span(),
                             std::function<Error(Record&, uint32_t, uint16_t, std::span<const uint8_t>)>()),
            ErrNilCallback);
}

TEST(Walker, FieldsAndRecordBoundaries) {
  wire data = wire().u32(0x0A000001).u16(80).u32(0x0A000002).u16(443);
  std::vector<Call> want = {
      {1, 0, false, 0, 8, {10, 0, 0, 1}}, {1, 0, false, 29305, 7, {0, 80}}, {1, 0, true, 0, 0, {}},
      {1, 1, false, 0, 8, {10, 0, 0, 2}}, {1, 1, false, 29305, 7, {1, 187}}, {1, 1, true, 0, 0, {}},
  };
  Walker w = newWalker();
  Walk ipfix = walk(w, ipfixMessage({set(2, kTemplate), set(256, data)}));
  EXPECT_FALSE(ipfix.err);
  EXPECT_EQ(show(ipfix.calls), show(want));
  // NetFlow v9: all 16 bits are the type, no enterprise number.
  for (auto& c : want) {
    if (c.e == 29305) c.e = 0;
  }
  Walk v9 = walk(w, nfv9Message({set(0, templ(256, {{0, 8, 4}, {0, 7, 2}}, true)), set(256, data)}, 3));
  EXPECT_FALSE(v9.err);
  EXPECT_EQ(show(v9.calls), show(want));
}

TEST(Walker, Cases) {
  const wire data = set(256, wire().u32(1).u16(2));
  struct Case {
    const char* name;
    wire msg;
    Error want;
    std::size_t calls;
  };
  Case cases[] = {
      {"header only", ipfixMessage({}), Error(), 0},
      {"12 bytes of header", ipfixMessage({}).prefix(12), ErrRead, 0},
      {"14 bytes of header", ipfixMessage({}).prefix(14), platform::ErrUnexpectedEOF, 0},
      {"version 5", wire().u16(5).u16(16).zeros(12), ErrVersion, 0},
      {"2 stray bytes", wire(ipfixMessage({set(2, kTemplate), data})).u16(1), platform::ErrUnexpectedEOF, 3},
      {"set length under 4", wire(ipfixMessage({})).u16(256).u16(2), platform::ErrUnexpectedEOF, 0},
      {"set longer than the message", ipfixMessage({set(2, kTemplate), data}).prefix(30), ErrRead, 0},
      {"data before its template is skipped", ipfixMessage({data, set(2, kTemplate), data}), Error(), 3},
      {"padding", ipfixMessage({set(2, kTemplate), set(256, wire().u32(1).u16(2).zeros(5))}), Error(), 3},
      {"two records, then padding",
       ipfixMessage({set(2, kTemplate), set(256, wire().u32(1).u16(2).u32(3).u16(4).zeros(5))}), Error(), 6},
      {"NetFlow v9 set id 2 with bytes", nfv9Message({set(2, kTemplate)}, 1), ErrProtocol, 0},
      {"IPFIX set id 0 with bytes", ipfixMessage({set(0, kTemplate)}), ErrProtocol, 0},
      {"reserved set id with bytes", ipfixMessage({set(9, wire{1})}), ErrProtocol, 0},
      {"reserved set id, empty", ipfixMessage({set(9, {})}), Error(), 0},
      {"IPFIX options set skipped", ipfixMessage({set(3, wire{1, 2, 3, 4, 5}), set(2, kTemplate), data}), Error(), 3},
      {"NetFlow v9 options set skipped", nfv9Message({set(1, wire{1, 2, 3, 4, 5})}, 1), Error(), 0},
      {"template cut short", ipfixMessage({set(2, kTemplate.prefix(10))}), ErrRead, 0},
      {"template set padding", ipfixMessage({set(2, kTemplate, 3), data}), Error(), 3},
      {"record cut short",
       ipfixMessage({set(2, templ(256, {{0, 8, 4}, {0, 82, kVariableLength}})), set(256, wire().u32(1).u8(9).u8(1))}),
       ErrRead, 1},
      {"prefix without a byte",
       ipfixMessage({set(2, templ(256, {{0, 82, kVariableLength}, {0, 83, kVariableLength}})), set(256, wire{1, 0x61})}),
       ErrRead, 1},
      {"fixed-length record cut short", ipfixMessage({set(2, kTemplate), set(256, wire().u32(1).u8(2))}), ErrRead, 1},
      // 66,000 bytes a record: more than a set holds (the 16-bit least length wraps to 464).
      {"record longer than any set",
       ipfixMessage({set(2, templ(256, {{0, 82, 65000}, {0, 83, 1000}})), set(256, wire().zeros(600))}), ErrRead, 0},
      {"255 with one byte after it",
       ipfixMessage({set(2, templ(256, {{0, 8, 4}, {0, 82, kVariableLength}})), set(256, wire().u32(1).u8(255).u8(1))}),
       ErrRead, 1},
  };
  for (auto& c : cases) {
    Walker w = newWalker();
    Walk got = walk(w, c.msg);
    EXPECT_EQ(got.err, c.want) << c.name << ": " << got.err.Message();
    EXPECT_EQ(got.calls.size(), c.calls) << c.name << ": " << show(got.calls);
  }
}

TEST(Walker, OnlyTemplatesOfTheSameBuffer) {
  Walker w = newWalker();
  Walk first = walk(w, ipfixMessage({set(2, kTemplate)}));
  EXPECT_FALSE(first.err);
  Walk second = walk(w, ipfixMessage({set(256, wire().u32(1).u16(2))}));
  EXPECT_FALSE(second.err);
  EXPECT_TRUE(second.calls.empty());
}

TEST(Walker, RecordIDsCountEverything) {
  // Two templates in one set, then a data set: DataRecordID 0 and 1 in the
  // template set, SetID 1 for the data set.
  Walker w = newWalker();
  Walk got = walk(w, ipfixMessage({set(3, wire{1}), set(2, wire(kTemplate).add(templ(257, {{0, 4, 1}}))),
                                   set(257, wire{6, 17})}));
  ASSERT_FALSE(got.err);
  ASSERT_EQ(got.calls.size(), 4u);
  EXPECT_EQ(got.calls[0], (Call{2, 0, false, 0, 4, {6}}));
  EXPECT_EQ(got.calls[2], (Call{2, 1, false, 0, 4, {17}}));
  EXPECT_TRUE(got.calls[3].end);
}

TEST(Walker, VariableLengthFields) {
  auto v256 = repeat(0xAB, 256);
  wire data = wire().u8(255).u16(256).add(v256).u16(0x0102).u8(0).u16(0x0304);
  Walker w = newWalker();
  Walk got = walk(w, ipfixMessage({set(2, templ(256, {{0, 82, kVariableLength}, {0, 7, 2}})), set(256, data)}));
  ASSERT_FALSE(got.err);
  ASSERT_EQ(got.calls.size(), 6u);
  EXPECT_EQ(got.calls[0].value, v256);
  EXPECT_EQ(got.calls[1].value, (std::vector<uint8_t>{1, 2}));  // 259 bytes after the prefix began
  EXPECT_TRUE(got.calls[3].value.empty());
  EXPECT_EQ(got.calls[4].value, (std::vector<uint8_t>{3, 4}));
}

TEST(Walker, CallbackErrorStopsTheWalk) {
  Error stop = platform::NewError("stop");
  Walker w = newWalker();
  wire msg = ipfixMessage({set(2, kTemplate), set(256, wire().u32(1).u16(2).u32(3).u16(4))});
  for (bool inlined : {false, true}) {
    auto run = [&](auto& cb) { return inlined ? w.WalkBufferWith(msg.span(), cb) : w.WalkBuffer(msg.span(), cb); };
    int calls = 0;
    auto cb = [&](Record&, uint32_t, uint16_t, std::span<const uint8_t>) -> Error {
      calls++;
      return stop;
    };
    EXPECT_EQ(run(cb), stop) << inlined;
    EXPECT_EQ(calls, 1) << inlined;
    // The end-of-record call's result is ignored.
    calls = 0;
    auto onEnd = [&](Record& r, uint32_t, uint16_t, std::span<const uint8_t>) -> Error {
      calls++;
      return r.EndOfRecord ? stop : Error();
    };
    EXPECT_FALSE(run(onEnd)) << inlined;
    EXPECT_EQ(calls, 6) << inlined;
  }
}

TEST(Walker, HeaderOnly) {
  Walker w = newWalker();
  w.SetHeaderOnly(true);
  Error result = platform::NewError("from the callback");
  std::vector<Record> seen;
  auto cb = [&](Record& r, uint32_t e, uint16_t id, std::span<const uint8_t> v) -> Error {
    EXPECT_EQ(e, 0u);
    EXPECT_EQ(id, 0);
    EXPECT_TRUE(v.empty());
    seen.push_back(r);
    return result;
  };
  wire v5 = wire().u16(5).u16(16).u32(7).u32(8).u32(9);
  EXPECT_EQ(w.WalkBuffer(v5.span(), cb), result);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].EndOfRecord);
  EXPECT_EQ(seen[0].Version, 5);
  EXPECT_EQ(seen[0].DomainID, 9u);
  // A header cut short is passed as far as it was read.
  EXPECT_EQ(w.WalkBuffer(v5.prefix(6).span(), cb), result);
  EXPECT_EQ(seen[1].ExportTime, 0u);
  EXPECT_EQ(seen[1].Length, 16);
}

TEST(Walker, Filters) {
  auto f = std::make_shared<Filter>();
  Walker w = newWalker(f);
  wire msg = ipfixMessage({set(2, kTemplate), set(256, wire().u32(1).u16(2))}, {1, 1, 8});
  EXPECT_EQ(walk(w, msg).calls.size(), 3u);
  f->SetDomainID(7);
  Walk skipped = walk(w, msg);
  EXPECT_FALSE(skipped.err);
  EXPECT_TRUE(skipped.calls.empty());
  f->SetDomainID(8);
  f->SetVersion(9);
  EXPECT_TRUE(walk(w, msg).calls.empty());
  f->ClearVersion();
  f->ClearDomainID();
  // Fields: only (0, 8) once enterprise 0 has a Set; (29305, 7) passes until
  // 29305 has one.
  f->Set(0, 8);
  auto calls = walk(w, msg).calls;
  ASSERT_EQ(calls.size(), 3u);
  f->Set(29305, 1);
  calls = walk(w, msg).calls;
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, 8);
  // A record none of whose fields passes gives no call, not even the end.
  f->Clear(0, 8);
  EXPECT_TRUE(walk(w, msg).calls.empty());
  // Fields passed over between and after those that pass, record after
  // record: each value is taken at its own place.
  const wire four = ipfixMessage({set(2, templ(257, {{0, 8, 4}, {0, 7, 2}, {0, 12, 4}, {0, 4, 1}})),
                                  set(257, wire().u32(1).u16(2).u32(3).u8(4).u32(5).u16(6).u32(7).u8(8))});
  EXPECT_TRUE(walk(w, four).calls.empty());
  f->Set(0, 12);
  f->Set(0, 8);
  Walk some = walk(w, four);
  EXPECT_FALSE(some.err);
  std::vector<Call> want = {{1, 0, false, 0, 8, {0, 0, 0, 1}}, {1, 0, false, 0, 12, {0, 0, 0, 3}}, {1, 0, true, 0, 0, {}},
                            {1, 1, false, 0, 8, {0, 0, 0, 5}}, {1, 1, false, 0, 12, {0, 0, 0, 7}}, {1, 1, true, 0, 0, {}}};
  EXPECT_EQ(show(some.calls), show(want));
  f->Clear(0, 8);
  f->Clear(0, 12);
  // Header-only runs after the header filter.
  f->SetDomainID(1);
  w.SetHeaderOnly(true);
  EXPECT_TRUE(walk(w, msg).calls.empty());
}

TEST(Filter, Operations) {
  Filter f;
  EXPECT_FALSE(f.FilterHeader(123, 5));
  EXPECT_TRUE(f.IsSet(0, 8));
  f.Set(0, 8);
  EXPECT_TRUE(f.IsSet(0, 8));
  EXPECT_FALSE(f.IsSet(0, 9));
  f.Clear(0, 8);
  EXPECT_FALSE(f.IsSet(0, 8));
  EXPECT_FALSE(f.IsSet(0, 9));
  EXPECT_TRUE(f.baseEnabled);
  EXPECT_TRUE(f.IsSet(29305, 1));
  f.Clear(29305, 1);  // no mask for 29305: nothing happens
  EXPECT_TRUE(f.IsSet(29305, 1));
  f.Set(29305, 2);
  EXPECT_TRUE(f.IsSet(29305, 2));
  EXPECT_FALSE(f.IsSet(29305, 1));
  f.Set(29305, 65535);
  EXPECT_EQ(f.others.size(), 1u);
  EXPECT_TRUE(f.IsSet(29305, 65535));
  // Bit layout: id n is bit n mod 8 of byte n div 8.
  EXPECT_EQ(f.others[0].mask.bits[0], 0x04);
  EXPECT_EQ(f.others[0].mask.bits[8191], 0x80);
  f.SetVersion(10);
  f.SetDomainID(7);
  EXPECT_TRUE(f.FilterHeader(8, 10));
  EXPECT_TRUE(f.FilterHeader(7, 9));
  EXPECT_FALSE(f.FilterHeader(7, 10));
}

TEST(Walker, Capacities) {
  auto w = NewWalker(nullptr, 0, -1);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->templateCapacity(), 32u);
  EXPECT_EQ(w->specifierCapacity(), 1024u);
  auto w2 = NewWalker(std::make_shared<Filter>(), 4, 8);
  EXPECT_EQ(w2->templateCapacity(), 4u);
  // More templates and specifiers than the room: the lists grow, and the
  // specifiers of earlier templates stay right.
  wire ts;
  for (uint16_t id = 256; id < 266; id++) ts.add(templ(id, {{0, 8, 4}, {0, 12, 4}, {0, static_cast<uint16_t>(id), 1}}));
  Walk got = walk(*w2, ipfixMessage({set(2, ts), set(256, wire().u32(1).u32(2).u8(3)), set(265, wire().u32(4).u32(5).u8(6))}));
  ASSERT_FALSE(got.err);
  ASSERT_EQ(got.calls.size(), 8u);
  EXPECT_EQ(got.calls[2].id, 256);
  EXPECT_EQ(got.calls[6].id, 265);
}

// A walker keeps the template records it has read and takes one up again
// when the same bytes come back: what it hands out after earlier buffers must
// be what a new walker hands out.
TEST(Walker, TemplatesReadBeforeChangeNothing) {
  // IPFIX reads 80 01 00 02 01 01 00 00 as field 1 of enterprise 0x01010000;
  // NetFlow v9 as field 0x8001, then a template 257 without fields.
  const wire both = wire().u16(256).u16(1).u16(0x8001).u16(2).u16(257).u16(0);
  const wire twoBytes = set(256, wire().u16(0x0102));
  struct Case {
    const char* name;
    std::vector<wire> before;
    wire msg;
    std::vector<Call> want;
  } cases[] = {
      {"same id, other lengths",
       {ipfixMessage({set(2, templ(256, {{0, 8, 4}, {0, 7, 2}})), set(256, wire().u32(1).u16(2))})},
       ipfixMessage({set(2, templ(256, {{0, 8, 2}, {0, 7, 4}})), set(256, wire().u16(1).u32(2))}),
       {{1, 0, false, 0, 8, {0, 1}}, {1, 0, false, 0, 7, {0, 0, 0, 2}}, {1, 0, true, 0, 0, {}}}},
      {"IPFIX bytes read again as NetFlow v9",
       {ipfixMessage({set(2, both), twoBytes})},
       nfv9Message({set(0, both), twoBytes}, 2),
       {{1, 0, false, 0, 0x8001, {1, 2}}, {1, 0, true, 0, 0, {}}}},
      {"NetFlow v9 bytes read again as IPFIX",
       {nfv9Message({set(0, both), twoBytes}, 2)},
       ipfixMessage({set(2, both), twoBytes}),
       {{1, 0, false, 0x01010000, 1, {1, 2}}, {1, 0, true, 0, 0, {}}}},
      {"known template cut short", {ipfixMessage({set(2, kTemplate)})}, ipfixMessage({set(2, kTemplate.prefix(14))}), {}},
      {"known template, data only", {ipfixMessage({set(2, kTemplate)})}, ipfixMessage({set(256, wire().u32(1).u16(2))}),
       {}},
  };
  for (auto& c : cases) {
    Walker w = newWalker();
    for (const wire& m : c.before) walk(w, m);
    Walk got = walk(w, c.msg);
    Walker fresh = newWalker();
    Walk want = walk(fresh, c.msg);
    EXPECT_EQ(got.err, want.err) << c.name;
    EXPECT_EQ(show(got.calls), show(want.calls)) << c.name;
    EXPECT_EQ(show(got.calls), show(c.want)) << c.name;
  }
  // Enough distinct templates to fill what the walker keeps, several times,
  // and the same ones again.
  Walker w = newWalker();
  for (unsigned i = 0; i < 1000; i++) {
    const unsigned id = 257 + i % 40;
    const auto len = static_cast<uint16_t>(1 + i / 120 % 3);
    wire msg = ipfixMessage({set(2, templ(static_cast<uint16_t>(id), {{0, 8, 4}, {0, 82, len}})),
                             set(2, templ(256, {{0, 7, len}})), set(static_cast<uint16_t>(id), wire().zeros(4 + len)),
                             set(256, wire().zeros(len))});
    Walk got = walk(w, msg);
    ASSERT_FALSE(got.err) << id;
    Walker fresh = newWalker();
    ASSERT_EQ(show(got.calls), show(walk(fresh, msg).calls)) << id;
    ASSERT_EQ(got.calls.size(), 5u) << id;
  }
}

// One walker over the same messages again and again, as an exporter sends
// them: templates it cannot keep (more bytes of them than it keeps, a wide
// one before narrow ones that still fit) are read afresh each time, and its
// storage stops growing after the first walks.
TEST(Walker, StorageIsBoundedOverManyWalks) {
  auto wide = [](uint16_t id) {
    wire w = wire().u16(id).u16(100);
    for (uint16_t f = 1; f <= 100; f++) w.u16(f).u16(1);
    return w;
  };
  // 45 templates of 100 fields in one set: 18,200 bytes in all.
  wire many;
  for (uint16_t id = 256; id < 301; id++) many.add(wide(id));
  const wire manyMsg = ipfixMessage({set(2, many), set(256, wire().zeros(100)), set(300, wire().zeros(200))});
  ASSERT_EQ(manyMsg.size(), 18200u + 4 + 100 + 4 + 200);
  // 40 wide ones (16,160 bytes: the walker keeps 16,384), one more that no
  // longer fits, then a narrow one that does.
  wire mixed;
  for (uint16_t id = 256; id < 296; id++) mixed.add(wide(id));
  mixed.add(wide(400)).add(templ(401, {{0, 8, 4}}));
  const wire mixedMsg =
      ipfixMessage({set(2, mixed), set(400, wire().zeros(100)), set(401, wire().u32(7).u32(8)), set(295, wire().zeros(100))});
  for (const wire* msg : {&manyMsg, &mixedMsg}) {
    Walker fresh = newWalker();
    const std::string want = show(walk(fresh, *msg).calls);
    ASSERT_FALSE(want.empty());
    Walker w = newWalker();
    ASSERT_EQ(show(walk(w, *msg).calls), want);
    ASSERT_EQ(show(walk(w, *msg).calls), want);
    const std::size_t capacity = w.specifierCapacity();
    for (int i = 0; i < 2000; i++) {
      ASSERT_FALSE(w.WalkBuffer(msg->span(), [](Record&, uint32_t, uint16_t, std::span<const uint8_t>) {
        return Error();
      }));
    }
    EXPECT_EQ(w.specifierCapacity(), capacity);
    EXPECT_EQ(show(walk(w, *msg).calls), want);
  }
}

TEST(Walker, RecordsWithoutBytesEndTheirSet) {
  struct {
    const char* name;
    wire templates;
  } cases[] = {
      {"no fields", templ(256, {})},
      {"zero-length fields", templ(256, {{0, 1, 0}, {0, 2, 0}})},
  };
  for (auto& c : cases) {
    Walker w = newWalker();
    wire msg = ipfixMessage({set(2, c.templates), set(256, wire().zeros(1)), set(256, wire().zeros(100)),
                             set(2, templ(257, {{0, 8, 4}, {0, 7, 2}})), set(257, wire().u32(1).u16(2))});
    auto fut = std::async(std::launch::async, [&] { return walk(w, msg); });
    if (fut.wait_for(kLoopTimeout) != std::future_status::ready) {
      ADD_FAILURE() << c.name << ": the walk does not end";
      std::_Exit(1);
    }
    Walk got = fut.get();
    EXPECT_FALSE(got.err) << c.name;
    EXPECT_EQ(got.calls.size(), 3u) << c.name;  // only the record after them
  }
}

TEST(Walker, FieldsWithoutBytesAreBounded) {
  wire t = wire().u16(256).u16(16000).u16(210).u16(1);
  for (int i = 1; i < 16000; i++) t.u16(210).u16(0);
  Walker w = newWalker();
  std::size_t calls = 0;
  auto cb = [&](Record&, uint32_t, uint16_t, std::span<const uint8_t>) -> Error {
    calls++;
    return Error();
  };
  wire msg = ipfixMessage({set(2, t), set(256, wire().zeros(60000))});
  EXPECT_EQ(w.WalkBuffer(msg.span(), cb), ErrProtocol);
  EXPECT_LT(calls, 200000u);
}

// A walk visits at most max(65,536, buffer bytes) fields, those passed over
// included: with 1,000 fields a record (one byte in all), 65 of a set's 100
// records fit, each with its end-of-record call, and the 66th is refused.
TEST(Walker, FieldBudgetEndsASetOfWholeRecords) {
  wire t = wire().u16(256).u16(1000).u16(210).u16(1);
  for (int i = 1; i < 1000; i++) t.u16(210).u16(0);
  for (bool filtered : {false, true}) {
    auto f = std::make_shared<Filter>();
    if (filtered) f->Set(0, 210);
    Walker w = newWalker(filtered ? f : nullptr);
    Walk got = walk(w, ipfixMessage({set(2, t), set(256, wire().zeros(100))}));
    EXPECT_EQ(got.err, ErrProtocol) << filtered;
    ASSERT_EQ(got.calls.size(), 65u * 1001) << filtered;
    EXPECT_EQ(got.calls.back(), (Call{1, 64, true, 0, 0, {}})) << filtered;
  }
}

// The walker's fields equal the parser's records for the same messages.
TEST(Walker, AgreesWithTheParser) {
  std::vector<wire> msgs = {
      ipfixMessage({set(2, wire(kTemplate).add(templ(300, {{0, 82, kVariableLength}, {9, 1, 1}}))),
                    set(256, wire().u32(1).u16(2).u32(3).u16(4), 3), set(300, wire().u8(2).u16(7).u8(1).var(repeat(5, 300)).u8(2))}),
      nfv9Message({set(0, templ(400, {{0, 40005, 2}, {0, 8, 4}}, true)), set(400, wire().u16(1).u32(2).u16(3).u32(4))}, 3),
      // A template under the template set's own id, with a large and with a
      // small minimum record length, then ordinary templates and their data.
      ipfixMessage({set(2, templ(2, {{0, 1, 65534}, {0, 2, 1}})), set(2, wire(kTemplate).add(templ(257, {{0, 4, 1}}))),
                    set(256, wire().u32(1).u16(2).u32(3).u16(4)), set(257, wire{6})}),
      nfv9Message({set(0, templ(0, {{0, 1, 65534}, {0, 2, 1}}, true)), set(0, templ(400, {{0, 8, 4}}, true)),
                   set(400, wire().u32(9))},
                  3),
      ipfixMessage({set(2, templ(2, {{0, 1, 16}})), set(2, wire(kTemplate).add(templ(257, {{0, 4, 1}}))),
                    set(257, wire{6, 17})}),
  };
  for (const wire& msg : msgs) {
    auto s = NewSession();
    auto [m, err] = s->ParseBuffer(msg.span());
    ASSERT_FALSE(err);
    std::vector<Call> want;
    for (const DataRecord& r : m.DataRecords) {
      auto specs = s->lookupTemplateFieldSpecifiers(r.TemplateID);
      for (std::size_t i = 0; i < r.Fields.size(); i++) {
        want.push_back({0, 0, false, (*specs)[i].EnterpriseID, (*specs)[i].FieldID, {r.Fields[i].begin(), r.Fields[i].end()}});
      }
      want.push_back({0, 0, true, 0, 0, {}});
    }
    Walker w = newWalker();
    Walk got = walk(w, msg);
    ASSERT_FALSE(got.err);
    for (auto& c : got.calls) c.set = c.record = 0;
    EXPECT_EQ(show(got.calls), show(want));
  }
}

}  // namespace
}  // namespace tarnisol::ipfix
