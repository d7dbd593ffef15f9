// The ingest multiplexer: the ingester's side of the ingest library. Callers
// hand it entries; it queues them and relays them to every configured
// indexer over one authenticated link per destination, numbers tag names
// locally and translates them per link, can spill queued entries to a disk
// cache and reports the ingester's state to the indexers.
//
//   MuxerConfig cfg;
//   cfg.Destinations = {{"tcp://10.0.0.1:4023", "", secret}};
//   cfg.Tags = {"syslog"};
//   auto m = NewMuxer(cfg);                 // state muxStateNew
//   if (!m) return m.error();
//   auto [tag, err] = (*m)->GetTag("syslog");
//   (*m)->WriteEntry(e);                    // once started
//
// Entries are handed over by reference: once a write has accepted an entry
// or a list, the multiplexer and its relay threads use that very object
// (rewriting its tag to a link's number and filling an empty source), so the
// caller must not change or reuse it.
//
// Locks, always in this order: the multiplexer's reader/writer lock `mtx`,
// then a translation table's mutex or the emergency queue's mutex; neither of
// those is held while `mtx` is taken. The counters, the state and the bytes
// of the tag mask are atomic.
#pragma once

// The link layer below never sees the multiplexer: its library and tests are
// built with TARNISOL_INGEST_LINK_LAYER defined.
#ifdef TARNISOL_INGEST_LINK_LAYER
#error "the ingest link must not include the multiplexer"
#endif

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/describe/class.hpp>
#include <nlohmann/json_fwd.hpp>

#include "chancacher/chancacher.hpp"
#include "ingest/attach/attach.hpp"
#include "ingest/config/ingest.hpp"
#include "ingest/entry/entry.hpp"
#include "ingest/entry_buffer.hpp"
#include "ingest/log/writer.hpp"
#include "ingest/logger.hpp"
#include "ingest/link/links.hpp"
#include "ingest/link/ingest_connection.hpp"
#include "ingest/link/timings.hpp"
#include "ingest/muxer/spill_codec.hpp"
#include "ingest/link/wire.hpp"
#include "platform/sync/chan.hpp"
#include "platform/sync/context.hpp"
#include "platform/error.hpp"
#include "platform/net/net.hpp"
#include "platform/sync/rwlock.hpp"
#include "platform/time/time.hpp"
#include "platform/time/time_source.hpp"
#include "platform/sync/waitgroup.hpp"

namespace tarnisol::ingest {

using entry::EntryTag;

// ---- errors ----

extern platform::Error ErrEmptyAuth;            // "Ingest key is empty"
extern platform::Error ErrNoTargets;            // "No connections specified"
extern platform::Error errInvalidMaxEntrySize;  // "Invalid Max-Entry-Size, max 1GB"
// ErrOversizedEntry ("Entry data exceeds maximum size") is the wire format's.
extern platform::Error errInvalidTagValue;      // "Invalid tag value"
extern platform::Error ErrInvalidEntry;         // "Invalid entry value"
extern platform::Error ErrWriteTimeout;         // "Timed out waiting to write entry"
extern platform::Error ErrTagNotFound;          // "Tag not found"
extern platform::Error ErrTagMapInvalid;        // "Tag map invalid"
extern platform::Error ErrNotReady;             // "Not ready to start"
extern platform::Error ErrAllConnsDown;         // "All connections down"
extern platform::Error ErrConnectionTimeout;    // "Connection timeout"
extern platform::Error ErrEmergencyListOverflow;  // "Emergency list overflow"
extern platform::Error ErrFailedAuthHashGen;    // "Failed to generate authentication hash"
// ErrTimeout ("Timed out waiting for ingesters") is the entry writer's.
// Offered to callers; Sync and SyncContext time out with ErrTimeout.
extern platform::Error ErrSyncTimeout;          // "Sync timed out"

// ---- constants ----

// The most tag names a multiplexer numbers (0xFFFF is the ingester's own).
inline constexpr std::size_t MAX_TAG_COUNT = 0xFFFF;
// Queue depths without a disk cache.
inline constexpr int64_t defaultChannelSize = 128;
inline constexpr int64_t maxChannelSize = 4096;
// Entries kept of the multiplexer's own log lines while no link is hot.
inline constexpr uint64_t logBufferSize = 4096;
inline constexpr const char* tagCacheName = "tagcache";
// The emergency queue's bound unless configured.
inline constexpr int64_t defaultEmergencyEntries = 100000;
inline constexpr int64_t defaultEmergencyBytes = int64_t{256} << 20;

// ---- configuration ----

// One destination.
struct Target {
  std::string Address;  // scheme and address ("tcp://host:port")
  std::string Tenant;   // empty: none
  std::string Secret;   // the shared ingest secret
};

// A destination whose connection thread gave up.
struct TargetError {
  std::string Address;
  platform::Error Error;
};

struct MuxerConfig : config::IngestStreamConfig {
  static constexpr std::string_view kTypeName = "ingest.MuxerConfig";
  std::vector<Target> Destinations;
  std::vector<std::string> Tags;
  std::string PublicKey;  // client certificate and key files for TLS links
  std::string PrivateKey;
  bool VerifyCert = false;
  int64_t CacheDepth = 0;
  std::string CachePath;  // empty: no disk cache
  int64_t CacheSize = 0;  // MiB per spilling cache; 0: no limit
  std::string CacheMode;  // "always", "fail" or anything else
  std::string LogLevel;   // carried for the caller
  std::shared_ptr<::tarnisol::ingest::Logger> Logger;  // none: everything is dropped
  std::string IngesterName;
  std::string IngesterVersion;
  std::string IngesterUUID;  // when set, a valid UUID text
  std::string IngesterLabel;
  int64_t RateLimitBps = 0;  // bytes per second over all links; <= 0: unlimited
  platform::net::IP LogSourceOverride;
  attach::AttachConfig Attach;
  uint16_t MinVersion = 0;
  int64_t MaxEntrySize = 0;  // 0: MAX_ENTRY_SIZE
  // What the emergency queue holds at most before it spills to the disk
  // cache or drops its oldest entries; 0: 100,000 entries, 256 MiB.
  int64_t EmergencyMaxEntries = 0;
  int64_t EmergencyMaxBytes = 0;
};

// The same settings for destinations that share one secret and one tenant.
struct UniformMuxerConfig : config::IngestStreamConfig {
  static constexpr std::string_view kTypeName = "ingest.UniformMuxerConfig";
  std::vector<std::string> Destinations;
  std::vector<std::string> Tags;
  std::string Tenant;
  std::string Auth;  // the shared secret
  std::string PublicKey;
  std::string PrivateKey;
  bool VerifyCert = false;
  int64_t CacheDepth = 0;
  std::string CachePath;
  int64_t CacheSize = 0;
  std::string CacheMode;
  std::string LogLevel;
  std::shared_ptr<::tarnisol::ingest::Logger> Logger;
  std::string IngesterName;
  std::string IngesterVersion;
  std::string IngesterUUID;
  std::string IngesterLabel;
  int64_t RateLimitBps = 0;
  platform::net::IP LogSourceOverride;
  attach::AttachConfig Attach;
  uint16_t MinVersion = 0;
  int64_t MaxEntrySize = 0;
};

// ---- records shared by the multiplexer's parts ----

enum muxState : int {
  muxStateNew = 0,      // built, not started
  muxStateRunning = 1,  // started
  muxStateClosed = 2,   // closed
};

// One bit per local tag number: number n is bit n % 8 of byte n / 8.
class tagMaskTracker {
 public:
  bool has(EntryTag t) const { return (b_[t >> 3].load(std::memory_order_acquire) >> (t & 7)) & 1; }
  void set(EntryTag t) { b_[t >> 3].fetch_or(static_cast<uint8_t>(1u << (t & 7)), std::memory_order_acq_rel); }

 private:
  std::array<std::atomic<uint8_t>, 8192> b_{};
};

// A count that many writer threads add to at once: each thread adds on a
// cache line of its own (one of kStripes, picked once per thread), so the
// writers do not take one line from each other on every entry; a read sums
// the lines. Reads see every add that happened before them.
class stripedCount {
 public:
  uint64_t load() const {
    uint64_t n = 0;
    for (const auto& s : s_) n += s.v.load(std::memory_order_acquire);
    return n;
  }
  void fetch_add(uint64_t d) { s_[stripe()].v.fetch_add(d, std::memory_order_acq_rel); }
  stripedCount& operator+=(uint64_t d) {
    fetch_add(d);
    return *this;
  }
  // Sets the whole count; not for use while others add.
  stripedCount& operator=(uint64_t n) {
    for (auto& s : s_) s.v.store(0, std::memory_order_relaxed);
    s_[0].v.store(n, std::memory_order_release);
    return *this;
  }

 private:
  static constexpr std::size_t kStripes = 8;
  static std::size_t stripe();
  struct alignas(64) line {
    std::atomic<uint64_t> v{0};
  };
  std::array<line, kStripes> s_{};
};

struct unNegotiatedTag {
  EntryTag local = 0;
  std::string name;
};

// The translation table of one link: `active` holds the link's number for
// each local number 0 up to its length less one; `toNegotiate` the tags
// added after the link was set up, in the order they were queued. Changed
// under its own mutex: `toNegotiate` by any caller and the relay thread,
// `active` by the relay thread only.
class tagTrans {
 public:
  platform::Error registerTag(EntryTag local, EntryTag remote);
  void clearToNegotiate(int64_t count);
  platform::Error registerTagForNegotiation(const std::string& name, EntryTag local);

  // Copies taken under the mutex.
  std::vector<EntryTag> Active() const;
  std::vector<unNegotiatedTag> ToNegotiate() const;
  // Turns link numbers back into local ones: 0xFFFF stays, any other the
  // first position of `active` holding it, else 0.
  void toLocal(std::span<const std::shared_ptr<entry::Entry>> ents) const;
  EntryTag toLocal(EntryTag remote) const;

 private:
  friend class IngestMuxer;
  friend struct connSet;
  mutable std::mutex mtx_;
  std::vector<unNegotiatedTag> toNegotiate_;
  std::vector<EntryTag> active_;
};

// What a relay thread holds for its current link.
struct connSet {
  std::shared_ptr<IngestConnection> ig;
  std::shared_ptr<tagTrans> tt;
  std::string dst;        // the destination's address
  platform::net::IP src;  // the link's local address, for entries without one

  // The link's number for a local number, negotiating queued tags on the
  // way; errInvalidTagValue for a number the link cannot learn.
  std::pair<EntryTag, platform::Error> translateTag(EntryTag local) const;
};

// An entry or a batch that was not delivered.
struct emStruct {
  std::shared_ptr<entry::Entry> e;
  std::vector<std::shared_ptr<entry::Entry>> ents;
};

class IngestMuxer;

// Entries and batches no link took, oldest first, in local numbers. Each
// operation holds the mutex for its own work only; `clear` writes without it.
struct emergencyQueue {
  std::mutex mtx;
  std::deque<emStruct> lst;
  // The bound; what lies past it is handed back by push, oldest first.
  std::size_t maxEntries = static_cast<std::size_t>(defaultEmergencyEntries);
  uint64_t maxBytes = static_cast<uint64_t>(defaultEmergencyBytes);
  uint64_t entries = 0;  // entries held (a batch counts each of its own)
  uint64_t bytes = 0;
  bool overflowing = false;  // an overflow episode: set at the bound, cleared below it

  struct pushed {
    std::vector<emStruct> over;  // taken off the front to keep the bound
    bool episode = false;        // this push began an overflow episode
  };
  pushed push(std::shared_ptr<entry::Entry> e, std::vector<std::shared_ptr<entry::Entry>> ents);
  std::size_t len();
  // (entry, batch, taken)
  std::tuple<std::shared_ptr<entry::Entry>, std::vector<std::shared_ptr<entry::Entry>>, bool> pop();
  // True when the queue was emptied onto the link; whatever fails is put
  // back at the end (the multiplexer's park handles the bound).
  bool clear(IngestMuxer& m, const std::shared_ptr<IngestConnection>& ig, const std::shared_ptr<tagTrans>& tt);
};

// A ditto block on its way to a relay thread: the caller's entries and the
// operation that receives the outcome.
// Barriers for a relay thread (relay.hpp): it answers each one (true)
// between two steps, so an answer says that nothing it took from the queues
// before the barrier is still in its hands. A closed queue of barriers: the
// relay has ended, holding nothing.
using relayBarriers = platform::Chan<platform::Chan<bool>>;
// Answers every barrier waiting in `b`.
inline void answerBarriers(const relayBarriers& b) {
  while (auto ask = b.TryReceive()) (void)ask->TrySend(true);
}

struct dittoBlock {
  std::span<entry::Entry> ents;
  std::function<void(platform::Error)> cb;
};

// What a relay thread remembers of the last report it sent: its time (zero
// before the first, which is then due at once), its entry count, and the
// change count of the record it was built from.
struct ingesterReport {
  platform::Time lastTime;
  uint64_t lastEntries = 0;
  uint64_t lastChange = 0;
};

// A report built for a relay thread: due or not, the record, the change
// count it reflects, and why it could not be trimmed (still due).
struct stateReport {
  bool due = false;
  IngesterState state;
  uint64_t change = 0;
  platform::Error err;
};

// The multiplexer's fixed durations and clock; tests may scale them down.
struct muxerTimings {
  platform::Duration StateReportInterval = platform::Second * 300;  // a report at least this often
  platform::Duration StateReportAfterEntries = platform::Second * 30;  // once entries were written
  chancacher::Timings Cache;
  // The wall clock of the state reports (their times and when one is due).
  std::shared_ptr<platform::TimeSource> Clock = platform::SystemTime();

  // Connection threads.
  platform::Duration BackoffStart = platform::Second * 10;   // first back-off wait
  platform::Duration BackoffMax = platform::Second * 300;    // longest back-off wait
  platform::Duration TimedOutWait = platform::Second * 60;   // before dialling after a timed-out sync
  platform::Duration ApprovalPoll = platform::Second * 10;   // between approval queries
  platform::Duration StableLink = platform::Second * 30;     // up this long: the back-off starts again
  // Told every back-off wait before it starts (tests watch the steps).
  std::function<void(platform::Duration)> OnBackoff;
  // Relay threads.
  platform::Duration TickBase = platform::Millisecond * 1500;   // the tick period, plus
  platform::Duration TickJitter = platform::Millisecond * 1500;  // U[0, this) in whole ms
  platform::Duration TickSync = platform::Second * 60;      // the tick's sync
  platform::Duration TickClose = platform::Second * 10;     // closing a link whose tick sync failed
  platform::Duration ReplaceSync = platform::Second * 10;   // syncing a link before it is replaced
  platform::Duration RecycleWait = platform::Second;        // offering an entry back to the queues
  // Logging and lifecycle.
  platform::Duration LogWrite = platform::Second;           // per relayed log line
  platform::Duration SyncPoll = platform::Millisecond * 10;  // Sync's look at the queues
  platform::Duration HotPoll = platform::Millisecond * 50;   // WaitForHot's default tick
  platform::Duration CloseSync = platform::Second;          // Close's sync attempt
  platform::Duration SyncGrace = platform::Second;          // Sync's wait beyond its links' limit
  // The waits of every link the multiplexer sets up.
  linkTimings Link;
};

class IngestMuxer : public IngestLogger, public std::enable_shared_from_this<IngestMuxer> {
 public:
  ~IngestMuxer() override;
  IngestMuxer(const IngestMuxer&) = delete;
  IngestMuxer& operator=(const IngestMuxer&) = delete;

  // ---- tags ----
  // The local number of a name; (0, ErrTagNotFound).
  std::pair<EntryTag, platform::Error> GetTag(const std::string& name);
  // The first name with the number; ("", false).
  std::pair<std::string, bool> LookupTag(EntryTag t);
  std::vector<std::string> KnownTags();
  // The name's local number, adding the name when it is new; the name
  // reaches each link when an entry with it is first sent there.
  std::pair<EntryTag, platform::Error> NegotiateTag(const std::string& name);

  // ---- writes ----
  platform::Error WriteEntry(std::shared_ptr<entry::Entry> e);
  platform::Error WriteEntryContext(const platform::Context& ctx, std::shared_ptr<entry::Entry> e);
  // ErrWriteTimeout after d; d <= 0 queues only when there is room at once.
  platform::Error WriteEntryTimeout(std::shared_ptr<entry::Entry> e, platform::Duration d);
  platform::Error Write(entry::Timestamp ts, EntryTag tag, entry::Bytes data);
  platform::Error WriteContext(const platform::Context& ctx, entry::Timestamp ts, EntryTag tag, entry::Bytes data);
  platform::Error WriteBatch(std::vector<std::shared_ptr<entry::Entry>> b);
  platform::Error WriteBatchContext(const platform::Context& ctx, std::vector<std::shared_ptr<entry::Entry>> b);
  // Waits until a relay thread has written the block (or the context ends
  // before one took it); the block's tags and empty sources are rewritten
  // in place.
  platform::Error DittoWriteContext(const platform::Context& ctx, std::span<entry::Entry> block);
  // Whether a write may wait.
  bool WillBlock();
  // Hot links; (-1, ErrNotRunning) unless running.
  std::pair<int, platform::Error> Hot();

  // ---- lifecycle ----
  // ErrNotReady unless new and without link slots.
  platform::Error Start();
  // Destinations without a hot link; (-1, ErrNotRunning) unless running.
  std::pair<int, platform::Error> Dead();
  // Destinations; (-1, ErrNotRunning) unless running.
  std::pair<int, platform::Error> Size();
  // Until a link is hot; d == 0: no limit.
  platform::Error WaitForHot(platform::Duration d);
  platform::Error WaitForHotContext(const platform::Context& ctx, platform::Duration d);
  // Until everything queued has reached the indexers and they confirmed it;
  // d <= 0: no limit.
  platform::Error Sync(platform::Duration d);
  platform::Error SyncContext(const platform::Context& ctx, platform::Duration d);
  // Stops the threads; with a disk cache whatever was not delivered stays
  // there for the next multiplexer on the directory. Never fails.
  platform::Error Close();
  // The local address of the hot links (the last one that is not
  // 127.0.0.1, in destination order).
  platform::Result<platform::net::IP> SourceIP();

  // ---- logging ----
  // Through the configured logger at depth 4 (the caller's location).
  platform::Error Error(log::Message msg, log::Params params = {}) override;
  platform::Error Errorf(log::Message format, log::FmtArgs args) override;
  platform::Error Info(log::Message msg, log::Params params = {}) override;
  platform::Error Infof(log::Message format, log::FmtArgs args) override;
  platform::Error Warn(log::Message msg, log::Params params = {}) override;
  platform::Error Warnf(log::Message format, log::FmtArgs args) override;
  using IngestLogger::Errorf;
  using IngestLogger::Infof;
  using IngestLogger::Warnf;
  // One formatted log line as an entry of tag 0xFFFF, queued for the
  // indexers (kept in a ring while no link is hot). Never an error.
  platform::Error WriteLog(const platform::Time& ts, std::vector<uint8_t> line);
  // A relay for a structured logger that holds this multiplexer weakly:
  // once the multiplexer is gone its lines go nowhere.
  std::shared_ptr<log::Relay> LogRelay();

  // ---- state reports ----
  // The value's JSON becomes the report's Configuration (Metadata); no value
  // changes nothing. NaN and the infinities are refused.
  platform::Error SetRawConfiguration(const nlohmann::json* v);
  platform::Error SetMetadata(const nlohmann::json* v);
  void RegisterChild(const std::string& name, IngesterState state);
  void UnregisterChild(const std::string& name);

 private:
  friend platform::Result<std::shared_ptr<IngestMuxer>> newMuxer(MuxerConfig c, muxerTimings t);
  // Tests reach the state below through this one accessor
  // (tests/support/muxer_access.hpp).
  friend struct muxerTestAccess;
  // Drains itself into the multiplexer's links and queues.
  friend struct emergencyQueue;
  // Each destination's relay thread (relay.hpp).
  friend class relay;
  IngestMuxer() = default;

  // ---- internal, for the link set-up and the relay threads ----
  // The translation table of a link that negotiated the tag list; the
  // caller holds the read lock (so no tag is added meanwhile).
  std::pair<std::shared_ptr<tagTrans>, platform::Error> newTagTrans(const std::shared_ptr<IngestConnection>& ig);
  bool ingesterStateDirty(uint64_t lastChange);
  stateReport getIngesterState(const ingesterReport& last);
  stateReport getTrimmedState(const ingesterReport& last);

  // Connection threads.
  void connRoutine(std::size_t idx);
  // backoff: the waiting time so far, kept by the caller between calls.
  std::tuple<std::shared_ptr<IngestConnection>, std::shared_ptr<tagTrans>, platform::Error> getConnection(
      const Target& tgt, platform::Duration& backoff);
  bool quitableSleep(platform::Duration d);
  void connFailed(const std::string& addr, platform::Error err);
  void goHot();
  void goDead();
  // Relay threads.
  void writeRelayRoutine(platform::Chan<connSet> cc, platform::Chan<bool> rc);
  std::pair<connSet, bool> getNewConnSet(platform::Chan<connSet>& cc, platform::Chan<bool>& rc,
                                         const relayBarriers& barriers, bool first, bool flag);
  // One wait of a sync on `first`, in a slice of SyncPoll: no error once it
  // came, nullopt when the slice passed (the caller waits again), or
  // ErrAllConnsDown once no link is hot, ErrTimeout past `until` (when
  // bounded), the context's error.
  std::optional<platform::Error> syncWait(platform::SelectCase first, const platform::Context& c, bool bounded,
                                          platform::MonoClock::time_point until);
  void syncAndCloseConnection(const connSet& cs);
  // Recycling.
  void recycleEntry(std::shared_ptr<entry::Entry> e);
  void recycleEntryBatch(std::vector<std::shared_ptr<entry::Entry>> ents);
  void recycleConnection(const std::shared_ptr<IngestConnection>& ig, const std::shared_ptr<tagTrans>& tt);
  // The emergency queue's push with its bound: past it the oldest go to the
  // disk cache or are dropped, and the overflow is logged once an episode.
  void park(std::shared_ptr<entry::Entry> e, std::vector<std::shared_ptr<entry::Entry>> ents);
  // After a failed write of e (tagged `local` here): when the entry itself
  // is at fault (no link can encode it), it is dropped with an error line
  // naming it, and true; the link is then as good as before. Else false.
  bool dropUnsendable(const entry::Entry& e, EntryTag local);
  // Writes the entries as batches of the link, dropping each that
  // dropUnsendable drops (it is left null in the list) and going on after
  // it; tt turns their link numbers back for the line. How many leading
  // entries the link took or dropped, and the link's failure.
  std::pair<std::size_t, platform::Error> writeBatchOn(IngestConnection& ig, const tagTrans* tt,
                                                       std::span<std::shared_ptr<entry::Entry>> ents);

  platform::Error writeEntry(const platform::Context* ctx, std::shared_ptr<entry::Entry> e,
                             std::optional<platform::MonoClock::time_point> deadline, bool noWait);
  platform::Error writeBatch(const platform::Context* ctx, std::vector<std::shared_ptr<entry::Entry>> b);
  platform::Error setRaw(const nlohmann::json* v, bool metadata);
  bool ingesterStateDirtyLocked(uint64_t lastChange);
  bool running();
  int64_t cachedBytes() const;
  platform::Error closeMuxer(bool logLines);
  void setSpilling(bool on);
  void joinThreads();
  void logLine(int level, log::Message msg, log::Params params);

  // ---- the record (the multiplexer's parts share these) ----
  StreamConfiguration cfg;
  platform::Context ctx;
  platform::CancelFunc cf;
  std::atomic<int32_t> connHot{0};
  std::atomic<int32_t> connDead{0};
  stripedCount entryCount;
  stripedCount byteCount;
  platform::RWMutex mtx;
  std::vector<std::shared_ptr<IngestConnection>> igst;
  std::vector<std::shared_ptr<tagTrans>> tagTranslators;
  std::vector<Target> dests;
  std::vector<TargetError> errDest;
  tagMaskTracker tc;
  std::vector<std::string> tags;
  std::map<std::string, EntryTag> tagMap;
  std::string pubKey;
  std::string privKey;
  bool verifyCert = false;
  platform::Chan<std::shared_ptr<entry::Entry>> eChan;
  platform::Chan<std::shared_ptr<entry::Entry>> eChanOut;
  platform::Chan<std::vector<std::shared_ptr<entry::Entry>>> bChan;
  platform::Chan<std::vector<std::shared_ptr<entry::Entry>>> bChanOut;
  platform::Chan<dittoBlock> dittoChan;
  emergencyQueue eq;
  platform::Signal writeBarrier;
  platform::Chan<bool> upChan;
  platform::Chan<platform::Error> errChan;
  platform::WaitGroup wg;
  std::atomic<muxState> state{muxStateNew};
  std::string hostname;
  std::string appname;
  std::shared_ptr<Logger> lgr;
  bool cacheEnabled = false;
  std::string cachePath;
  int64_t cacheSize = 0;
  std::shared_ptr<chancacher::ChanCacher<std::shared_ptr<entry::Entry>>> cache;
  std::shared_ptr<chancacher::ChanCacher<std::vector<std::shared_ptr<entry::Entry>>>> bcache;
  bool cacheAlways = false;
  std::string name;
  std::string version;
  std::string uuid;
  std::shared_ptr<parent> rateParent;
  platform::net::IP logSourceOverride;
  IngesterState ingesterState;
  // Counts the caller's changes of ingesterState; a relay thread reports
  // while the count differs from the one of its last report.
  uint64_t ingesterStateUpdated = 0;
  EntryBuffer logbuff;
  platform::Time start;
  std::shared_ptr<attach::Attacher> attacher;
  bool attachActive = false;
  uint16_t minVersion = 0;
  int64_t maxEntrySize = 0;
  muxerTimings timings;
  // The connection and relay threads, joined by Close (and the destructor).
  std::mutex threadsMtx;
  std::vector<std::thread> threads;
  bool threadsJoined = false;
  // Each relay's barriers (relay.hpp), under threadsMtx: a sync waits for
  // their answers, so that what a relay took from the queues before has
  // reached its link.
  std::vector<relayBarriers> relaysBarriers;
};

// ---- construction ----

// Descriptions for the run-time type records: members and operations.
BOOST_DESCRIBE_STRUCT(Target, (), (Address, Tenant, Secret))
BOOST_DESCRIBE_STRUCT(TargetError, (), (Address, Error))
BOOST_DESCRIBE_STRUCT(MuxerConfig, (config::IngestStreamConfig),
                      (Destinations, Tags, PublicKey, PrivateKey, VerifyCert, CacheDepth, CachePath, CacheSize,
                       CacheMode, LogLevel, Logger, IngesterName, IngesterVersion, IngesterUUID, IngesterLabel,
                       RateLimitBps, LogSourceOverride, Attach, MinVersion, MaxEntrySize))
BOOST_DESCRIBE_STRUCT(UniformMuxerConfig, (config::IngestStreamConfig),
                      (Destinations, Tags, Tenant, Auth, PublicKey, PrivateKey, VerifyCert, CacheDepth, CachePath,
                       CacheSize, CacheMode, LogLevel, Logger, IngesterName, IngesterVersion, IngesterUUID,
                       IngesterLabel, RateLimitBps, LogSourceOverride, Attach, MinVersion, MaxEntrySize))
// Its exported operations, the formatted log pass-throughs in the form of
// IngestLogger. LogRelay is not among them: it only hands a structured
// logger a weak holder, and WriteLog is the relay operation itself.
BOOST_DESCRIBE_STRUCT(IngestMuxer, (),
                      (GetTag, LookupTag, KnownTags, NegotiateTag, WriteEntry, WriteEntryContext, WriteEntryTimeout,
                       Write, WriteContext, WriteBatch, WriteBatchContext, DittoWriteContext, WillBlock, Hot, Start,
                       Dead, Size, WaitForHot, WaitForHotContext, Sync, SyncContext, Close, SourceIP, Error,
                       (platform::Error(log::Message, log::FmtArgs)) Errorf, Info,
                       (platform::Error(log::Message, log::FmtArgs)) Infof, Warn,
                       (platform::Error(log::Message, log::FmtArgs)) Warnf, WriteLog, SetRawConfiguration,
                       SetMetadata, RegisterChild, UnregisterChild))

platform::Result<std::shared_ptr<IngestMuxer>> NewMuxer(MuxerConfig c);
platform::Result<std::shared_ptr<IngestMuxer>> NewUniformMuxer(UniformMuxerConfig c);
platform::Result<std::shared_ptr<IngestMuxer>> NewIngestMuxer(std::vector<Target> dests, std::vector<std::string> tags,
                                                              std::string pubKey, std::string privKey);
platform::Result<std::shared_ptr<IngestMuxer>> NewIngestMuxerExt(std::vector<Target> dests,
                                                                 std::vector<std::string> tags, std::string pubKey,
                                                                 std::string privKey, int64_t bufferSize);
platform::Result<std::shared_ptr<IngestMuxer>> NewUniformIngestMuxer(std::vector<std::string> dests,
                                                                     std::vector<std::string> tags,
                                                                     std::string authString, std::string pubKey,
                                                                     std::string privKey, std::string remoteKey);
platform::Result<std::shared_ptr<IngestMuxer>> NewUniformIngestMuxerExt(std::vector<std::string> dests,
                                                                        std::vector<std::string> tags,
                                                                        std::string authString, std::string pubKey,
                                                                        std::string privKey, std::string remoteKey,
                                                                        int64_t bufferSize);

// NewMuxer with the given timings and clock.
platform::Result<std::shared_ptr<IngestMuxer>> newMuxer(MuxerConfig c, muxerTimings t);

// The tag cache of a cache directory ("tagcache"): an empty map when the
// file cannot be examined or is empty.
platform::Result<std::map<std::string, EntryTag>> readTagCache(const std::string& dir);
platform::Error writeTagCache(const std::map<std::string, EntryTag>& m, const std::string& dir);
// The map of a tag cache's stream; the decoder's error.
platform::Result<std::map<std::string, EntryTag>> decodeTagCache(platform::gob::ReadFn read);

}  // namespace tarnisol::ingest
