// The link tests run with the protocol's waits scaled down, set before any
// test starts. The proportions of the defaults are kept: the reader's PONG
// comes well within every wait of the writer.
#include "ingest/link/timings.hpp"

namespace tarnisol::ingest {
namespace {

using platform::Millisecond;
using platform::Second;

const bool kScaled = [] {
  linkTimings& t = timings();
  t.handshake = Second;
  t.ackTimeout = Millisecond * 750;
  t.commandRead = Millisecond * 750;
  t.streamConfigAck = Millisecond * 750;
  t.tagPongLimit = Millisecond * 1000;
  t.throttleCap = Millisecond * 200;
  t.writerClose = Second * 2;
  t.pongInterval = Millisecond * 250;
  t.readerTimeout = Second * 30;
  t.readerClose = Second * 2;
  t.connectionClose = Second * 2;
  return true;
}();

}  // namespace
}  // namespace tarnisol::ingest
