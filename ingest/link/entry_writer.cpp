/*
 * Sends entries to an indexer over one connection and tracks them until they are confirmed.
 * Outgoing bytes pass from bIO_ to sink_, which is either out_ or the Snappy adapter, and end at
 * conn_; answers come back through ackLink_ into bAckReader_. The network operations hold mtx_
 * while their private helpers run, and since std::mutex is not recursive, a helper must not call a
 * method that locks. The ring joins the two directions: sending adds an id, and the read loops
 * take it out when its confirmation arrives. Version-gated commands compare serverVersion_ first,
 * so setServerVersion has to run before them.
 */
#include "ingest/link/entry_writer.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "ingest/entry/encodable.hpp"
#include "ingest/link/readfull.hpp"
#include "ingest/link/timings.hpp"
#include "ingest/tags.hpp"
#include "platform/text/fmt.hpp"

namespace tarnisol::ingest {

using platform::Duration;
using platform::Error;
using platform::Fail;
using platform::Result;
using platform::NewError;
namespace io = platform::io;
namespace net = platform::net;

Error errNilConnection = NewError("nil connection");
Error errRingTooSmall = NewError("unconfirmed entry ring needs at least 2 slots");
Error ErrTimeout = NewError("Timed out waiting for ingesters");

namespace {

Error errFailedWriteBytes = NewError("Failed to write bytes");
Error errNegotiateTag = NewError("Failed to negotiate tag");
Error errUnknownAck = NewError("couldn't figure out ackCommand");
Error errBadWriter = NewError("bad writer");
Error errDittoRefused = NewError("Indexer returned error for ditto block");

constexpr int kSocketBuffer = ACK_WRITER_BUFFER_SIZE;  // 49152

// Bit 30 of the header's first word: an enumerated-value block follows.
constexpr uint8_t kEVFlagByte3 = 0x40;

// Lowest byte first: 0x22334401 is stored as 01 44 33 22.
void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Clears the link's read deadline when a wait for answers is over.
struct ClearReadOnExit {
  fullSpeed& l;
  ~ClearReadOnExit() { l.ClearReadTimeout(); }
};

// A THROTTLE's pause, capped.
Duration ThrottlePause(uint64_t ns, Duration limit) {
  const int64_t cap = limit.Nanoseconds();
  // The comparison is unsigned, so a pause above INT64_MAX becomes the cap and is not cast to a
  // negative duration.
  return Duration(ns > static_cast<uint64_t>(cap) ? cap : static_cast<int64_t>(ns));
}

}  // namespace

// ---- configuration ----

Error EntryReaderWriterConfig::validate() {
  // The connection is checked first; on that error the other fields keep their values.
  if (!Conn) return errNilConnection;
  if (Timeout <= Duration()) Timeout = Timings.readerTimeout;
  if (BufferSize <= 0) BufferSize = READ_BUFFER_SIZE;
  else if (BufferSize < 1024) BufferSize = 1024;
  if (OutstandingEntryCount <= 0) OutstandingEntryCount = MAX_UNCONFIRMED_COUNT;
  if (FlushTimeout <= Duration()) FlushTimeout = defaultWriteTimeout;
  if (WriteBlockSize <= 0) WriteBlockSize = defaultBlockSize;
  return {};
}

// ---- the ring ----

entryConfBuffer::entryConfBuffer(int capacity) : buff_(static_cast<std::size_t>(capacity)), capacity_(capacity) {}

Error entryConfBuffer::Add(entryConfirmation ec) {
  // One slot stays empty. With capacity 4, a count of 2 passes (3 < 4) and a count of 3 is
  // refused, so three entries fit.
  if (count_ + 1 >= capacity_) return errBufferFull;
  // The next free slot lies count_ places after head_, wrapping round: capacity 4, head 3 and
  // count 2 give slot (3 + 2) % 4 = 1.
  buff_[static_cast<std::size_t>((head_ + count_) % capacity_)] = std::move(ec);
  count_++;
  return {};
}

// The oldest entry is tried first, which costs one step when confirmations come in sending order;
// another id needs a scan. Id 0 marks an empty slot, which works because the writer's ids start at
// 1.
Error entryConfBuffer::Confirm(entrySendID id) {
  if (count_ == 0) return errEmptyConfirmationBuffer;
  auto slot = [&](int i) -> entryConfirmation& { return buff_[static_cast<std::size_t>((head_ + i) % capacity_)]; };
  if (slot(0).EntryID == 0) return errCorruptConfirmationBuffer;
  if (slot(0).EntryID == id) {
    // Clearing the slot also drops the ring's share of the entry.
    slot(0) = {};
    head_ = (head_ + 1) % capacity_;
    count_--;
    return {};
  }
  for (int i = 1; i < count_; i++) {
    if (slot(i).EntryID == 0) return errCorruptConfirmationBuffer;
    if (slot(i).EntryID != id) continue;
    // The younger entries move down one place, so the outstanding ones stay contiguous and in
    // order. Confirming 6 among 5, 6, 7 moves 7 into the second place, clears the third and leaves
    // a count of 2.
    for (int j = i; j + 1 < count_; j++) slot(j) = std::move(slot(j + 1));
    slot(count_ - 1) = {};
    count_--;
    return {};
  }
  return errEntryIDNotFound;
}

std::vector<std::shared_ptr<entry::Entry>> entryConfBuffer::popAll() {
  std::vector<std::shared_ptr<entry::Entry>> out;
  out.reserve(static_cast<std::size_t>(count_));
  for (int i = 0; i < count_; i++) {
    auto& s = buff_[static_cast<std::size_t>((head_ + i) % capacity_)];
    if (s.EntryID == 0) break;
    out.push_back(std::move(s.Ent));
  }
  // Clears the whole storage, not just the slots visited, because the loop above may have stopped
  // early at an empty slot.
  for (auto& s : buff_) s = {};
  head_ = count_ = 0;
  return out;
}

// ---- helpers ----

io::IOResult autoFlushSnappyWriter::Write(std::span<const uint8_t> p) {
  if (!wtr_) return {std::numeric_limits<std::size_t>::max(), errBadWriter};
  auto r = wtr_->Write(p);
  if (r.err) return r;
  // The count can come with an error: the compressor took the bytes but its flush failed. Callers
  // have to look at the error before the count.
  return {r.n, wtr_->Flush()};
}

// Held bytes are handed out before the link is touched, and one call never mixes the two, so a
// read cannot block on the link while held bytes remain. With 5 bytes held and room for 3, calls
// return 3, then 2, then what the link gives.
io::IOResult snappySource::Read(std::span<uint8_t> p) {
  if (off_ == held_.size()) return link_->Read(p);
  const std::size_t n = std::min(p.size(), held_.size() - off_);
  std::memcpy(p.data(), held_.data() + off_, n);
  off_ += n;
  if (off_ == held_.size()) {
    // Frees the storage. Size and offset are both 0 afterwards, so the test at the top keeps
    // sending reads to the link.
    held_ = {};
    off_ = 0;
  }
  return {n, {}};
}

void readSnappy(platform::bufio::Reader& in, io::Reader* link, std::unique_ptr<snappySource>& src,
                std::unique_ptr<platform::snappy::Reader>& unzip) {
  // The source copies the buffered bytes, which must happen before the Reset below makes `in`
  // forget them. The decompressor keeps a plain pointer to the source, so `src` has to live as
  // long as `unzip` is read from.
  src = std::make_unique<snappySource>(in.Peek(in.Buffered()).first, link);
  unzip = std::make_unique<platform::snappy::Reader>(src.get());
  in.Reset(unzip.get());
}

std::string goString(const ackCommand& a) {
  // The longest text is 57 characters (8 hex digits for cmd, 16 for val) plus the terminator, so
  // it is not cut off.
  char b[64];
  std::snprintf(b, sizeof b, "ingest.ackCommand{cmd:0x%x, val:0x%llx}", static_cast<unsigned>(a.cmd.v),
                static_cast<unsigned long long>(a.val));
  return b;
}

// ---- construction ----

Result<std::shared_ptr<EntryWriter>> NewEntryWriterEx(EntryReaderWriterConfig cfg) {
  if (!cfg.Conn) return Fail(errNilConnection);
  // The minimum is taken in 64 bits before narrowing to int. A count of zero or below passes
  // through it and is refused by the next check.
  const int ring = static_cast<int>(std::min<int64_t>(cfg.OutstandingEntryCount, ABSOLUTE_MAX_UNCONFIRMED_WRITES));
  if (ring < 2) return Fail(errRingTooSmall);
  if (cfg.Timeout <= Duration()) return Fail(errInvalidDuration);
  // The constructor is private, so std::make_shared cannot reach it; this friend function calls
  // new itself.
  std::shared_ptr<EntryWriter> w(new EntryWriter());
  w->ackLink_ = std::make_shared<fullSpeed>(cfg.Conn, cfg.FlushTimeout, cfg.WriteBlockSize);
  // Both pointers start at the same link. setConn later replaces conn_ alone, and answers are
  // still read through ackLink_.
  w->conn_ = w->ackLink_;
  // out_ keeps a plain pointer to the writer and finds conn_ at each write, so a replaced link is
  // picked up without rebuilding the buffer's sink.
  w->out_.w = w.get();
  w->sink_ = &w->out_;
  w->bIO_ = std::make_unique<platform::bufio::Writer>(w->sink_, cfg.BufferSize <= 0 ? 4096 : cfg.BufferSize);
  const std::size_t ackBuf = static_cast<std::size_t>(ACK_SIZE) * static_cast<std::size_t>(cfg.OutstandingEntryCount);
  w->bAckReader_ = std::make_unique<platform::bufio::Reader>(w->ackLink_.get(), std::max<std::size_t>(ackBuf, 16));
  w->ecb_ = std::make_unique<entryConfBuffer>(ring);
  w->ecb_capacity_ = ring;
  w->ackTimeout_ = cfg.Timeout;
  w->flushTimeout_ = cfg.FlushTimeout <= Duration() ? defaultWriteTimeout : cfg.FlushTimeout;
  w->writeBlockSize_ = cfg.WriteBlockSize <= 0 ? defaultBlockSize : cfg.WriteBlockSize;
  w->ctx_ = cfg.CTX;
  // Points into the object itself, one more reason why a writer must stay at one address.
  w->waitCtx_ = &w->ctx_;
  w->timings_ = cfg.Timings;
  return w;
}

Result<std::shared_ptr<EntryWriter>> newEntryWriterCtx(std::shared_ptr<net::Conn> conn, const platform::Context& ctx,
                                                       const linkTimings& t) {
  // Has to come before conn is moved into the configuration below. The cast yields null for
  // connections that are not a SocketConn, and those skip the buffer setting.
  if (auto* sock = dynamic_cast<net::SocketConn*>(conn.get())) {
    if (Error err = sock->SetReadBuffer(kSocketBuffer)) return Fail(err);
  }
  EntryReaderWriterConfig cfg{
      .Conn = std::move(conn),
      .OutstandingEntryCount = MAX_UNCONFIRMED_COUNT,
      .BufferSize = WRITE_BUFFER_SIZE,
      .Timeout = t.ackTimeout,
      .CTX = ctx,
      .Timings = t,
  };
  // Fills in the flush time-out and block size, which are left unset above; NewEntryWriterEx
  // passes both to the link as they are.
  if (Error err = cfg.validate()) return Fail(err);
  return NewEntryWriterEx(std::move(cfg));
}

Result<std::shared_ptr<EntryWriter>> NewEntryWriter(std::shared_ptr<net::Conn> conn) {
  return newEntryWriterCtx(std::move(conn), platform::Context::Background());
}

EntryWriter::~EntryWriter() = default;

// ---- settings ----

uint16_t EntryWriter::serverVersion() const {
  std::lock_guard lock(mtx_);
  return serverVersion_;
}

void EntryWriter::setServerVersion(uint16_t v) {
  std::lock_guard lock(mtx_);
  serverVersion_ = v;
}

Duration EntryWriter::flushTimeout() const {
  std::lock_guard lock(mtx_);
  return flushTimeout_;
}

int EntryWriter::writeBlockSize() const {
  std::lock_guard lock(mtx_);
  return writeBlockSize_;
}

std::shared_ptr<conn> EntryWriter::link() const {
  std::lock_guard lock(mtx_);
  return conn_;
}

bool EntryWriter::hot() const {
  std::lock_guard lock(mtx_);
  return hot_;
}

Error EntryWriter::OverrideAckTimeout(Duration d) {
  if (d <= Duration()) return errInvalidDuration;
  std::lock_guard lock(mtx_);
  ackTimeout_ = d;
  return {};
}

Error EntryWriter::OverrideFlushTimeout(Duration d) {
  if (d <= Duration()) return errInvalidDuration;
  std::lock_guard lock(mtx_);
  flushTimeout_ = d;
  // The writer's value and the link's are changed together here, in setConn and in the clamp, so
  // the two stay in step.
  conn_->SetFlushTimeout(d);
  return {};
}

void EntryWriter::setConn(std::shared_ptr<conn> link) {
  std::lock_guard lock(mtx_);
  conn_ = std::move(link);
  // The sink stays the same; the Reset is there to discard bytes that were buffered for the old
  // link.
  bIO_->Reset(sink_);
  conn_->SetFlushTimeout(flushTimeout_);
}

int EntryWriter::OpenSlots(const entry::Entry*) {
  std::lock_guard lock(mtx_);
  // The figure includes the slot Add keeps empty: a ring of 4 with 1 outstanding reports 3 and
  // accepts 2 more.
  return ecb_->Free();
}

// id_ keeps counting after this, so an ejected entry that is written again gets a new id, and a
// late confirmation of the old id is ignored by confirm.
std::vector<std::shared_ptr<entry::Entry>> EntryWriter::ejectOutstandingEntries() {
  std::lock_guard lock(mtx_);
  return ecb_->popAll();
}

std::function<void()> EntryWriter::clampFlushTimeout(Duration d) { return clampFlushTimeoutNoLock(d); }

// Needs mtx_ or sole use of the writer, and so does the step it returns, which captures `this` and
// must not outlive the writer. With 30 s set, a d of 5 s applies until the step runs; a d of 40 s,
// zero or a negative one changes nothing and yields an empty step.
std::function<void()> EntryWriter::clampFlushTimeoutNoLock(Duration d) {
  if (d <= Duration() || (flushTimeout_ > Duration() && d >= flushTimeout_)) return [] {};
  const Duration old = flushTimeout_;
  flushTimeout_ = d;
  conn_->SetFlushTimeout(d);
  return [this, old] {
    flushTimeout_ = old;
    conn_->SetFlushTimeout(old);
  };
}

// ---- writing ----

Error EntryWriter::flush() {
  Error err = conn_->SetWriteTimeout(flushTimeout_);
  if (!err) err = bIO_->Flush();
  if (!err && flshr_) err = flshr_->Flush();
  Error clr = conn_->ClearWriteTimeout();
  return err ? err : clr;
}

Error EntryWriter::writeAll(std::span<const uint8_t> p) {
  while (!p.empty()) {
    auto r = bIO_->Write(p);
    if (r.err) return r.err;
    // A write that takes nothing and reports no error would otherwise keep this loop running for
    // ever.
    if (r.n == 0) return errFailedWriteBytes;
    p = p.subspan(r.n);
    if (!p.empty()) {
      if (Error err = flush()) return err;
    }
  }
  return {};
}

Error EntryWriter::writeWord(IngestCommand c) {
  const auto b = c.Buff();
  return writeAll(b);
}

// Sends a 4-byte little-endian length, then the bytes: "abc" goes out as 03 00 00 00 61 62 63. An
// empty string is the length alone.
Error EntryWriter::writeText(std::string_view s) {
  uint8_t len[4];
  PutLE32(len, static_cast<uint32_t>(s.size()));
  if (Error err = writeAll(len)) return err;
  return writeAll(io::AsBytes(s));
}

// Builds one frame: command word, entry header, id, data, then the enumerated values if the
// indexer takes them. Errors up to the header encoding leave the stream untouched; later ones may
// leave part of a frame in the buffer or on the link.
EntryWriter::sent EntryWriter::encodeAndSendEntry(const entry::Entry& ent, bool sync) {
  sent s;
  // writeEntry checks this too, but WriteDittoBlock calls here directly.
  if (ent.Data.size() > MAX_ENTRY_SIZE) return {false, ErrOversizedEntry};
  const auto word = NEW_ENTRY_MAGIC.Buff();
  std::copy(word.begin(), word.end(), buff_);
  auto hr = ent.EncodeHeader(std::span(buff_ + 4, entry::ENTRY_HEADER_SIZE));
  if (hr.err) return {false, hr.err};
  bool evs = hr.hasEVs;
  if (evs && serverVersion_ < MINIMUM_INGEST_EV_VERSION) {
    // Older indexers get the entry without its values.
    buff_[4 + 3] &= static_cast<uint8_t>(~kEVFlagByte3);
    evs = false;
  }
  PutLE64(buff_ + 4 + entry::ENTRY_HEADER_SIZE, id_);
  if ((s.err = writeAll(buff_))) return s;

  const std::span<const uint8_t> data(ent.Data.data(), ent.Data.size());
  // Data that exactly fits is still copied: with 1000 bytes of room, 1000 bytes are buffered and
  // 1001 take the direct path.
  if (data.size() > bIO_->Available()) {
    // Larger than the room left: what is buffered goes first, the data
    // straight after it without a copy.
    if ((s.err = flush())) return s;
    s.flushed = true;
    // (The link writers put each block they write under its own deadline.)
    if (!data.empty()) {
      // Goes to sink_ rather than conn_, so that on a compressed link the data passes through the
      // compressor like the header before it.
      auto r = sink_->Write(data);
      if ((s.err = r.err ? r.err : (r.n != data.size() ? errFailedWriteBytes : Error()))) return s;
    }
  } else if ((s.err = writeAll(data))) {
    return s;
  }

  if (evs) {
    if (ent.EVB.Size() > bIO_->Available()) {
      if ((s.err = flush())) return s;
      s.flushed = true;
    }
    auto r = ent.EVB.EncodeWriter(*bIO_);
    if ((s.err = r.err)) return s;
  }
  if (sync) {
    if ((s.err = flush())) return s;
    s.flushed = true;
  }
  // Advances after the whole frame has been accepted; a failed entry does not use up its id.
  id_++;
  return s;
}

Error EntryWriter::writeEntry(const std::shared_ptr<entry::Entry>& ent, bool sync) {
  if (!ent) return entry::ErrNilEntry;
  // An entry that cannot be encoded is refused before anything is sent or
  // read: the stream stays whole, and the caller can tell the entry's fault
  // from the link's.
  if (ent->Data.size() > MAX_ENTRY_SIZE) return ErrOversizedEntry;
  // Older indexers are not sent the values, so values that cannot be encoded do not stop the entry
  // there.
  if (ent->EVB.Populated() && serverVersion_ >= MINIMUM_INGEST_EV_VERSION) {
    if (Error err = entry::CheckEncodable(ent->EVB)) return err;
  }
  if (ecb_->Full()) {
    // Buffered entries have to reach the indexer before it can confirm them; waiting without this
    // flush could wait for nothing.
    if (Error err = flush()) return err;
    if (Error err = serviceAcks(true)) return err;
  }
  // Confirmations of ids that are not outstanding can leave the ring full:
  // then nothing is sent, so the entry is neither lost on the wire nor sent
  // twice by a caller that tries again.
  if (ecb_->Full()) return errBufferFull;
  // Taken before sending, because encodeAndSendEntry moves id_ on to the next entry.
  const entrySendID id = id_;
  sent s = encodeAndSendEntry(*ent, sync);
  if (s.err) return s.err;
  // Cannot find the ring full: it was checked above and the lock has been held since.
  return ecb_->Add({id, ent});
}

Error EntryWriter::Write(std::shared_ptr<entry::Entry> ent) {
  std::lock_guard lock(mtx_);
  // Waits when the ring is full; otherwise this takes in confirmations that have already arrived.
  if (Error err = serviceAcks(ecb_->Full())) return err;
  return writeEntry(ent, false);
}

Error EntryWriter::WriteSync(std::shared_ptr<entry::Entry> ent) {
  std::lock_guard lock(mtx_);
  if (Error err = serviceAcks(ecb_->Full())) return err;
  return writeEntry(ent, true);
}

Result<bool> EntryWriter::WriteWithHint(std::shared_ptr<entry::Entry> ent) {
  if (Error err = WriteSync(std::move(ent))) return Fail(err);
  return true;
}

Error EntryWriter::writeFlush(std::shared_ptr<entry::Entry> ent, bool flush) {
  return flush ? WriteSync(std::move(ent)) : Write(std::move(ent));
}

// Unlike Write, this does not look for confirmations before each entry; writeEntry reads them once
// the ring is full. If the fourth of ten entries fails, the result is 3, and those three may still
// sit in the write buffer, though the ring holds them.
std::pair<int, Error> EntryWriter::WriteBatch(std::span<const std::shared_ptr<entry::Entry>> ents) {
  std::lock_guard lock(mtx_);
  int n = 0;
  for (const auto& e : ents) {
    if (Error err = writeEntry(e, false)) return {n, err};
    n++;
  }
  return {n, {}};
}

Error EntryWriter::WriteDittoBlock(std::span<const entry::Entry> ents) {
  std::lock_guard lock(mtx_);
  if (serverVersion_ < minimumDittoVersion) {
    return platform::Errorf("server version %d is too old to handle ditto (version %v required)", serverVersion_,
                            minimumDittoVersion);
  }
  // An empty block would be answered by nobody.
  if (ents.empty()) return {};
  // Four bytes of command word, then the entry count as 8 little-endian bytes.
  uint8_t head[12];
  const auto word = dittoBlockMagic.Buff();
  std::copy(word.begin(), word.end(), head);
  PutLE64(head + 4, ents.size());
  if (Error err = writeAll(head)) return err;
  for (const auto& e : ents) {
    if (Error err = encodeAndSendEntry(e, false).err) return err;
  }
  if (Error err = flush()) return err;
  // Confirmations of entries written earlier may arrive ahead of the block's answer; they are
  // applied to the ring on the way.
  auto ack = readCommandsUntil(confirmDittoBlockMagic);
  if (!ack) return ack.error();
  return ack->val != 0 ? errDittoRefused : Error();
}

// ---- acknowledgements ----

// A confirmation of an id that is not outstanding (the ring may be empty)
// changes nothing.
Error EntryWriter::confirm(uint64_t id) {
  Error err = ecb_->Confirm(id);
  return err == errEntryIDNotFound || err == errEmptyConfirmationBuffer ? Error() : err;
}

Error EntryWriter::sendForceAck() {
  if (Error err = writeWord(FORCE_ACK_MAGIC)) return err;
  return flush();
}

// Reads answers until the ring is empty or nothing more is at hand. With `wait` set it blocks for
// a first confirmation, then goes on with what is buffered. Expects mtx_ to be held.
Error EntryWriter::readAcks(bool wait) {
  if (ecb_->Count() == 0) return {};
  bool blocking = wait;
  bool deadline = false;
  int confirmed = 0;
  Error result;
  while (ecb_->Count() > 0) {
    // A deadline matters only when the decode may have to read the link.
    const std::size_t have = bAckReader_->Buffered();
    // Even without waiting, 4 or more buffered bytes that fall short of a full record get a
    // deadline, since the rest of the record may still have to come from the link.
    if (have < static_cast<std::size_t>(ACK_SIZE) && (blocking || have >= 4)) {
      // The wait's own context may end sooner (a timed sync, a close).
      auto until = net::After(ackTimeout_);
      // The earlier limit wins: a 3 s acknowledgement wait under a context with 1 s left ends
      // after 1 s.
      if (auto dl = waitCtx_->Deadline(); dl && *dl < until) until = *dl;
      if ((result = ackLink_->SetReadDeadline(until))) break;
      deadline = true;
    }
    ackCommand a;
    auto got = a.decode(*bAckReader_, blocking);
    if (!got) {
      // A time-out after at least one confirmation counts as success, because the wait has done
      // its job.
      result = platform::IsTimeout(got.error()) && confirmed > 0 ? Error() : got.error();
      break;
    }
    if (!*got) break;  // nothing buffered
    if (a.cmd == PONG_MAGIC) {
      // A PONG leads to a fresh deadline on the next turn, so PONGs alone could stretch the wait
      // without end; the context check bounds it.
      if ((result = waitCtx_->Err())) break;
      blocking = wait;
    } else if (a.cmd == THROTTLE_MAGIC) {
      if ((result = throttle(ThrottlePause(a.val, timings_.throttleCap)))) break;
      if ((result = waitCtx_->Err())) break;
      blocking = wait;
    } else if (a.cmd == CONFIRM_ENTRY_MAGIC) {
      if ((result = confirm(a.val))) break;
      confirmed++;
      blocking = false;
    } else {
      blocking = false;
    }
  }
  // Runs after errors as well, so no later read inherits this deadline. An earlier error is kept
  // in preference to the one from clearing.
  if (deadline) {
    Error clr = ackLink_->ClearReadTimeout();
    if (!result) result = clr;
  }
  return result;
}

// Reads confirmations and, if a wait timed out or the ring is still full, sends a FORCE ACK and
// waits once more. Other errors, and time-outs when not waiting, are returned at once. A second
// time-out goes to the caller.
Error EntryWriter::serviceAcks(bool wait) {
  if (wait && bIO_->Buffered() > 0) {
    if (Error err = flush()) return err;
  }
  Error err = readAcks(wait);
  if (err) {
    if (!wait || !platform::IsTimeout(err)) return err;
  } else if (!ecb_->Full()) {
    return {};
  }
  if (Error e = sendForceAck()) return e;
  return readAcks(true);
}

// Pauses by waiting up to d for a byte, so the time-out is the normal end and not an error.
// Incoming data ends the pause early, and a byte already buffered ends it at once.
Error EntryWriter::throttle(Duration d) {
  if (d <= Duration()) return {};
  if (Error err = ackLink_->SetReadTimeout(d)) return err;
  Error err;
  if (auto b = bAckReader_->ReadByte()) {
    // Put back because it is the first byte of the next record.
    bAckReader_->UnreadByte();
  } else if (!platform::IsTimeout(b.error())) {
    err = b.error();
  }
  Error clr = ackLink_->ClearReadTimeout();
  return err ? err : clr;
}

// Sets a fresh deadline for each answer and leaves it in place; callers hold a ClearReadOnExit to
// remove it.
Result<ackCommand> EntryWriter::nextAnswer(const Error& nothing) {
  if (Error err = ackLink_->SetReadTimeout(timings_.commandRead)) return Fail(err);
  ackCommand a;
  auto got = a.decode(*bAckReader_, true);
  if (!got) return Fail(got.error());
  if (!*got) return Fail(nothing);
  return a;
}

// Obeys throttling and applies confirmations met on the way, and passes over other commands until
// `want` arrives. Each answer restarts the wait, so the time limit applies to the gap between
// answers, not to the whole call.
Result<ackCommand> EntryWriter::readCommandsUntil(IngestCommand want) {
  ClearReadOnExit clear{*ackLink_};
  for (;;) {
    // The indexer's PONGs keep the wait going; the writer's context ending
    // (the multiplexer closing) ends it, as it ends a force-ack's.
    if (Error err = ctx_.Err()) return Fail(err);
    auto next = nextAnswer(errFailedReadCommand);
    if (!next) return Fail(next.error());
    const ackCommand a = *next;
    if (a.cmd == THROTTLE_MAGIC) {
      if (Error err = throttle(ThrottlePause(a.val, timings_.throttleCap))) return Fail(err);
    } else if (a.cmd == CONFIRM_ENTRY_MAGIC) {
      if (Error err = confirm(a.val)) return Fail(err);
    }
    if (a.cmd == want) return a;
  }
}

// Expects mtx_ to be held. The FORCE ACK goes out even with an empty ring, which also flushes
// whatever is buffered; then it waits until no entry is outstanding.
Error EntryWriter::forceAckNoLock(const platform::Context& ctx) {
  const platform::Context* saved = waitCtx_;
  // readAcks takes its limits from waitCtx_, so a caller's deadline also reaches the waits inside
  // serviceAcks. The guard below puts the old pointer back on each return; otherwise it would
  // dangle once ctx is gone.
  waitCtx_ = &ctx;
  struct Restore {
    const platform::Context*& slot;
    const platform::Context* old;
    ~Restore() { slot = old; }
  } restore{waitCtx_, saved};
  if (Error err = sendForceAck()) return err;
  while (ecb_->Count() > 0) {
    if (Error err = ctx.Err()) return err;
    if (Error err = serviceAcks(true)) {
      ackLink_->ClearReadTimeout();
      return err;
    }
  }
  // A context that has ended is reported even if the last confirmation arrived in time.
  return ctx.Err();
}

Error EntryWriter::Ack() {
  std::lock_guard lock(mtx_);
  if (ecb_->Count() == 0) return {};
  return serviceAcks(true);
}

Error EntryWriter::ForceAck() {
  std::lock_guard lock(mtx_);
  return forceAckNoLock(ctx_);
}

Error EntryWriter::forceAckCtx(const platform::Context& ctx) {
  std::lock_guard lock(mtx_);
  std::function<void()> restore = [] {};
  // If the deadline has already passed, the difference is not positive and the clamp leaves the
  // flush time-out alone.
  if (auto dl = ctx.Deadline()) restore = clampFlushTimeoutNoLock(Duration(*dl - platform::MonoClock::now()));
  Error err = forceAckNoLock(ctx);
  // Runs on success and failure alike, while the lock is still held.
  restore();
  return err;
}

Error EntryWriter::Ping() {
  std::lock_guard lock(mtx_);
  if (Error err = writeWord(PING_MAGIC)) return err;
  if (Error err = flush()) return err;
  // A PONG that was already buffered satisfies this as well.
  auto got = readCommandsUntil(PONG_MAGIC);
  return got ? Error() : got.error();
}

// ---- control commands ----

Result<entry::EntryTag> EntryWriter::NegotiateTag(std::string_view name) {
  if (Error err = CheckTag(name)) return Fail(err);
  std::lock_guard lock(mtx_);
  if (serverVersion_ < MINIMUM_TAG_RENEGOTIATE_VERSION) {
    return Fail(platform::Errorf("Server version %v does not meet minimum version %v", serverVersion_,
                                 MINIMUM_TAG_RENEGOTIATE_VERSION));
  }
  // Settles the outstanding entries first, so the answer loop below mostly deals with the tag's
  // own reply.
  if (Error err = forceAckNoLock(ctx_)) return Fail(err);
  if (Error err = writeWord(TAG_MAGIC)) return Fail(err);
  if (Error err = writeText(name)) return Fail(err);
  if (Error err = flush()) return Fail(err);
  ClearReadOnExit clear{*ackLink_};
  const auto start = platform::MonoClock::now();
  for (;;) {
    auto next = nextAnswer(errUnknownAck);
    if (!next) return Fail(next.error());
    const ackCommand a = *next;
    switch (a.cmd.v) {
      // The tag is the low 16 bits of the value: 0x10005 gives tag 5.
      case CONFIRM_TAG_MAGIC: return static_cast<entry::EntryTag>(a.val & 0xFFFF);
      case ERROR_TAG_MAGIC: return Fail(errNegotiateTag);
      case PONG_MAGIC:
        // Each PONG renews the wait in nextAnswer, so the total time is limited here, measured
        // from the end of the flush.
        if (Duration(platform::MonoClock::now() - start) > timings_.tagPongLimit) return Fail(ErrTimeout);
        break;
      case CONFIRM_ENTRY_MAGIC:
        if (Error err = confirm(a.val)) return Fail(err);
        break;
      default:
        return Fail(platform::Errorf("Unexpected response to tag negotiation request: %s", goString(a)));
    }
  }
}

Error EntryWriter::IdentifyIngester(std::string_view name, std::string_view version, std::string_view uuid) {
  std::lock_guard lock(mtx_);
  // An indexer too old for the command counts as success and is sent nothing.
  if (serverVersion_ < MINIMUM_ID_VERSION) return {};
  if (Error err = forceAckNoLock(ctx_)) return err;
  if (Error err = writeWord(ID_MAGIC)) return err;
  for (std::string_view s : {name, version, uuid}) {
    if (Error err = writeText(s)) return err;
  }
  if (Error err = flush()) return err;
  auto got = readCommandsUntil(CONFIRM_ID_MAGIC);
  return got ? Error() : got.error();
}

Error EntryWriter::SendIngesterAPIVersion() {
  std::lock_guard lock(mtx_);
  if (serverVersion_ < MINIMUM_INGEST_OK_VERSION) return {};
  if (Error err = forceAckNoLock(ctx_)) return err;
  if (Error err = writeWord(API_VER_MAGIC)) return err;
  // Two bytes, low one first: 0x0109 would go out as 09 01.
  const uint8_t v[2] = {static_cast<uint8_t>(VERSION), static_cast<uint8_t>(VERSION >> 8)};
  if (Error err = writeAll(v)) return err;
  if (Error err = flush()) return err;
  ClearReadOnExit clear{*ackLink_};
  for (;;) {
    auto next = nextAnswer(errUnknownAck);
    if (!next) return next.error();
    const ackCommand a = *next;
    if (a.cmd == CONFIRM_API_VER_MAGIC) return {};
    if (a.cmd == PONG_MAGIC) continue;
    return platform::Errorf("Unexpected response to API version message: %s", goString(a));
  }
}

// Returns true without asking when the indexer is too old to know the question. It sends no FORCE
// ACK first; entry confirmations that arrive before the answer are handled by readCommandsUntil.
Result<bool> EntryWriter::IngestOK() {
  std::lock_guard lock(mtx_);
  if (serverVersion_ < MINIMUM_INGEST_OK_VERSION) return true;
  if (Error err = writeWord(INGEST_OK_MAGIC)) return Fail(err);
  if (Error err = flush()) return Fail(err);
  auto got = readCommandsUntil(CONFIRM_INGEST_OK_MAGIC);
  if (!got) return Fail(got.error());
  return got->val != 0;
}

Error EntryWriter::SendIngesterState(const IngesterState& state) {
  IngesterState copy = state.Copy();
  std::lock_guard lock(mtx_);
  if (serverVersion_ < MINIMUM_INGEST_STATE_VERSION) return {};
  if (Error err = forceAckNoLock(ctx_)) return err;
  // Stamped on the copy after the force-ack wait, so the time is close to the sending and the
  // caller's state is not changed.
  copy.LastSeen = platform::Time::Now();
  // A state the indexer would refuse is refused before its command word is
  // written, so the stream never holds a word without its block.
  auto json = copy.MarshalJSON();
  if (!json) return json.error();
  if (json->empty() || json->size() > kMaxIngesterStateSize) return ErrInvalidIngestStateHeader;
  if (Error err = writeWord(INGESTER_STATE_MAGIC)) return err;
  // The state's block goes through the write buffer as well.
  if (Error err = copy.Write(*bIO_)) return err;
  if (Error err = flush()) return err;
  auto got = readCommandsUntil(CONFIRM_INGESTER_STATE_MAGIC);
  return got ? Error() : got.error();
}

// Sends the wanted settings and follows those in the indexer's answer, which may differ. The
// request and answer travel before compression is switched on here.
Error EntryWriter::ConfigureStream(const StreamConfiguration& cfg) {
  if (Error err = validateCompression(cfg.Compression)) return err;
  std::lock_guard lock(mtx_);
  if (serverVersion_ < MINIMUM_DYN_CONFIG_VERSION) return {};
  if (Error err = cfg.Write(*bIO_)) return platform::Errorf("failed to write StreamConfiguration %w", err);
  if (Error err = flush()) return platform::Errorf("failed to flush StreamConfiguration %w", err);
  if (Error err = ackLink_->SetReadTimeout(timings_.streamConfigAck)) {
    return platform::Errorf("failed to read ACK on StreamConfiguration %w", err);
  }
  StreamConfiguration answer;
  // Decodes the next incoming bytes as the answer, with no handling of confirmations or PONGs, so
  // call this while no other answers are due.
  Error err = answer.Read(*bAckReader_);
  ackLink_->ClearReadTimeout();
  if (err) return platform::Errorf("failed to read ACK on StreamConfiguration %w", err);
  if (answer.Compression != CompressNone) {
    if (Error e = startCompression(answer.Compression)) return platform::Errorf("failed to startCompression %w", e);
  }
  return {};
}

// Switches both directions. Afterwards writes run from bIO_ through adapter_ and flshr_ to out_,
// and answers from ackLink_ through unzipSrc_ and unzip_ to bAckReader_.
Error EntryWriter::startCompression(CompressionType ct) {
  switch (ct) {
    case CompressNone: return {};
    case CompressSnappy: {
      readSnappy(*bAckReader_, ackLink_.get(), unzipSrc_, unzip_);
      flshr_ = std::make_unique<platform::snappy::Writer>(&out_);
      adapter_ = std::make_unique<autoFlushSnappyWriter>(flshr_.get());
      sink_ = adapter_.get();
      // Discards anything still buffered, so the caller must have flushed, as ConfigureStream
      // does.
      bIO_->Reset(sink_);
      return {};
    }
  }
  return platform::Errorf("Unknown compression id %x", static_cast<unsigned>(ct));
}

// ---- closing ----

Error EntryWriter::Close() { return closeTimeout(timings_.writerClose); }

// Limits the confirmation step by d in three ways: the link's deadline, the flush time-out and a
// context. Entries still unconfirmed stay in the ring, where ejectOutstandingEntries can fetch
// them afterwards.
Error EntryWriter::closeTimeout(Duration d) {
  if (d < platform::Nanosecond) d = timings_.writerClose;
  std::lock_guard lock(mtx_);
  conn_->SetDeadline(net::After(d));
  auto restore = clampFlushTimeoutNoLock(d);
  auto [ctx, cancel] = platform::WithTimeout(ctx_, d);
  Error err = forceAckNoLock(ctx);
  if (!err) {
    if (Error e = ackLink_->SetReadTimeout(ackTimeout_)) {
      cancel();
      restore();
      hot_ = false;
      return conn_->Close();
    }
    const platform::Context* saved = waitCtx_;
    waitCtx_ = &ctx;
    err = readAcks(true);
    waitCtx_ = saved;
  }
  cancel();
  // The confirmation step may have used up the first deadline, so closing the compressor gets a
  // new one; the whole close can therefore take longer than d.
  conn_->SetDeadline(net::After(d));
  // Comes before the link is closed, because the compressor may still have output to write to it.
  if (flshr_) flshr_->Close();
  restore();
  conn_->Close();
  hot_ = false;
  return err;
}

}  // namespace tarnisol::ingest
