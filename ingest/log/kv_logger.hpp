// A logger with fixed key/value pairs that go ahead of the pairs of every
// structured call, so a component can log with its own context without
// repeating it:
//
//   auto kv = std::make_shared<log::KVLogger>(base);
//   kv->AddKV({log::KV("conn", id)});
//   kv->Info("ready", {log::KV("tag", t)});   // pairs: conn, then tag
//
// Everything else (formatted and fatal operations, names, level, outputs,
// Close, Clone) is the base logger's, without the fixed pairs. The fixed
// pairs are not guarded: finish AddKV before the logger is shared; structured
// calls never change them and may run concurrently.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ingest/log/logger.hpp"

namespace tarnisol::log {

class KVLogger final : public ingest::Logger,
                       public platform::slog::Handler,
                       public std::enable_shared_from_this<KVLogger> {
 public:
  // Shares (does not own) the base logger: closing this closes the base.
  explicit KVLogger(std::shared_ptr<log::Logger> base) : Logger(std::move(base)) {}

  void AddKV(Params pairs);
  const std::vector<StructuredParam>& GetKV() const { return sds; }
  // Later pairs of the same name win.
  std::map<std::string, std::string> GetKVMap() const;
  const std::shared_ptr<log::Logger>& Base() const { return Logger; }

  // Structured operations: the fixed pairs, then the call's.
  platform::Error Debug(Message msg, Params params = {});
  platform::Error Info(Message msg, Params params = {}) override;
  platform::Error Warn(Message msg, Params params = {}) override;
  platform::Error Error(Message msg, Params params = {}) override;
  platform::Error Critical(Message msg, Params params = {});
  platform::Error DebugWithDepth(int depth, Message msg, Params params = {});
  platform::Error InfoWithDepth(int depth, Message msg, Params params = {}) override;
  platform::Error WarnWithDepth(int depth, Message msg, Params params = {}) override;
  platform::Error ErrorWithDepth(int depth, Message msg, Params params = {}) override;
  platform::Error CriticalWithDepth(int depth, Message msg, Params params = {});

  // The base logger's, without fixed pairs.
  platform::Error Debugf(Message f, FmtArgs a) { return Logger->Debugf(f, a); }
  platform::Error Infof(Message f, FmtArgs a) override { return Logger->Infof(f, a); }
  platform::Error Warnf(Message f, FmtArgs a) override { return Logger->Warnf(f, a); }
  platform::Error Errorf(Message f, FmtArgs a) override { return Logger->Errorf(f, a); }
  platform::Error Criticalf(Message f, FmtArgs a) { return Logger->Criticalf(f, a); }
  platform::Error DebugfWithDepth(int d, Message f, FmtArgs a) { return Logger->DebugfWithDepth(d, f, a); }
  platform::Error InfofWithDepth(int d, Message f, FmtArgs a) override { return Logger->InfofWithDepth(d, f, a); }
  platform::Error WarnfWithDepth(int d, Message f, FmtArgs a) override { return Logger->WarnfWithDepth(d, f, a); }
  platform::Error ErrorfWithDepth(int d, Message f, FmtArgs a) override {
    return Logger->ErrorfWithDepth(d, f, a);
  }
  platform::Error CriticalfWithDepthf(int d, Message f, FmtArgs a) { return Logger->CriticalfWithDepthf(d, f, a); }
  using ingest::Logger::Errorf;
  using ingest::Logger::ErrorfWithDepth;
  using ingest::Logger::Infof;
  using ingest::Logger::InfofWithDepth;
  using ingest::Logger::Warnf;
  using ingest::Logger::WarnfWithDepth;
  template <class... A>
  platform::Error Debugf(Message f, const A&... a) {
    return Logger->Debugf(f, a...);
  }
  template <class... A>
  platform::Error Criticalf(Message f, const A&... a) {
    return Logger->Criticalf(f, a...);
  }
  template <class... A>
  platform::Error DebugfWithDepth(int d, Message f, const A&... a) {
    return Logger->DebugfWithDepth(d, f, a...);
  }
  template <class... A>
  platform::Error CriticalfWithDepthf(int d, Message f, const A&... a) {
    return Logger->CriticalfWithDepthf(d, f, a...);
  }
  [[noreturn]] void Fatal(Message msg, Params params = {}) { Logger->Fatal(msg, params); }
  [[noreturn]] void FatalCode(int code, Message msg, Params params = {}) { Logger->FatalCode(code, msg, params); }
  template <class... A>
  [[noreturn]] void Fatalf(Message f, const A&... a) {
    Logger->Fatalf(f, a...);
  }
  template <class... A>
  [[noreturn]] void FatalfCode(int code, Message f, const A&... a) {
    Logger->FatalfCode(code, f, a...);
  }

  std::string Hostname() override { return Logger->Hostname(); }
  std::string Appname() override { return Logger->Appname(); }
  platform::Error SetHostname(std::string_view n) { return Logger->SetHostname(n); }
  platform::Error SetAppname(std::string_view n) { return Logger->SetAppname(n); }
  platform::Error SetLevel(Level l) { return Logger->SetLevel(l); }
  platform::Error SetLevelString(std::string_view t) { return Logger->SetLevelString(t); }
  Level GetLevel() { return Logger->GetLevel(); }
  platform::Error AddWriter(std::shared_ptr<WriteCloser> w) { return Logger->AddWriter(std::move(w)); }
  platform::Error AddRelay(std::shared_ptr<Relay> r) { return Logger->AddRelay(std::move(r)); }
  platform::Error AddLevelRelay(std::shared_ptr<LevelRelay> r) { return Logger->AddLevelRelay(std::move(r)); }
  platform::Error DeleteWriter(const platform::io::Writer* w) { return Logger->DeleteWriter(w); }
  platform::Error DeleteRelay(const Relay* r) { return Logger->DeleteRelay(r); }
  void EnableRawMode() { Logger->EnableRawMode(); }
  bool RawMode() const { return Logger->RawMode(); }
  platform::io::IOResult Write(std::span<const uint8_t> p) { return Logger->Write(p); }
  platform::Error Close() { return Logger->Close(); }
  std::shared_ptr<platform::slog::LineLogger> StandardLogger() { return Logger->StandardLogger(); }
  // A plain logger: the base logger's copy, without the fixed pairs.
  std::shared_ptr<log::Logger> Clone(std::string_view hostname, std::string_view appname) {
    return Logger->Clone(hostname, appname);
  }

  // ---- the logging facade's handler ----
  bool Enabled(const platform::Context& ctx, platform::slog::Level level) override {
    return Logger->Enabled(ctx, level);
  }
  platform::Error Handle(const platform::Context& ctx, const platform::slog::Record& r) override;
  std::shared_ptr<platform::slog::Handler> WithAttrs(std::vector<platform::slog::Attr> attrs) override;
  std::shared_ptr<platform::slog::Handler> WithGroup(std::string name) override;

 private:
  friend class log::Logger;

  platform::Error structured(Level lvl, int depth, const Message& msg, Params params);
  std::vector<StructuredParam> withFixed(Params params) const;

  std::shared_ptr<log::Logger> Logger;
  std::vector<StructuredParam> sds;
};

// The facade's attributes as pairs: each key and its value's text form.
std::vector<StructuredParam> attrPairs(std::span<const platform::slog::Attr> attrs);

}  // namespace tarnisol::log
