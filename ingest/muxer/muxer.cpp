// The multiplexer's construction and its tag cache file.
#include "ingest/muxer/muxer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <set>
#include <shared_mutex>

#include "ingest/log/logger.hpp"
#include "ingest/log/param.hpp"
#include "ingest/tags.hpp"
#include "platform/os/file.hpp"
#include "platform/text/fmt.hpp"
#include "platform/gob/gob.hpp"
#include "platform/os/path.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/uuid.hpp"

namespace tarnisol::ingest {

namespace gob = platform::gob;
using platform::Fail;

// Shared error values, returned as they are by the checks below: ErrEmptyAuth and ErrNoTargets
// come from NewUniformMuxer, errInvalidMaxEntrySize from newMuxer.
platform::Error ErrEmptyAuth = platform::NewError("Ingest key is empty");
platform::Error ErrNoTargets = platform::NewError("No connections specified");
platform::Error errInvalidMaxEntrySize = platform::NewError("Invalid Max-Entry-Size, max 1GB");
platform::Error errInvalidTagValue = platform::NewError("Invalid tag value");
platform::Error ErrInvalidEntry = platform::NewError("Invalid entry value");
platform::Error ErrWriteTimeout = platform::NewError("Timed out waiting to write entry");
platform::Error ErrTagNotFound = platform::NewError("Tag not found");
platform::Error ErrTagMapInvalid = platform::NewError("Tag map invalid");

namespace {

// MiB to bytes; a size too large for 64 bits is as good as no limit, and a
// negative one stays negative for the cache to refuse.
int64_t MiB(int64_t n) {
  if (n < 0) return -1;
  // The test divides the limit instead of multiplying n, since the product itself could overflow.
  // The largest n that is still multiplied is 8796093022207; one more returns INT64_MAX. An n of 2
  // gives 2097152.
  if (n > INT64_MAX / 1048576) return INT64_MAX;
  return n * 1048576;
}

std::string HostName() {
  // The buffer starts zeroed and gethostname is told of one byte less, so the text ends in a zero
  // even when a long name is cut short.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == 0) return "(cannot determine hostname)";
  return buf;
}

// Logs what a spilling cache tells of its disk. It holds the logger, not
// the multiplexer, since a cache may still report while the multiplexer's
// record goes.
chancacher::Reporter CacheReporter(std::shared_ptr<Logger> lgr, std::string dir) {
  return [lgr = std::move(lgr), dir = std::move(dir)](const chancacher::Report& r) {
    using chancacher::Report;
    // A resumed disk is logged as information, the other three kinds as errors. The count is
    // logged for Lost alone. The directory in each line tells the entry cache from the batch
    // cache, as both report through the same logger.
    switch (r.kind) {
      case Report::WriteFailed:
        (void)lgr->ErrorWithDepth(4, "disk cache write failed, entries wait in memory",
                                  {log::KV("cache", dir), log::KV("error", r.err)});
        break;
      case Report::WritesResumed:
        (void)lgr->InfoWithDepth(4, "disk cache writes resumed", {log::KV("cache", dir)});
        break;
      case Report::Unencodable:
        (void)lgr->ErrorWithDepth(4, "entry cannot be written to the disk cache, it waits in memory",
                                  {log::KV("cache", dir), log::KV("error", r.err)});
        break;
      case Report::Lost:
        (void)lgr->ErrorWithDepth(4, "entries lost: the disk cache could not take them",
                                  {log::KV("cache", dir), log::KV("count", r.count), log::KV("error", r.err)});
        break;
    }
  };
}

// The scheme of a destination string, lower-cased ("tls" of "TLS://a:1").
std::string Scheme(const std::string& dst) {
  auto pos = dst.find("://");
  // A destination without "://" has no scheme and gives an empty string, so "a:1" never matches
  // "tls" in newMuxer.
  if (pos == std::string::npos) return {};
  return platform::strings::ToLower(std::string_view(dst).substr(0, pos));
}

}  // namespace

// ---- the tag cache ----

platform::Result<std::map<std::string, EntryTag>> readTagCache(const std::string& dir) {
  const std::string path = platform::filepath::Join(dir, tagCacheName);
  struct stat st;
  // A file that cannot be found or has no bytes counts as an empty cache, so a first start goes on
  // with no names. Only a file with content can fail to open or decode.
  if (::stat(path.c_str(), &st) != 0 || st.st_size == 0) return std::map<std::string, EntryTag>{};
  auto f = platform::File::Open(path, O_RDONLY);
  if (!f) return Fail(platform::Errorf("Failed to open tagcache: %w", f.error()));
  // The reader borrows f by reference. That holds because decodeTagCache finishes decoding before
  // it returns, while f is still open.
  auto m = decodeTagCache([&f](std::span<uint8_t> p) { return f->Read(p); });
  if (!m) return Fail(platform::Errorf("Could not decode tagcache: %w", m.error()));
  return m;
}

platform::Result<std::map<std::string, EntryTag>> decodeTagCache(gob::ReadFn read) {
  gob::Decoder dec(std::move(read));
  std::map<std::string, EntryTag> m;
  // On a decoding error the map is dropped, so a caller never sees a half-filled one.
  if (platform::Error err = dec.Decode(m)) return Fail(err);
  return m;
}

platform::Error writeTagCache(const std::map<std::string, EntryTag>& m, const std::string& dir) {
  // The map is encoded in full before the file is touched, so an encoding failure leaves the
  // previous tag cache as it was.
  auto bytes = gob::Marshal(m);
  if (!bytes) return bytes.error();
  return platform::WriteFileAtomic(platform::filepath::Join(dir, tagCacheName), *bytes, 0660);
}

// ---- construction ----

platform::Result<std::shared_ptr<IngestMuxer>> newMuxer(MuxerConfig c, muxerTimings t) {
  // The cheap checks of the configuration come first, before a cache directory, a channel or the
  // tag file is touched.
  if (c.Tags.size() > MAX_TAG_COUNT) return Fail(errTooManyTags);
  int64_t maxEntrySize = c.MaxEntrySize;
  if (maxEntrySize == 0) {
    // Zero asks for the largest size allowed. A negative size is refused by the next test: cast to
    // unsigned, -1 becomes 18446744073709551615, far above the maximum.
    maxEntrySize = static_cast<int64_t>(MAX_ENTRY_SIZE);
  } else if (static_cast<uint64_t>(maxEntrySize) > uint64_t{MAX_ENTRY_SIZE}) {
    return Fail(errInvalidMaxEntrySize);
  }
  for (const auto& tag : c.Tags) {
    if (platform::Error err = CheckTag(tag)) return Fail(platform::Errorf("Invalid tag %q %v", tag, err));
  }
  // From here on lgr is never null: without a configured logger it is one that discards its lines.
  // The cache reporters, the names read below and the certificate warning rely on this.
  std::shared_ptr<Logger> lgr = c.Logger ? c.Logger : std::shared_ptr<Logger>(log::NewDiscardLogger());

  std::shared_ptr<IngestMuxer> m(new IngestMuxer());
  m->timings = std::move(t);
  if (!c.CachePath.empty()) {
    // The caches write entries in the object encoding, which knows them by
    // the entry model's registrations (made here when the program's start-up
    // work has not made them yet).
    entry::Startup();
    // Released again (threads ended, locks freed) when a later step fails
    // and the record goes.
    const std::string edir = platform::filepath::Join(c.CachePath, "e");
    // Single entries and batches of entries spill to directories of their own, "e" and "b", under
    // the cache path. The tag cache file lies beside them.
    const std::string bdir = platform::filepath::Join(c.CachePath, "b");
    auto ec = chancacher::NewChanCacher<std::shared_ptr<entry::Entry>>(c.CacheDepth, edir, MiB(c.CacheSize),
                                                                       m->timings.Cache);
    if (!ec) return Fail(ec.error());
    m->cache = *ec;
    m->cache->SetReporter(CacheReporter(lgr, edir));
    auto bc = chancacher::NewChanCacher<std::vector<std::shared_ptr<entry::Entry>>>(c.CacheDepth, bdir,
                                                                                    MiB(c.CacheSize), m->timings.Cache);
    if (!bc) return Fail(bc.error());
    m->bcache = *bc;
    m->bcache->SetReporter(CacheReporter(lgr, bdir));
    // Only the lower-case form counts.
    if (c.CacheMode == "fail") {
      // Both caches must be stopped together, since single entries and batches take separate ways
      // through the multiplexer.
      m->cache->CacheStop();
      m->bcache->CacheStop();
    }
    // With a cache the two ends are different channels: what is put into In passes through the
    // cache before it is read from Out. Without one, the branch below makes both names refer to
    // the same channel.
    m->eChan = m->cache->In;
    m->eChanOut = m->cache->Out;
    m->bChan = m->bcache->In;
    m->bChanOut = m->bcache->Out;
  } else {
    int64_t depth = c.CacheDepth;
    // Zero or a negative depth means the default and a larger one than maxChannelSize is cut to
    // it, so the cast to an unsigned size below never sees a negative number.
    if (depth <= 0) depth = defaultChannelSize;
    if (depth > maxChannelSize) depth = maxChannelSize;
    m->eChan = m->eChanOut = platform::Chan<std::shared_ptr<entry::Entry>>(static_cast<std::size_t>(depth));
    m->bChan = m->bChanOut =
        platform::Chan<std::vector<std::shared_ptr<entry::Entry>>>(static_cast<std::size_t>(depth));
  }

  // Without a configured UUID the attacher gets the default-made value; a configured one that does
  // not parse ends the construction.
  platform::UUID uid;
  if (!c.IngesterUUID.empty()) {
    auto u = platform::UUID::Parse(c.IngesterUUID);
    if (!u) return Fail(platform::Errorf("failed to parse ingester UUID %w", u.error()));
    uid = *u;
  }
  auto [att, aerr] = attach::NewAttacher(c.Attach, uid);
  if (aerr) return Fail(platform::Errorf("failed to generate attacher %w", aerr));
  m->attacher = att;
  // The answer is taken once and kept. A null attacher counts as inactive, so it is tested before
  // the call.
  m->attachActive = att && att->Active();

  if (!c.CachePath.empty()) {
    auto cached = readTagCache(c.CachePath);
    // An unreadable tag cache ends the construction. Going on with an empty map could give a saved
    // name a different number.
    if (!cached) return Fail(cached.error());
    m->tagMap = std::move(*cached);
  }

  // Local numbers: the cached names keep theirs; each new configured name
  // gets the next one. 0xFFFF is the ingester's own tag and never handed
  // out, and numbers never wrap onto another name's.
  {
    // A set counts a new name once however often it is configured. With a and b cached and b, c, c
    // configured, fresh holds only c and the total is 3. The total is checked before a number is
    // handed out.
    std::set<std::string_view> fresh;
    for (const auto& tag : c.Tags) {
      if (!m->tagMap.count(tag)) fresh.insert(tag);
    }
    if (m->tagMap.size() + fresh.size() > MAX_TAG_COUNT) return Fail(errTooManyTags);
  }
  // Wider than a tag number, so that the step past the highest one cannot wrap to 0. With a=0 and
  // b=5 cached, next becomes 6; the gap from 1 to 4 is not filled.
  uint32_t next = 0;
  for (const auto& [name, num] : m->tagMap) {
    // The list starts with the cached names in the map's order, which is by name; new names follow
    // in the order of the configuration.
    m->tags.push_back(name);
    next = std::max<uint32_t>(next, static_cast<uint32_t>(num) + 1);
  }
  for (const auto& tag : c.Tags) {
    // This skips cached names and also a name repeated in the configuration, since its first
    // appearance has put it into the map by then.
    if (m->tagMap.count(tag)) continue;
    // The count check above is not enough, as few names can hold high numbers: a single cached
    // name with 65534 makes next 65535, the reserved tag, and a new name is refused.
    if (next >= entry::TarnisolTagId) return Fail(errTooManyTags);
    m->tags.push_back(tag);
    m->tagMap[tag] = static_cast<EntryTag>(next++);
  }
  // Saved only after the new names have their numbers, so the next start finds them. The result is
  // ignored: a failed write does not stop the construction, and this run uses the map in memory.
  if (!c.CachePath.empty()) (void)writeTagCache(m->tagMap, c.CachePath);

  if (c.RateLimitBps > 0) {
    // The bucket counts whole tokens in an int: a larger rate is as good as
    // no limit at all.
    const int burst = static_cast<int>(std::min<int64_t>(c.RateLimitBps, INT_MAX));
    // With a rate of zero or less, rateParent stays unset. Otherwise the burst is one second's
    // worth of the rate, capped at INT_MAX: a rate of 5000000000 gets a burst of 2147483647, while
    // the limiter's rate keeps the full value.
    m->rateParent = std::make_shared<parent>();
    m->rateParent->burst = burst;
    m->rateParent->lm =
        std::make_shared<platform::rate::Limiter>(static_cast<platform::rate::Limit>(c.RateLimitBps), burst);
  }

  IngesterState& st = m->ingesterState;
  // These are copies and must stay ahead of the moves further down, which empty the name, version
  // and UUID in the configuration.
  st.UUID = c.IngesterUUID;
  st.Name = c.IngesterName;
  st.Label = c.IngesterLabel;
  st.Version = c.IngesterVersion;
  st.Hostname = HostName();
  st.CacheState = c.CacheMode;
  st.LastSeen = m->timings.Clock->Now();
  // The state reports the configured tags only; names known just from the tag cache are in tags
  // and tagMap but not here.
  st.Tags = c.Tags;

  auto ring = NewEntryBuffer(logBufferSize);
  if (!ring) return Fail(ring.error());
  m->logbuff = std::move(*ring);
  for (const auto& [name, num] : m->tagMap) m->tc.set(num);
  std::tie(m->ctx, m->cf) = platform::WithCancel(platform::Context::Background());
  m->cfg.Compression = c.Enable_Compression ? CompressSnappy : CompressNone;
  m->hostname = lgr->Hostname();
  m->appname = lgr->Appname();
  m->dittoChan = platform::Chan<dittoBlock>(0);
  m->upChan = platform::Chan<bool>(1);
  // Room for one error per destination. The size has to be read before the next lines move the
  // destinations out of the configuration.
  m->errChan = platform::Chan<platform::Error>(c.Destinations.size());
  m->lgr = lgr;
  m->dests = std::move(c.Destinations);
  m->pubKey = std::move(c.PublicKey);
  m->privKey = std::move(c.PrivateKey);
  m->verifyCert = c.VerifyCert;
  m->cacheEnabled = !c.CachePath.empty();
  m->cachePath = c.CachePath;
  m->cacheSize = MiB(c.CacheSize);
  // The letter case does not matter here, so "Always" counts too.
  m->cacheAlways = platform::strings::ToLower(c.CacheMode) == "always";
  m->name = std::move(c.IngesterName);
  m->version = std::move(c.IngesterVersion);
  m->uuid = std::move(c.IngesterUUID);
  m->logSourceOverride = c.LogSourceOverride;
  m->minVersion = c.MinVersion;
  m->maxEntrySize = maxEntrySize;
  // A limit of zero or less leaves the value the record was made with.
  if (c.EmergencyMaxEntries > 0) m->eq.maxEntries = static_cast<std::size_t>(c.EmergencyMaxEntries);
  if (c.EmergencyMaxBytes > 0) m->eq.maxBytes = static_cast<uint64_t>(c.EmergencyMaxBytes);
  // The multiplexer is built but not running: until the state changes to muxStateRunning, Hot
  // answers ErrNotRunning.
  m->state.store(muxStateNew);

  if (!m->verifyCert) {
    for (const auto& d : m->dests) {
      // Only "tls" destinations are warned about, one line for each, with the scheme compared in
      // lower case.
      if (Scheme(d.Address) == "tls") {
        m->lgr->WarnWithDepth(4, "Indexer certificate will not be verified", {log::KV("indexer", d.Address)});
      }
    }
  }
  return m;
}

// Uses default-made timings; newMuxer takes them as a parameter so that a caller can supply its
// own clock and cache timings.
platform::Result<std::shared_ptr<IngestMuxer>> NewMuxer(MuxerConfig c) { return newMuxer(std::move(c), muxerTimings()); }

// Turns one tenant and one secret shared by all destinations into a Target for each, then builds
// as NewMuxer does. An empty secret is reported before a missing destination when both apply.
platform::Result<std::shared_ptr<IngestMuxer>> NewUniformMuxer(UniformMuxerConfig c) {
  if (c.Auth.empty()) return Fail(ErrEmptyAuth);
  MuxerConfig mc;
  for (auto& d : c.Destinations) mc.Destinations.push_back(Target{std::move(d), c.Tenant, c.Auth});
  if (mc.Destinations.empty()) return Fail(ErrNoTargets);
  if (c.Tags.size() > MAX_TAG_COUNT) return Fail(errTooManyTags);
  mc.Enable_Compression = c.Enable_Compression;
  mc.Tags = std::move(c.Tags);
  mc.PublicKey = std::move(c.PublicKey);
  mc.PrivateKey = std::move(c.PrivateKey);
  mc.VerifyCert = c.VerifyCert;
  mc.CacheDepth = c.CacheDepth;
  mc.CachePath = std::move(c.CachePath);
  mc.CacheSize = c.CacheSize;
  mc.CacheMode = std::move(c.CacheMode);
  mc.LogLevel = std::move(c.LogLevel);
  mc.Logger = std::move(c.Logger);
  mc.IngesterName = std::move(c.IngesterName);
  mc.IngesterVersion = std::move(c.IngesterVersion);
  mc.IngesterUUID = std::move(c.IngesterUUID);
  mc.IngesterLabel = std::move(c.IngesterLabel);
  mc.RateLimitBps = c.RateLimitBps;
  mc.LogSourceOverride = c.LogSourceOverride;
  mc.Attach = std::move(c.Attach);
  mc.MinVersion = c.MinVersion;
  mc.MaxEntrySize = c.MaxEntrySize;
  return NewMuxer(std::move(mc));
}

platform::Result<std::shared_ptr<IngestMuxer>> NewIngestMuxer(std::vector<Target> dests, std::vector<std::string> tags,
                                                              std::string pubKey, std::string privKey) {
  return NewIngestMuxerExt(std::move(dests), std::move(tags), std::move(pubKey), std::move(privKey),
                           defaultChannelSize);
}

// The buffer size travels as CacheDepth. As no cache path is set here, it becomes the capacity of
// the two channels, with the default and the upper bound newMuxer applies.
platform::Result<std::shared_ptr<IngestMuxer>> NewIngestMuxerExt(std::vector<Target> dests,
                                                                 std::vector<std::string> tags, std::string pubKey,
                                                                 std::string privKey, int64_t bufferSize) {
  MuxerConfig c;
  c.Destinations = std::move(dests);
  c.Tags = std::move(tags);
  c.PublicKey = std::move(pubKey);
  c.PrivateKey = std::move(privKey);
  c.CacheDepth = bufferSize;
  return NewMuxer(std::move(c));
}

platform::Result<std::shared_ptr<IngestMuxer>> NewUniformIngestMuxer(std::vector<std::string> dests,
                                                                     std::vector<std::string> tags,
                                                                     std::string authString, std::string pubKey,
                                                                     std::string privKey, std::string remoteKey) {
  return NewUniformIngestMuxerExt(std::move(dests), std::move(tags), std::move(authString), std::move(pubKey),
                                  std::move(privKey), std::move(remoteKey), defaultChannelSize);
}

// The remote key is accepted but has no effect. The rest is handled by NewUniformMuxer, including
// its check for an empty secret.
platform::Result<std::shared_ptr<IngestMuxer>> NewUniformIngestMuxerExt(std::vector<std::string> dests,
                                                                        std::vector<std::string> tags,
                                                                        std::string authString, std::string pubKey,
                                                                        std::string privKey, std::string /*remoteKey*/,
                                                                        int64_t bufferSize) {
  UniformMuxerConfig c;
  c.Destinations = std::move(dests);
  c.Tags = std::move(tags);
  c.Auth = std::move(authString);
  c.PublicKey = std::move(pubKey);
  c.PrivateKey = std::move(privKey);
  c.CacheDepth = bufferSize;
  return NewUniformMuxer(std::move(c));
}

std::pair<int, platform::Error> IngestMuxer::Hot() {
  std::shared_lock lock(mtx);
  // A count of -1 comes with the error, which keeps "not running" apart from a running multiplexer
  // with 0 hot connections.
  if (state.load() != muxStateRunning) return {-1, ErrNotRunning};
  return {connHot.load(), {}};
}

}  // namespace tarnisol::ingest
