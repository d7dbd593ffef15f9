// A test indexer on loopback: a listener (TCP, TLS or a Unix socket) whose
// sessions run the indexer's half of the challenge exchange and then an
// EntryReader with a tag table of its own, collecting what arrives.
//
//   testing::TestIndexer idx({.secret = "s3cret"});
//   auto ic = ingest::InitializeConnection(idx.Destination(), "s3cret", tags, "", "", false);
//   ...
//   idx.WaitEntries(100, platform::Second * 10);
//   auto got = idx.Entries();
//
// Each accepted connection is one session on a thread of its own; the
// indexer ends them all when it goes away.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ingest/link/auth.hpp"
#include "ingest/link/entry_reader.hpp"
#include "ingest/link/timings.hpp"
#include "platform/net/conn.hpp"
#include "platform/error.hpp"

namespace tarnisol::testing {

// The link's waits scaled down for tests, the proportions of the defaults
// kept: the reader's PONG comes well within every wait of the writer.
inline ingest::linkTimings QuickLinkTimings() {
  using platform::Millisecond;
  using platform::Second;
  ingest::linkTimings t;
  t.handshake = Second;
  t.ackTimeout = Millisecond * 750;
  t.commandRead = Millisecond * 750;
  t.streamConfigAck = Millisecond * 750;
  t.tagPongLimit = Millisecond * 1000;
  t.throttleCap = Millisecond * 200;
  t.writerClose = Second * 2;
  t.pongInterval = Millisecond * 250;
  t.readerTimeout = Second * 30;
  t.readerClose = Second * 2;
  t.connectionClose = Second * 2;
  return t;
}

// A tag table that numbers new names from 1 up; names can be given numbers
// beforehand.
class MapTagManager final : public ingest::TagManager {
 public:
  platform::Result<entry::EntryTag> GetAndPopulate(const std::string& name) override;
  void Set(const std::string& name, entry::EntryTag t);
  std::map<std::string, entry::EntryTag> Tags();

 private:
  std::mutex mu_;
  std::map<std::string, entry::EntryTag> tags_;
  entry::EntryTag next_ = 1;
};

// The indexer's half of the exchange on c: challenge (with `version`),
// verdict, tags numbered by tm, the ingester's HOT state. A wrong answer is
// refused (STATE_NOT_AUTHENTICATED) and reported as an error.
platform::Error ServeHandshake(platform::net::Conn& c, const ingest::AuthHash& auth, uint16_t version,
                               ingest::TagManager& tm);

struct TestIndexerOptions {
  enum class Kind { TCP, TLS, Pipe };
  Kind kind = Kind::TCP;
  std::string secret = "secret";
  uint16_t version = ingest::VERSION;
  // TLS: the server's certificate and key; with a CA file, client
  // certificates are asked for and verified.
  std::string certFile, keyFile, clientCAFile;
  // Where TCP and TLS listen.
  std::string listen = "127.0.0.1:0";
  // Unix socket path (Pipe).
  std::string path;
  // INGEST_OK is answered "not yet" this many times before it is allowed.
  int refuseIngestOK = 0;
  // Ditto blocks: accepted while this says so (by the block's index).
  std::function<bool(int)> acceptDitto = [](int) { return true; };
  // Called on the session's thread once the stream is configured.
  std::function<void(ingest::EntryReader&)> onReady;
  // Called on the session's thread after each entry is filed; while it
  // runs the session reads nothing (its reader's acknowledgement task goes
  // on sending PONGs).
  std::function<void(const entry::Entry&)> onEntry;
  // The waits of the indexer's end of each link (its handshake deadline and
  // its reader's).
  ingest::linkTimings link;
};

// The options with the link's waits scaled down (QuickLinkTimings).
inline TestIndexerOptions QuickIndexer(TestIndexerOptions o = {}) {
  o.link = QuickLinkTimings();
  return o;
}

class TestIndexer {
 public:
  explicit TestIndexer(TestIndexerOptions opts = {});
  ~TestIndexer();
  TestIndexer(const TestIndexer&) = delete;
  TestIndexer& operator=(const TestIndexer&) = delete;

  bool ok() const { return listening_; }
  // Stops listening and ends every session (what the destructor does); what
  // arrived stays readable.
  void Stop();
  // "tcp://127.0.0.1:port", "tls://127.0.0.1:port" or "pipe://path".
  std::string Destination() const;
  // host:port (or the path) without the scheme.
  std::string Address() const { return addr_; }

  std::shared_ptr<MapTagManager> Tags() { return tags_; }
  std::vector<std::shared_ptr<entry::Entry>> Entries();
  // Waits until at least n entries arrived; whether they did.
  bool WaitEntries(std::size_t n, platform::Duration limit);
  // Blocks of entries received as ditto blocks (accepted or not).
  std::vector<std::vector<std::shared_ptr<entry::Entry>>> DittoBlocks();
  std::vector<ingest::IngesterState> States();
  // Identity and API version of the last session.
  std::tuple<std::string, std::string, std::string> Info();
  uint16_t APIVersion();
  // The error that ended each finished session, in order (ErrEOF for a
  // clean end).
  std::vector<platform::Error> SessionErrors();
  // Waits until n sessions have ended.
  bool WaitSessions(std::size_t n, platform::Duration limit);
  // The reader of the running session (null when none).
  std::shared_ptr<ingest::EntryReader> Reader();

 private:
  void Serve();
  void Session(std::shared_ptr<platform::net::Conn> c);

  TestIndexerOptions opts_;
  ingest::AuthHash auth_{};
  std::string addr_;
  bool listening_ = false;
  std::unique_ptr<platform::net::TCPListener> tcp_;
  std::unique_ptr<platform::net::UnixListener> unix_;
  std::thread acceptor_;
  std::shared_ptr<MapTagManager> tags_ = std::make_shared<MapTagManager>();

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> sessions_;
  std::vector<std::shared_ptr<platform::net::Conn>> conns_;
  std::vector<std::shared_ptr<entry::Entry>> entries_;
  std::vector<std::vector<std::shared_ptr<entry::Entry>>> dittos_;
  std::vector<ingest::IngesterState> states_;
  std::tuple<std::string, std::string, std::string> info_;
  uint16_t apiVersion_ = 0;
  std::vector<platform::Error> ended_;
  std::shared_ptr<ingest::EntryReader> reader_;
  std::atomic<bool> stopping_{false};
};

}  // namespace tarnisol::testing
