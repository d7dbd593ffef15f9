// The multiplexer's and the links' waits scaled down for tests, their
// proportions kept where tests rely on them (a relay tick well within the
// link's sync limit, back-off steps that double).
#pragma once

#include "ingest/muxer/muxer.hpp"
#include "tests/support/test_indexer.hpp"

namespace tarnisol::testing {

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

}  // namespace tarnisol::testing
