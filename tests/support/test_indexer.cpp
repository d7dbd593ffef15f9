/*
 * Plays the indexer's side of the ingest protocol, so that a test can connect a real ingester and
 * look at what arrived. One thread accepts connections and starts a thread for each; that thread
 * runs the handshake, sets up an EntryReader and reads until an error ends the session. Sessions
 * put their results into lists shared under mu_ and signal cv_, on which the Wait methods sleep.
 * Between reader and connection sits a gate that delays confirmations until the entries they
 * confirm are stored. Stop closes the listeners first, then the connections, and joins every
 * thread.
 */
#include "tests/support/test_indexer.hpp"

#include "ingest/link/timings.hpp"

namespace tarnisol::testing {

using platform::Error;
using platform::Fail;
namespace net = platform::net;
namespace ingest = tarnisol::ingest;

// ---- tags ----

platform::Result<entry::EntryTag> MapTagManager::GetAndPopulate(const std::string& name) {
  // The lock covers both the lookup and the assignment, so two sessions asking for the same new
  // name get the same tag.
  std::lock_guard lock(mu_);
  auto it = tags_.find(name);
  if (it != tags_.end()) return it->second;
  while (true) {
    bool used = false;
    // Set may have given next_ to another name already. With next_ at 3 and 3 taken by Set, the
    // loop moves on to 4, returns 4 and leaves next_ at 5.
    for (const auto& [n, t] : tags_) used |= t == next_;
    if (!used) break;
    next_++;
  }
  tags_[name] = next_;
  return next_++;
}

void MapTagManager::Set(const std::string& name, entry::EntryTag t) {
  std::lock_guard lock(mu_);
  tags_[name] = t;
}

std::map<std::string, entry::EntryTag> MapTagManager::Tags() {
  std::lock_guard lock(mu_);
  return tags_;
}

// ---- confirmations after the store ----

namespace {

// The reader confirms an entry as Read hands it over, and its
// acknowledgement thread may send the confirmation before the session has
// stored the entry: an ingester's sync could then end before Entries()
// shows what it confirmed. This connection holds a write of confirmations
// back until the session has stored as many entries as they confirm. It
// reads the records of the stream once it is configured; a word it does not
// know (a compressed stream) turns the gate off.
class ConfirmAfterStore final : public net::Conn {
 public:
  explicit ConfirmAfterStore(std::shared_ptr<net::Conn> c) : c_(std::move(c)) {}

  platform::io::IOResult Read(std::span<uint8_t> buf) override { return c_->Read(buf); }
  // Counts the confirmations in buf first, then waits until that many entries are stored. With 2
  // confirmed and 2 stored, a buffer holding one more confirmation waits for the third Stored. The
  // lock is released before the real write, so a slow peer does not block Stored or Ended.
  platform::io::IOResult Write(std::span<const uint8_t> buf) override {
    {
      std::unique_lock lock(mu_);
      if (on_) {
        count(buf);
        // Bounded: a session that ended stores no more.
        (void)cv_.wait_for(lock, kStoreWait, [&] { return !on_ || stored_ >= confirmed_; });
      }
    }
    return c_->Write(buf);
  }
  Error Close() override { return c_->Close(); }
  Error SetDeadline(net::Deadline d) override { return c_->SetDeadline(d); }
  Error SetReadDeadline(net::Deadline d) override { return c_->SetReadDeadline(d); }
  Error SetWriteDeadline(net::Deadline d) override { return c_->SetWriteDeadline(d); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }

  // From now on the writes are records of the acknowledgement stream.
  void Configured() {
    std::lock_guard lock(mu_);
    on_ = true;
  }
  // The session stored an entry Read gave it.
  void Stored() {
    std::lock_guard lock(mu_);
    stored_++;
    cv_.notify_all();
  }
  // Opens the gate for good: a write that is waiting goes through at once, and later ones are not
  // counted.
  void Ended() {
    std::lock_guard lock(mu_);
    on_ = false;
    cv_.notify_all();
  }

 private:
  static constexpr std::chrono::seconds kStoreWait{5};

  // Under mu_: the confirmations in buf, records cut between writes kept.
  void count(std::span<const uint8_t> buf) {
    // A write may end in the middle of a record, so the bytes are collected here and only whole
    // records are consumed. If a record takes 12 bytes and 5 have come, nothing is taken until the
    // other 7 arrive.
    partial_.insert(partial_.end(), buf.begin(), buf.end());
    std::size_t at = 0;
    while (partial_.size() - at >= 4) {
      // The command word is little-endian: the bytes 01 02 00 00 give 0x0201.
      const uint32_t word = static_cast<uint32_t>(partial_[at]) | static_cast<uint32_t>(partial_[at + 1]) << 8 |
                            static_cast<uint32_t>(partial_[at + 2]) << 16 |
                            static_cast<uint32_t>(partial_[at + 3]) << 24;
      // The size comes from the protocol's own encoder, so the record layout is not repeated here;
      // 0 marks a command it does not know.
      const std::size_t size = ingest::ackCommand{ingest::IngestCommand(word), 1}.encodedSize();
      if (size == 0) {
        on_ = false;
        partial_.clear();
        return;
      }
      if (partial_.size() - at < size) break;
      if (word == ingest::CONFIRM_ENTRY_MAGIC) confirmed_++;
      at += size;
    }
    partial_.erase(partial_.begin(), partial_.begin() + static_cast<std::ptrdiff_t>(at));
  }

  std::shared_ptr<net::Conn> c_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool on_ = false;
  std::vector<uint8_t> partial_;
  uint64_t confirmed_ = 0;
  uint64_t stored_ = 0;
};

}  // namespace

// ---- the exchange ----

Error ServeHandshake(net::Conn& c, const ingest::AuthHash& auth, uint16_t version, ingest::TagManager& tm) {
  auto ch = ingest::NewChallenge(auth);
  if (!ch) return ch.error();
  ch->Version = version;
  if (Error err = ch->Write(c)) return err;
  ingest::ChallengeResponse resp;
  if (Error err = resp.Read(c)) return err;
  if (Error err = ingest::VerifyResponse(auth, *ch, resp)) {
    ingest::StateResponse no;
    no.ID = ingest::STATE_NOT_AUTHENTICATED;
    // The result of this write is ignored, so the caller gets the reason for the refusal rather
    // than a write error.
    no.Write(c);
    return err;
  }
  ingest::StateResponse yes;
  yes.ID = ingest::STATE_AUTHENTICATED;
  if (Error err = yes.Write(c)) return err;
  ingest::TagRequest req;
  if (Error err = req.Read(c)) return err;
  ingest::TagResponse tr;
  tr.Tags.emplace();
  for (const auto& name : req.Tags) {
    auto t = tm.GetAndPopulate(name);
    if (!t) return t.error();
    (*tr.Tags)[name] = *t;
  }
  // Never below 1, even when no tags were asked for: 0 names give 1, 3 names give 3.
  tr.Count = std::max<uint32_t>(1, static_cast<uint32_t>(tr.Tags->size()));
  if (Error err = tr.Write(c)) return err;
  ingest::StateResponse hot;
  if (Error err = hot.Read(c)) return err;
  if (hot.ID != ingest::STATE_HOT) return platform::NewError("the ingester did not send HOT");
  return {};
}

// ---- the indexer ----

TestIndexer::TestIndexer(TestIndexerOptions opts) : opts_(std::move(opts)) {
  auto a = ingest::GenAuthHash(opts_.secret);
  if (!a) return;
  auth_ = *a;
  if (opts_.kind == TestIndexerOptions::Kind::Pipe) {
    auto l = net::ListenUnix(opts_.path);
    if (!l) return;
    unix_ = std::move(*l);
    addr_ = opts_.path;
  } else {
    auto l = net::ListenTCP(opts_.listen);
    if (!l) return;
    tcp_ = std::move(*l);
    addr_ = tcp_->Addr();
  }
  listening_ = true;
  acceptor_ = std::thread([this] { Serve(); });
}

TestIndexer::~TestIndexer() { Stop(); }

// The order matters. Closing the listeners ends Accept, and once the acceptor is joined no new
// session can appear. Closing the connections then makes the blocked sessions fail and finish. May
// be called again, as the destructor does.
void TestIndexer::Stop() {
  stopping_ = true;
  if (tcp_) tcp_->Close();
  if (unix_) unix_->Close();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) c->Close();
    // The threads are taken out and joined without the lock, since each session needs mu_ to
    // record its end; joining under it would deadlock.
    threads.swap(sessions_);
  }
  for (auto& t : threads) t.join();
}

std::string TestIndexer::Destination() const {
  switch (opts_.kind) {
    case TestIndexerOptions::Kind::TCP: return "tcp://" + addr_;
    case TestIndexerOptions::Kind::TLS: return "tls://" + addr_;
    case TestIndexerOptions::Kind::Pipe: return "pipe://" + addr_;
  }
  return {};
}

void TestIndexer::Serve() {
  for (;;) {
    std::shared_ptr<net::Conn> c;
    if (tcp_) {
      auto a = tcp_->Accept();
      if (!a) return;
      c = *a;
      if (opts_.kind == TestIndexerOptions::Kind::TLS) {
        net::TLSConfig cfg{.CertFile = opts_.certFile, .KeyFile = opts_.keyFile, .ClientCAFile = opts_.clientCAFile};
        auto t = net::TLSServer(*a, cfg);
        // A failed TLS setup costs only this connection: it is closed, no session is recorded for
        // it, and accepting goes on.
        if (!t) {
          (*a)->Close();
          continue;
        }
        c = *t;
      }
    } else {
      auto a = unix_->Accept();
      if (!a) return;
      c = *a;
    }
    std::lock_guard lock(mu_);
    // Checked under mu_ so that a connection accepted while Stop runs is closed here instead of
    // starting a session.
    if (stopping_) {
      c->Close();
      return;
    }
    conns_.push_back(c);
    sessions_.emplace_back([this, c] { Session(c); });
  }
}

void TestIndexer::Session(std::shared_ptr<net::Conn> c) {
  // Every way out of a session passes through here, so ended_ gains one error per session, failed
  // handshakes included; WaitSessions counts on that.
  auto finish = [&](Error err) {
    std::lock_guard lock(mu_);
    ended_.push_back(err);
    cv_.notify_all();
  };
  // The deadline bounds the handshake only; it is lifted afterwards, as a session may stay idle
  // for as long as the test likes.
  c->SetDeadline(net::After(opts_.link.handshake));
  if (Error err = ServeHandshake(*c, auth_, opts_.version, *tags_)) return finish(err);
  c->SetDeadline(net::kNoDeadline);
  auto gate = std::make_shared<ConfirmAfterStore>(c);
  // Opens the gate on every return, so that no writer is left waiting for entries this session
  // will not store.
  struct endGate {
    ConfirmAfterStore& g;
    ~endGate() { g.Ended(); }
  } gateEnds{*gate};
  auto r = ingest::newEntryReader(gate, opts_.link);
  if (!r) return finish(r.error());
  auto er = *r;
  er->SetTagManager(tags_);
  er->AddIngesterStateCallback([this](ingest::IngesterState s) {
    std::lock_guard lock(mu_);
    states_.push_back(std::move(s));
    cv_.notify_all();
  });
  {
    std::lock_guard lock(mu_);
    // With several sessions, Reader gives the one set up last.
    reader_ = er;
  }
  Error err = er->Start();
  if (!err) err = er->SetupConnection();
  // Refuses ingest as often as the options ask before allowing it: with refuseIngestOK at 2, the
  // ingester gets false, false, true.
  for (int i = 0; !err && i < opts_.refuseIngestOK; i++) err = er->IngestOK(false);
  if (!err) err = er->IngestOK(true);
  if (!err) err = er->ConfigureStream();
  // Not earlier: what was written before is not part of the acknowledgement stream, and the gate
  // would misread it as records.
  if (!err) gate->Configured();
  if (!err) {
    std::lock_guard lock(mu_);
    info_ = er->GetIngesterInfo();
    apiVersion_ = er->GetIngesterAPIVersion();
  }
  if (!err && opts_.onReady) opts_.onReady(*er);
  int ditto = 0;
  while (!err) {
    auto e = er->Read();
    if (e) {
      {
        std::lock_guard lock(mu_);
        // Must come before gate->Stored(): once the confirmation is let through, the test may call
        // Entries() and expect this entry there.
        entries_.push_back(*e);
        cv_.notify_all();
      }
      gate->Stored();
      // Called without mu_, so the callback may use Entries() and the other getters.
      if (opts_.onEntry) opts_.onEntry(**e);
      continue;
    }
    // A ditto block is announced as a read error known only by this text; any other error ends the
    // session.
    if (e.error().Message() != "Received ditto block") {
      err = e.error();
      break;
    }
    auto block = er->GetPendingDittoBlock();
    if (!block) {
      err = block.error();
      break;
    }
    {
      std::lock_guard lock(mu_);
      dittos_.push_back(*block);
    }
    // Blocks are numbered from 0 within the session, so acceptDitto(0) decides on the first. A
    // refused block is still kept in dittos_.
    err = opts_.acceptDitto(ditto++) ? er->AckDittoBlock() : er->NackDittoBlock();
  }
  er->Close();
  c->Close();  // the reader leaves its connection to the application
  finish(err);
}

std::vector<std::shared_ptr<entry::Entry>> TestIndexer::Entries() {
  std::lock_guard lock(mu_);
  return entries_;
}

// True as soon as n entries are stored over all sessions together, false when the limit passes
// first.
bool TestIndexer::WaitEntries(std::size_t n, platform::Duration limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit.Chrono(), [&] { return entries_.size() >= n; });
}

std::vector<std::vector<std::shared_ptr<entry::Entry>>> TestIndexer::DittoBlocks() {
  std::lock_guard lock(mu_);
  return dittos_;
}

std::vector<ingest::IngesterState> TestIndexer::States() {
  std::lock_guard lock(mu_);
  return states_;
}

std::tuple<std::string, std::string, std::string> TestIndexer::Info() {
  std::lock_guard lock(mu_);
  return info_;
}

uint16_t TestIndexer::APIVersion() {
  std::lock_guard lock(mu_);
  return apiVersion_;
}

std::vector<Error> TestIndexer::SessionErrors() {
  std::lock_guard lock(mu_);
  return ended_;
}

bool TestIndexer::WaitSessions(std::size_t n, platform::Duration limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit.Chrono(), [&] { return ended_.size() >= n; });
}

std::shared_ptr<ingest::EntryReader> TestIndexer::Reader() {
  std::lock_guard lock(mu_);
  return reader_;
}

}  // namespace tarnisol::testing
