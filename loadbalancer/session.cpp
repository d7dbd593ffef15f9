#include "loadbalancer/session.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>
#include <tuple>

#include "pkg/utils/utils.hpp"
#include "platform/text/fmt.hpp"
#include "platform/http/cookie.hpp"
#include "platform/http/url.hpp"

namespace tarnisol::loadbalancer {

namespace http = platform::http;
using platform::Error;

const Error ErrSessionNotFound = platform::NewError("Session ID not found");
const Error ErrNilProxy = platform::NewError("reverse proxy is nil");
const Error ErrBadGateway = platform::NewError("reverse proxy got bad gateway");

// ---- cookies and ids ----

namespace {

bool asciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimASCII(std::string_view s) {
  while (!s.empty() && asciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && asciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string_view> sessionIdOf(const http::Request& r) {
  // The cookie reader's rules, without building the cookies: fields in
  // order, pairs split at ';', blanks trimmed, a valid name, one pair of
  // double quotes around the value removed, every value byte allowed.
  std::optional<std::string_view> found;
  r.header.AnyValue("Cookie", [&found](std::string_view line) {
    line = trimASCII(line);
    while (!line.empty()) {
      // Every ';' ends a pair, also one that follows another (an empty
      // pair is skipped, the cookies after it still count).
      std::string_view part;
      auto semi = line.find(';');
      if (semi != std::string_view::npos) {
        part = line.substr(0, semi);
        line = line.substr(semi + 1);
      } else {
        part = line;
        line = {};
      }
      part = trimASCII(part);
      if (part.empty()) continue;
      auto eq = part.find('=');
      std::string_view name = part.substr(0, eq);
      std::string_view val = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
      if (name != kSessionCookie) continue;
      if (val.size() > 1 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      if (!http::ValidCookieValue(val)) continue;
      // The first cookie of that name decides.
      if (val.size() == kSessionIdLength) found.emplace(val);
      return true;
    }
    return false;
  });
  return found;
}

std::optional<sessionid> getSessionId(const http::Request& r) {
  auto id = sessionIdOf(r);
  if (!id) return std::nullopt;
  return sessionid(*id);
}

void setSessionId(http::ResponseWriter& w, std::string_view id) {
  // An id of the session alphabet needs no quoting nor sanitizing: the
  // cookie's text is written at once (one per new session).
  static constexpr auto kInAlphabet = [] {
    std::array<bool, 256> t{};
    for (char ch : kSessionAlphabet) t[static_cast<unsigned char>(ch)] = true;
    return t;
  }();
  if (std::all_of(id.begin(), id.end(), [](char ch) { return kInAlphabet[static_cast<unsigned char>(ch)]; })) {
    w.Header().AddKnownSafe("Set-Cookie", {kSessionCookie, "=", id, "; Path=/; SameSite=Strict"});
    return;
  }
  http::Cookie c;
  c.name = std::string(kSessionCookie);
  c.value = std::string(id);
  c.path = "/";
  c.sameSite = http::Cookie::SameSite::kStrict;
  http::SetCookie(w.Header(), c);
}

namespace {

// The alphabet with room for every 6-bit number; those beyond it are never
// taken.
constexpr std::array<char, 64> kSixBits = [] {
  std::array<char, 64> t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = i < kSessionAlphabet.size() ? kSessionAlphabet[i] : '-';
  return t;
}();

// 32 characters drawn uniformly from the alphabet: each draw gives ten
// 6-bit numbers, those beyond the alphabet are dropped (every number is
// written, and the count moves on past those of the alphabet only). Four
// draws, taken under one hold of the generator's lock, nearly always
// suffice.
void drawId(char* out) {
  static_assert(kSessionAlphabet.size() <= 64);
  auto& rnd = utils::GlobalRand();
  std::array<uint64_t, (kSessionIdLength + 9) / 10> draws;
  rnd.Fill(draws);
  char buf[kSessionIdLength + 16];
  std::size_t n = 0;
  auto take = [&](uint64_t v) {
    for (int i = 0; i < 10; ++i, v >>= 6) {
      const auto c = static_cast<std::size_t>(v & 63);
      buf[n] = kSixBits[c];
      n += c < kSessionAlphabet.size();
    }
  };
  for (uint64_t v : draws) take(v);
  while (n < kSessionIdLength) take(rnd.Uint64());
  std::memcpy(out, buf, kSessionIdLength);
}

}  // namespace

sessionid newSessionId() {
  sessionid id(kSessionIdLength, ' ');
  drawId(id.data());
  return id;
}

std::string clientOf(const http::Request& r) {
  utils::RemoteHostRequest rh{r.header.Get("X-Forwarded-For"), r.remoteAddr};
  return utils::GetRemoteHost(&rh);
}

bool isLogout(const http::Request& r) {
  return r.method == "PUT" && http::Unescape(r.url.path).value_or(r.url.path) == "/api/logout";
}

// ---- endpointLoadTracker ----

endpointLoadTracker::endpointLoadTracker(const std::vector<endpointProbe>& probes) {
  ents_.reserve(probes.size());
  for (const auto& p : probes) ents_.push_back(endpointLoad{p, 0});
}

endpointLoadTracker::endpointLoadTracker(std::vector<endpointProbe>&& probes) {
  ents_.reserve(probes.size());
  for (auto& p : probes) ents_.push_back(endpointLoad{std::move(p), 0});
}

void endpointLoadTracker::addLoad(proxyid id, const platform::Time& t, uint64_t inflight) {
  for (auto& e : ents_) {
    if (e.probe.id != id) continue;
    e.sessions += inflight;
    if (t.After(e.probe.state.lastcheck)) e.probe.state.lastcheck = t;
    return;
  }
}

std::pair<proxyid, std::string> endpointLoadTracker::best() const {
  if (ents_.empty()) return {0, ""};
  // The first entry of a stable sort by (sessions, time): the first minimum.
  const endpointLoad* b = &ents_.front();
  for (const auto& e : ents_) {
    if (e.sessions < b->sessions ||
        (e.sessions == b->sessions && e.probe.state.lastcheck.Before(b->probe.state.lastcheck))) {
      b = &e;
    }
  }
  return {b->probe.id, b->probe.name};
}

// ---- sessionHandler ----

namespace {

constexpr uint32_t kFreeEntry = UINT32_MAX;  // session::target of a free entry
constexpr int64_t kNoMonotonic = INT64_MIN;
// The Unix seconds whose nanoseconds fit in 64 bits.
constexpr int64_t kWallSeconds = INT64_MAX / 1000000000 - 1;

void setCreated(session& s, const platform::Time& t) {
  const int64_t sec = t.Unix();
  s.wall = sec < -kWallSeconds  ? -kWallSeconds * 1000000000
           : sec > kWallSeconds ? kWallSeconds * 1000000000
                                : sec * 1000000000 + t.Nanosecond();
  s.mono = t.HasMonotonic() ? t.Monotonic() : kNoMonotonic;
}

platform::Time createdOf(const session& s) {
  const platform::Time t = platform::Time::UnixNano(s.wall);
  return s.mono == kNoMonotonic ? t : t.WithMonotonic(s.mono);
}

// Time's Before: by the monotonic readings when both have one, else by the
// wall time.
bool before(const session& a, const session& b) {
  if (a.mono != kNoMonotonic && b.mono != kNoMonotonic) return a.mono < b.mono;
  return a.wall < b.wall;
}

}  // namespace

sessionHandler::sessionHandler(std::shared_ptr<logging::Logger> lgr, std::shared_ptr<platform::TimeSource> clk,
                               std::size_t maxSessions)
    : lgr_(std::move(lgr)),
      clk_(clk ? std::move(clk) : platform::SystemTime()),
      max_(std::max<std::size_t>(maxSessions, 1)) {
  if (!lgr_) lgr_ = logging::NilLogger();
}

uint32_t sessionHandler::find(const sessionKey& key, uint32_t h) const {
  return index_.find(h, [&](uint32_t n) { return store_[n].key == key; });
}

uint32_t sessionHandler::find(std::string_view id) const {
  auto key = keyOf(id);
  if (!key) return kNoEntry;
  return find(*key, hashKey(*key));
}

uint32_t sessionHandler::targetFor(std::string_view tgt, proxyid id, const std::shared_ptr<http::ReverseProxy>& rp) {
  auto [it, added] = tallyOf_.try_emplace(id, 0);
  if (added) {
    if (!freeTallies_.empty()) {
      it->second = freeTallies_.back();
      freeTallies_.pop_back();
      tallies_[it->second] = endpointTally{};
    } else {
      it->second = static_cast<uint32_t>(tallies_.size());
      tallies_.emplace_back();
    }
    tallies_[it->second].id = id;
  }
  endpointTally& t = tallies_[it->second];
  // An endpoint's sessions share its target: the name and proxy of every
  // new session are those of the last one, but for a pool that changed
  // them under the same id.
  if (t.target != kNoEntry) {
    targetSlot& cur = targets_[t.target];
    if (cur.t->rp == rp && cur.t->tgt == tgt) {
      ++cur.refs;
      return t.target;
    }
  }
  uint32_t slot;
  if (!freeTargets_.empty()) {
    slot = freeTargets_.back();
    freeTargets_.pop_back();
  } else {
    slot = static_cast<uint32_t>(targets_.size());
    targets_.emplace_back();
  }
  targetSlot& ts = targets_[slot];
  ts.t = std::make_shared<const sessionTarget>(sessionTarget{std::string(tgt), rp, id});
  ts.refs = 1;
  ts.tally = it->second;
  t.target = slot;
  return slot;
}

void sessionHandler::link(uint32_t n) {
  session& s = store_[n];
  endpointTally& t = tallyOf(s);
  // Sessions arrive almost always newest: the walk back is short.
  uint32_t p = t.newest;
  while (p != kNoEntry && before(s, store_[p])) p = store_[p].older;
  s.older = p;
  s.newer = p != kNoEntry ? store_[p].newer : t.oldest;
  if (s.older != kNoEntry) {
    store_[s.older].newer = n;
  } else {
    t.oldest = n;
  }
  if (s.newer != kNoEntry) {
    store_[s.newer].older = n;
  } else {
    t.newest = n;
  }
  ++t.count;
  t.inflight += s.lock;
}

void sessionHandler::erase(uint32_t n) {
  session& s = store_[n];
  const uint32_t slot = s.target;
  const uint32_t ti = targets_[slot].tally;
  endpointTally& t = tallies_[ti];
  if (s.older != kNoEntry) {
    store_[s.older].newer = s.newer;
  } else {
    t.oldest = s.newer;
  }
  if (s.newer != kNoEntry) {
    store_[s.newer].older = s.older;
  } else {
    t.newest = s.older;
  }
  t.inflight -= s.lock;
  --t.count;
  (void)index_.erase(hashKey(s.key), n);
  s.target = kFreeEntry;
  store_.give(n);
  targetSlot& ts = targets_[slot];
  if (--ts.refs == 0) {
    ts.t.reset();
    freeTargets_.push_back(slot);
    if (t.target == slot) t.target = kNoEntry;
  }
  if (t.count == 0) {
    tallyOf_.erase(t.id);
    freeTallies_.push_back(ti);
  }
  if (store_.live() == 0) {
    // Empty: every slot and tally is free; start again from nothing.
    targets_.clear();
    freeTargets_.clear();
    tallies_.clear();
    freeTallies_.clear();
    index_.clear();
  }
}

sessionid sessionHandler::newSession(std::string_view tgt, proxyid id, const std::shared_ptr<http::ReverseProxy>& rp,
                                     std::optional<platform::Time> created) {
  return sessionid(make(tgt, id, rp, created ? *created : clk_->Now(), 0).first.view());
}

std::pair<sessionKey, std::shared_ptr<const sessionTarget>> sessionHandler::beginNewSession(
    std::string_view tgt, proxyid id, const std::shared_ptr<http::ReverseProxy>& rp) {
  return make(tgt, id, rp, clk_->Now(), 1);
}

std::pair<sessionKey, std::shared_ptr<const sessionTarget>> sessionHandler::make(
    std::string_view tgt, proxyid id, const std::shared_ptr<http::ReverseProxy>& rp, const platform::Time& created,
    uint32_t inflight) {
  sessionKey key;
  drawId(reinterpret_cast<char*>(key.w));
  uint32_t h = hashKey(key);
  std::shared_ptr<const sessionTarget> target;
  {
    std::lock_guard l(mtx_);
    // An id already there (practically never) is drawn again.
    while (find(key, h) != kNoEntry) {
      drawId(reinterpret_cast<char*>(key.w));
      h = hashKey(key);
    }
    if (store_.live() >= max_) makeRoom();
    const uint32_t slot = targetFor(tgt, id, rp);
    const uint32_t n = store_.take();
    session& s = store_[n];
    s.key = key;
    s.lock = inflight;
    s.used = 0;
    s.target = slot;
    setCreated(s, created);
    index_.insert(h, n);
    link(n);
    target = targets_[slot].t;
  }
  return {key, std::move(target)};
}

std::shared_ptr<const sessionTarget> sessionHandler::begin(std::string_view id) {
  auto key = keyOf(id);
  if (!key) return nullptr;
  const uint32_t h = hashKey(*key);
  std::lock_guard l(mtx_);
  const uint32_t n = find(*key, h);
  if (n == kNoEntry) return nullptr;
  session& s = store_[n];
  ++s.lock;
  s.used = 1;
  ++tallyOf(s).inflight;
  return targets_[s.target].t;
}

void sessionHandler::end(std::string_view id) {
  auto key = keyOf(id);
  if (!key) return;
  const uint32_t h = hashKey(*key);
  std::lock_guard l(mtx_);
  const uint32_t n = find(*key, h);
  if (n == kNoEntry) return;
  session& s = store_[n];
  if (s.lock == 0) return;
  --s.lock;
  --tallyOf(s).inflight;
}

void sessionHandler::remove(std::string_view id) {
  std::lock_guard l(mtx_);
  const uint32_t n = find(id);
  if (n != kNoEntry) erase(n);
}

void sessionHandler::makeRoom() {
  // One session ends for the new one; two while the table is over its bound
  // (after a sweep that found none to end), so that it comes back.
  std::size_t ends = store_.live() > max_ ? 2 : 1;
  for (std::size_t steps = 0; ends > 0 && steps < kSweepSteps; ++steps) {
    if (hand_ >= store_.made()) hand_ = 0;
    const uint32_t n = hand_++;
    session& s = store_[n];
    if (s.target == kFreeEntry || s.lock != 0) continue;
    if (s.used) {
      s.used = 0;
      continue;
    }
    erase(n);
    ++ended_;
    --ends;
    if (store_.live() == 0) return;  // the store started again from nothing
  }
}

uint64_t sessionHandler::takeEnded() {
  std::lock_guard l(mtx_);
  return std::exchange(ended_, 0);
}

endpointLoadTracker sessionHandler::endpointLoads(std::vector<endpointProbe> probes) {
  endpointLoadTracker t(std::move(probes));
  std::lock_guard l(mtx_);
  for (const auto& e : t.entries()) {
    auto it = tallyOf_.find(e.probe.id);
    if (it == tallyOf_.end()) continue;
    const endpointTally& ta = tallies_[it->second];
    t.addLoad(e.probe.id, createdOf(store_[ta.newest]), ta.inflight);
  }
  return t;
}
http::Task<handleResult> sessionHandler::handleRequest(std::string_view id, http::ResponseWriter& w, http::Request& r,
                                                       std::string client, std::shared_ptr<const sessionTarget> begun) {
  handleResult res;
  auto target = begun ? std::move(begun) : begin(id);
  if (!target) {
    res.err = ErrSessionNotFound;
    co_return res;
  }
  res.id = target->id;
  if (!target->rp) {
    end(id);
    res.err = ErrNilProxy;
    co_return res;
  }

  // A websocket's tunnel runs on by itself when the table can go with it.
  res.outcome = co_await target->rp->Forward(w, r, shared());
  const http::ProxyOutcome& o = res.outcome;
  if (o.failure == http::ProxyOutcome::Failure::kClient) {
    // The client went away (or sent a body whose framing is broken) while
    // its request was being forwarded: not the backend's failure.
    end(id);
    res.err = o.err;
    co_return res;
  }
  if (o.failure == http::ProxyOutcome::Failure::kBackend) {
    // Not reached, failed before its answer, or its own 502.
    res.err = o.err ? o.err : ErrBadGateway;
    remove(id);
    if (client.empty()) client = clientOf(r);
    lgr_->Warn(0x4000007f, "destroying session", logging::NewKV("client", client),
               logging::NewKV("target", target->tgt), logging::KVErr(res.err));
    co_return res;
  }
  if (o.status == 200 && isLogout(r)) {
    remove(id);
    if (lgr_->GetLogLevel() >= logging::INFO) {
      if (client.empty()) client = clientOf(r);
      lgr_->Info(0x200000d3, "destroying session due to logout", logging::NewKV("client", client));
    }
    co_return res;
  }
  if (res.outcome.tunnel) {
    // The road ends here and the tunnel runs on: the connection stays in
    // flight through the session until it ends, and is logged then.
    if (client.empty() && lgr_->AccessEnabled()) client = clientOf(r);
    auto tunnel = std::move(res.outcome.tunnel);
    tunnel->Start([self = shared_from_this(), id = std::string(id), tgt = target->tgt, method = r.method,
                   ua = std::string(r.header.Get("User-Agent")), client = std::move(client)]() mutable {
      self->end(id);
      self->logAccess(tgt, 0, std::move(method), std::move(ua), std::move(client));
    });
    co_return res;
  }
  end(id);
  // A connection switched to another protocol (a websocket) is logged with
  // status 0 when it ends: no status of an answer went through the road.
  logAccess(target->tgt, o.status == 101 ? 0 : o.status, r, std::move(client));
  co_return res;
}

bool sessionHandler::deleteSession(std::string_view id) {
  std::lock_guard l(mtx_);
  const uint32_t n = find(id);
  if (n == kNoEntry || store_[n].lock != 0) return false;
  erase(n);
  return true;
}

namespace {
constexpr std::chrono::microseconds kExpirePause{20};
}

std::size_t sessionHandler::expireSessions(const platform::Time& cutoff, std::size_t batch) {
  batch = std::max<std::size_t>(batch, 1);
  session cut{};
  setCreated(cut, cutoff);
  std::vector<proxyid> ids;
  {
    std::lock_guard l(mtx_);
    ids.reserve(tallyOf_.size());
    for (const auto& [id, t] : tallyOf_) ids.push_back(id);
  }
  std::size_t n = 0;
  // Each endpoint's sessions from the oldest: the walk ends at the first one
  // not older than the cut-off (sessions in flight are passed over). The
  // table's mutex is held for `batch` sessions at a time, not for the whole
  // walk: the hour's sessions of a busy while (some 300,000 after a few
  // seconds of first visits) all fall due at the same tick, and every
  // request waits for that mutex. Between two batches the walk keeps the id
  // of the session it goes on from; when that one has gone meanwhile, it
  // starts again from the endpoint's oldest.
  for (proxyid id : ids) {
    std::optional<sessionKey> resume;
    for (;;) {
      std::unique_lock l(mtx_);
      uint32_t s = kNoEntry;
      if (resume) s = find(*resume, hashKey(*resume));
      if (s == kNoEntry) {
        auto it = tallyOf_.find(id);
        s = it == tallyOf_.end() ? kNoEntry : tallies_[it->second].oldest;
      }
      for (std::size_t steps = 0; s != kNoEntry && steps < batch && before(store_[s], cut); ++steps) {
        const uint32_t next = store_[s].newer;
        if (store_[s].lock == 0) {
          erase(s);
          ++n;
        }
        s = next;
      }
      if (s == kNoEntry || !before(store_[s], cut)) break;
      resume = store_[s].key;
      l.unlock();
      // A moment without the mutex: a thread that waits for it gets it (a
      // mutex taken again at once would mostly go to this thread again) and,
      // when both share a core, gets the core too.
      std::this_thread::sleep_for(kExpirePause);
    }
  }
  return n;
}

void sessionHandler::forEachSession(
    const std::function<bool(std::string_view, proxyid, const platform::Time&, uint64_t)>& fn) {
  if (!fn) return;
  std::lock_guard l(mtx_);
  for (uint32_t n = 0; n < store_.made(); ++n) {
    const session& s = store_[n];
    if (s.target == kFreeEntry) continue;
    if (fn(s.key.view(), targets_[s.target].t->id, createdOf(s), s.lock)) return;
  }
}

void sessionHandler::logAccess(const std::string& tgt, int status, const http::Request& r, std::string client) {
  if (!lgr_->AccessEnabled()) return;
  if (client.empty()) client = clientOf(r);
  logAccess(tgt, status, r.method, std::string(r.header.Get("User-Agent")), std::move(client));
}

void sessionHandler::logAccess(const std::string& tgt, int status, std::string method, std::string userAgent,
                               std::string client) {
  if (!lgr_->AccessEnabled()) return;
  lgr_->Access({logging::KV{"host", std::move(client)}, logging::KV{"method", std::move(method)},
                logging::KV{"url", tgt}, logging::KV{"status", std::to_string(status)},
                logging::KV{"useragent", std::move(userAgent)}});
}

bool sessionHandler::shared() const {
  if (shared_.load(std::memory_order_relaxed)) return true;
  if (weak_from_this().expired()) return false;
  shared_.store(true, std::memory_order_relaxed);
  return true;
}

std::size_t sessionHandler::size() {
  std::lock_guard l(mtx_);
  return store_.live();
}

std::optional<uint64_t> sessionHandler::inflight(std::string_view id) {
  std::lock_guard l(mtx_);
  const uint32_t n = find(id);
  if (n == kNoEntry) return std::nullopt;
  return uint64_t{store_[n].lock};
}

}  // namespace tarnisol::loadbalancer
