// The indexer end of one ingest link, over a connection on which the
// challenge exchange has run:
//
//   auto er = NewEntryReader(conn);
//   (*er)->SetTagManager(tags);
//   (*er)->Start();                 // the acknowledgement task
//   (*er)->SetupConnection();       // FORCE ACK, API_VER, ID
//   (*er)->IngestOK(true);          // again while the answer was false
//   (*er)->ConfigureStream();       // at once after IngestOK: the ingester waits 2 s
//   for (;;) {
//     auto e = (*er)->Read();       // ErrEOF at the end of the stream
//     ...                           // "Received ditto block": GetPendingDittoBlock,
//   }                               //   then AckDittoBlock or NackDittoBlock
//   (*er)->Close();                 // the connection stays the caller's
//
// Every entry read is confirmed; the acknowledgement task batches the
// confirmations (up to 4096 in one write), sends the answers the ingester
// waits for at once, and a PONG after a second without traffic once the
// stream is configured. Bytes from the ingester are trusted for nothing:
// lengths are checked before use and buffers grow with the bytes that
// actually arrive.
//
// Locks: `mtx` (reading, stream set-up, start, close, the pending ditto
// block) before `wtrMtx` (every write to the acknowledgement buffer) and
// before `igMtx` (the ingester's identity, version, state and callbacks).
// State callbacks run on the reading thread while `mtx` is held: they must
// not call the operations that take it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/describe/class.hpp>

#include "ingest/entry/entry.hpp"
#include "ingest/link/entry_writer.hpp"
#include "ingest/link/wire.hpp"
#include "platform/io/bufio.hpp"
#include "platform/sync/chan.hpp"
#include "platform/net/conn.hpp"
#include "platform/error.hpp"
#include "platform/codec/snappy.hpp"
#include "platform/time/time.hpp"

namespace tarnisol::ingest {

// The indexer's tag table.
class TagManager {
 public:
  virtual ~TagManager() = default;
  // The number of a name, made when the name is new.
  virtual platform::Result<entry::EntryTag> GetAndPopulate(const std::string& name) = 0;
};

using IngesterStateCallback = std::function<void(IngesterState)>;

// What a reader takes from an ingester at most; past a limit the reading
// operation fails and the link is to be dropped.
struct EntryReaderLimits {
  std::size_t MaxIDLength = MAX_TAG_LENGTH;         // each text of the ID command
  std::size_t MaxDittoEntries = 1000000;            // entries of one pending ditto block
  // What they hold: their data and value blocks, each value counted with
  // its own bookkeeping (a block of tiny values holds several times its
  // bytes on the wire).
  std::size_t MaxDittoBytes = std::size_t(1) << 30;
};

extern platform::Error errOversizedIDField;     // "Ingester identity field is too long"
extern platform::Error errDittoTooManyEntries;  // "Ditto block holds too many entries"
extern platform::Error errDittoTooLarge;        // "Ditto block is too large"

class EntryReader {
 public:
  ~EntryReader();
  EntryReader(const EntryReader&) = delete;
  EntryReader& operator=(const EntryReader&) = delete;

  void SetTagManager(std::shared_ptr<TagManager> tm);
  void SetLimits(const EntryReaderLimits& l);
  // Starts the acknowledgement task: "EntryReader closed", "Already started".
  platform::Error Start();
  // Reads FORCE ACK, API_VER and ID commands until another word comes, which
  // stays unread.
  platform::Error SetupConnection();
  // Answers the ingester's INGEST_OK.
  platform::Error IngestOK(bool allowed);
  // Reads and answers the stream configuration (API version 5 on); with
  // Snappy both directions are compressed from then on.
  platform::Error ConfigureStream();
  // The next entry. The end of the stream (a time-out or a broken pipe
  // included) is ErrEOF; "Received ditto block" leaves a block pending.
  platform::Result<std::shared_ptr<entry::Entry>> Read();
  // Asks the ingester to pause for d; the acknowledgement task's failure, if
  // it had one.
  platform::Error SendThrottle(platform::Duration d);

  // Name, version and UUID from the ID command.
  std::tuple<std::string, std::string, std::string> GetIngesterInfo();
  uint16_t GetIngesterAPIVersion();
  IngesterState GetIngesterState();
  void AddIngesterStateCallback(IngesterStateCallback cb);

  platform::Result<std::vector<std::shared_ptr<entry::Entry>>> GetPendingDittoBlock();
  platform::Error AckDittoBlock();
  platform::Error NackDittoBlock();

  // Sends what is queued and flushes; the connection is not closed.
  platform::Error Close();

 private:
  friend platform::Result<std::shared_ptr<EntryReader>> NewEntryReaderEx(EntryReaderWriterConfig cfg);
  EntryReader() = default;

  struct header {
    std::shared_ptr<entry::Entry> ent;
    uint32_t dataLen = 0;
    bool hasEVs = false;
    uint64_t id = 0;
    std::size_t valuesHeld = 0;  // set by readEntryBody within a ditto block
  };

  platform::Error queue(ackCommand a);
  platform::Error readWord(uint32_t& word);
  platform::Result<header> fillHeader(bool inDitto);
  // The data and the values; within a ditto block (`room` set) a value
  // block that would hold more than room fails with errDittoTooLarge before
  // it is read.
  platform::Error readEntryBody(header& h, std::size_t room = SIZE_MAX);
  platform::Error readTag();
  platform::Error readIngesterState();
  platform::Error readDittoBlock();
  platform::Error readText(std::string& out, std::size_t limit, const platform::Error& tooLong);
  platform::Error answerDitto(uint64_t v);
  void ackRoutine();
  platform::Error writeAllAndFlush(std::span<const uint8_t> p);
  void taskFailed(platform::Error err);
  void armWriteDeadline();
  void closeDeadlines(platform::net::Deadline d);

  std::shared_ptr<platform::net::Conn> conn_;
  std::unique_ptr<platform::snappy::Writer> flshr_;
  std::unique_ptr<autoFlushSnappyWriter> adapter_;
  std::unique_ptr<snappySource> unzipSrc_;
  std::unique_ptr<platform::snappy::Reader> unzip_;
  std::unique_ptr<platform::bufio::Reader> bIO_;
  std::unique_ptr<platform::bufio::Writer> bAckWriter_;
  std::mutex mtx_;
  std::mutex wtrMtx_;
  std::thread task_;
  platform::Chan<ackCommand> ackChan_;
  std::mutex errMtx_;
  platform::Error errState_;
  std::atomic<bool> hot_{true};
  std::atomic<bool> started_{false};
  std::atomic<bool> queueClosed_{false};
  // Set once the stream configuration is done (or reading began without
  // one): a PONG before it could reach the ingester ahead of the echo, or
  // plain where it expects compressed bytes.
  std::atomic<bool> configured_{false};
  // Set by Close (and by dropping the reader): its deadline owns the
  // connection from then on.
  std::atomic<bool> closing_{false};
  std::atomic<platform::net::Deadline::rep> closeDeadline_{0};
  uint8_t buff_[READ_ENTRY_HEADER_SIZE] = {};
  platform::Duration timeout_;
  linkTimings timings_;
  std::shared_ptr<TagManager> tagMan_;
  EntryReaderLimits limits_;

  std::mutex igMtx_;
  std::string igName_, igVersion_, igUUID_;
  uint16_t igAPIVersion_ = defaultIngesterAPIVersion;
  IngesterState igState_;
  std::vector<IngesterStateCallback> stateCallbacks_;

  std::vector<std::shared_ptr<entry::Entry>> pendingDittoBlock_;
  bool dittoPending_ = false;
};

// A reader over conn with the defaults: 4096 queued acknowledgements, a
// 4 MiB read buffer, 600 s per command.
platform::Result<std::shared_ptr<EntryReader>> NewEntryReader(std::shared_ptr<platform::net::Conn> conn);
// The same with the link's waits t.
platform::Result<std::shared_ptr<EntryReader>> newEntryReader(std::shared_ptr<platform::net::Conn> conn,
                                                              const linkTimings& t);
// A reader from cfg, its connection, time-out, buffer size and count
// validated as NewEntryReader does.
platform::Result<std::shared_ptr<EntryReader>> NewEntryReaderEx(EntryReaderWriterConfig cfg);

// Descriptions for the run-time type records: members and operations.
BOOST_DESCRIBE_STRUCT(TagManager, (), (GetAndPopulate))
BOOST_DESCRIBE_STRUCT(EntryReader, (),
                      (SetTagManager, Start, SetupConnection, IngestOK, ConfigureStream, Read, SendThrottle,
                       GetIngesterInfo, GetIngesterAPIVersion, GetIngesterState, AddIngesterStateCallback,
                       GetPendingDittoBlock, AckDittoBlock, NackDittoBlock, Close))

}  // namespace tarnisol::ingest
