// The connection thread of each destination: dial, authenticate, prepare
// and hand over links, back off between failed attempts, tear a link down
// when its relay thread asks for another.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "ingest/link/link_setup.hpp"
#include "ingest/log/param.hpp"
#include "ingest/muxer/muxer.hpp"
#include "ingest/tags.hpp"
#include "ingesters/version/version.hpp"
#include "platform/time/timer.hpp"

namespace tarnisol::ingest {

namespace p = platform;

p::Error ErrFailedAuthHashGen = p::NewError("Failed to generate authentication hash");

namespace {

// Set-up failures that retrying cannot mend, recognised by identity.
bool fatalConnectionError(const p::Error& err) {
  // An error outside this set sends getConnection into its back-off; one inside it is returned and
  // ends the destination's connection thread.
  return err == ErrMalformedDestination || err == ErrInvalidConnectionType || err == ErrFailedAuthHashGen ||
         err == ErrTenantAuthUnsupported || err == ErrForbiddenTag || err == ErrFailedParseLocalIP ||
         err == ErrEmptyTag;
}

p::Error errInvalidIndex = p::NewError("Invalid ingester index on muxer");
p::Error errPopulated = p::NewError("Ingester already populated for destination in muxer");
p::Error errClosed = p::NewError("Closed");
p::Error errNilMuxConnection = p::NewError("Nil connection");
p::Error errNilTranslator = p::NewError("Nil tag translator");
p::Error errMuxerClosing = p::NewError("Muxer closing");
p::Error errNoActive = p::NewError("No active connections");
p::Error errNoRemote = p::NewError("Failed to get remote connection");

}  // namespace

bool IngestMuxer::quitableSleep(p::Duration d) {
  p::Timer t(d);
  const int i = p::Select(p::Recv(t.C), p::Recv(ctx.Done()));
  t.Stop();
  return i == 1;
}

// Takes the mutex exclusively, so a caller holding the read lock must release it first or the
// thread blocks on itself. WaitForHotContext compares the size of errDest with the number of
// destinations to tell that all have failed, so a thread reports once, just before it ends.
void IngestMuxer::connFailed(const std::string& addr, p::Error err) {
  std::unique_lock lock(mtx);
  errDest.push_back(TargetError{addr, err});
  (void)errChan.TrySend(std::move(err));
}

void IngestMuxer::setSpilling(bool on) {
  if (!cacheEnabled) return;
  if (on) {
    cache->CacheStart();
    bcache->CacheStart();
  } else {
    cache->CacheStop();
    bcache->CacheStop();
  }
}

void IngestMuxer::goHot() {
  connDead.fetch_sub(1);
  // The value before the addition: 0 means this is the first hot link, so spilling stops. A second
  // link, going from 1 to 2, changes nothing.
  if (connHot.fetch_add(1) == 0 && !cacheAlways) setSpilling(false);
  (void)upChan.TrySend(true);
}

void IngestMuxer::goDead() {
  if (connHot.fetch_sub(1) == 1 && !cacheAlways) setSpilling(true);
  connDead.fetch_add(1);
}

// Serves one destination. The relay thread asks for a link through rc and gets it through cc; a
// request also means it has finished with the previous link, which is then torn down here. A true
// request asks for a pause before the redial.
void IngestMuxer::connRoutine(std::size_t idx) {
  p::Chan<connSet> cc(1);
  bool handOver = false;  // the relay thread has it
  // Every way out: the hand-over queue closed, then the wait group.
  struct onExit {
    IngestMuxer* m;
    p::Chan<connSet>* cc;
    bool* handOver;
    ~onExit() {
      if (*handOver) cc->Close();
      m->wg.Done();
    }
  } exit{this, &cc, &handOver};

  Target tgt;
  {
    std::shared_lock lock(mtx);
    if (idx >= igst.size() || idx >= dests.size()) {
      lock.unlock();
      connFailed("unknown", errInvalidIndex);
      return;
    }
    tgt = dests[idx];
    if (igst[idx]) {
      lock.unlock();
      connFailed(tgt.Address, errPopulated);
      return;
    }
  }

  // Room for one request: this thread queues the first one itself, so it dials without waiting for
  // the relay to ask.
  p::Chan<bool> rc(1);
  handOver = true;
  {
    std::lock_guard tl(threadsMtx);
    threads.emplace_back([this, cc, rc] { writeRelayRoutine(cc, rc); });
  }
  (void)rc.TrySend(false);

  std::shared_ptr<IngestConnection> ig;
  std::shared_ptr<tagTrans> tt;
  // The back-off delay lives across requests until a link has stayed up
  // long enough, so an indexer that takes links and drops them again is not
  // redialled in a tight loop.
  p::Duration backoff;
  p::MonoClock::time_point hotSince{};
  bool shortLived = false;  // the last link went down before it was stable
  for (;;) {
    std::optional<bool> req = rc.Receive();
    if (ig) {
      (void)ig->Close();
      // Counted dead before its entries are recycled, so that when this was the last hot link the
      // caches, if enabled, are already spilling as the entries arrive.
      goDead();
      recycleConnection(ig, tt);
      {
        std::unique_lock lock(mtx);
        igst[idx] = nullptr;
        tagTranslators[idx] = nullptr;
      }
      // With a StableLink of 30 s, a link that fell after 12 s keeps the delay and counts as
      // short-lived; one that lasted 40 s resets the delay to zero.
      shortLived = p::MonoClock::now() - hotSince < timings.StableLink.Chrono();
      if (!shortLived) backoff = p::Duration();
      ig = nullptr;
      tt = nullptr;
    }
    // Checked after the teardown, so the last link's entries are recycled even when the request
    // queue is closed.
    if (!req) {
      connFailed(tgt.Address, errClosed);
      return;
    }
    if (*req) (void)quitableSleep(timings.TimedOutWait);
    // A link that did not stay up counts as a failed attempt: the current
    // delay first (none after the first such link), then the next step.
    if (shortLived) {
      // With a start of 1 s and a maximum of 5 s, a run of short-lived links whose redials succeed
      // at once waits 0, 1, 2, 4, 5, 5 s.
      if (backoff > p::Duration()) {
        if (timings.OnBackoff) timings.OnBackoff(backoff);
        (void)quitableSleep(backoff);
      }
      backoff = backoff <= p::Duration() ? timings.BackoffStart : std::min(backoff * 2, timings.BackoffMax);
      shortLived = false;
    }
    logLine(1, "reconnecting",
            {log::KV("indexer", tgt.Address), log::KV("ingester", name), log::KV("ingesteruuid", uuid)});
    auto [nig, ntt, err] = getConnection(tgt, backoff);
    if (err) {
      connFailed(tgt.Address, err);
      return;
    }
    if (!nig) {
      connFailed(tgt.Address, errNilMuxConnection);
      return;
    }
    if (!ntt) {
      (void)nig->Close();
      connFailed(tgt.Address, errNilTranslator);
      return;
    }
    auto src = nig->Source();
    if (!src) {
      (void)nig->Close();
      connFailed(tgt.Address, src.error());
      return;
    }
    ig = nig;
    tt = ntt;
    {
      // The slot is filled before goHot and emptied after goDead, so SourceIP, which holds the
      // lock and sees connHot above zero, also finds a link in igst.
      std::unique_lock lock(mtx);
      igst[idx] = ig;
      tagTranslators[idx] = tt;
    }
    goHot();
    hotSince = p::MonoClock::now();
    (void)cc.Send(connSet{ig, tt, tgt.Address, *src});
  }
}

// Repeats the whole set-up until a link may ingest, and returns an error just for a fatal failure
// or an ended context. A link that fails at a later step is closed before the next attempt, so the
// caller owns either a ready link or none.
std::tuple<std::shared_ptr<IngestConnection>, std::shared_ptr<tagTrans>, p::Error> IngestMuxer::getConnection(
    const Target& tgt, p::Duration& backoff) {
  const std::string ver = version::GetVersion();
  auto kv = [&](std::vector<log::StructuredParam> extra = {}) {
    std::vector<log::StructuredParam> v{log::KV("indexer", tgt.Address), log::KV("ingester", name),
                                        log::KV("version", ver), log::KV("ingesteruuid", uuid)};
    v.insert(v.end(), extra.begin(), extra.end());
    return v;
  };
  // False: the context ended during the wait.
  auto backOff = [&]() {
    // Steps first and waits after, unlike connRoutine: from zero, with a start of 1 s and a
    // maximum of 5 s, the waits are 1, 2, 4, 5 s. The delay is the caller's variable, so it
    // carries over between requests.
    backoff = backoff <= p::Duration() ? timings.BackoffStart : std::min(backoff * 2, timings.BackoffMax);
    if (timings.OnBackoff) timings.OnBackoff(backoff);
    return !quitableSleep(backoff);
  };
  const std::tuple<std::shared_ptr<IngestConnection>, std::shared_ptr<tagTrans>, p::Error> closing{
      nullptr, nullptr, errMuxerClosing};

  for (;;) {
    logLine(2, "initializing connection", kv());
    std::shared_ptr<IngestConnection> ig;
    std::shared_ptr<tagTrans> tt;
    bool retry = false;
    {
      std::shared_lock lock(mtx);
      auto r = initConnection(tgt.Address, tgt.Tenant, tgt.Secret, tags, pubKey, privKey, verifyCert, ctx, timings.Link);
      if (!r) {
        // Released before the back-off as well: sleeping under the read lock would hold up threads
        // that want to write.
        lock.unlock();
        if (fatalConnectionError(r.error())) {
          logLine(0, "fatal connection error", kv({log::KV("error", r.error())}));
          return {nullptr, nullptr, r.error()};
        }
        logLine(1, "connection error", kv({log::KV("error", r.error())}));
        if (!backOff()) return closing;
        continue;
      }
      ig = *r;
      auto ew = ig->ew();
      // Not fatal: the indexer is tried again after the back-off, so one upgraded in the meantime
      // is accepted. A link without an ew skips this check, the throttling and the stream
      // configuration.
      if (ew && ew->serverVersion() < minVersion) {
        const uint16_t sv = ew->serverVersion();
        lock.unlock();
        logLine(1, "indexer server version is less than specified minimum API level, refusing to connect",
                kv({log::KV("server-version", sv), log::KV("min-version", minVersion)}));
        (void)ig->Close();
        if (!backOff()) return closing;
        continue;
      }
      if (rateParent && ew) {
        ew->setConn(rateParent->newThrottleConn(ew->link(), ew->flushTimeout(), ew->writeBlockSize()));
      }
      auto [ntt, terr] = newTagTrans(ig);
      if (terr) {
        (void)ig->Close();
        retry = true;
      } else {
        tt = ntt;
      }
    }
    // Logged once the read lock is released: the logger may relay the line
    // through this multiplexer, whose write lock may be waited for.
    if (retry) {
      logLine(0, "fatal connection error, failed to get get tag translation map", kv());
      if (!backOff()) return closing;
      continue;
    }
    logLine(2, "connection established, completing negotiation and requesting approval to ingest", kv());

    if (p::Error err = ig->IdentifyIngester(name, version, uuid)) {
      logLine(0, "Failed to identify ingester", kv({log::KV("error", err)}));
      (void)ig->Close();
      if (!backOff()) return closing;
      continue;
    }
    // Carries a failed query out of the inner loop, where a plain continue would repeat the query
    // on the closed link.
    bool again = false;
    for (;;) {
      // Also catches a context that ended during the approval pause below, whose result is
      // ignored.
      if (ctx.Err()) {
        (void)ig->Close();
        return closing;
      }
      auto ok = ig->IngestOK();
      if (!ok) {
        logLine(0, "IngestOK query failed", kv({log::KV("error", ok.error())}));
        (void)ig->Close();
        again = true;
        break;
      }
      if (!*ok) {
        logLine(1, "indexer does not yet allow ingest, sleeping", kv());
        (void)quitableSleep(timings.ApprovalPoll);
        continue;
      }
      break;
    }
    if (again) {
      if (!backOff()) return closing;
      continue;
    }
    p::Error cerr = ig->ew() ? ig->ew()->ConfigureStream(cfg) : p::Error();
    if (!cerr) {
      logLine(2, "successfully connected with ingest OK", kv());
      // The delay is left as it stands: connRoutine resets it once the link has proved stable.
      return {ig, tt, {}};
    }
    logLine(1, "failed to configure stream", kv({log::KV("error", cerr)}));
    (void)ig->Close();
    if (!backOff()) return closing;
  }
}

// Prefers a source that is not loopback, the last one found in slot order. Failing that, a link
// that could not tell its source makes the call fail, and loopback is returned when no link
// failed.
p::Result<p::net::IP> IngestMuxer::SourceIP() {
  std::shared_lock lock(mtx);
  if (connHot.load() == 0 || igst.empty()) return p::Fail(errNoActive);
  const p::net::IP loop = p::net::ParseIP("127.0.0.1");
  std::optional<p::net::IP> found;
  bool failed = false;
  for (const auto& ig : igst) {
    if (!ig) continue;
    auto src = ig->Source();
    if (!src) {
      failed = true;
      continue;
    }
    if (!src->Equal(loop)) found = *src;
  }
  if (found) return *found;
  if (failed) return p::Fail(errNoRemote);
  return loop;
}

}  // namespace tarnisol::ingest
