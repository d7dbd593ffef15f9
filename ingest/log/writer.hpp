// The outputs of the structured logger: writers (bytes in; a count and a
// failure out; and Close), relays and level relays. The rotating file writer
// of ingest/log/rotate is one of the writers.
#pragma once

#include <string_view>
#include <vector>

#include "ingest/log/lines.hpp"
#include "platform/error.hpp"
#include "platform/io/io.hpp"
#include "platform/time/time.hpp"

namespace tarnisol::log {

// A writer that can be closed.
class WriteCloser : public platform::io::Writer {
 public:
  virtual platform::Error Close() = 0;
};

// Receives every line (without line feed) with its time, as a copy of its
// own. Called under the logger's mutex: a relay must not log through the
// logger that feeds it.
class Relay {
 public:
  virtual ~Relay() = default;
  virtual platform::Error WriteLog(const platform::Time& ts, std::vector<uint8_t> line) = 0;
};

// Receives every line with its level, time and rendered message; the logger
// closes it. Called under the logger's mutex, as relays are.
class LevelRelay {
 public:
  virtual ~LevelRelay() = default;
  virtual platform::Error Close() = 0;
  virtual platform::Error WriteLog(Level level, const platform::Time& ts, std::string_view line,
                                   std::string_view msg) = 0;
};

}  // namespace tarnisol::log
