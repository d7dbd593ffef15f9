// The multiplexer's logging: the pass-throughs to its logger, its own lines,
// and the log relay that carries a structured logger's lines to the
// indexers as entries of the ingester's own tag.
#include <memory>

#include "ingest/entry/timestamp.hpp"
#include "ingest/muxer/muxer.hpp"
#include "platform/text/unicode.hpp"

namespace tarnisol::ingest {

namespace p = platform;

// ---- pass-throughs ----

p::Error IngestMuxer::Error(log::Message msg, log::Params params) {
  return lgr ? lgr->ErrorWithDepth(4, msg, params) : p::Error();
}
p::Error IngestMuxer::Errorf(log::Message format, log::FmtArgs args) {
  return lgr ? lgr->ErrorfWithDepth(4, format, args) : p::Error();
}
p::Error IngestMuxer::Info(log::Message msg, log::Params params) {
  return lgr ? lgr->InfoWithDepth(4, msg, params) : p::Error();
}
p::Error IngestMuxer::Infof(log::Message format, log::FmtArgs args) {
  return lgr ? lgr->InfofWithDepth(4, format, args) : p::Error();
}
p::Error IngestMuxer::Warn(log::Message msg, log::Params params) {
  return lgr ? lgr->WarnWithDepth(4, msg, params) : p::Error();
}
p::Error IngestMuxer::Warnf(log::Message format, log::FmtArgs args) {
  return lgr ? lgr->WarnfWithDepth(4, format, args) : p::Error();
}

// The multiplexer's own lines: 0 error, 1 warning, 2 info.
void IngestMuxer::logLine(int level, log::Message msg, log::Params params) {
  if (!lgr) return;
  switch (level) {
    case 0:
      (void)lgr->ErrorWithDepth(4, msg, params);
      break;
    case 1:
      (void)lgr->WarnWithDepth(4, msg, params);
      break;
    default:
      (void)lgr->InfoWithDepth(4, msg, params);
  }
}

// ---- the log relay ----

p::Error IngestMuxer::WriteLog(const p::Time& ts, std::vector<uint8_t> line) {
  // Trim in place: the entry keeps the line's own bytes.
  const std::string_view all(reinterpret_cast<const char*>(line.data()), line.size());
  const std::string_view kept = p::strings::TrimSpace(all);
  const std::size_t head = kept.empty() ? 0 : static_cast<std::size_t>(kept.data() - all.data());
  line.resize(head + kept.size());
  line.erase(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(head));

  entry::Entry e;
  e.TS = entry::FromStandard(ts);
  e.Tag = entry::TarnisolTagId;
  e.SRC = logSourceOverride;
  e.Data = entry::Bytes(std::move(line));

  if (connHot.load() == 0) {
    logbuff.Add(std::move(e));
    return {};
  }
  std::vector<entry::Entry> pending = logbuff.Drain();
  pending.push_back(std::move(e));
  for (std::size_t i = 0; i < pending.size(); i++) {
    auto one = std::make_shared<entry::Entry>(std::move(pending[i]));
    p::Error err = WriteEntryTimeout(one, timings.LogWrite);
    if (!err) continue;
    // A line that can never be queued is dropped; the others wait for the
    // next call, in order.
    if (err == ErrOversizedEntry) continue;
    pending[i] = std::move(*one);
    logbuff.AddBlock(std::span<const entry::Entry>(pending).subspan(i));
    return {};
  }
  return {};
}

namespace {

class weakRelay final : public log::Relay {
 public:
  explicit weakRelay(std::weak_ptr<IngestMuxer> m) : m_(std::move(m)) {}
  p::Error WriteLog(const p::Time& ts, std::vector<uint8_t> line) override {
    if (auto m = m_.lock()) return m->WriteLog(ts, std::move(line));
    return {};
  }

 private:
  std::weak_ptr<IngestMuxer> m_;
};

}  // namespace

std::shared_ptr<log::Relay> IngestMuxer::LogRelay() { return std::make_shared<weakRelay>(weak_from_this()); }

}  // namespace tarnisol::ingest
