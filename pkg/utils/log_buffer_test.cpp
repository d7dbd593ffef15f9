/*
 * Tests the record type, the ring index and the log buffer built on them. Most ring tests add more
 * records than there are slots, then read the data back as text to see which survived and in what
 * order. Others cover the order of constructor errors, the put-back of drained records, the time
 * given to a line, and one writer racing a draining reader.
 */
#include "pkg/utils/log_buffer.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "ingest/tags.hpp"

namespace tarnisol::utils {
namespace {

using platform::Time;
using platform::net::IP;

// Time and tag are fixed and the source is left absent, so records made here differ in their data
// alone.
StringTagEntry rec(const std::string& data) {
  StringTagEntry e;
  e.TS = Time::Unix(1700000000, 0);
  e.Tag = "t";
  e.Data.assign(data.begin(), data.end());
  return e;
}

std::vector<std::string> datas(const std::vector<StringTagEntry>& v) {
  std::vector<std::string> r;
  for (const auto& e : v) r.push_back(e.String());
  return r;
}

std::shared_ptr<InternalLogBuffer> buffer(uint64_t size) {
  auto b = NewInternalLogBuffer("selfingest", IP::V4(10, 0, 0, 1), size);
  EXPECT_TRUE(b);
  return *b;
}

TEST(InternalLogBuffer, Construction) {
  struct Case {
    // Two rows break more than one rule at once: the empty tag and the forbidden character both
    // come with size 0, and the tag error must win each time.
    const char* tag;
    uint64_t size;
    const char* err;  // nullptr: made
  } cases[] = {
      {"", 0, "tag is empty"},            // before the size and the tag rule
      {"   ", 10, "Tag name is empty"},   // the tag rule's error
      {"bad.tag", 0, "Forbidden character in tag"},
      {"ok", 0, "invalid buffer size"},
      {"  padded  ", 3, nullptr},
  };
  for (const auto& c : cases) {
    auto b = NewInternalLogBuffer(c.tag, IP::V4(1, 2, 3, 4), c.size);
    if (c.err) {
      ASSERT_FALSE(b) << c.tag;
      EXPECT_EQ(b.error().Message(), c.err) << c.tag;
    } else {
      ASSERT_TRUE(b) << c.tag;
      EXPECT_EQ((*b)->tag(), c.tag);  // stored with its blanks
      EXPECT_EQ((*b)->Size(), c.size);
    }
  }
  auto blank = NewInternalLogBuffer("   ", IP::V4(1, 2, 3, 4), 1);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), ingest::ErrEmptyTag);
  // No source: the host's unicast address.
  auto b = NewInternalLogBuffer("t", IP(), 1);
  ASSERT_TRUE(b);
  EXPECT_FALSE((*b)->src().empty());
}

TEST(InternalLogBuffer, RingOperations) {
  auto b = buffer(3);
  // With three slots, the fourth record overwrites r1, so the count stays at 3 and r2 becomes the
  // oldest.
  for (const char* s : {"r1", "r2", "r3", "r4"}) b->Add(rec(s));
  EXPECT_EQ(b->Count(), 3u);
  EXPECT_EQ(b->Free(), 0u);
  // Asking for zero records must remove nothing, as the count after it confirms.
  EXPECT_EQ(datas(b->PopBlock(0)), std::vector<std::string>{});
  EXPECT_EQ(b->Count(), 3u);
  EXPECT_EQ(datas(b->PopBlock(2)), (std::vector<std::string>{"r2", "r3"}));
  EXPECT_EQ(datas(b->Drain()), (std::vector<std::string>{"r4"}));
  EXPECT_EQ(b->Count(), 0u);
  EXPECT_EQ(b->Free(), 3u);
  auto [e, ok] = b->Pop();
  EXPECT_FALSE(ok);
  EXPECT_TRUE(e.Equal(StringTagEntry{}));
  EXPECT_TRUE(b->Drain().empty());

  // Fills the ring again after it has been emptied, to show that wrapping still works from the
  // reset position.
  for (const char* s : {"r1", "r2", "r3", "r4"}) b->Add(rec(s));
  EXPECT_EQ(datas(b->Drain()), (std::vector<std::string>{"r2", "r3", "r4"}));

  auto one = buffer(1);
  for (const char* s : {"a", "b", "c"}) one->Add(rec(s));
  EXPECT_EQ(datas(one->Drain()), (std::vector<std::string>{"c"}));

  std::vector<StringTagEntry> five;
  for (const char* s : {"1", "2", "3", "4", "5"}) five.push_back(rec(s));
  auto three = buffer(3);
  three->AddBlock(five);
  EXPECT_EQ(datas(three->Drain()), (std::vector<std::string>{"3", "4", "5"}));

  // A ring without slots ignores additions.
  StringTagBuffer none;
  none.Add(rec("x"));
  none.AddBlock(five);
  EXPECT_EQ(none.Count(), 0u);
}

TEST(InternalLogBuffer, PutBackAfterNewLines) {
  // Lines added between a drain and a failed send's AddBlock come before
  // the put-back records.
  auto b = buffer(10);
  b->WriteLog(Time::Unix(1, 0), "old1");
  b->WriteLog(Time::Unix(2, 0), "old2");
  auto drained = b->Drain();
  b->WriteLog(Time::Unix(3, 0), "new");
  b->AddBlock(drained);
  EXPECT_EQ(datas(b->Drain()), (std::vector<std::string>{"new", "old1", "old2"}));
}

TEST(CircularIndex, Arithmetic) {
  auto ci = NewCircularIndex(2);
  ASSERT_TRUE(ci);
  EXPECT_EQ(ci->Add(), 0u);
  EXPECT_EQ(ci->Add(), 1u);
  EXPECT_EQ(ci->Add(), 0u);  // overwrites the oldest
  EXPECT_EQ(ci->head, 1u);
  // The third Add reused slot 0, which leaves slot 1 holding the oldest record; the pops therefore
  // give 1 and then 0.
  EXPECT_EQ(ci->Pop(), 1u);
  EXPECT_EQ(ci->Pop(), 0u);
  EXPECT_EQ(ci->head, 0u);  // emptied: back to the start
  EXPECT_EQ(ci->tail, 0u);
  EXPECT_FALSE(ci->Pop());
  EXPECT_EQ(ci->next(5), 0u);  // beyond the slots wraps too
  EXPECT_EQ(NewCircularIndex(0).error(), ErrInvalidBufferSize);
}

TEST(InternalLogBuffer, WriteLogRecords) {
  auto b = buffer(4);
  // The zero time below is replaced by the current time, which cannot be known exactly, so it is
  // bracketed by two clock readings.
  const auto before = Time::Now();
  ASSERT_FALSE(b->WriteLog(Time(), "rotation error"));
  const auto after = Time::Now();
  const Time fixed = Time::Unix(1700000000, 5, platform::FixedZone("X", 7200));
  ASSERT_FALSE(b->WriteLog(fixed, "line"));
  auto all = b->Drain();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_FALSE(all[0].TS.Before(before));
  EXPECT_FALSE(all[0].TS.After(after));
  EXPECT_TRUE(all[1].TS.Equal(fixed));
  // Equal ignores the zone, so the offset is checked separately: the caller's time must be stored
  // with its zone.
  EXPECT_EQ(all[1].TS.Zone().second, 7200);
  EXPECT_EQ(all[1].Tag, "selfingest");
  EXPECT_TRUE(all[1].SRC.Equal(IP::V4(10, 0, 0, 1)));
  EXPECT_EQ(all[1].String(), "line");
  EXPECT_TRUE(all[1].Enumerated.empty());
}

// The writer sends 20000 lines through 64 slots, so some may be overwritten before a drain sees
// them. The test therefore does not ask for every line, but for strictly rising numbers and for
// the last line, which nothing comes after to overwrite.
TEST(InternalLogBuffer, ConcurrentWritersAndDrains) {
  auto b = buffer(64);
  std::atomic<bool> stop{false};
  std::thread w([&] {
    for (int i = 0; i < 20000; i++) b->WriteLog(Time::Unix(i, 0), "l" + std::to_string(i));
    stop = true;
  });
  std::size_t got = 0;
  int last = -1;
  // stop must be read before Count(): once it is true the writer adds nothing more, so a count of
  // zero is final. In the opposite order, lines written between the two reads could be left
  // behind.
  while (!stop || b->Count() > 0) {
    for (const auto& e : b->Drain()) {
      // Drops the leading letter, so "l42" gives 42.
      const int n = std::stoi(e.String().substr(1));
      EXPECT_GT(n, last);  // oldest first, never repeated
      last = n;
      got++;
    }
  }
  w.join();
  EXPECT_GT(got, 0u);
  EXPECT_EQ(last, 19999);
}

TEST(StringTagEntry, EqualAndLookups) {
  StringTagEntry a = rec("x");
  // The source is built from four bytes here and compared below with the 16-byte form of the same
  // address.
  a.SRC = IP(std::vector<uint8_t>{10, 0, 0, 1});
  a.Enumerated.push_back(EnumeratedPair{"Key", "v", RawEnumeratedValue{3, {1, 2}}});
  StringTagEntry b = a;
  // The same instant in another zone must not make the records differ.
  b.TS = a.TS.In(platform::FixedZone("Y", -3600));
  b.SRC = IP::V4(10, 0, 0, 1);  // 16-byte form
  EXPECT_TRUE(a.Equal(b));

  StringTagEntry c = b;
  // The name, the text value and the type code still match; a difference in the raw bytes alone
  // must be noticed.
  c.Enumerated[0].RawValue.Data = {1, 3};
  EXPECT_FALSE(a.Equal(c));
  c = b;
  c.Enumerated.push_back(EnumeratedPair{"K2", "", {}});
  EXPECT_FALSE(a.Equal(c));
  c = b;
  // A present address against an absent one must be unequal.
  c.SRC = IP();
  EXPECT_FALSE(a.Equal(c));
  c = b;
  c.Tag = "T";
  EXPECT_FALSE(a.Equal(c));
  EXPECT_TRUE(StringTagEntry{}.Equal(StringTagEntry{}));

  EXPECT_EQ(a.GetEnumerated("Key"), (std::pair<std::string, bool>{"v", true}));
  EXPECT_EQ(a.GetEnumerated("key"), (std::pair<std::string, bool>{"", false}));
  EXPECT_EQ(a.Enumerated[0].String(), "Key:v");
  RawEnumeratedValue raw{99, {'h', 'i'}};
  EXPECT_EQ(raw.String(), "hi");
}

}  // namespace
}  // namespace tarnisol::utils
