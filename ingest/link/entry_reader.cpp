/*
 * Runs the receiving end of an entry link: it answers the set-up commands, decodes entries and
 * ditto blocks from the stream, and sends confirmations back. The reading side parses bIO_ and
 * puts each answer on ackChan_; a task started by Start takes them off, packs them into batches
 * and writes them through bAckWriter_. Start comes first, then SetupConnection and the stream
 * configuration, then Read in a loop until Close. mtx_ covers reading and lifetime, wtrMtx_ the
 * writer, igMtx_ what is known of the ingester, and errMtx_ the task's failure.
 */
#include "ingest/link/entry_reader.hpp"

#include <cerrno>

#include "ingest/link/readfull.hpp"
#include "ingest/link/timings.hpp"
#include "ingest/tags.hpp"
#include "platform/time/timer.hpp"

namespace tarnisol::ingest {

using platform::Duration;
using platform::Error;
using platform::Fail;
using platform::Result;
using platform::NewError;
namespace io = platform::io;
namespace net = platform::net;

Error errOversizedIDField = NewError("Ingester identity field is too long");
Error errDittoTooManyEntries = NewError("Ditto block holds too many entries");
Error errDittoTooLarge = NewError("Ditto block is too large");

namespace {

Error errReaderClosed = NewError("EntryReader closed");
Error errAlreadyStarted = NewError("Already started");
Error errCloseClosed = NewError("Close on closed EntryTransport");
Error errNoPendingBlock = NewError("No pending block");
Error errUnknownIngestOK = NewError("Unknown message when looking for IngestOK, exiting");
Error errWriteEntireBuffer = NewError("Failed to write entire buffer");
Error errNestedDitto = NewError("Ditto block inside a ditto block");

constexpr std::size_t kBatchSize = ACK_WRITER_BUFFER_SIZE;  // 49152: 4096 confirmations
// Up to this size a body's buffer is allocated at once on the word of its header; a larger one
// must already be buffered or is grown as it arrives.
constexpr std::size_t kExactAlloc = 64 * 1024;
// What a decoded value holds beyond its bytes on the wire.
constexpr std::size_t kValueHeld = sizeof(entry::EnumeratedValue);

// The end of the stream as the reader reports it.
Error StreamEnd(Error err) {
  // A silent peer and a broken pipe both end the link, so Read's caller has one end-of-stream
  // error to test for.
  if (platform::IsTimeout(err) || net::IsErrno(err, EPIPE)) return platform::ErrEOF;
  return err;
}

Error ReadU32(io::Reader& r, uint32_t& v) {
  uint8_t b[4];
  if (Error err = detail::ReadExact(r, b, errFailedFullRead)) return err;
  v = detail::LE32(b);
  return {};
}

}  // namespace

// ---- construction ----

Result<std::shared_ptr<EntryReader>> NewEntryReaderEx(EntryReaderWriterConfig cfg) {
  if (!cfg.Conn) return Fail(errNilConnection);
  // Zero or negative settings mean the default. A positive buffer size below 1024 is raised to it:
  // 100 becomes 1024, while 0 becomes READ_BUFFER_SIZE.
  if (cfg.Timeout <= Duration()) cfg.Timeout = cfg.Timings.readerTimeout;
  if (cfg.BufferSize <= 0) cfg.BufferSize = READ_BUFFER_SIZE;
  else if (cfg.BufferSize < 1024) cfg.BufferSize = 1024;
  if (cfg.OutstandingEntryCount <= 0) cfg.OutstandingEntryCount = MAX_UNCONFIRMED_COUNT;
  std::shared_ptr<EntryReader> r(new EntryReader());
  r->conn_ = cfg.Conn;
  r->bIO_ = std::make_unique<platform::bufio::Reader>(r->conn_.get(), static_cast<std::size_t>(cfg.BufferSize));
  // Room for one confirmation per outstanding entry, multiplied in 64 bits so that a large count
  // cannot overflow an int.
  const int64_t ackBuf = int64_t{ACK_SIZE} * cfg.OutstandingEntryCount;
  r->bAckWriter_ = std::make_unique<platform::bufio::Writer>(r->conn_.get(),
                                                             static_cast<std::size_t>(ackBuf > 0 ? ackBuf : 4096));
  // The capacity bounds how many answers may wait. Once it is full, the thread that reads the
  // stream blocks in queue until the task catches up.
  r->ackChan_ = platform::Chan<ackCommand>(static_cast<std::size_t>(cfg.OutstandingEntryCount));
  r->tagMan_ = cfg.TagMan;
  r->timeout_ = cfg.Timeout;
  r->timings_ = cfg.Timings;
  return r;
}

Result<std::shared_ptr<EntryReader>> newEntryReader(std::shared_ptr<net::Conn> conn, const linkTimings& t) {
  EntryReaderWriterConfig cfg{
      .Conn = std::move(conn),
      .OutstandingEntryCount = MAX_UNCONFIRMED_COUNT,
      .BufferSize = READ_BUFFER_SIZE,
      .Timeout = t.readerTimeout,
      .Timings = t,
  };
  if (Error err = cfg.validate()) return Fail(err);
  return NewEntryReaderEx(std::move(cfg));
}

Result<std::shared_ptr<EntryReader>> NewEntryReader(std::shared_ptr<net::Conn> conn) {
  return newEntryReader(std::move(conn), linkTimings{});
}

EntryReader::~EntryReader() {
  // Not joinable means that the task was never started or that Close has already joined it.
  if (!task_.joinable()) return;
  // Dropped without a Close: the task is stopped without waiting on the
  // peer.
  closeDeadlines(net::After(-platform::Second));
  queueClosed_ = true;
  ackChan_.Close();
  task_.join();
}

// ---- settings and getters ----

void EntryReader::SetTagManager(std::shared_ptr<TagManager> tm) {
  // Under igMtx_ and not mtx_, which Read holds while it waits for bytes; the change does not have
  // to wait for the next entry.
  std::lock_guard lock(igMtx_);
  tagMan_ = std::move(tm);
}

// Shares mtx_ with Read, so a call waits for a Read in progress and the limits cannot change in
// the middle of a ditto block.
void EntryReader::SetLimits(const EntryReaderLimits& l) {
  std::lock_guard lock(mtx_);
  limits_ = l;
}

std::tuple<std::string, std::string, std::string> EntryReader::GetIngesterInfo() {
  std::lock_guard lock(igMtx_);
  return {igName_, igVersion_, igUUID_};
}

uint16_t EntryReader::GetIngesterAPIVersion() {
  std::lock_guard lock(igMtx_);
  return igAPIVersion_;
}

IngesterState EntryReader::GetIngesterState() {
  std::lock_guard lock(igMtx_);
  return igState_.Copy();
}

// Callbacks run on the thread that is inside Read, with mtx_ held. One must not wait for another
// thread that needs that lock, such as one in Close.
void EntryReader::AddIngesterStateCallback(IngesterStateCallback cb) {
  std::lock_guard lock(igMtx_);
  stateCallbacks_.push_back(std::move(cb));
}

// ---- the queue ----

Error EntryReader::queue(ackCommand a) {
  // Hands one answer to the task and blocks while the channel is full. Success means queued, not
  // written.
  if (queueClosed_) return errAckWriterClosed;
  // A send on the closed queue fails; it never aborts.
  if (ackChan_.Send(a)) return errAckWriterClosed;
  return {};
}

Error EntryReader::SendThrottle(Duration d) {
  if (!started_) return errAckWriterClosed;
  // A negative duration is sent as zero; cast directly it would become a huge unsigned wait.
  const uint64_t ns = d.Nanoseconds() > 0 ? static_cast<uint64_t>(d.Nanoseconds()) : 0;
  if (Error err = queue({THROTTLE_MAGIC, ns})) return err;
  std::lock_guard lock(errMtx_);
  // After a failure the task discards what is queued, so an accepted command may go nowhere. The
  // stored error tells the caller.
  return errState_;
}

// ---- life ----

Error EntryReader::Start() {
  std::lock_guard lock(mtx_);
  if (!hot_ || queueClosed_) return errReaderClosed;
  if (started_) return errAlreadyStarted;
  // The first bytes are due within the time-out too; fillHeader renews the deadline at each
  // command word.
  conn_->SetReadDeadline(net::After(timeout_));
  started_ = true;
  task_ = std::thread([this] { ackRoutine(); });
  return {};
}

Error EntryReader::Close() {
  std::lock_guard lock(mtx_);
  if (!hot_) return errCloseClosed;
  // Not under wtrMtx: the task may hold it in a write that this deadline
  // is to end.
  closeDeadlines(net::After(timings_.readerClose));
  // Once only: a later Close after a failed flush retries the flush alone.
  if (started_ && !queueClosed_) {
    queueClosed_ = true;
    ackChan_.Close();
    // The task returns only after the closed queue is drained, so the confirmations still waiting
    // are written before the last flush.
    task_.join();
  }
  Error err;
  {
    std::lock_guard w(wtrMtx_);
    err = bAckWriter_->Flush();
    if (!err) {
      // The compressor is closed after bAckWriter_ is flushed, because that flush still writes
      // through it. hot_ stays set when the flush fails, which is what lets Close be called again.
      if (flshr_) flshr_->Close();
      hot_ = false;
    }
  }
  // The connection itself stays open here; only the deadline set for closing is lifted.
  conn_->SetDeadline(net::kNoDeadline);
  return err;
}

// ---- set-up ----

Error EntryReader::readText(std::string& out, std::size_t limit, const Error& tooLong) {
  uint32_t n = 0;
  if (Error err = ReadU32(*bIO_, n)) return err;
  // Checked before the body is read, so an announced length alone cannot cause a large allocation.
  // A length equal to the limit is accepted.
  if (n > limit) return tooLong;
  return detail::ReadBody(*bIO_, n, out, errFailedFullRead);
}

// Answers set-up commands in whatever order they come. The first word that is none of them has
// only been peeked at, so it stays in the buffer for whichever call reads next.
Error EntryReader::SetupConnection() {
  if (!hot_ || queueClosed_) return errAckWriterClosed;
  {
    std::lock_guard lock(igMtx_);
    // An ingester that does not announce a version keeps this default, which ConfigureStream later
    // compares with its minimum.
    igAPIVersion_ = defaultIngesterAPIVersion;
  }
  for (;;) {
    auto [p, err] = bIO_->Peek(4);
    if (err) return err;
    const uint32_t word = detail::LE32(p.data());
    if (word == FORCE_ACK_MAGIC) {
      bIO_->Discard(4);
      if (!started_) return errAckWriterClosed;
      if (Error e = queue({FORCE_ACK_MAGIC, 0})) return e;
    } else if (word == API_VER_MAGIC) {
      bIO_->Discard(4);
      uint8_t v[2];
      if (Error e = detail::ReadExact(*bIO_, v, errFailedFullRead)) return e;
      {
        std::lock_guard lock(igMtx_);
        igAPIVersion_ = detail::LE16(v);
      }
      if (Error e = queue({CONFIRM_API_VER_MAGIC, 0})) return e;
    } else if (word == ID_MAGIC) {
      bIO_->Discard(4);
      // Read into locals and stored together at the end, so a message cut off halfway leaves the
      // known identity as it was and the getters do not see a mixture.
      std::string name, version, uuid;
      for (std::string* s : {&name, &version, &uuid}) {
        if (Error e = readText(*s, limits_.MaxIDLength, errOversizedIDField)) return e;
      }
      if (Error e = queue({CONFIRM_ID_MAGIC, 0})) return e;
      std::lock_guard lock(igMtx_);
      igName_ = std::move(name);
      igVersion_ = std::move(version);
      igUUID_ = std::move(uuid);
    } else {
      return {};
    }
  }
}

Error EntryReader::IngestOK(bool allowed) {
  if (!hot_ || queueClosed_) return errAckWriterClosed;
  auto [p, err] = bIO_->Peek(4);
  if (err) return err;
  // On any other word nothing is consumed, so the stream still stands in front of it.
  if (detail::LE32(p.data()) != INGEST_OK_MAGIC) return errUnknownIngestOK;
  bIO_->Discard(4);
  // A refusal is also sent as a confirmation, with 0 in place of 1.
  return queue({CONFIRM_INGEST_OK_MAGIC, allowed ? 1u : 0u});
}

Error EntryReader::ConfigureStream() {
  std::lock_guard lock(mtx_);
  // Sets the flag on each way out, the early returns included. Until then the task sends no pongs,
  // which could otherwise reach the ingester ahead of the echoed configuration.
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = true; }
  } done{configured_};
  if (GetIngesterAPIVersion() < MINIMUM_DYN_CONFIG_VERSION) return {};
  StreamConfiguration sc;
  if (Error err = sc.Read(*bIO_)) return err;
  // An unsupported compression is refused before the echo, so the ingester is not told that it was
  // accepted.
  if (Error err = validateCompression(sc.Compression)) return err;
  // The echo goes out plain and the writer switches in the same hold, so
  // nothing the task writes can slip between them uncompressed.
  std::lock_guard w(wtrMtx_);
  armWriteDeadline();
  if (Error err = sc.Write(*bAckWriter_)) return err;
  if (Error err = bAckWriter_->Flush()) return err;
  conn_->SetReadDeadline(net::After(timeout_));
  if (sc.Compression == CompressSnappy) {
    // From here confirmations go from bAckWriter_ through adapter_ and flshr_ to conn_. The buffer
    // was flushed just before, so the Reset drops nothing.
    flshr_ = std::make_unique<platform::snappy::Writer>(conn_.get());
    adapter_ = std::make_unique<autoFlushSnappyWriter>(flshr_.get());
    bAckWriter_->Reset(adapter_.get());
    readSnappy(*bIO_, conn_.get(), unzipSrc_, unzip_);
  }
  return {};
}

// ---- reading ----

Error EntryReader::readWord(uint32_t& word) {
  // The word takes the first four bytes of buff_; fillHeader puts the rest of an entry header
  // right behind it.
  if (Error err = detail::ReadExact(*bIO_, std::span(buff_, 4), errFailedFullRead, true)) return err;
  word = detail::LE32(buff_);
  return {};
}

// Handles commands in the stream until an entry header arrives and returns with its body still
// unread. A ditto block with entries also ends the loop, as the error errReceivedDitto passed up
// from readDittoBlock.
Result<EntryReader::header> EntryReader::fillHeader(bool inDitto) {
  for (;;) {
    uint32_t word = 0;
    if (Error err = readWord(word)) return Fail(err);
    // Any word renews the deadline, pings and unknown ones included, so a link without entries
    // stays up as long as something arrives.
    conn_->SetReadDeadline(net::After(timeout_));
    switch (word) {
      case TAG_MAGIC:
        if (Error err = readTag()) return Fail(err);
        break;
      case FORCE_ACK_MAGIC:
        if (!started_) return Fail(errAckWriterClosed);
        if (Error err = queue({FORCE_ACK_MAGIC, 0})) return Fail(err);
        break;
      case INGESTER_STATE_MAGIC:
        if (Error err = readIngesterState()) return Fail(err);
        break;
      case NEW_ENTRY_MAGIC: {
        if (Error err = detail::ReadExact(*bIO_, std::span(buff_ + 4, READ_ENTRY_HEADER_SIZE - 4), errFailedFullRead)) {
          return Fail(err);
        }
        header h;
        h.ent = std::make_shared<entry::Entry>();
        auto hr = h.ent->DecodeHeader(std::span(buff_ + 4, entry::ENTRY_HEADER_SIZE));
        if (hr.err) return Fail(hr.err);
        // The size is checked before readEntryBody allocates anything for it.
        if (hr.dataLen > MAX_ENTRY_SIZE) return Fail(ErrOversizedEntry);
        h.dataLen = hr.dataLen;
        h.hasEVs = hr.hasEVs;
        // The 8-byte id follows the entry header. Read sends it back as the confirmation.
        h.id = detail::LE64(buff_ + 4 + entry::ENTRY_HEADER_SIZE);
        return h;
      }
      case dittoBlockMagic:
        // Blocks hold entries only; one inside another would also let the
        // ingester nest the reader's calls without bound.
        if (inDitto) return Fail(errNestedDitto);
        if (Error err = readDittoBlock()) return Fail(err);
        break;  // an empty block, answered at once
      default:  // PING and unknown words
        break;
    }
  }
}

Error EntryReader::readTag() {
  std::string name;
  // An overlong name ends the read, since its bytes are still in the stream. A name that is merely
  // invalid or cannot be given a number is answered with ERROR_TAG_MAGIC and reading goes on.
  if (Error err = readText(name, MAX_TAG_LENGTH, ErrOversizedTag)) return err;
  std::shared_ptr<TagManager> tm;
  {
    std::lock_guard lock(igMtx_);
    // The copied pointer keeps the manager alive while it is used outside the lock, even if
    // SetTagManager replaces it meanwhile.
    tm = tagMan_;
  }
  if (!CheckTag(name) && tm) {
    if (auto t = tm->GetAndPopulate(name)) return queue({CONFIRM_TAG_MAGIC, *t});
  }
  return queue({ERROR_TAG_MAGIC, 0});
}

// Size decides the treatment: zero and absurd sizes are errors, a state above
// kMaxIngesterStateSize is skipped but still confirmed, and the rest is decoded. The ingester thus
// gets its answer even when the state is not kept.
Error EntryReader::readIngesterState() {
  uint32_t n = 0;
  if (Error err = ReadU32(*bIO_, n)) return err;
  if (n == 0) return ErrInvalidIngestStateHeader;
  if (n > kAbsurdIngesterStateSize) return errAbsurdIngesterState;
  if (n > kMaxIngesterStateSize) {
    // Read through a small buffer and dropped.
    if (Error err = detail::Skip(*bIO_, n, errFailedFullRead)) return err;
    return queue({CONFIRM_INGESTER_STATE_MAGIC, 0});
  }
  std::string body;
  if (Error err = detail::ReadBody(*bIO_, n, body, errFailedFullRead)) return err;
  if (Error err = queue({CONFIRM_INGESTER_STATE_MAGIC, 0})) return err;
  IngesterState st;
  if (st.UnmarshalJSON(body)) return {};  // not a state: confirmed and ignored
  // Set from the local clock after decoding, so a value in the JSON does not count.
  st.LastSeen = platform::Time::Now();
  std::vector<IngesterStateCallback> cbs;
  {
    std::lock_guard lock(igMtx_);
    igState_ = st;
    // The list is copied so that callbacks run without igMtx_ and may use the getters that take
    // it.
    cbs = stateCallbacks_;
  }
  for (const auto& cb : cbs) cb(st);  // each its own copy
  return {};
}

// room is what a ditto block may still hold once this entry's data is counted; SIZE_MAX stands for
// no bound and skips the check on enumerated values.
Error EntryReader::readEntryBody(header& h, std::size_t room) {
  const std::size_t n = h.dataLen;
  if (n <= kExactAlloc || n <= bIO_->Buffered()) {
    Error err;
    h.ent->Data = entry::Bytes::Make(n, [&](uint8_t* p) { err = detail::ReadExact(*bIO_, std::span(p, n), errFailedFullRead); });
    if (err) return err;
  } else {
    // Announced but not here yet: the buffer grows with what arrives.
    std::vector<uint8_t> data;
    while (data.size() < n) {
      const std::size_t have = data.size();
      // Each step at most doubles the buffer, starting at 64 KiB. For a body of 200 KiB the steps
      // are 64, 64 and 72 KiB, so a peer has to send data before more memory is taken.
      const std::size_t want = std::min(n - have, std::max(kExactAlloc, have));
      data.resize(have + want);
      if (Error err = detail::ReadExact(*bIO_, std::span(data.data() + have, want), errFailedFullRead)) return err;
    }
    h.ent->Data = entry::Bytes(std::move(data));
  }
  if (h.hasEVs) {
    if (room != SIZE_MAX) {
      // The header's size bounds what the decoder reads and its count what
      // it keeps; a header that fails its checks is left to the decoder.
      auto [p, err] = bIO_->Peek(entry::EVBlockHeaderLen);
      if (err) return err;
      auto bh = entry::DecodeEVBlockHeader(p);
      if (!bh.err) {
        // A block of size 100 with 3 values is charged 100 plus three times kValueHeld, as many
        // small values take far more memory than their bytes on the wire.
        const std::size_t held = bh.header.Size + std::size_t{bh.header.Count} * kValueHeld;
        if (held > room) return errDittoTooLarge;
        h.valuesHeld = held;
      }
    }
    if (Error err = h.ent->EVB.DecodeReader(*bIO_).err) return err;
  }
  return {};
}

// Collects a whole block before any of it becomes visible: a failure on the way leaves
// pendingDittoBlock_ untouched. Its entries get no confirmations of their own, only the one answer
// for the block.
Error EntryReader::readDittoBlock() {
  uint8_t b[8];
  if (Error err = detail::ReadExact(*bIO_, b, errFailedFullRead)) return err;
  const uint64_t count = detail::LE64(b);
  if (count == 0) return queue({confirmDittoBlockMagic, 0});
  if (count > limits_.MaxDittoEntries) return errDittoTooManyEntries;
  std::vector<std::shared_ptr<entry::Entry>> ents;
  std::size_t bytes = 0;
  for (uint64_t i = 0; i < count; i++) {
    auto h = fillHeader(true);
    if (!h) return h.error();
    // bytes does not pass the limit, so the subtraction cannot wrap, whereas adding dataLen first
    // could. With a limit of 1000 and 900 used, 100 more fits and 101 is refused.
    if (h->dataLen > limits_.MaxDittoBytes - bytes) return errDittoTooLarge;
    bytes += h->dataLen;
    if (Error err = readEntryBody(*h, limits_.MaxDittoBytes - bytes)) return err;
    bytes += h->valuesHeld;
    ents.push_back(std::move(h->ent));
  }
  pendingDittoBlock_ = std::move(ents);
  dittoPending_ = true;
  // Not a failure but the signal to fetch the block with GetPendingDittoBlock and then answer it.
  return errReceivedDitto;
}

Result<std::shared_ptr<entry::Entry>> EntryReader::Read() {
  std::lock_guard lock(mtx_);
  if (!hot_ || queueClosed_) return Fail(errAckWriterClosed);
  // Covers callers that go straight to Read without ConfigureStream. The cheap load avoids a store
  // on later calls.
  if (!configured_.load(std::memory_order_relaxed)) configured_ = true;
  auto h = fillHeader(false);
  if (!h) return Fail(StreamEnd(h.error()));
  if (Error err = readEntryBody(*h)) return Fail(StreamEnd(err));
  if (!started_) return Fail(errAckWriterClosed);
  // Queued only once the body is complete, so an entry that was cut off is not confirmed.
  if (Error err = queue({CONFIRM_ENTRY_MAGIC, h->id})) return Fail(err);
  return std::move(h->ent);
}

// ---- ditto blocks ----

Result<std::vector<std::shared_ptr<entry::Entry>>> EntryReader::GetPendingDittoBlock() {
  std::lock_guard lock(mtx_);
  if (!dittoPending_) return Fail(errNoPendingBlock);
  // This is a copy of the list, sharing the entries. The block stays pending until it is answered,
  // so it can be fetched again.
  return pendingDittoBlock_;
}

Error EntryReader::answerDitto(uint64_t v) {
  {
    std::lock_guard lock(mtx_);
    if (!hot_ || queueClosed_) return errAckWriterClosed;
    if (!dittoPending_) return errNoPendingBlock;
    pendingDittoBlock_.clear();
    // Cleared under the lock, so a second answer gets errNoPendingBlock. The lock is released
    // before queue, which may block on a full channel.
    dittoPending_ = false;
  }
  return queue({confirmDittoBlockMagic, v});
}

// 0 accepts the block, 1 rejects it; readDittoBlock answers an empty block with 0 itself.
Error EntryReader::AckDittoBlock() { return answerDitto(0); }
Error EntryReader::NackDittoBlock() { return answerDitto(1); }

// ---- the acknowledgement task ----

Error EntryReader::writeAllAndFlush(std::span<const uint8_t> p) {
  // The lock keeps a batch or pong whole and stops ConfigureStream from switching the writer in
  // the middle of it.
  std::lock_guard lock(wtrMtx_);
  armWriteDeadline();
  auto r = bAckWriter_->Write(p);
  if (r.err) return r.err;
  if (r.n == 0 && !p.empty()) return errWriteEntireBuffer;
  return bAckWriter_->Flush();
}

// An ingester that stops reading cannot hold a write of the task (and,
// through the full queue, the reading thread) for ever: each write has the
// read time-out. Once Close has set its own deadline, that one stands: the
// second look settles a Close that came in between.
void EntryReader::armWriteDeadline() {
  if (closing_) return;
  conn_->SetWriteDeadline(net::After(timeout_));
  if (closing_) conn_->SetDeadline(net::Deadline(net::Deadline::duration(closeDeadline_.load())));
}

void EntryReader::closeDeadlines(net::Deadline d) {
  // Stored before closing_ is set, so a thread that sees the flag also finds the deadline it has
  // to restore.
  closeDeadline_ = d.time_since_epoch().count();
  closing_ = true;
  conn_->SetDeadline(d);
}

// Keeps the error for SendThrottle, then closes the connection so that a blocked read ends. The
// thread stays to empty the queue until that is closed, which is why Close can still join it.
void EntryReader::taskFailed(Error err) {
  {
    std::lock_guard lock(errMtx_);
    errState_ = std::move(err);
  }
  conn_->Close();
  // Nobody may block on the queue now.
  while (ackChan_.Receive()) {
  }
}

// Waits for a command or the idle timer. A command opens a batch that grows until it is full, the
// queue runs dry, an urgent command comes or the timer fires; then it is written in one piece.
// Each failure leaves through taskFailed.
void EntryReader::ackRoutine() {
  if (auto* sock = dynamic_cast<net::SocketConn*>(conn_.get())) {
    if (Error err = sock->SetWriteBuffer(static_cast<int>(kBatchSize))) return taskFailed(err);
  }
  const Duration idle = timings_.pongInterval;
  platform::Timer timer(idle);
  std::vector<uint8_t> buf(kBatchSize);
  std::size_t used = 0;
  auto put = [&](const ackCommand& a) -> Error {
    if (Error err = a.encode(std::span(buf).subspan(used))) return err;
    used += a.encodedSize();
    return {};
  };
  auto send = [&]() -> Error {
    Error err = writeAllAndFlush(std::span(buf.data(), used));
    used = 0;
    return err;
  };
  const auto pong = PONG_MAGIC.Buff();
  for (;;) {
    std::optional<ackCommand> rec;
    if (platform::Select(platform::Recv(timer.C), platform::Recv(ackChan_, rec)) == 0) {
      // Before the stream is configured the timer is only set again.
      if (configured_) {
        if (Error err = writeAllAndFlush(pong)) return taskFailed(err);
      }
      timer.Reset(idle);
      continue;
    }
    if (!rec) return;  // closed and drained
    // A batch.
    if (Error err = put(*rec)) return taskFailed(err);
    bool closed = false;
    // An urgent command goes out at once. After any other, the task may wait for a second one, but
    // no longer than the timer allows.
    if (!rec->sendImmediate()) {
      for (;;) {
        std::optional<ackCommand> next = ackChan_.TryReceive();
        if (!next) {
          const int which = platform::Select(platform::Recv(timer.C), platform::Recv(ackChan_, next));
          if (which == 0) break;  // the timer: what is held goes out
          if (!next) {
            closed = true;
            break;
          }
        }
        // Commands differ in size, so the next one may not fit: with 49148 bytes held, a 12-byte
        // confirmation would make 49160, above 49152. What is held is sent first and the command
        // starts a new batch.
        if (used + next->encodedSize() > kBatchSize) {
          if (Error err = send()) return taskFailed(err);
        }
        if (Error err = put(*next)) return taskFailed(err);
        if (used == kBatchSize || next->sendImmediate()) break;
        // Nothing more is waiting, so the batch goes out now instead of being held for the timer.
        if (ackChan_.Len() == 0) break;
      }
    }
    if (Error err = send()) return taskFailed(err);
    // The queue closed while a batch was open; that batch has just been written, so nothing
    // accepted is left behind.
    if (closed) return;
    // Restarted after each write, so a pong is sent only when the link has been idle for the whole
    // interval.
    timer.Reset(idle);
  }
}

}  // namespace tarnisol::ingest
