/*
 * Turns each logging call into a LogRecord and appends it to one list guarded by a mutex. The
 * levelled calls go through Log, which flattens their arguments into pairs, and then through Add;
 * access calls go to Add directly. The queries filter a copy of the list, so they hold the lock
 * only while copying.
 */
#include "tests/support/recording_logger.hpp"

namespace tarnisol::testing {

// A pair whose value is empty gives the same result as no pair at all; look in kvs where the
// difference matters.
std::string LogRecord::Get(std::string_view name) const {
  for (const auto& kv : kvs) {
    if (kv.Name == name) return kv.Value;
  }
  return "";
}

std::vector<LogRecord> RecordingLogger::Records() {
  std::lock_guard l(mu_);
  return records_;
}

std::vector<LogRecord> RecordingLogger::WithId(uint32_t id) {
  std::vector<LogRecord> out;
  // The loop runs over the snapshot Records returns, so mu_ is free while filtering and is not
  // taken twice.
  for (auto& r : Records()) {
    if (r.id == id) out.push_back(r);
  }
  return out;
}

std::vector<LogRecord> RecordingLogger::Find(std::string_view cls, std::string_view msg) {
  std::vector<LogRecord> out;
  for (auto& r : Records()) {
    if (r.cls == cls && (msg.empty() || r.msg == msg)) out.push_back(r);
  }
  return out;
}

void RecordingLogger::Clear() {
  std::lock_guard l(mu_);
  records_.clear();
}

platform::Error RecordingLogger::Access(std::vector<logging::KV> kvs) { return Add("access", 0, "", std::move(kvs)); }
platform::Error RecordingLogger::AccessRaw(std::string_view text) { return Add("access", 0, text, {}); }

platform::Error RecordingLogger::Error(logging::MessageId id, std::string_view msg, std::span<const logging::LogArg> a) {
  return Log("error", id.id, msg, a);
}
// The F variants carry no message id, so they are recorded with id 0.
platform::Error RecordingLogger::ErrorF(logging::Message m, std::span<const logging::LogArg> a) {
  return Log("error", 0, m.text, a);
}
platform::Error RecordingLogger::Info(logging::MessageId id, std::string_view msg, std::span<const logging::LogArg> a) {
  return Log("info", id.id, msg, a);
}
platform::Error RecordingLogger::InfoF(logging::Message m, std::span<const logging::LogArg> a) {
  return Log("info", 0, m.text, a);
}
platform::Error RecordingLogger::Warn(logging::MessageId id, std::string_view msg, std::span<const logging::LogArg> a) {
  return Log("warn", id.id, msg, a);
}
platform::Error RecordingLogger::WarnF(logging::Message m, std::span<const logging::LogArg> a) {
  return Log("warn", 0, m.text, a);
}

platform::Error RecordingLogger::Log(const char* cls, uint32_t id, std::string_view msg,
                                     std::span<const logging::LogArg> args) {
  std::vector<logging::KV> kvs;
  for (const auto& a : args) {
    // One argument may hold several pairs: arguments with 1 and 2 pairs give 3 entries in kvs, in
    // call order.
    for (const auto& kv : a.pairs()) kvs.push_back(kv);
  }
  return Add(cls, id, msg, std::move(kvs));
}

platform::Error RecordingLogger::Add(const char* cls, uint32_t id, std::string_view msg, std::vector<logging::KV> kvs) {
  // The time is taken before the lock, so with several threads logging, neighbouring records may
  // have times slightly out of order.
  LogRecord r{cls, id, std::string(msg), std::move(kvs), platform::MonoClock::now()};
  std::lock_guard l(mu_);
  records_.push_back(std::move(r));
  return {};
}

}  // namespace tarnisol::testing
