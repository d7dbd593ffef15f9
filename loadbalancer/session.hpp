// Sticky sessions: the table of sessions named by the cookie
// "tarnisol-proxy-id", one forwarding through a session with what it came
// to, and the choice of the least-loaded endpoint for a new session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <array>
#include <atomic>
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

#include "loadbalancer/endpoints.hpp"
#include "loadbalancer/session_table.hpp"
#include "loadbalancer/timings.hpp"
#include "pkg/logging/logging.hpp"
#include "platform/error.hpp"
#include "platform/http/http.hpp"
#include "platform/sync/short_locks.hpp"
#include "platform/time/time.hpp"
#include "platform/time/time_source.hpp"

namespace tarnisol::loadbalancer {

inline constexpr std::string_view kSessionCookie = "tarnisol-proxy-id";
inline constexpr std::size_t kSessionIdLength = 32;
inline constexpr std::string_view kSessionAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// Sessions that expiry walks past (removing the idle ones) per hold of the
// table's mutex.
inline constexpr std::size_t kExpireBatch = 256;
// Entries that the sweep of a full table passes at most for one new
// session (a sequential read of 256 KiB).
inline constexpr std::size_t kSweepSteps = 4096;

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

// What a forwarding needs of its session: the endpoint's name, reverse
// proxy and id, shared by every session made with them.
struct sessionTarget {
  std::string tgt;
  std::shared_ptr<platform::http::ReverseProxy> rp;
  proxyid id = 0;
};

// One sticky session as the table keeps it, in a cache line: its id, its
// requests in flight (`lock`), whether a request came back to it since the
// table's sweep last passed it (`used`), its target (a slot of the table's
// targets), its creation time (Unix nanoseconds, held to what they can say,
// and the monotonic reading) and its place among the sessions of its
// endpoint. Entries are left unwritten until they are made. (Requests in
// flight hold a connection each: far fewer than 2^31.)
struct session {
  sessionKey key;
  uint32_t lock : 31;
  uint32_t used : 1;
  uint32_t target;
  int64_t wall;
  int64_t mono;  // kNoMonotonic without a reading
  // The sessions of the same endpoint in order of creation (see
  // sessionHandler): entry numbers, none at the ends.
  uint32_t older;
  union {
    uint32_t newer;
    uint32_t nextFree;  // a free entry's place in the store's free list
  };
};
static_assert(sizeof(session) == 64);

// The table holds at most `maxSessions` sessions (kMaxSessions by default).
// A new session that finds it full ends an idle one to make room: a sweep
// goes round the entries in their order in the store, passing over the
// sessions with requests in flight and, once, those that a request came
// back to since it last passed them (clearing that mark), and ends the
// first other one. What it ends is the idle session whose last request is
// about the oldest, without any bookkeeping on a request's way (a session
// that a client keeps using is passed over). Sessions with requests in
// flight are never ended: when the sweep finds nothing to end within
// kSweepSteps entries the table goes over its bound for a while, and the
// next new sessions end two each until it is back.
//
// A table owned by a shared pointer lets a websocket's tunnel run on by
// itself once its request road has switched it (the tunnel keeps the table
// until it ends); one made otherwise keeps the road waiting for the tunnel.
class sessionHandler : public std::enable_shared_from_this<sessionHandler> {
 public:
  explicit sessionHandler(std::shared_ptr<logging::Logger> lgr, std::shared_ptr<platform::TimeSource> clk = nullptr,
                          std::size_t maxSessions = kMaxSessions);

  // A new session created at `created` (the time source's Now by default).
  sessionid newSession(std::string_view tgt, proxyid id, const std::shared_ptr<platform::http::ReverseProxy>& rp,
                       std::optional<platform::Time> created = std::nullopt);
  // A new session made for the request at hand, with that request in
  // flight as begin leaves it: the request goes on by handleRequest with
  // the session's target (given here) as `begun`. The id is its key's view.
  std::pair<sessionKey, std::shared_ptr<const sessionTarget>> beginNewSession(
      std::string_view tgt, proxyid id, const std::shared_ptr<platform::http::ReverseProxy>& rp);
  // Forwards the request through the session. `client` is the derived
  // client address for the log records; empty, it is worked out from the
  // request when a record needs it (most requests write none). `begun`
  // is the target of a session whose begin was taken for this request.
  platform::http::Task<handleResult> handleRequest(std::string_view id, platform::http::ResponseWriter& w,
                                                   platform::http::Request& r, std::string client = {},
                                                   std::shared_ptr<const sessionTarget> begun = nullptr);
  // Removes the session when it has nothing in flight.
  bool deleteSession(std::string_view id);
  // Removes the idle sessions created before the cut-off, holding the
  // table's mutex for at most `batch` of them at a time.
  std::size_t expireSessions(const platform::Time& cutoff, std::size_t batch = kExpireBatch);
  // Calls fn under the table's mutex for each session until it returns true.
  void forEachSession(const std::function<bool(std::string_view, proxyid, const platform::Time&, uint64_t)>& fn);
  void logAccess(const std::string& tgt, int status, const platform::http::Request& r, std::string client);
  void logAccess(const std::string& tgt, int status, std::string method, std::string userAgent, std::string client);

  // The load of each alive endpoint as the choice of a target reads it:
  // requests in flight through its sessions, and the later of its last check
  // and the creation of its newest session. The same figures as a walk of
  // every session with addLoad (forEachSession), from counters kept as
  // sessions come and go and requests start and end: O(endpoints).
  endpointLoadTracker endpointLoads(std::vector<endpointProbe> probes);

  // The two halves of a forwarding's bookkeeping. begin raises the
  // session's in-flight count and gives its target (none when there is no
  // such session); end lowers the count when the session is still there.
  std::shared_ptr<const sessionTarget> begin(std::string_view id);
  void end(std::string_view id);
  // Removes the session whatever it has in flight.
  void remove(std::string_view id);

  std::size_t size();
  std::size_t limit() const { return max_; }
  // Sessions ended to make room since the last call.
  uint64_t takeEnded();
  // The in-flight count of a session, none when it does not exist.
  std::optional<uint64_t> inflight(std::string_view id);

 private:
  static constexpr uint32_t kNoEntry = UINT32_MAX;
  // Per endpoint: the sum of its sessions' in-flight counts and its sessions
  // from the oldest to the newest (creation times never change, so the
  // newest is the list's end and expiry reads from its start).
  struct endpointTally {
    proxyid id = 0;
    uint64_t inflight = 0;
    std::size_t count = 0;
    uint32_t oldest = kNoEntry;
    uint32_t newest = kNoEntry;
    uint32_t target = kNoEntry;  // the slot of its newest session's target
  };
  // A target and the number of sessions that name it.
  struct targetSlot {
    std::shared_ptr<const sessionTarget> t;
    std::size_t refs = 0;
    uint32_t tally = 0;
  };

  // With the mutex held. The entry of the id, kNoEntry when none.
  uint32_t find(std::string_view id) const;
  uint32_t find(const sessionKey& key, uint32_t h) const;
  std::pair<sessionKey, std::shared_ptr<const sessionTarget>> make(
      std::string_view tgt, proxyid id, const std::shared_ptr<platform::http::ReverseProxy>& rp,
      const platform::Time& created, uint32_t inflight);
  // The target slot for these (a new one when the endpoint's newest
  // differs), with one more session naming it.
  uint32_t targetFor(std::string_view tgt, proxyid id, const std::shared_ptr<platform::http::ReverseProxy>& rp);
  endpointTally& tallyOf(const session& s) { return tallies_[targets_[s.target].tally]; }
  void link(uint32_t n);
  void erase(uint32_t n);
  // With the table full: ends idle sessions (see the class) to make room
  // for one more.
  void makeRoom();
  // Whether a shared pointer owns the table (once it does, it does until
  // the end). Remembered: a weak pointer made for each request would write
  // the control block that every I/O thread shares.
  bool shared() const;

  mutable std::atomic<bool> shared_{false};
  // Taken twice by every request (begin, end) for a few tens of
  // nanoseconds: a thread that finds it held spins rather than sleeps.
  platform::AdaptiveMutex mtx_;
  entryStore<session> store_;
  idIndex index_;
  std::vector<targetSlot> targets_;
  std::vector<uint32_t> freeTargets_;
  std::vector<endpointTally> tallies_;
  std::vector<uint32_t> freeTallies_;
  std::unordered_map<proxyid, uint32_t> tallyOf_;
  std::shared_ptr<logging::Logger> lgr_;
  std::shared_ptr<platform::TimeSource> clk_;
  const std::size_t max_;
  uint32_t hand_ = 0;  // the entry the sweep goes on from
  uint64_t ended_ = 0;
};

inline std::unique_ptr<sessionHandler> newSessionHandler(std::shared_ptr<logging::Logger> lgr,
                                                         std::shared_ptr<platform::TimeSource> clk = nullptr,
                                                         std::size_t maxSessions = kMaxSessions) {
  return std::make_unique<sessionHandler>(std::move(lgr), std::move(clk), maxSessions);
}

// Whether the request is the logout that ends a session: PUT of
// "/api/logout" (query not counted).
bool isLogout(const platform::http::Request& r);

// The client address of the request for the log records (utils'
// GetRemoteHost of its X-Forwarded-For and remote address).
std::string clientOf(const platform::http::Request& r);

}  // namespace tarnisol::loadbalancer
