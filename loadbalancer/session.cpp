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
#include "platform/fmt.hpp"

namespace tarnisol::loadbalancer {

namespace http = platform::http;
using platform::Error;

const Error ErrSessionNotFound = platform::NewError("Session ID not found");
const Error ErrNilProxy = platform::NewError("reverse proxy is nil");
const Error ErrBadGateway = platform::NewError("reverse proxy got bad gateway");

namespace {

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path with its %XX escapes decoded; the escaped form when one is bad.
std::string unescapePath(std::string_view p) {
  if (p.find('%') == std::string_view::npos) return std::string(p);
  std::string out;
  out.reserve(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '%') {
      out += p[i];
      continue;
    }
    if (i + 2 >= p.size()) return std::string(p);
    int hi = unhex(p[i + 1]), lo = unhex(p[i + 2]);
    if (hi < 0 || lo < 0) return std::string(p);
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

// ---- cookies and ids ----

namespace {

bool asciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimASCII(std::string_view s) {
  while (!s.empty() && asciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && asciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

constexpr std::array<bool, 256> makeCookieValueTable() {
  std::array<bool, 256> t{};
  for (int b = 0x20; b < 0x7f; ++b) t[b] = b != '"' && b != ';' && b != '\\';
  return t;
}
constexpr std::array<bool, 256> kCookieValueByte = makeCookieValueTable();

bool validCookieValue(std::string_view v) {
  for (unsigned char c : v) {
    if (!kCookieValueByte[c]) return false;
  }
  return true;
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
      if (!validCookieValue(val)) continue;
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
    w.Header().AddCanonical("Set-Cookie", {kSessionCookie, "=", id, "; Path=/; SameSite=Strict"});
    return;
  }
  http::Cookie c;
  c.name = std::string(kSessionCookie);
  c.value = std::string(id);
  c.path = "/";
  c.sameSite = http::Cookie::SameSite::kStrict;
  http::SetCookie(w.Header(), c);
}

sessionid newSessionId() {
  static_assert(kSessionAlphabet.size() <= 64);
  auto& rnd = utils::GlobalRand();
  sessionid id(kSessionIdLength, ' ');
  // Each draw gives ten 6-bit numbers; those beyond the alphabet are
  // dropped, so every character is uniform over it. Four draws, taken
  // under one hold of the generator's lock, nearly always suffice.
  std::array<uint64_t, (kSessionIdLength + 9) / 10> draws;
  rnd.Fill(draws);
  std::size_t n = 0;
  for (std::size_t d = 0; n < kSessionIdLength; ++d) {
    uint64_t v = d < draws.size() ? draws[d] : rnd.Uint64();
    for (int i = 0; i < 10 && n < kSessionIdLength; ++i, v >>= 6) {
      const auto c = static_cast<std::size_t>(v & 63);
      if (c < kSessionAlphabet.size()) id[n++] = kSessionAlphabet[c];
    }
  }
  return id;
}

std::string clientOf(const http::Request& r) {
  utils::RemoteHostRequest rh{r.header.Get("X-Forwarded-For"), r.remoteAddr};
  return utils::GetRemoteHost(&rh);
}

bool isLogout(const http::Request& r) { return r.method == "PUT" && unescapePath(r.url.path) == "/api/logout"; }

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

// ---- blockPool ----

namespace {
constexpr std::size_t kSlabBytes = 64 * 1024;
}

std::size_t blockPool::blockSize(std::size_t size) {
  constexpr std::size_t a = alignof(std::max_align_t);
  return (std::max(size, sizeof(freeBlock)) + a - 1) / a * a;
}

void* blockPool::take(std::size_t size, std::size_t align) {
  if (align > alignof(std::max_align_t)) return nullptr;
  const std::size_t b = blockSize(size);
  if (size_ == 0) size_ = b <= kSlabBytes / 16 ? b : SIZE_MAX;
  if (b != size_) return nullptr;
  if (free_) {
    freeBlock* f = free_;
    free_ = f->next;
    ++live_;
    return f;
  }
  if (left_ < size_) {
    void* slab = ::operator new(kSlabBytes);
    try {
      slabs_.push_back(slab);
    } catch (...) {
      ::operator delete(slab);
      throw;
    }
    cur_ = static_cast<char*>(slab);
    left_ = kSlabBytes;
  }
  void* p = cur_;
  cur_ += size_;
  left_ -= size_;
  ++live_;
  return p;
}

bool blockPool::give(void* p, std::size_t size, std::size_t align) {
  if (size_ == 0 || align > alignof(std::max_align_t) || blockSize(size) != size_) return false;
  auto* f = static_cast<freeBlock*>(p);
  f->next = free_;
  free_ = f;
  if (--live_ == 0) releaseSlabs();
  return true;
}

void blockPool::releaseSlabs() {
  for (void* s : slabs_) ::operator delete(s);
  slabs_.clear();
  slabs_.shrink_to_fit();
  free_ = nullptr;
  cur_ = nullptr;
  left_ = 0;
}

// ---- sessionHandler ----

sessionKey::sessionKey(std::string_view id) : n(static_cast<uint8_t>(std::min(id.size(), kSessionIdLength))) {
  std::memcpy(b.data(), id.data(), n);
}

sessionHandler::sessionHandler(std::shared_ptr<logging::Logger> lgr, std::shared_ptr<clock> clk)
    : lgr_(std::move(lgr)), clk_(clk ? std::move(clk) : systemClock()) {
  if (!lgr_) lgr_ = logging::NilLogger();
  shards_.reserve(kSessionTableShards);
  for (std::size_t i = 0; i < kSessionTableShards; ++i) {
    shards_.emplace_back(0, hash{}, equal{}, table::allocator_type(&pool_));
    // Half-full buckets: a new id (every first visit's) is compared with
    // fewer entries of its bucket, each of them a miss in a table larger
    // than the caches; the buckets cost a pointer per entry more.
    shards_.back().max_load_factor(0.5f);
  }
}

sessionHandler::table& sessionHandler::shardOf(std::string_view id) {
  static_assert((kSessionTableShards & (kSessionTableShards - 1)) == 0);
  // The hash's top bits: the maps pick their buckets by the remainder of
  // the whole hash, so the entries of one shard still spread over its
  // buckets.
  constexpr int kShift = std::numeric_limits<std::size_t>::digits - std::countr_zero(kSessionTableShards);
  return shards_[hash{}(id) >> kShift];
}

void sessionHandler::link(session& s) {
  endpointTally& t = tallies_[s.id];
  // Sessions arrive almost always newest: the walk back is short.
  session* p = t.newest;
  while (p && s.last.Before(p->last)) p = p->older;
  s.older = p;
  s.newer = p ? p->newer : t.oldest;
  if (s.older) {
    s.older->newer = &s;
  } else {
    t.oldest = &s;
  }
  if (s.newer) {
    s.newer->older = &s;
  } else {
    t.newest = &s;
  }
  ++t.count;
  t.inflight += s.lock;
}

void sessionHandler::erase(table& shard, table::iterator it) {
  session& s = it->second;
  auto tit = tallies_.find(s.id);
  if (tit != tallies_.end()) {
    endpointTally& t = tit->second;
    if (s.older) {
      s.older->newer = s.newer;
    } else {
      t.oldest = s.newer;
    }
    if (s.newer) {
      s.newer->older = s.older;
    } else {
      t.newest = s.older;
    }
    t.inflight -= s.lock;
    if (--t.count == 0) tallies_.erase(tit);
  }
  shard.erase(it);
}

sessionid sessionHandler::newSession(std::string tgt, proxyid id, std::shared_ptr<http::ReverseProxy> rp,
                                     std::optional<platform::Time> created) {
  return make(std::move(tgt), id, std::move(rp), created ? std::move(*created) : clk_->now(), 0);
}

sessionid sessionHandler::beginNewSession(std::string tgt, proxyid id, std::shared_ptr<http::ReverseProxy> rp) {
  return make(std::move(tgt), id, std::move(rp), clk_->now(), 1);
}

sessionid sessionHandler::make(std::string tgt, proxyid id, std::shared_ptr<http::ReverseProxy> rp,
                               platform::Time created, uint64_t inflight) {
  session s{std::move(tgt), std::move(rp), id, std::move(created), inflight};
  sessionid sid = newSessionId();
  std::lock_guard l(mtx_);
  // One probe of the table: an id already there (practically never) is
  // drawn again.
  auto [it, inserted] = shardOf(sid).try_emplace(sessionKey(sid), std::move(s));
  while (!inserted) {
    sid = newSessionId();
    std::tie(it, inserted) = shardOf(sid).try_emplace(sessionKey(sid), std::move(s));
  }
  it->second.key = &it->first;
  link(it->second);
  return sid;
}

std::optional<sessionTarget> sessionHandler::begin(std::string_view id) {
  std::lock_guard l(mtx_);
  table& t = shardOf(id);
  auto it = t.find(std::string_view(id));
  if (it == t.end()) return std::nullopt;
  ++it->second.lock;
  ++tallies_[it->second.id].inflight;
  return sessionTarget{it->second.tgt, it->second.rp, it->second.id};
}

void sessionHandler::end(std::string_view id) {
  std::lock_guard l(mtx_);
  table& t = shardOf(id);
  auto it = t.find(std::string_view(id));
  if (it == t.end() || it->second.lock == 0) return;
  --it->second.lock;
  --tallies_[it->second.id].inflight;
}

void sessionHandler::remove(std::string_view id) {
  std::lock_guard l(mtx_);
  table& t = shardOf(id);
  auto it = t.find(std::string_view(id));
  if (it != t.end()) erase(t, it);
}

endpointLoadTracker sessionHandler::endpointLoads(std::vector<endpointProbe> probes) {
  endpointLoadTracker t(std::move(probes));
  std::lock_guard l(mtx_);
  for (const auto& e : t.entries()) {
    auto it = tallies_.find(e.probe.id);
    if (it == tallies_.end()) continue;
    t.addLoad(e.probe.id, it->second.newest->last, it->second.inflight);
  }
  return t;
}

http::Task<handleResult> sessionHandler::handleRequest(std::string_view id, http::ResponseWriter& w, http::Request& r,
                                                       std::string client, std::optional<sessionTarget> begun) {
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

  res.outcome = co_await target->rp->Forward(w, r);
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
  end(id);
  // A connection switched to another protocol (a websocket) is logged with
  // status 0 when it ends: no status of an answer went through the road.
  logAccess(target->tgt, o.status == 101 ? 0 : o.status, r, std::move(client));
  co_return res;
}

bool sessionHandler::deleteSession(std::string_view id) {
  std::lock_guard l(mtx_);
  table& t = shardOf(id);
  auto it = t.find(std::string_view(id));
  if (it == t.end() || it->second.lock != 0) return false;
  erase(t, it);
  return true;
}

namespace {
constexpr std::chrono::microseconds kExpirePause{20};
}

std::size_t sessionHandler::expireSessions(const platform::Time& cutoff, std::size_t batch) {
  batch = std::max<std::size_t>(batch, 1);
  std::vector<proxyid> ids;
  {
    std::lock_guard l(mtx_);
    ids.reserve(tallies_.size());
    for (const auto& [id, t] : tallies_) ids.push_back(id);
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
      session* s = nullptr;
      if (resume) {
        table& t = shardOf(resume->view());
        auto it = t.find(resume->view());
        if (it != t.end()) s = &it->second;
      }
      if (!s) {
        auto tit = tallies_.find(id);
        s = tit == tallies_.end() ? nullptr : tit->second.oldest;
      }
      for (std::size_t steps = 0; s && steps < batch && s->last.Before(cutoff); ++steps) {
        session* next = s->newer;
        if (s->lock == 0) {
          table& t = shardOf(s->key->view());
          erase(t, t.find(s->key->view()));
          ++n;
        }
        s = next;
      }
      if (!s || !s->last.Before(cutoff)) break;
      resume.emplace(s->key->view());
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
  for (const auto& t : shards_) {
    for (const auto& [sid, s] : t) {
      if (fn(sid.view(), s.id, s.last, s.lock)) return;
    }
  }
}

void sessionHandler::logAccess(const std::string& tgt, int status, const http::Request& r, std::string client) {
  if (!lgr_->AccessEnabled()) return;
  if (client.empty()) client = clientOf(r);
  lgr_->Access({logging::KV{"host", client}, logging::KV{"method", r.method}, logging::KV{"url", tgt},
                logging::KV{"status", std::to_string(status)},
                logging::KV{"useragent", std::string(r.header.Get("User-Agent"))}});
}

std::size_t sessionHandler::size() {
  std::lock_guard l(mtx_);
  std::size_t n = 0;
  for (const auto& t : shards_) n += t.size();
  return n;
}

std::optional<uint64_t> sessionHandler::inflight(std::string_view id) {
  std::lock_guard l(mtx_);
  table& t = shardOf(id);
  auto it = t.find(std::string_view(id));
  if (it == t.end()) return std::nullopt;
  return it->second.lock;
}

}  // namespace tarnisol::loadbalancer
