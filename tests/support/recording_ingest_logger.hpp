// An ingest Logger that keeps every line it is given (level, message,
// pairs) and returns no error.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ingest/logger.hpp"

namespace tarnisol::testing {

// Each logging override funnels into add, so one mutex orders the lines from all threads, and a
// test may read them while the code under test is still logging.
class RecordingIngestLogger final : public ingest::Logger {
 public:
  struct Line {
    std::string level, msg;
    std::vector<log::StructuredParam> params;
  };

  explicit RecordingIngestLogger(std::string app = "app", std::string host = "host")
      : app_(std::move(app)), host_(std::move(host)) {}

  // Returns a copy taken under the lock, so lines logged later do not show in it and a caller may
  // loop over it freely.
  std::vector<Line> Lines() {
    std::lock_guard l(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard l(mu_);
    lines_.clear();
  }

  std::string Appname() override { return app_; }
  std::string Hostname() override { return host_; }
  platform::Error Error(log::Message m, log::Params p) override { return add("ERROR", m, p); }
  platform::Error ErrorWithDepth(int, log::Message m, log::Params p) override { return add("ERROR", m, p); }
  // The F variants drop their arguments: the line keeps the message text unformatted, with
  // placeholders still in it, and has no params. The depth given to the WithDepth variants is
  // dropped too.
  platform::Error Errorf(log::Message m, log::FmtArgs) override { return add("ERROR", m, {}); }
  platform::Error ErrorfWithDepth(int, log::Message m, log::FmtArgs) override { return add("ERROR", m, {}); }
  platform::Error Info(log::Message m, log::Params p) override { return add("INFO", m, p); }
  platform::Error InfoWithDepth(int, log::Message m, log::Params p) override { return add("INFO", m, p); }
  platform::Error Infof(log::Message m, log::FmtArgs) override { return add("INFO", m, {}); }
  platform::Error InfofWithDepth(int, log::Message m, log::FmtArgs) override { return add("INFO", m, {}); }
  platform::Error Warn(log::Message m, log::Params p) override { return add("WARN", m, p); }
  platform::Error WarnWithDepth(int, log::Message m, log::Params p) override { return add("WARN", m, p); }
  platform::Error Warnf(log::Message m, log::FmtArgs) override { return add("WARN", m, {}); }
  platform::Error WarnfWithDepth(int, log::Message m, log::FmtArgs) override { return add("WARN", m, {}); }

 private:
  platform::Error add(const char* level, log::Message m, log::Params p) {
    std::lock_guard l(mu_);
    // Text and pairs are copied into the line's own containers, as the line outlives the call.
    lines_.push_back({level, std::string(m.text), {p.begin(), p.end()}});
    return {};
  }
  // Guards lines_ only; app_ and host_ are set in the constructor and never change, so their
  // getters take no lock.
  std::mutex mu_;
  std::vector<Line> lines_;
  std::string app_, host_;
};

}  // namespace tarnisol::testing
