// Sticky sessions: the table of sessions named by the cookie
// "tarnisol-proxy-id", one forwarding through a session with what it came
// to, and the choice of the least-loaded endpoint for a new session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/unordered_map.hpp>

#include "loadbalancer/clock.hpp"
#include "loadbalancer/endpoints.hpp"
#include "pkg/logging/logging.hpp"
#include "platform/error.hpp"
#include "platform/http/http.hpp"
#include "platform/time.hpp"

namespace tarnisol::loadbalancer {

inline constexpr std::string_view kSessionCookie = "tarnisol-proxy-id";
inline constexpr std::size_t kSessionIdLength = 32;
inline constexpr std::string_view kSessionAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// The session table is split into this many maps by session id (see
// sessionHandler).
inline constexpr std::size_t kSessionTableShards = 256;
// Sessions that expiry walks past (removing the idle ones) per hold of the
// table's mutex.
inline constexpr std::size_t kExpireBatch = 256;

extern const platform::Error ErrSessionNotFound;  // "Session ID not found"
extern const platform::Error ErrNilProxy;         // "reverse proxy is nil"
extern const platform::Error ErrBadGateway;       // "reverse proxy got bad gateway"

using sessionid = std::string;

// The session id of the request: the first valid cookie of that name whose
// value (one pair of surrounding double quotes removed) is 32 bytes long.
std::optional<sessionid> getSessionId(const platform::http::Request& r);
// The same as a view of the request's Cookie field (valid while the request
// is), for the request road: no copy of the id per request.
std::optional<std::string_view> sessionIdOf(const platform::http::Request& r);
// Sets the session cookie on the answer.
void setSessionId(platform::http::ResponseWriter& w, std::string_view id);
// 32 characters drawn uniformly from the alphabet.
sessionid newSessionId();

// One endpoint's share of the requests in flight.
struct endpointLoad {
  endpointProbe probe;
  uint64_t sessions = 0;
};

class endpointLoadTracker {
 public:
  explicit endpointLoadTracker(const std::vector<endpointProbe>& probes);
  explicit endpointLoadTracker(std::vector<endpointProbe>&& probes);
  void addLoad(proxyid id, const platform::Time& t, uint64_t inflight);
  // The entry with the fewest requests in flight; then the earliest time;
  // then pool order. (0, "") without entries.
  std::pair<proxyid, std::string> best() const;
  const std::vector<endpointLoad>& entries() const { return ents_; }

 private:
  std::vector<endpointLoad> ents_;
};

inline endpointLoadTracker newEndpointLoadTracker(const std::vector<endpointProbe>& probes) {
  return endpointLoadTracker(probes);
}

// What one forwarding through a session came to (handleRequest).
struct handleResult {
  proxyid id = 0;       // the session's endpoint; 0 when there was no session
  platform::Error err;  // the forwarding failed: "Session ID not found", the proxy's failure, ...
  // What the reverse proxy did (nothing when no forwarding ran).
  platform::http::ProxyOutcome outcome;

  // The client's side failed (it went away, or its body's framing is
  // broken), not the backend's.
  bool clientGone() const { return outcome.failure == platform::http::ProxyOutcome::Failure::kClient; }
  // Whether the request may go out once more through another session: it
  // failed before anything reached the client or was taken of its body, and
  // not by a backend that may still act on it (its answer head came too
  // late).
  bool retryable() const {
    return err && !clientGone() && !outcome.written && !outcome.bodyRead &&
           !platform::Is(outcome.err, platform::http::ErrResponseHeaderTimeout);
  }
};

struct session {
  std::string tgt;
  std::shared_ptr<platform::http::ReverseProxy> rp;
  proxyid id = 0;
  platform::Time last;
  uint64_t lock = 0;  // requests in flight
  // The sessions of the same endpoint in order of creation (see
  // sessionHandler), and this session's key in the table.
  session* older = nullptr;
  session* newer = nullptr;
  const struct sessionKey* key = nullptr;
};

// A session id as the table keeps it: its bytes in place.
struct sessionKey {
  explicit sessionKey(std::string_view id);
  std::string_view view() const { return {b.data(), n}; }
  std::array<char, kSessionIdLength> b{};
  uint8_t n = 0;
};

// The blocks of the session table's entries, apart from the rest of the
// heap. Entries live for the session's lifetime (an hour) while the
// requests around their creation allocate and free freely: mixed in one
// heap, each long-lived entry splits the free memory the requests reuse,
// which slows every allocation down as the table grows and keeps pages
// from ever being returned. Blocks of one size (the table's entry) come
// from slabs of their own and go back to a free list; the slabs go when the
// last block does. Any other allocation goes to the heap. Not thread-safe:
// the table's mutex guards it.
class blockPool {
 public:
  blockPool() = default;
  blockPool(const blockPool&) = delete;
  blockPool& operator=(const blockPool&) = delete;
  ~blockPool() { releaseSlabs(); }

  // A block of `size` bytes aligned for `align`, or nullptr when the pool
  // keeps blocks of another size (its size is set by the first call).
  void* take(std::size_t size, std::size_t align);
  // Whether p is one of the pool's blocks (what take gave for that size
  // and alignment), given back then.
  bool give(void* p, std::size_t size, std::size_t align);
  std::size_t live() const { return live_; }

 private:
  struct freeBlock {
    freeBlock* next;
  };
  static std::size_t blockSize(std::size_t size);
  void releaseSlabs();

  std::size_t size_ = 0;  // 0 until the first take
  std::size_t live_ = 0;
  freeBlock* free_ = nullptr;
  std::vector<void*> slabs_;
  char* cur_ = nullptr;  // the unused rest of the newest slab
  std::size_t left_ = 0;
};

// The table's allocator over a blockPool.
template <class T>
struct poolAllocator {
  using value_type = T;
  explicit poolAllocator(blockPool* p) noexcept : pool(p) {}
  template <class U>
  poolAllocator(const poolAllocator<U>& o) noexcept : pool(o.pool) {}  // NOLINT: implicit
  T* allocate(std::size_t n) {
    if (n == 1) {
      if (void* p = pool->take(sizeof(T), alignof(T))) return static_cast<T*>(p);
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n == 1 && pool->give(p, sizeof(T), alignof(T))) return;
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const poolAllocator<U>& o) const noexcept {
    return pool == o.pool;
  }
  blockPool* pool;
};

// What a forwarding needs of its session, copied under the table's mutex.
struct sessionTarget {
  std::string tgt;
  std::shared_ptr<platform::http::ReverseProxy> rp;
  proxyid id = 0;
};

class sessionHandler {
 public:
  explicit sessionHandler(std::shared_ptr<logging::Logger> lgr, std::shared_ptr<clock> clk = nullptr);

  // A new session created at `created` (the clock's now by default).
  sessionid newSession(std::string tgt, proxyid id, std::shared_ptr<platform::http::ReverseProxy> rp,
                       std::optional<platform::Time> created = std::nullopt);
  // A new session made for the request at hand, with that request in
  // flight as begin leaves it: the request goes on by handleRequest with
  // the session's target as `begun`.
  sessionid beginNewSession(std::string tgt, proxyid id, std::shared_ptr<platform::http::ReverseProxy> rp);
  // Forwards the request through the session. `client` is the derived
  // client address for the log records; empty, it is worked out from the
  // request when a record needs it (most requests write none). `begun`
  // is the target of a session whose begin was taken for this request.
  platform::http::Task<handleResult> handleRequest(std::string_view id, platform::http::ResponseWriter& w,
                                                   platform::http::Request& r, std::string client = {},
                                                   std::optional<sessionTarget> begun = std::nullopt);
  // Removes the session when it has nothing in flight.
  bool deleteSession(std::string_view id);
  // Removes the idle sessions created before the cut-off, holding the
  // table's mutex for at most `batch` of them at a time.
  std::size_t expireSessions(const platform::Time& cutoff, std::size_t batch = kExpireBatch);
  // Calls fn under the table's mutex for each session until it returns true.
  void forEachSession(const std::function<bool(std::string_view, proxyid, const platform::Time&, uint64_t)>& fn);
  void logAccess(const std::string& tgt, int status, const platform::http::Request& r, std::string client);

  // The load of each alive endpoint as the choice of a target reads it:
  // requests in flight through its sessions, and the later of its last check
  // and the creation of its newest session. The same figures as a walk of
  // every session with addLoad (forEachSession), from counters kept as
  // sessions come and go and requests start and end: O(endpoints).
  endpointLoadTracker endpointLoads(std::vector<endpointProbe> probes);

  // The two halves of a forwarding's bookkeeping. begin raises the
  // session's in-flight count and gives its target (none when there is no
  // such session); end lowers the count when the session is still there.
  std::optional<sessionTarget> begin(std::string_view id);
  void end(std::string_view id);
  // Removes the session whatever it has in flight.
  void remove(std::string_view id);

  std::size_t size();
  // The in-flight count of a session, none when it does not exist.
  std::optional<uint64_t> inflight(std::string_view id);

 private:
  struct hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const {
      // The table's ids are drawn at random from the session alphabet (an id
      // a client makes up is only looked up, never added), so the words of a
      // full id mixed once spread as well as a general string hash, for a
      // fraction of its work (every request hashes its id four times).
      static_assert(kSessionIdLength == 4 * sizeof(uint64_t));
      if (s.size() != kSessionIdLength) return std::hash<std::string_view>{}(s);
      uint64_t w[4];
      std::memcpy(w, s.data(), sizeof(w));
      uint64_t h = (w[0] * 0x9E3779B97F4A7C15ULL) ^ std::rotl(w[1] * 0xC2B2AE3D27D4EB4FULL, 21) ^
                   std::rotl(w[2] * 0x165667B19E3779F9ULL, 42) ^ (w[3] * 0xD6E8FEB86659FD93ULL);
      h ^= h >> 32;
      h *= 0xD6E8FEB86659FD93ULL;
      h ^= h >> 29;
      return static_cast<std::size_t>(h);
    }
    std::size_t operator()(const sessionKey& k) const { return (*this)(k.view()); }
  };
  struct equal {
    using is_transparent = void;
    static std::string_view v(std::string_view s) { return s; }
    static std::string_view v(const sessionKey& k) { return k.view(); }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return v(a) == v(b);
    }
  };
  // Per endpoint: the sum of its sessions' in-flight counts and its sessions
  // from the oldest to the newest (creation times never change, so the
  // newest is the list's end and expiry reads from its start).
  struct endpointTally {
    uint64_t inflight = 0;
    std::size_t count = 0;
    session* oldest = nullptr;
    session* newest = nullptr;
  };
  // Boost's map keeps no list through all its entries as the standard one
  // does: an insertion into an empty bucket touches that bucket alone, not
  // the bucket of the entry that was first before, and a lookup goes from
  // the bucket to its own entries. With sessions of first visits arriving at
  // the request rate, the table is far larger than the caches and every
  // line it touches is a miss.
  using table = boost::unordered_map<sessionKey, session, hash, equal,
                                     poolAllocator<std::pair<const sessionKey, session>>>;
  sessionid make(std::string tgt, proxyid id, std::shared_ptr<platform::http::ReverseProxy> rp,
                 platform::Time created, uint64_t inflight);
  // With the mutex held.
  void link(session& s);
  void erase(table& shard, table::iterator it);
  // The map that holds (or would hold) the session of this id.
  table& shardOf(std::string_view id);

  std::mutex mtx_;
  blockPool pool_;  // before the table, which gives its blocks back
  // The table in kSessionTableShards maps, an id's map chosen by its hash.
  // A map that grows rehashes every entry it holds at once: one map of the
  // few hundred thousand sessions that first visits make in a while held
  // the requests of that moment up for tens of milliseconds. A shard grows
  // with a small part of them.
  std::vector<table> shards_;
  std::unordered_map<proxyid, endpointTally> tallies_;
  std::shared_ptr<logging::Logger> lgr_;
  std::shared_ptr<clock> clk_;
};

inline std::unique_ptr<sessionHandler> newSessionHandler(std::shared_ptr<logging::Logger> lgr,
                                                         std::shared_ptr<clock> clk = nullptr) {
  return std::make_unique<sessionHandler>(std::move(lgr), std::move(clk));
}

// Whether the request is the logout that ends a session: PUT of
// "/api/logout" (query not counted).
bool isLogout(const platform::http::Request& r);

// The client address of the request for the log records (utils'
// GetRemoteHost of its X-Forwarded-For and remote address).
std::string clientOf(const platform::http::Request& r);

}  // namespace tarnisol::loadbalancer
