// The ingester end of one ingest link: entries go out as NEW frames with
// increasing ids and stay in a ring until the indexer confirms them; the
// control commands, the stream configuration and the indexer's throttling
// ride on the same link.
//
//   auto ew = NewEntryWriter(conn);            // after the challenge exchange
//   (*ew)->setServerVersion(challenge.Version);
//   (*ew)->SendIngesterAPIVersion();
//   (*ew)->IdentifyIngester("name", "1.0", uuid);
//   (*ew)->IngestOK();                         // may the indexer take entries?
//   (*ew)->ConfigureStream({CompressSnappy});
//   (*ew)->Write(entry);                       // buffered; reads buffered confirmations
//   (*ew)->WriteSync(entry);                   // and flushes
//   (*ew)->ForceAck();                         // waits until every entry is confirmed
//   (*ew)->Close();                            // confirmations within 10 s, then closes
//
// The writer starts no threads. One mutex is held by every operation for its
// whole run, network waits included, so the operations on one link never
// interleave on the wire. An entry handed to Write stays in the ring (shared,
// not copied) until it is confirmed or ejected: the caller leaves it alone
// until then.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/describe/class.hpp>

#include "ingest/entry/entry.hpp"
#include "ingest/link/links.hpp"
#include "ingest/link/timings.hpp"
#include "ingest/link/wire.hpp"
#include "platform/io/bufio.hpp"
#include "platform/net/conn.hpp"
#include "platform/sync/context.hpp"
#include "platform/error.hpp"
#include "platform/codec/snappy.hpp"
#include "platform/time/time.hpp"

namespace tarnisol::ingest {

class TagManager;

// The settings of either end of a link.
struct EntryReaderWriterConfig {
  std::shared_ptr<platform::net::Conn> Conn;
  // Writer: how many entries may be unconfirmed; reader: how many
  // acknowledgements may be queued.
  int OutstandingEntryCount = 0;
  // Writer: the write buffer; reader: the read buffer (bytes).
  int BufferSize = 0;
  // Writer: the acknowledgement wait; reader: the read time-out per command.
  platform::Duration Timeout;
  // Reader only.
  std::shared_ptr<TagManager> TagMan;
  // Writer only: the context of every wait that takes none of its own.
  platform::Context CTX;
  // Write time-out of a flush, and the largest single write on the link.
  platform::Duration FlushTimeout;
  int WriteBlockSize = 0;
  // The link's fixed waits: the protocol's defaults unless the caller scales
  // them.
  linkTimings Timings;

  // No connection: "nil connection". Timeout <= 0 becomes 600 s; BufferSize
  // <= 0 becomes 4 MiB and a positive one below 1024 becomes 1024;
  // OutstandingEntryCount <= 0 becomes 4096; FlushTimeout <= 0 30 s;
  // WriteBlockSize <= 0 65536.
  platform::Error validate();
};

extern platform::Error errNilConnection;  // "nil connection"
extern platform::Error ErrTimeout;        // "Timed out waiting for ingesters"
extern platform::Error errRingTooSmall;   // "unconfirmed entry ring needs at least 2 slots"

using entrySendID = uint64_t;

struct entryConfirmation {
  entrySendID EntryID = 0;
  std::shared_ptr<entry::Entry> Ent;  // the caller's entry itself
};

// The ring of sent, unconfirmed entries, oldest first from head. It holds at
// most capacity - 1 entries.
class entryConfBuffer {
 public:
  explicit entryConfBuffer(int capacity);

  // "Buffer is full" when count + 1 >= capacity.
  platform::Error Add(entryConfirmation ec);
  // Removes the id: "Empty confirmation buffer", "EntryID not found", or
  // "entry confirmation buff is corrupt" when an empty slot lies among the
  // outstanding ones.
  platform::Error Confirm(entrySendID id);
  bool Full() const { return count_ >= capacity_ - 1; }
  int Count() const { return count_; }
  int Size() const { return capacity_; }
  int Free() const { return capacity_ - count_; }
  // The outstanding entries oldest first (stopping at an empty slot); the
  // ring is left empty.
  std::vector<std::shared_ptr<entry::Entry>> popAll();

 private:
  std::vector<entryConfirmation> buff_;
  int capacity_;
  int head_ = 0;
  int count_ = 0;
};

// The adapter a write buffer points at once a link is compressed: every
// write goes into the compressor, which is flushed at once, so each flush of
// the buffer leaves as complete compressed frames.
class autoFlushSnappyWriter final : public platform::io::Writer {
 public:
  explicit autoFlushSnappyWriter(platform::snappy::Writer* wtr) : wtr_(wtr) {}
  // Without a compressor: -1 as the count (SIZE_MAX here) and "bad writer".
  platform::io::IOResult Write(std::span<const uint8_t> p) override;

 private:
  platform::snappy::Writer* wtr_;
};

// The source of a link's decompressor: what the buffered reader over the
// link still held when the link switched to Snappy (the peer may send its
// first compressed bytes right behind the last plain ones), then the link.
class snappySource final : public platform::io::Reader {
 public:
  snappySource(std::span<const uint8_t> held, platform::io::Reader* link)
      : held_(held.begin(), held.end()), link_(link) {}
  platform::io::IOResult Read(std::span<uint8_t> p) override;

 private:
  std::vector<uint8_t> held_;
  std::size_t off_ = 0;
  platform::io::Reader* link_;
};

// Points `in` at a Snappy stream reader over `link`, fed first with the
// bytes `in` still buffered; `src` and `unzip` keep the two readers.
void readSnappy(platform::bufio::Reader& in, platform::io::Reader* link, std::unique_ptr<snappySource>& src,
                std::unique_ptr<platform::snappy::Reader>& unzip);

// "%#v" of a record: ingest.ackCommand{cmd:0x22334401, val:0x0}.
std::string goString(const ackCommand& a);

class EntryWriter {
 public:
  ~EntryWriter();
  EntryWriter(const EntryWriter&) = delete;
  EntryWriter& operator=(const EntryWriter&) = delete;

  // ---- sending ----

  // Reads the confirmations already buffered (waits for some when the ring
  // is full), then writes the entry without flushing.
  platform::Error Write(std::shared_ptr<entry::Entry> ent);
  // As Write, then flushes.
  platform::Error WriteSync(std::shared_ptr<entry::Entry> ent);
  // As WriteSync: true when the entry went out.
  platform::Result<bool> WriteWithHint(std::shared_ptr<entry::Entry> ent);
  // Write without a flush when `flush` is false, WriteSync when it is true.
  platform::Error writeFlush(std::shared_ptr<entry::Entry> ent, bool flush);
  // The entries one after another without flushing; the number written
  // before the first failure, and that failure.
  std::pair<int, platform::Error> WriteBatch(std::span<const std::shared_ptr<entry::Entry>> ents);
  // One DITTO_BLOCK (version 9 on): the entries take ids but not ring slots;
  // waits for the block's answer. An empty list sends nothing.
  platform::Error WriteDittoBlock(std::span<const entry::Entry> ents);
  // Free ring slots (the entry is not looked at).
  int OpenSlots(const entry::Entry* ent);
  int OptimalBatchWriteSize() const { return ecb_capacity_; }

  // ---- acknowledgements ----

  // With entries outstanding, waits for at least one confirmation.
  platform::Error Ack();
  // FORCE ACK, then confirmations until none is outstanding (the writer's
  // context bounds it).
  platform::Error ForceAck();
  // The same under ctx; with a deadline the flush time-out is clamped to
  // the time left for the call.
  platform::Error forceAckCtx(const platform::Context& ctx);
  // PING, then waits for the next PONG.
  platform::Error Ping();

  // ---- control commands (gated by the indexer's version) ----

  platform::Result<entry::EntryTag> NegotiateTag(std::string_view name);
  platform::Error IdentifyIngester(std::string_view name, std::string_view version, std::string_view uuid);
  platform::Error SendIngesterAPIVersion();
  platform::Result<bool> IngestOK();
  platform::Error SendIngesterState(const IngesterState& state);
  platform::Error ConfigureStream(const StreamConfiguration& cfg);

  // ---- settings and life ----

  platform::Error OverrideAckTimeout(platform::Duration d);
  platform::Error OverrideFlushTimeout(platform::Duration d);
  // Replaces the link (a throttled one over the first); unflushed bytes are
  // dropped, so the set-up calls it before any entry is sent.
  void setConn(std::shared_ptr<conn> link);
  // The unconfirmed entries, oldest first; the ring is emptied.
  std::vector<std::shared_ptr<entry::Entry>> ejectOutstandingEntries();
  // closeTimeout with 10 s.
  platform::Error Close();
  // Confirmations within d (below 1 ns: 10 s), then the compressor and the
  // link are closed and the writer is no longer hot; the confirmation
  // step's error, or none when every entry was confirmed.
  platform::Error closeTimeout(platform::Duration d);
  // For a caller that holds the writer alone (the lock, or before it is
  // shared): when d is positive and shorter than the flush time-out (or that
  // is not positive), d becomes the flush time-out and the link's; the step
  // returned sets the old one back.
  std::function<void()> clampFlushTimeout(platform::Duration d);

  // The indexer's protocol version from its challenge; 0 until set.
  uint16_t serverVersion() const;
  void setServerVersion(uint16_t v);
  platform::Duration flushTimeout() const;
  int writeBlockSize() const;
  // The current link writer.
  std::shared_ptr<conn> link() const;
  // Set at creation, cleared by the close.
  bool hot() const;

 private:
  friend platform::Result<std::shared_ptr<EntryWriter>> NewEntryWriterEx(EntryReaderWriterConfig cfg);
  EntryWriter() = default;

  // Forwards to whichever link is current.
  struct linkOut final : platform::io::Writer {
    EntryWriter* w;
    platform::io::IOResult Write(std::span<const uint8_t> p) override { return w->conn_->Write(p); }
  };

  platform::Error writeEntry(const std::shared_ptr<entry::Entry>& ent, bool sync);
  struct sent {
    bool flushed = false;
    platform::Error err;
  };
  sent encodeAndSendEntry(const entry::Entry& ent, bool sync);
  platform::Error writeAll(std::span<const uint8_t> p);
  platform::Error serviceAcks(bool wait);
  platform::Error readAcks(bool wait);
  platform::Error throttle(platform::Duration d);
  // One answer record, waiting at most 2 s for it; `nothing` when the
  // decode yields none.
  platform::Result<ackCommand> nextAnswer(const platform::Error& nothing);
  platform::Result<ackCommand> readCommandsUntil(IngestCommand want);
  platform::Error forceAckNoLock(const platform::Context& ctx);
  platform::Error sendForceAck();
  platform::Error flush();
  platform::Error startCompression(CompressionType ct);
  platform::Error confirm(uint64_t id);
  platform::Error writeWord(IngestCommand c);
  platform::Error writeText(std::string_view s);
  std::function<void()> clampFlushTimeoutNoLock(platform::Duration d);

  std::shared_ptr<conn> conn_;  // the link writer entries go through
  std::shared_ptr<fullSpeed> ackLink_;  // the first link: acknowledgements are read through it
  std::unique_ptr<platform::snappy::Writer> flshr_;
  std::unique_ptr<autoFlushSnappyWriter> adapter_;
  std::unique_ptr<snappySource> unzipSrc_;
  std::unique_ptr<platform::snappy::Reader> unzip_;
  linkOut out_;
  platform::io::Writer* sink_ = nullptr;  // what bIO_ writes to: out_ or adapter_
  std::unique_ptr<platform::bufio::Writer> bIO_;
  std::unique_ptr<platform::bufio::Reader> bAckReader_;
  mutable std::mutex mtx_;
  std::unique_ptr<entryConfBuffer> ecb_;
  int ecb_capacity_ = 0;
  uint8_t buff_[READ_ENTRY_HEADER_SIZE] = {};
  entrySendID id_ = 1;
  platform::Duration ackTimeout_;
  platform::Duration flushTimeout_;
  int writeBlockSize_ = 0;
  uint16_t serverVersion_ = 0;
  platform::Context ctx_;
  // The context the current wait answers to: ctx_, or a force-ack's own.
  const platform::Context* waitCtx_ = nullptr;
  linkTimings timings_;
  bool hot_ = true;
};

// A writer over conn with the defaults: 4096 unconfirmed entries, a 1 MiB
// write buffer, 3 s for acknowledgements, 30 s per flush, 64 KiB blocks. A
// raw socket's receive buffer is set to 49152 bytes first (its failure is
// returned); TLS and other connections are left alone.
platform::Result<std::shared_ptr<EntryWriter>> NewEntryWriter(std::shared_ptr<platform::net::Conn> conn);
// The same bound to ctx, with the link's waits t.
platform::Result<std::shared_ptr<EntryWriter>> newEntryWriterCtx(std::shared_ptr<platform::net::Conn> conn,
                                                                 const platform::Context& ctx,
                                                                 const linkTimings& t = {});
// A writer from cfg without its defaults: a ring of min(count, 65535)
// slots (at least 2), an acknowledgement read buffer of 12 bytes per
// entry, a positive acknowledgement time-out.
platform::Result<std::shared_ptr<EntryWriter>> NewEntryWriterEx(EntryReaderWriterConfig cfg);

// Descriptions for the run-time type records: members and operations.
BOOST_DESCRIBE_STRUCT(EntryReaderWriterConfig, (),
                      (Conn, OutstandingEntryCount, BufferSize, Timeout, TagMan, CTX, FlushTimeout, WriteBlockSize))
BOOST_DESCRIBE_STRUCT(EntryWriter, (),
                      (Write, WriteSync, WriteWithHint, WriteBatch, WriteDittoBlock, OpenSlots, OptimalBatchWriteSize,
                       Ack, ForceAck, Ping, NegotiateTag, IdentifyIngester, SendIngesterAPIVersion, IngestOK,
                       SendIngesterState, ConfigureStream, OverrideAckTimeout, OverrideFlushTimeout, Close))

}  // namespace tarnisol::ingest
