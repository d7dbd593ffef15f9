// The ingester state the multiplexer reports to the indexers: the caller's
// changes, when a report is due, and trimming a report to the size a
// report may have.
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "ingest/log/param.hpp"
#include "ingest/muxer/muxer.hpp"
#include "platform/text/fmt.hpp"
#include "platform/codec/json.hpp"

namespace tarnisol::ingest {


namespace {

// A JSON value as Go's encoding/json writes the same value: objects
// with their keys in byte order, numbers in their shortest form, NaN and
// the infinities refused.
void PutJSON(platform::json::Writer& w, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  // The stored type picks the writer call, and containers recurse, so the depth of the value is
  // the depth of the call stack.
  switch (v.type()) {
    case T::null:
      w.Null();
      break;
    case T::boolean:
      w.Bool(v.get<bool>());
      break;
    case T::number_integer:
      w.Int(v.get<int64_t>());
      break;
    // Kept apart from the signed case so that values above the int64_t maximum are written without
    // wrapping negative.
    case T::number_unsigned:
      w.Uint(v.get<uint64_t>());
      break;
    case T::number_float:
      w.Float64(v.get<double>());
      break;
    case T::string:
      w.String(v.get_ref<const std::string&>());
      break;
    case T::binary: {
      const auto& b = v.get_binary();
      w.Bytes(std::span<const uint8_t>(b.data(), b.size()));
      break;
    }
    case T::array:
      w.BeginArray();
      for (const auto& x : v) PutJSON(w, x);
      w.EndArray();
      break;
    case T::object:
      w.BeginObject();
      // The default nlohmann object is a std::map ordered by std::string comparison, so plain
      // iteration already gives the byte order Go uses.
      for (const auto& [k, x] : v.items()) {
        w.Key(k);
        PutJSON(w, x);
      }
      w.EndObject();
      break;
    // Reached for a discarded value, such as a failed parse with exceptions turned off. The
    // failure is kept in the writer, where setRaw finds it through Err().
    default:
      w.Fail(platform::NewError("json: unsupported value: discarded"));
  }
}

}  // namespace

// A null pointer means no change and succeeds without touching the counter, while a JSON null is a
// real value and is stored as its encoded text. Encoding is finished before the lock is taken, so
// a failure leaves the old value in place and mtx is held only for the swap.
platform::Error IngestMuxer::setRaw(const nlohmann::json* v, bool metadata) {
  if (!v) return {};
  std::string out;
  platform::json::Writer w(out);
  PutJSON(w, *v);
  if (w.Err()) return w.Err();
  auto raw = std::make_shared<const std::string>(std::move(out));
  std::unique_lock lock(mtx);
  (metadata ? ingesterState.Metadata : ingesterState.Configuration) = std::move(raw);
  ingesterStateUpdated++;
  return {};
}

platform::Error IngestMuxer::SetRawConfiguration(const nlohmann::json* v) { return setRaw(v, false); }

platform::Error IngestMuxer::SetMetadata(const nlohmann::json* v) { return setRaw(v, true); }

// Registering a name again replaces the earlier child, and LastSeen is overwritten with the
// muxer's clock whatever the caller put there.
void IngestMuxer::RegisterChild(const std::string& name, IngesterState st) {
  std::unique_lock lock(mtx);
  st.LastSeen = timings.Clock->Now();
  ingesterState.Children[name] = std::move(st);
  ingesterStateUpdated++;
}

void IngestMuxer::UnregisterChild(const std::string& name) {
  std::unique_lock lock(mtx);
  ingesterState.Children.erase(name);
  // The counter moves even if the name was not registered, which still makes the state count as
  // changed.
  ingesterStateUpdated++;
}

int64_t IngestMuxer::cachedBytes() const {
  int64_t n = 0;
  if (cache) n += cache->Size();
  if (bcache) n += bcache->Size();
  // Callers cast the result to uint64_t, where a sum of -1 would turn into 18446744073709551615.
  return n < 0 ? 0 : n;
}

// The caller must hold mtx, shared or exclusive. The tag count and cache size are compared with
// the values stored by the last getIngesterState that was due, so taking a snapshot is what
// settles them again.
bool IngestMuxer::ingesterStateDirtyLocked(uint64_t lastChange) {
  if (tags.size() != ingesterState.Tags.size() || ingesterStateUpdated != lastChange) return true;
  return cacheEnabled && static_cast<uint64_t>(cachedBytes()) != ingesterState.CacheSize;
}

bool IngestMuxer::ingesterStateDirty(uint64_t lastChange) {
  std::shared_lock lock(mtx);
  return ingesterStateDirtyLocked(lastChange);
}

stateReport IngestMuxer::getIngesterState(const ingesterReport& last) {
  stateReport r;
  const platform::Time now = timings.Clock->Now();
  const platform::Duration d = now.Sub(last.lastTime);  // saturates for the zero time
  // Nothing is due while the interval has not passed, the state is unchanged, and either no
  // entries arrived or the shorter wait is not over. With waits of 60s and 10s, new entries report
  // after 20s, but an idle muxer stays quiet until past 60s. The dirty check locks mtx itself, so
  // it must come before the exclusive lock below.
  if (d <= timings.StateReportInterval && !ingesterStateDirty(last.lastChange) &&
      (entryCount.load() == last.lastEntries || d <= timings.StateReportAfterEntries)) {
    return r;
  }
  std::unique_lock lock(mtx);
  if (cacheEnabled) ingesterState.CacheSize = static_cast<uint64_t>(cachedBytes());
  ingesterState.Uptime = now.Sub(start);
  ingesterState.Tags = tags;
  ingesterState.Entries = entryCount.load();
  ingesterState.Size = byteCount.load();
  r.due = true;
  r.state = ingesterState.Copy();
  // Read under the same lock as the copy, so a change made afterwards gives a different counter
  // and shows as dirty when this value is passed back as lastChange.
  r.change = ingesterStateUpdated;
  return r;
}

// On failure due stays true and err is set, so a caller has to look at both.
stateReport IngestMuxer::getTrimmedState(const ingesterReport& last) {
  stateReport r = getIngesterState(last);
  if (!r.due) return r;
  auto size = r.state.EncodedSize();
  if (!size) {
    r.err = size.error();
    return r;
  }
  const uint32_t original = *size;
  // Each step only while the report is still too large, measured again
  // after it; all of them work on the copy.
  using Step = void (*)(IngesterState&);
  // Ordered from the mildest loss to the heaviest. A report with 100 children that stays too large
  // goes to 64, then 8, then none.
  const Step steps[] = {
      [](IngesterState& s) { trimChildConfigs(s.Children, 8); },
      [](IngesterState& s) {
        s.Configuration.reset();
        s.Metadata.reset();
      },
      [](IngesterState& s) {
        // The size test keeps std::next from running past the end; the children kept are the first
        // in iteration order.
        if (s.Children.size() > 64) s.Children.erase(std::next(s.Children.begin(), 64), s.Children.end());
      },
      [](IngesterState& s) {
        if (s.Children.size() > 8) s.Children.erase(std::next(s.Children.begin(), 8), s.Children.end());
      },
      [](IngesterState& s) { s.Children.clear(); },
  };
  for (Step step : steps) {
    // Tested before each step, so a report exactly at the limit is left whole.
    if (*size <= kMaxIngesterStateSize) break;
    step(r.state);
    size = r.state.EncodedSize();
    if (!size) {
      r.err = size.error();
      return r;
    }
  }
  // The loop ends without testing the result of its last step, so the size is checked once more
  // here.
  if (*size > kMaxIngesterStateSize) {
    if (lgr) {
      lgr->ErrorWithDepth(4, "Failed to send ingester state, too large",
                          {log::KV("original-size", original), log::KV("post-trim-size", *size)});
    }
    r.err = platform::Errorf("failed to send ingester state, too large: post trim %d > %d", *size,
                             kMaxIngesterStateSize);
  }
  return r;
}

}  // namespace tarnisol::ingest
