/*
 * Puts a stored list of pairs in front of those of each structured call or facade record and hands
 * the result to the base logger. Both paths test the level before joining the lists, so a dropped
 * message costs no copy and returns success. Deriving a handler with more attributes makes a new
 * logger over the same base.
 */
#include "ingest/log/kv_logger.hpp"

namespace tarnisol::log {

// Appends without looking for duplicates; only GetKVMap reduces them to one value per name.
void KVLogger::AddKV(Params pairs) { sds.insert(sds.end(), pairs.begin(), pairs.end()); }

std::map<std::string, std::string> KVLogger::GetKVMap() const {
  std::map<std::string, std::string> m;
  for (const auto& p : sds) m[p.Name] = p.Value;
  return m;
}

std::vector<StructuredParam> KVLogger::withFixed(Params params) const {
  std::vector<StructuredParam> all;
  all.reserve(sds.size() + params.size());
  all.insert(all.end(), sds.begin(), sds.end());
  all.insert(all.end(), params.begin(), params.end());
  return all;
}

platform::Error KVLogger::structured(Level lvl, int depth, const Message& msg, Params params) {
  if (!Logger->gate(lvl)) return {};
  if (sds.empty()) return Logger->structured(lvl, depth, msg, params);
  // A named local keeps the joined pairs alive for the whole call below.
  const std::vector<StructuredParam> all = withFixed(params);
  return Logger->structured(lvl, depth, msg, all);
}

// Each of these calls structured directly, so one kCallerDepth fits them all; another frame in
// between would shift the reported location.
platform::Error KVLogger::Debug(Message msg, Params p) { return structured(DEBUG, kCallerDepth, msg, p); }
platform::Error KVLogger::Info(Message msg, Params p) { return structured(INFO, kCallerDepth, msg, p); }
platform::Error KVLogger::Warn(Message msg, Params p) { return structured(WARN, kCallerDepth, msg, p); }
platform::Error KVLogger::Error(Message msg, Params p) { return structured(ERROR, kCallerDepth, msg, p); }
platform::Error KVLogger::Critical(Message msg, Params p) { return structured(CRITICAL, kCallerDepth, msg, p); }
platform::Error KVLogger::DebugWithDepth(int d, Message msg, Params p) { return structured(DEBUG, d, msg, p); }
platform::Error KVLogger::InfoWithDepth(int d, Message msg, Params p) { return structured(INFO, d, msg, p); }
platform::Error KVLogger::WarnWithDepth(int d, Message msg, Params p) { return structured(WARN, d, msg, p); }
platform::Error KVLogger::ErrorWithDepth(int d, Message msg, Params p) { return structured(ERROR, d, msg, p); }
platform::Error KVLogger::CriticalWithDepth(int d, Message msg, Params p) { return structured(CRITICAL, d, msg, p); }

platform::Error KVLogger::Handle(const platform::Context& ctx, const platform::slog::Record& r) {
  if (sds.empty()) return Logger->Handle(ctx, r);
  if (!Logger->Enabled(ctx, r.Level)) return {};
  const std::vector<StructuredParam> attrs = attrPairs(r.Attrs);
  const std::vector<StructuredParam> all = withFixed(attrs);
  Level l;
  mapFacadeLevel(r.Level, l);
  // The location comes from the record's code address, since the stack at this point leads through
  // the facade.
  return Logger->emit(l, log::Logger::CallSite{r.PC, 0, true}, r.Message, all);
}

std::shared_ptr<platform::slog::Handler> KVLogger::WithAttrs(std::vector<platform::slog::Attr> attrs) {
  // shared_from_this needs an object already owned by a shared_ptr; on one built on the stack it
  // throws.
  if (attrs.empty()) return shared_from_this();
  auto kv = std::make_shared<KVLogger>(Logger);
  kv->sds = sds;
  const std::vector<StructuredParam> more = attrPairs(attrs);
  kv->sds.insert(kv->sds.end(), more.begin(), more.end());
  return kv;
}

// The group name is dropped, so later attributes keep their plain keys.
std::shared_ptr<platform::slog::Handler> KVLogger::WithGroup(std::string) { return shared_from_this(); }

}  // namespace tarnisol::log
