/*
 * Provides the logger for code that wants no logging: a Logger whose operations drop their
 * arguments and report success, so a caller can log through it without a null check. NoLogger
 * builds a fresh one on each call and hands it out as the base type.
 */
#include "ingest/logger.hpp"

namespace tarnisol::ingest {

namespace {

class nilLogger final : public Logger {
 public:
  std::string Appname() override { return {}; }
  // A default-made platform::Error means no failure, so a caller that checks the result carries on
  // as after a written line.
  platform::Error Error(log::Message, log::Params) override { return {}; }
  platform::Error ErrorWithDepth(int, log::Message, log::Params) override { return {}; }
  platform::Error Errorf(log::Message, log::FmtArgs) override { return {}; }
  platform::Error ErrorfWithDepth(int, log::Message, log::FmtArgs) override { return {}; }
  std::string Hostname() override { return {}; }
  platform::Error Info(log::Message, log::Params) override { return {}; }
  platform::Error InfoWithDepth(int, log::Message, log::Params) override { return {}; }
  platform::Error Infof(log::Message, log::FmtArgs) override { return {}; }
  platform::Error InfofWithDepth(int, log::Message, log::FmtArgs) override { return {}; }
  platform::Error Warn(log::Message, log::Params) override { return {}; }
  platform::Error WarnWithDepth(int, log::Message, log::Params) override { return {}; }
  platform::Error Warnf(log::Message, log::FmtArgs) override { return {}; }
  platform::Error WarnfWithDepth(int, log::Message, log::FmtArgs) override { return {}; }
};

}  // namespace

std::shared_ptr<Logger> NoLogger() { return std::make_shared<nilLogger>(); }

}  // namespace tarnisol::ingest
