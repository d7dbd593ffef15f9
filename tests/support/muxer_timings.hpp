// The multiplexer's and the links' waits scaled down for tests, their
// proportions kept where tests rely on them (a relay tick well within the
// link's sync limit, back-off steps that double), and a bounded wait for a
// condition that the multiplexer's threads make true.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "ingest/muxer/muxer.hpp"
#include "tests/support/test_indexer.hpp"

namespace tarnisol::testsupport {

inline ingest::muxerTimings QuickMuxerTimings() {
  using platform::Millisecond;
  using platform::Second;
  ingest::muxerTimings t;
  t.Cache.SizePoll = t.Cache.EndPoll = t.Cache.DrainPoll = Millisecond * 5;
  t.Cache.IdleReader = Millisecond * 20;
  t.BackoffStart = Millisecond * 20;
  t.BackoffMax = Millisecond * 160;
  t.TimedOutWait = Millisecond * 50;
  t.ApprovalPoll = Millisecond * 50;
  t.TickBase = Millisecond * 20;
  t.TickJitter = Millisecond * 20;
  t.TickSync = Second * 3;
  t.TickClose = Second;
  t.ReplaceSync = Second;
  t.RecycleWait = Millisecond * 100;
  t.LogWrite = Millisecond * 100;
  t.SyncPoll = Millisecond * 2;
  t.HotPoll = Millisecond * 5;
  t.CloseSync = Millisecond * 300;
  t.SyncGrace = Millisecond * 300;
  t.Link = testing::QuickLinkTimings();
  return t;
}

// Whether f became true within the limit (checked every 5 ms).
inline bool Eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

}  // namespace tarnisol::testsupport
