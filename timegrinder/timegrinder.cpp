/*
 * Finds a record's timestamp by asking an ordered list of processors and remembering which one
 * answered. A lookup tries the override first, then, while seeding is on, picks the processor with
 * the leftmost timestamp, and then goes once round the list from the current index. Success moves
 * that index and a fruitless round sets it to 0, so even lookups change state. Processors are
 * added at the front, and count must follow the list's size because the rounds wrap by it.
 */
#include "timegrinder/timegrinder.hpp"

#include <iterator>
#include <mutex>
#include <unordered_set>

#include "platform/text/fmt.hpp"
#include "platform/startup.hpp"

namespace tarnisol::timegrinder {

std::pair<TimeGrinder, Error> New(Config c) {
  TimeGrinder g;
  for (const auto& spec : Builtins()) {
    ProcessorPtr p = NewBuiltin(spec);
    p->SetWindow(c.TSWindow);
    g.procs.push_back(std::move(p));
  }
  g.count = g.procs.size();
  g.seed = c.EnableLeftMostSeed;
  // Taken out before c is moved into g, so that SetFormatOverride alone decides whether an
  // override is in force.
  std::string override = std::move(c.FormatOverride);
  static_cast<Config&>(g) = std::move(c);
  // The raw pointer stays valid because g.Clock shares ownership of the source, also after g is
  // moved out.
  if (g.Clock != platform::SystemTime()) g.timeSource = g.Clock.get();
  Error err;
  if (!override.empty()) err = g.SetFormatOverride(override);
  // FormatOverride keeps the name asked for, also when it was not found.
  g.FormatOverride = std::move(override);
  return {std::move(g), err};
}

// Asks every processor, since a later one may match further left; the strict comparison keeps the
// earlier one on a tie. In "1500000000 Jan 02 2006 15:04:05" UnixSeconds at offset 0 beats
// SyslogVariant at 11. Only curr is set: the caller's round extracts again, beginning there.
bool TimeGrinder::setSeed(std::string_view data, platform::TimeSource* time) {
  bool found = false;
  int64_t best = 0;
  for (std::size_t i = 0; i < procs.size(); i++) {
    ExtractResult r = procs[i]->Extract(data, loc, time);
    if (!r.ok) continue;
    if (!found || r.offset < best) {
      curr = i;
      best = r.offset;
      found = true;
    }
  }
  return found;
}

GrindResult TimeGrinder::Extract(std::string_view data) {
  platform::TimeSource* const time = timeSource;
  if (override) {
    // An answer from the override leaves curr alone; a refusal falls through to the list.
    ExtractResult r = override->Extract(data, loc, time);
    if (r.ok) return {r.time, true, nullptr};
  }
  // Seeding ends only once a timestamp is found, so records without one do not use it up.
  if (seed && setSeed(data, time)) seed = false;
  // With curr 15 and count 31 this asks 15 to 30, then 0 to 14. With an empty list the body never
  // runs, so the remainder by zero is not reached.
  for (std::size_t k = 0, i = curr; k < count; k++, i = (i + 1) % count) {
    ExtractResult r = procs[i]->Extract(data, loc, time);
    if (r.ok) {
      curr = i;
      return {r.time, true, nullptr};
    }
  }
  curr = 0;
  return {};
}

MatchResult TimeGrinder::Match(std::string_view data) {
  if (override) {
    MatchResult m = override->Match(data);
    if (m.ok) return m;
  }
  // Seeding judges by Extract even here, while the round below asks for the pattern match alone.
  if (seed && setSeed(data, timeSource)) seed = false;
  for (std::size_t k = 0, i = curr; k < count; k++, i = (i + 1) % count) {
    MatchResult m = procs[i]->Match(data);
    if (m.ok) {
      curr = i;
      return m;
    }
  }
  curr = 0;
  return {};
}

DebugExtractResult TimeGrinder::DebugExtract(std::string_view data) {
  platform::TimeSource* const time = timeSource;
  if (override) {
    ExtractResult r = override->Extract(data, loc, time);
    if (r.ok) return {r.time, r.offset, std::string(override->Name()), nullptr};
    // Unlike Extract, a refusal by the override is final here, and the list is not asked.
    return {r.time, -1, {}, nullptr};
  }
  if (seed && setSeed(data, time)) seed = false;
  for (std::size_t k = 0, i = curr; k < count; k++, i = (i + 1) % count) {
    ExtractResult r = procs[i]->Extract(data, loc, time);
    if (r.ok) {
      curr = i;
      return {r.time, r.offset, std::string(procs[i]->Name()), nullptr};
    }
  }
  curr = 0;
  return {};
}

namespace {
// Match, then Extract on the matched bytes alone.
bool MatchThenExtract(const Processor& p, std::string_view data, const LocationPtr& loc, platform::TimeSource* time,
                      DebugMatchResult& out) {
  MatchResult m = p.Match(data);
  if (!m.ok) return false;
  out.start = m.start;
  out.end = m.end;
  // The processor sees no text around the match, so its minimum length applies to the match alone:
  // "Jan 2 15:04:05" has 14 bytes and fails Syslog's minimum of 15.
  ExtractResult r = p.Extract(data.substr(static_cast<std::size_t>(m.start),
                                          static_cast<std::size_t>(m.end - m.start)),
                              loc, time);
  if (!r.ok) return false;
  out.time = r.time;
  out.name = std::string(p.Name());
  out.ok = true;
  return true;
}
}  // namespace

DebugMatchResult TimeGrinder::DebugMatch(std::string_view data) {
  platform::TimeSource* const time = timeSource;
  DebugMatchResult out;
  if (override) {
    // After a match that cannot be read, start and end keep its range although ok is false.
    if (!MatchThenExtract(*override, data, loc, time, out)) out.name.clear();
    return out;
  }
  if (seed && setSeed(data, time)) seed = false;
  for (std::size_t k = 0, i = curr; k < count; k++, i = (i + 1) % count) {
    // Fresh for each processor, so the range of a failed attempt does not carry over.
    DebugMatchResult r;
    if (MatchThenExtract(*procs[i], data, loc, time, r)) {
      curr = i;
      return r;
    }
  }
  curr = 0;
  return {};
}

static Error nameCollision(std::string_view name) {
  return platform::Errorf("Name collision, processor name %s already present", std::string(name));
}

std::pair<int, Error> TimeGrinder::AddProcessor(ProcessorPtr p) {
  for (const auto& q : procs) {
    if (q->Name() == p->Name()) return {0, nameCollision(p->Name())};
  }
  p->SetWindow(TSWindow);
  // curr is not shifted along: an index of 2 now names the processor that stood at 1.
  procs.insert(procs.begin(), std::move(p));
  count = procs.size();
  return {0, nullptr};
}

Error TimeGrinder::AddProcessors(std::span<const ProcessorPtr> ps) {
  // The names present, so each new one is checked at once rather than
  // against every processor in turn.
  std::unordered_set<std::string_view> names;
  // The set holds views, so the names must stay in place until the loop ends.
  names.reserve(procs.size() + ps.size());
  for (const auto& q : procs) names.insert(q->Name());
  Error err;
  std::size_t n = 0;
  for (; n < ps.size(); n++) {
    // This also catches a name repeated within ps: for A, B, A it stops with n at 2, and the list
    // then begins B, A.
    if (!names.insert(ps[n]->Name()).second) {
      err = nameCollision(ps[n]->Name());
      break;
    }
    ps[n]->SetWindow(TSWindow);
  }
  // Each one added goes before the ones added earlier.
  procs.insert(procs.begin(), std::make_reverse_iterator(ps.begin() + static_cast<std::ptrdiff_t>(n)),
               std::make_reverse_iterator(ps.begin()));
  count = procs.size();
  return err;
}

std::pair<ProcessorPtr, bool> TimeGrinder::GetProcessor(std::string_view name) const {
  for (const auto& p : procs) {
    if (p->Name() == name) return {p, true};
  }
  return {nullptr, false};
}

Error TimeGrinder::SetFormatOverride(std::string_view name) {
  // An empty name keeps the present override rather than clearing it.
  if (name.empty()) return nullptr;
  auto [p, ok] = GetProcessor(name);
  if (!ok) return platform::Errorf("override %q not found", std::string(name));
  override = std::move(p);
  FormatOverride = std::string(name);
  return nullptr;
}

std::pair<ProcessorPtr, Error> TimeGrinder::OverrideProcessor() const {
  static const Error errNoOverride = platform::NewError("No override processor set");
  if (!override) return {nullptr, errNoOverride};
  return {override, nullptr};
}

void TimeGrinder::SetLocalTime() { loc = platform::Local(); }
void TimeGrinder::SetUTC() { loc = platform::UTC(); }

Error TimeGrinder::SetTimezone(std::string_view name) {
  auto l = platform::LoadLocation(name);
  if (!l) return l.error();
  loc = std::move(*l);
  return nullptr;
}

// Neither turns seeding back on nor drops the override.
void TimeGrinder::Reset() { curr = 0; }

const TimeGrinder& DefaultExtractor() {
  // The error can be dropped because a default Config names no override, the one source of an
  // error in New.
  static const TimeGrinder g = New(Config{}).first;
  return g;
}

void Startup() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::StartupStep("timegrinder");
    (void)DefaultExtractor();
  });
}

}  // namespace tarnisol::timegrinder
