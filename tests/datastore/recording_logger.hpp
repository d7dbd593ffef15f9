// A service logger for tests that keeps every Error, Warn and Info record
// (message id, message and key/value pairs) in memory.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "pkg/logging/logging.hpp"
#include "platform/time.hpp"

namespace tarnisol::testing {

// Collects log calls as records that a test can look up afterwards by id and key. The error,
// warning and info entry points all pass through Add, which flattens the arguments into pairs and
// appends the record under a mutex. Readers get copies made under the same mutex, so a test can
// look while other threads are still logging. The remaining operations do nothing and give fixed
// answers.
struct LogRecord {
  char level;  // 'E', 'W', 'I'
  uint32_t id;
  std::string msg;
  std::vector<logging::KV> kvs;
  // Real monotonic time, even in a test that runs its client on a simulated clock.
  platform::MonoClock::time_point at;
  // Returns the first pair of that name. The marker text tells an absent key from one logged with
  // an empty value.
  std::string Get(std::string_view key) const {
    for (const auto& kv : kvs) {
      if (kv.Name == key) return kv.Value;
    }
    return "<missing>";
  }
};

class RecordingLogger final : public logging::Logger {
 public:
  std::vector<LogRecord> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }
  // Filters a copy, so the lock is not held during the search, and keeps the order of logging. Id
  // 0 finds the records of the F variants, which carry no id.
  std::vector<LogRecord> WithId(uint32_t id) {
    std::vector<LogRecord> out;
    for (auto& r : Records()) {
      if (r.id == id) out.push_back(r);
    }
    return out;
  }

  platform::Error Access(std::vector<logging::KV>) override { return {}; }
  platform::Error AccessRaw(std::string_view) override { return {}; }
  platform::Error AddRelay(std::shared_ptr<logging::LogRelay>) override { return {}; }
  std::vector<std::string> AvailableLevels() override { return {"OFF", "INFO", "WARN", "ERROR"}; }
  platform::Error Close() override { return {}; }
  platform::Error DisableAccessLog() override { return {}; }
  platform::Error DisableAccessLogRelays() override { return {}; }
  platform::Error EnableAccessLog() override { return {}; }
  platform::Error Error(logging::MessageId id, std::string_view msg, std::span<const logging::LogArg> a) override {
    return Add('E', id.id, msg, a);
  }
  platform::Error ErrorF(logging::Message m, std::span<const logging::LogArg> a) override {
    return Add('E', 0, m.text, a);
  }
  logging::LogLevelId GetLogLevel() override { return logging::INFO; }
  platform::Error Info(logging::MessageId id, std::string_view msg, std::span<const logging::LogArg> a) override {
    return Add('I', id.id, msg, a);
  }
  platform::Error InfoF(logging::Message m, std::span<const logging::LogArg> a) override {
    return Add('I', 0, m.text, a);
  }
  platform::Error Rotate() override { return {}; }
  bool Running() override { return true; }
  platform::Error SetAppname(std::string_view) override { return {}; }
  platform::Error SetHostname(std::string_view) override { return {}; }
  platform::Error SetLogLevel(logging::LogLevelId) override { return {}; }
  platform::Error SetLogLevelText(std::string_view) override { return {}; }
  platform::Error SetMaxFiles(int) override { return {}; }
  platform::Error Warn(logging::MessageId id, std::string_view msg, std::span<const logging::LogArg> a) override {
    return Add('W', id.id, msg, a);
  }
  platform::Error WarnF(logging::Message m, std::span<const logging::LogArg> a) override {
    return Add('W', 0, m.text, a);
  }

 protected:
  platform::Error backtrackAndLog(int, std::string, uint32_t, std::vector<logging::KV>, std::string_view,
                                  const std::source_location&) override {
    return {};
  }

 private:
  // One argument can hold several pairs; they are joined into a single list in call order.
  platform::Error Add(char level, uint32_t id, std::string_view msg, std::span<const logging::LogArg> args) {
    LogRecord r{level, id, std::string(msg), {}, platform::MonoClock::now()};
    for (const auto& a : args) {
      for (const auto& kv : a.pairs()) r.kvs.push_back(kv);
    }
    // The record is built before the lock is taken, so with several threads the times in the list
    // may be slightly out of order.
    std::lock_guard lock(mu_);
    records_.push_back(std::move(r));
    return {};
  }
  std::mutex mu_;
  std::vector<LogRecord> records_;
};

}  // namespace tarnisol::testing
