// The fixed waits of an ingest link, in one record passed by value to the
// link's parts (their configuration records carry it): the protocol's
// defaults below, which tests scale down so that they run in milliseconds
// rather than seconds.
#pragma once

#include "platform/time/time.hpp"

namespace tarnisol::ingest {

struct linkTimings {
  // Link set-up.
  platform::Duration dial = platform::Second;            // TCP and Unix connect
  platform::Duration tlsDial = platform::Second * 5;     // TLS connect and handshake
  platform::Duration handshake = platform::Second * 5;   // the whole challenge exchange

  // Entry writer.
  platform::Duration ackTimeout = platform::Second * 3;      // NewEntryWriter's acknowledgement wait
  platform::Duration commandRead = platform::Second * 2;     // per answer record of a command
  platform::Duration tagPongLimit = platform::Second * 10;   // PONGs skipped while a tag is negotiated
  // The indexer's stream configuration echo: as long as every other answer
  // of the set-up (commandRead), so that a link whose round trip is longer
  // than a second, which passes every other step, is not refused here on
  // every attempt.
  platform::Duration streamConfigAck = platform::Second * 2;
  platform::Duration throttleCap = platform::Second * 5;     // longest pause per THROTTLE
  platform::Duration writerClose = platform::Second * 10;    // Close and non-positive close limits

  // Entry reader.
  platform::Duration pongInterval = platform::Second;        // idle time before a PONG
  platform::Duration readerTimeout = platform::Second * 600; // default read time-out per command
  platform::Duration readerClose = platform::Second * 10;    // connection deadline during Close

  // Ingest connection.
  platform::Duration connectionClose = platform::Second * 10;
};

}  // namespace tarnisol::ingest
