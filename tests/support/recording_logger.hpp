// A service logger that keeps every record in memory and writes nothing.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logging/logging.hpp"
#include "platform/time/time.hpp"

namespace tarnisol::testing {

// One record: its class ("error", "warn", "info" or "access"), message id,
// message, pairs, and when it came.
struct LogRecord {
  std::string cls;
  // Stays 0 for access records and for the F calls, which have no id.
  uint32_t id = 0;
  std::string msg;
  std::vector<logging::KV> kvs;
  // Read from the real monotonic clock, not from a simulated one, so compare it only with other
  // real monotonic times.
  platform::MonoClock::time_point at;

  // The value of the first pair with that name, "" when there is none.
  std::string Get(std::string_view name) const;
};

// Only the access, error, info and warn calls record anything. The other overrides accept their
// arguments, change nothing and report success, so code that configures its logger runs
// unhindered.
class RecordingLogger final : public logging::Logger {
 public:
  // A copy of the records so far, in the order they were added; later calls do not change it.
  std::vector<LogRecord> Records();
  // An id of 0 finds every record made without an id, access records included.
  std::vector<LogRecord> WithId(uint32_t id);
  // Records of one class with this message (any message when empty).
  std::vector<LogRecord> Find(std::string_view cls, std::string_view msg = {});
  void Clear();

  platform::Error Access(std::vector<logging::KV> kvs) override;
  platform::Error AccessRaw(std::string_view text) override;
  platform::Error AddRelay(std::shared_ptr<logging::LogRelay>) override { return {}; }
  std::vector<std::string> AvailableLevels() override { return {"OFF", "INFO", "WARN", "ERROR"}; }
  platform::Error Close() override { return {}; }
  // Does not stop the recording: Access and AccessRaw keep adding records after this call.
  platform::Error DisableAccessLog() override { return {}; }
  platform::Error DisableAccessLogRelays() override { return {}; }
  platform::Error EnableAccessLog() override { return {}; }
  platform::Error Error(logging::MessageId id, std::string_view msg, std::span<const logging::LogArg> a) override;
  platform::Error ErrorF(logging::Message m, std::span<const logging::LogArg> a) override;
  // Fixed at INFO, whatever SetLogLevel was given; no level filters the records, so an Info call
  // is kept even after the level was set to OFF.
  logging::LogLevelId GetLogLevel() override { return logging::INFO; }
  platform::Error Info(logging::MessageId id, std::string_view msg, std::span<const logging::LogArg> a) override;
  platform::Error InfoF(logging::Message m, std::span<const logging::LogArg> a) override;
  platform::Error Rotate() override { return {}; }
  bool Running() override { return true; }
  platform::Error SetAppname(std::string_view) override { return {}; }
  platform::Error SetHostname(std::string_view) override { return {}; }
  platform::Error SetLogLevel(logging::LogLevelId) override { return {}; }
  platform::Error SetLogLevelText(std::string_view) override { return {}; }
  platform::Error SetMaxFiles(int) override { return {}; }
  platform::Error Warn(logging::MessageId id, std::string_view msg, std::span<const logging::LogArg> a) override;
  platform::Error WarnF(logging::Message m, std::span<const logging::LogArg> a) override;

 protected:
  // Drops what it is given: a message that arrives by this path never shows in Records.
  platform::Error backtrackAndLog(int, std::string, uint32_t, std::vector<logging::KV>, std::string_view,
                                  const std::source_location&) override {
    return {};
  }

 private:
  // The single place that appends to records_; it takes mu_ itself, so call it without holding the
  // lock.
  platform::Error Add(const char* cls, uint32_t id, std::string_view msg, std::vector<logging::KV> kvs);
  platform::Error Log(const char* cls, uint32_t id, std::string_view msg, std::span<const logging::LogArg> args);

  // Guards records_, which is read and changed only under it.
  std::mutex mu_;
  std::vector<LogRecord> records_;
};

}  // namespace tarnisol::testing
