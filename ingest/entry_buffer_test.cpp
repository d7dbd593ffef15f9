/*
 * These tests pin down the ring's arithmetic first and then the buffer built on it. Each entry
 * carries its number in TS.Sec, so the order and survival of entries can be read back as a plain
 * list of seconds. The cases fill rings past their size, empty them and refill them, because
 * wrapping and the restart at slot 0 are where head and tail could go apart. The last two cases
 * look at what a slot holds on to and at the public mutex.
 */
#include "ingest/entry_buffer.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnisol::ingest {
namespace {

using entry::Entry;

Entry E(int i) {
  Entry e;
  e.TS.Sec = i;
  e.Data = entry::Bytes(std::string_view("entry " + std::to_string(i)));
  return e;
}

std::vector<int64_t> Secs(const std::vector<Entry>& v) {
  std::vector<int64_t> s;
  for (const auto& e : v) s.push_back(e.TS.Sec);
  return s;
}

// Moves the buffer out of the result, as its mutex member rules out a copy.
EntryBuffer Ring(uint64_t n) {
  auto b = NewEntryBuffer(n);
  EXPECT_TRUE(b);
  return std::move(*b);
}

TEST(CircularIndex, Arithmetic) {
  EXPECT_EQ(NewCircularIndex(0).error(), ErrInvalidCount);
  EXPECT_EQ(ErrInvalidCount.Message(), "invalid buffer size");
  auto ci = *NewCircularIndex(3);
  EXPECT_EQ(ci.Add(), 0u);
  EXPECT_EQ(ci.Add(), 1u);
  EXPECT_EQ(ci.Add(), 2u);
  EXPECT_EQ(ci.Add(), 0u);  // full: overwrites the oldest
  EXPECT_EQ(ci.head, 1u);
  EXPECT_EQ(ci.Count(), 3u);
  // After the fourth addition head is 1, so the slots come out as 1, 2 and then, past the wrap, 0.
  EXPECT_EQ(ci.Pop(), std::make_pair(uint64_t{1}, true));
  EXPECT_EQ(ci.Free(), 1u);
  EXPECT_EQ(ci.Pop(), std::make_pair(uint64_t{2}, true));
  EXPECT_EQ(ci.Pop(), std::make_pair(uint64_t{0}, true));
  EXPECT_EQ(ci.Pop(), std::make_pair(uint64_t{0}, false));
  EXPECT_EQ(ci.head, 0u);
  EXPECT_EQ(ci.tail, 0u);
  // One slot: the tail stays at 0.
  auto one = *NewCircularIndex(1);
  EXPECT_EQ(one.Add(), 0u);
  EXPECT_EQ(one.tail, 0u);
  EXPECT_EQ(one.Add(), 0u);
  EXPECT_EQ(one.Count(), 1u);
}

TEST(EntryBuffer, OverwritesTheOldest) {
  auto b = Ring(3);
  for (int i = 1; i <= 4; i++) b.Add(E(i));
  auto [e, ok] = b.Pop();
  ASSERT_TRUE(ok);
  EXPECT_EQ(e.TS.Sec, 2);
  EXPECT_EQ(Secs(b.Drain()), (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(b.Count(), 0u);
  auto [none, held] = b.Pop();
  EXPECT_FALSE(held);
  EXPECT_EQ(none, Entry{});

  auto single = Ring(1);
  // Each addition overwrites the only slot, so of 1, 2 and 3 just 3 is left.
  single.AddBlock(std::vector<Entry>{E(1), E(2), E(3)});
  EXPECT_EQ(Secs(single.Drain()), std::vector<int64_t>{3});
}

TEST(EntryBuffer, BlocksAndCounts) {
  auto b = Ring(5);
  b.AddBlock(std::vector<Entry>{E(1), E(2), E(3), E(4)});
  EXPECT_EQ(b.PopBlock(0).size(), 0u);
  EXPECT_EQ(b.Count(), 4u);
  EXPECT_EQ(Secs(b.PopBlock(10)), (std::vector<int64_t>{1, 2, 3, 4}));
  // Emptied: the next entry goes to slot 0 again; Free is Size - Count.
  b.Add(E(9));
  EXPECT_EQ(b.Count(), 1u);
  EXPECT_EQ(b.Free(), b.Size() - b.Count());
  // The ring holds 9 and has four free slots. Six additions therefore push out 9 and 10, which
  // leaves 11 to 15.
  b.AddBlock(std::vector<Entry>{E(10), E(11), E(12), E(13), E(14), E(15)});  // longer than free
  EXPECT_EQ(b.Free(), 0u);
  EXPECT_EQ(Secs(b.PopBlock(2)), (std::vector<int64_t>{11, 12}));
  EXPECT_EQ(b.Free(), b.Size() - b.Count());
  EXPECT_EQ(Secs(b.Drain()), (std::vector<int64_t>{13, 14, 15}));
  EXPECT_TRUE(b.Drain().empty());
  EXPECT_EQ(NewEntryBuffer(0).error(), ErrInvalidCount);
}

TEST(EntryBuffer, SharesDataWhileHeldAndDropsItWhenPopped) {
  auto data = std::make_shared<std::vector<uint8_t>>(100, 'x');
  std::weak_ptr<std::vector<uint8_t>> watch = data;
  auto b = Ring(2);
  {
    Entry e;
    e.Data = entry::Bytes::Share(std::span<const uint8_t>(*data), data);
    // From here the entry and the slot are the only owners, so the weak pointer tells whether the
    // ring has let go.
    data.reset();
    b.Add(e);
    EXPECT_EQ(b.Count(), 1u);
  }
  EXPECT_FALSE(watch.expired());  // the slot shares the caller's bytes
  {
    auto [e, ok] = b.Pop();
    ASSERT_TRUE(ok);
    EXPECT_EQ(e.Data.size(), 100u);
  }
  EXPECT_TRUE(watch.expired());  // the popped slot keeps no reference
}

TEST(EntryBuffer, LockIsThePublicMutex) {
  auto b = Ring(2);
  b.Lock();
  EXPECT_FALSE(b.TryLock());
  b.Unlock();
  EXPECT_TRUE(b.TryLock());
  b.Unlock();
}

}  // namespace
}  // namespace tarnisol::ingest
