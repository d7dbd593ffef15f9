// The logging interface of the ingest library. The library writes its lines
// through it and never names a concrete logger: the structured logger of
// ingest/log implements it, and so does the logger returned by NoLogger,
// which drops everything.
//
// A structured operation takes a message and pairs (made with log::KV); a
// formatted one a format and its operands; a depth form first takes the
// number of call levels whose location the line reports: 3 is the caller of
// the operation, 4 that caller's caller. A caller that passes 4 forwards the
// `log::Message` it received from its own caller, which carries that
// caller's location:
//
//   platform::Error Warnf(log::Message f, const auto&... a) {
//     return lgr_->WarnfWithDepth(4, f, a...);
//   }
#pragma once

#include <memory>
#include <string>

#include <boost/describe/class.hpp>

#include "ingest/log/param.hpp"
#include "platform/error.hpp"
#include "platform/text/fmt.hpp"

namespace tarnisol::ingest {

class Logger {
 public:
  virtual ~Logger() = default;

  virtual std::string Appname() = 0;
  virtual platform::Error Error(log::Message msg, log::Params params = {}) = 0;
  virtual platform::Error ErrorWithDepth(int depth, log::Message msg, log::Params params = {}) = 0;
  virtual platform::Error Errorf(log::Message format, log::FmtArgs args) = 0;
  virtual platform::Error ErrorfWithDepth(int depth, log::Message format, log::FmtArgs args) = 0;
  virtual std::string Hostname() = 0;
  virtual platform::Error Info(log::Message msg, log::Params params = {}) = 0;
  virtual platform::Error InfoWithDepth(int depth, log::Message msg, log::Params params = {}) = 0;
  virtual platform::Error Infof(log::Message format, log::FmtArgs args) = 0;
  virtual platform::Error InfofWithDepth(int depth, log::Message format, log::FmtArgs args) = 0;
  virtual platform::Error Warn(log::Message msg, log::Params params = {}) = 0;
  virtual platform::Error WarnWithDepth(int depth, log::Message msg, log::Params params = {}) = 0;
  virtual platform::Error Warnf(log::Message format, log::FmtArgs args) = 0;
  virtual platform::Error WarnfWithDepth(int depth, log::Message format, log::FmtArgs args) = 0;

  // The formatted operations with their operands as written.
#define TARNISOL_INGEST_LOGGER_FORMATTED(Name)                                             \
  template <class... A>                                                                    \
  platform::Error Name(log::Message format, const A&... a) {                               \
    const platform::fmt_detail::Arg list[sizeof...(A) + 1] = {platform::fmt_detail::MakeArg(a)...}; \
    return Name(format, log::FmtArgs{{list, sizeof...(A)}});                               \
  }                                                                                        \
  template <class... A>                                                                    \
  platform::Error Name##WithDepth(int depth, log::Message format, const A&... a) {         \
    const platform::fmt_detail::Arg list[sizeof...(A) + 1] = {platform::fmt_detail::MakeArg(a)...}; \
    return Name##WithDepth(depth, format, log::FmtArgs{{list, sizeof...(A)}});             \
  }
  TARNISOL_INGEST_LOGGER_FORMATTED(Errorf)
  TARNISOL_INGEST_LOGGER_FORMATTED(Infof)
  TARNISOL_INGEST_LOGGER_FORMATTED(Warnf)
#undef TARNISOL_INGEST_LOGGER_FORMATTED
};
// The operations (the formatted ones in the form every logger implements).
BOOST_DESCRIBE_STRUCT(Logger, (),
                      (Appname, Error, ErrorWithDepth, (platform::Error(log::Message, log::FmtArgs)) Errorf,
                       (platform::Error(int, log::Message, log::FmtArgs)) ErrorfWithDepth, Hostname, Info,
                       InfoWithDepth, (platform::Error(log::Message, log::FmtArgs)) Infof,
                       (platform::Error(int, log::Message, log::FmtArgs)) InfofWithDepth, Warn, WarnWithDepth,
                       (platform::Error(log::Message, log::FmtArgs)) Warnf,
                       (platform::Error(int, log::Message, log::FmtArgs)) WarnfWithDepth))

// What a component offers its users for logging through it: the six
// operations of its configured logger, each recording its caller's location.
class IngestLogger {
 public:
  virtual ~IngestLogger() = default;
  virtual platform::Error Error(log::Message msg, log::Params params = {}) = 0;
  virtual platform::Error Errorf(log::Message format, log::FmtArgs args) = 0;
  virtual platform::Error Info(log::Message msg, log::Params params = {}) = 0;
  virtual platform::Error Infof(log::Message format, log::FmtArgs args) = 0;
  virtual platform::Error Warn(log::Message msg, log::Params params = {}) = 0;
  virtual platform::Error Warnf(log::Message format, log::FmtArgs args) = 0;

#define TARNISOL_INGEST_LOGGER_FORMATTED(Name)                                             \
  template <class... A>                                                                    \
  platform::Error Name(log::Message format, const A&... a) {                               \
    const platform::fmt_detail::Arg list[sizeof...(A) + 1] = {platform::fmt_detail::MakeArg(a)...}; \
    return Name(format, log::FmtArgs{{list, sizeof...(A)}});                               \
  }
  TARNISOL_INGEST_LOGGER_FORMATTED(Errorf)
  TARNISOL_INGEST_LOGGER_FORMATTED(Infof)
  TARNISOL_INGEST_LOGGER_FORMATTED(Warnf)
#undef TARNISOL_INGEST_LOGGER_FORMATTED
};
// The six operations (the formatted ones in the form every implementer has).
BOOST_DESCRIBE_STRUCT(IngestLogger, (),
                      (Error, (platform::Error(log::Message, log::FmtArgs)) Errorf, Info,
                       (platform::Error(log::Message, log::FmtArgs)) Infof, Warn,
                       (platform::Error(log::Message, log::FmtArgs)) Warnf))

// A logger whose operations do nothing: empty names, no error.
std::shared_ptr<Logger> NoLogger();

}  // namespace tarnisol::ingest
