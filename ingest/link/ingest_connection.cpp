/*
 * Carries out the client half of a link's handshake, then guards the resulting EntryWriter with a
 * lock and a running flag. authenticate takes turns with the server in a fixed order and yields
 * the server's version and the tag map that the connection starts from. Writes and queries hold
 * the lock shared, so several can enter the writer at once and it must order them itself; closing
 * and negotiating a tag hold it alone, because they change running_ and tags_. Closing is final:
 * nothing here sets the flag again.
 */
#include "ingest/link/ingest_connection.hpp"

#include <mutex>
#include <shared_mutex>

#include "ingest/link/timings.hpp"
#include "ingest/tags.hpp"

namespace tarnisol::ingest {

using platform::Duration;
using platform::Error;
using platform::Fail;
using platform::Result;
using platform::NewError;

Error ErrNotRunning = NewError("Not running");
Error ErrFailedAuth = NewError("Failed authentication, bad secret");
Error ErrFailedTagNegotiation = NewError("Failed to negotiate tags");
Error ErrNilChallengeResponse = NewError("Got a nil challenge response");
Error ErrTenantAuthUnsupported = NewError("authentication endpoint does not support tenants");
Error errTooManyTags = NewError("All tag IDs exhausted, too many tags");

// ---- the client side of the challenge exchange ----

// The tag response is refused past what a link's map may hold.
static_assert(kMaxTagResponseNames == kMaxLinkTags);

// The connection is only borrowed: a failure returns without closing it and leaves the exchange
// half done, so the caller must drop it and not try again on the same one.
Result<authResult> authenticate(platform::net::Conn& c, std::string_view tenant, std::span<const std::string> tags,
                                const AuthHash& auth) {
  Challenge ch;
  if (Error err = ch.Read(c)) return Fail(err);
  auto resp = GenerateResponse(auth, ch);
  if (!resp) return Fail(resp.error());
  // The version is known only from the challenge. Checking it before the response is written means
  // that a server without tenant support is sent nothing.
  if (!tenant.empty() && ch.Version < MinTenantAuthVersion) return Fail(ErrTenantAuthUnsupported);
  resp->Tenant = std::string(tenant);
  if (Error err = resp->Write(c)) return Fail(err);

  StateResponse verdict;
  if (Error err = verdict.Read(c)) return Fail(err);
  // A rejected secret has its own error; any other state but success is reported with the server's
  // own text.
  if (verdict.ID == STATE_NOT_AUTHENTICATED) return Fail(ErrFailedAuth);
  if (verdict.ID != STATE_AUTHENTICATED) return Fail(NewError(verdict.Info));

  TagRequest req;
  req.Count = static_cast<uint32_t>(tags.size());
  req.Tags.assign(tags.begin(), tags.end());
  if (Error err = req.Write(c)) return Fail(err);
  TagResponse tr;
  if (Error err = tr.Read(c)) return Fail(err);
  // A count of 0 is the server's refusal, and STATE_HOT is then not sent.
  if (tr.Count == 0) return Fail(ErrFailedTagNegotiation);
  StateResponse hot;
  hot.ID = STATE_HOT;
  if (Error err = hot.Write(c)) return Fail(err);

  authResult out;
  out.version = ch.Version;
  // The map may be absent although the count is not 0; the result then starts with no tags.
  if (tr.Tags) {
    for (const auto& [name, num] : *tr.Tags) out.tags.emplace(name, num);
  }
  return out;
}

// ---- IngestConnection ----

IngestConnection::IngestConnection(std::shared_ptr<platform::net::Conn> conn, std::shared_ptr<EntryWriter> ew,
                                   platform::net::IP src, tagMap tags, platform::Context ctx, const linkTimings& t)
    : conn_(std::move(conn)), ew_(std::move(ew)), src_(src), tags_(std::move(tags)), ctx_(std::move(ctx)), timings_(t) {}

std::string connectionString(const IngestConnection* igst) {
  if (!igst) return "nil";
  return igst->String();
}

// Takes no lock, as conn_ is set in the constructor and only read here. An empty remote address
// counts as disconnected.
std::string IngestConnection::String() const {
  if (!conn_) return "disconnected";
  std::string remote = conn_->RemoteAddr();
  return remote.empty() ? "disconnected" : remote;
}

Error IngestConnection::Close() { return closeTimeout(Duration()); }

// A duration of zero or less selects the default. Taking the lock alone first waits for running
// writes to leave, and that wait is not part of d.
Error IngestConnection::closeTimeout(Duration d) {
  if (d <= Duration()) d = timings_.connectionClose;
  std::unique_lock lock(mtx_);
  if (!running_) return NewError("Already closed");
  // Cleared before the writer closes, so even a close that fails leaves the link closed and a
  // second call gets "Already closed".
  running_ = false;
  return ew_->closeTimeout(d);
}

Error IngestConnection::IdentifyIngester(std::string_view name, std::string_view version, std::string_view uuid) {
  std::shared_lock lock(mtx_);
  if (Error err = ew_->SendIngesterAPIVersion()) return err;
  return ew_->IdentifyIngester(name, version, uuid);
}

Result<bool> IngestConnection::IngestOK() {
  std::shared_lock lock(mtx_);
  return ew_->IngestOK();
}

// Does not look at running_, so entries still unconfirmed can be collected after the link has
// closed.
std::vector<std::shared_ptr<entry::Entry>> IngestConnection::ejectOutstandingEntries() {
  std::shared_lock lock(mtx_);
  if (!ew_) return {};
  return ew_->ejectOutstandingEntries();
}

Error IngestConnection::Write(entry::Timestamp ts, entry::EntryTag tag, entry::Bytes data) {
  auto e = std::make_shared<entry::Entry>();
  e->TS = ts;
  e->SRC = src_;
  e->Tag = tag;
  e->Data = std::move(data);
  return WriteEntry(e);
}

// Fills an empty source in the caller's own entry, which therefore keeps this link's address
// afterwards. A null entry is passed on for the writer to judge.
Error IngestConnection::writeEntry(const std::shared_ptr<entry::Entry>& ent, bool flush) {
  std::shared_lock lock(mtx_);
  if (!running_) return NewError("Not running");
  if (ent && ent->SRC.empty()) ent->SRC = src_;
  return ew_->writeFlush(ent, flush);
}

Error IngestConnection::WriteEntry(const std::shared_ptr<entry::Entry>& ent) { return writeEntry(ent, false); }

Error IngestConnection::WriteEntrySync(const std::shared_ptr<entry::Entry>& ent) { return writeEntry(ent, true); }

// Entries go out as they are: an empty SRC is not replaced here, unlike in writeEntry. The number
// counts those written before the error.
std::pair<int, Error> IngestConnection::writeBatchEntry(std::span<const std::shared_ptr<entry::Entry>> ents) {
  std::shared_lock lock(mtx_);
  if (!running_) return {0, NewError("Not running")};
  return ew_->WriteBatch(ents);
}

Error IngestConnection::WriteBatchEntry(std::span<const std::shared_ptr<entry::Entry>> ents) {
  return writeBatchEntry(ents).second;
}

Error IngestConnection::WriteDittoBlock(std::span<const entry::Entry> ents) {
  std::shared_lock lock(mtx_);
  if (!running_) return NewError("Not running");
  return ew_->WriteDittoBlock(ents);
}

// Callers must look at the bool, since the 0 returned for an unknown name is also a possible tag
// value.
std::pair<entry::EntryTag, bool> IngestConnection::GetTag(std::string_view name) {
  std::shared_lock lock(mtx_);
  auto it = tags_.find(std::string(name));
  if (it == tags_.end()) return {0, false};
  return {it->second, true};
}

// The lock is held alone for the whole exchange, so two callers cannot both negotiate one name,
// and writes on this link wait meanwhile. The lookup comes before the limit and the running check,
// so a known tag is returned even on a full or closed link.
Result<entry::EntryTag> IngestConnection::NegotiateTag(std::string_view name) {
  if (Error err = CheckTag(name)) return Fail(err);
  std::unique_lock lock(mtx_);
  if (auto it = tags_.find(std::string(name)); it != tags_.end()) return it->second;
  if (tags_.size() >= kMaxLinkTags) return Fail(errTooManyTags);
  if (!running_) return Fail(ErrNotRunning);
  auto tag = ew_->NegotiateTag(name);
  // Only a success is stored, so a failed name can be tried again.
  if (tag) tags_.emplace(std::string(name), *tag);
  return tag;
}

Error IngestConnection::SendIngesterState(const IngesterState& state) {
  std::shared_lock lock(mtx_);
  if (!running_) return ErrNotRunning;
  return ew_->SendIngesterState(state);
}

Error IngestConnection::Sync() {
  std::shared_lock lock(mtx_);
  if (!running_) return ErrNotRunning;
  return ew_->ForceAck();
}

// expired tells the limit d from other failures. With d at 5 s, a connection that breaks after 1 s
// gives an error with expired false, while an acknowledgement still missing at 5 s gives true.
// Without a positive d only ctx_ bounds the wait and expired stays false.
Error IngestConnection::syncTimeout(Duration d, bool* expired) {
  if (expired) *expired = false;
  std::shared_lock lock(mtx_);
  if (!running_) return ErrNotRunning;
  if (d <= Duration()) return ew_->forceAckCtx(ctx_);
  auto [ctx, cancel] = platform::WithTimeout(ctx_, d);
  Error err = ew_->forceAckCtx(ctx);
  // Read from the derived context: the link's own context ending is not
  // this limit passing.
  if (expired && err && ctx.Err() == platform::ErrDeadlineExceeded && !ctx_.Err()) *expired = true;
  // Ends the derived context once its error has been read, which frees its timer.
  cancel();
  return err;
}

// Only a snapshot: the link may close right after the return, so callers must still handle a
// not-running error.
bool IngestConnection::Running() {
  std::shared_lock lock(mtx_);
  return running_;
}

Result<platform::net::IP> IngestConnection::Source() {
  std::shared_lock lock(mtx_);
  if (!running_) return Fail(NewError("not running"));
  return src_;
}

}  // namespace tarnisol::ingest
