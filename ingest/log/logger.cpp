/*
 * Implements a leveled logger that turns a record into one line and hands it to its writers and
 * relays. The level methods go through structured or formatted, facade records go through Handle,
 * and all of them meet in emit. There the level is checked, the line is built in a per-thread
 * buffer and writeOutput delivers it under the mutex, to writers first, then relays, then level
 * relays. Changes to the level and the outputs take the same mutex and return ErrNotOpen once
 * Close has run. The constructors wrap a given writer, a file, a UDP socket or a discarding writer
 * in an open logger with default names.
 */
#include "ingest/log/logger.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "ingest/log/kv_logger.hpp"
#include "platform/text/fmt.hpp"
#include "platform/net/net.hpp"
#include "platform/text/strconv.hpp"
#include "platform/text/unicode.hpp"

namespace tarnisol::log {

const platform::Error ErrNotOpen = platform::NewError("Logger is not open");
const platform::Error ErrInvalidWriter = platform::NewError("Invalid writer, is nil");
const platform::Error ErrNilRelay = platform::NewError("Nil relay");

namespace {

const platform::Error ErrUDPNotOpen = platform::NewError("not open");

constexpr std::size_t kMaxSystemHostname = 255;
constexpr std::size_t kMaxAppname = 48;

// A line buffer per thread. An output that logs through another logger on
// the same thread finds it taken and uses a buffer of its own.
struct LineBuffer {
  std::string line;
  std::string loc;
  // Set while a BufferLease on this thread is using the two strings.
  bool busy = false;
};
thread_local LineBuffer tlBuffer;

// Lends the thread's line and location strings to one emit, or its own pair when they are taken.
// It must be destroyed on the thread that made it, because the destructor releases the current
// thread's buffer.
class BufferLease {
 public:
  BufferLease() {
    if (!tlBuffer.busy) {
      tlBuffer.busy = true;
      line_ = &tlBuffer.line;
      loc_ = &tlBuffer.loc;
      leased_ = true;
    } else {
      line_ = &ownLine_;
      loc_ = &ownLoc_;
    }
    // A reused string still holds the previous record. Clearing drops the text and keeps the
    // memory.
    line_->clear();
    loc_->clear();
  }
  ~BufferLease() {
    // A nested lease that used its own strings must leave busy set, since the outer lease is still
    // working in the thread's buffer.
    if (leased_) {
      // Keep the buffers' capacity, but not an unusually large one.
      if (tlBuffer.line.capacity() > (1u << 16)) std::string().swap(tlBuffer.line);
      tlBuffer.busy = false;
    }
  }
  // A copy would point into the other object's strings and release the thread's buffer a second
  // time.
  BufferLease(const BufferLease&) = delete;
  BufferLease& operator=(const BufferLease&) = delete;
  std::string& line() { return *line_; }
  std::string& loc() { return *loc_; }

 private:
  std::string ownLine_, ownLoc_;
  std::string* line_;
  std::string* loc_;
  bool leased_ = false;
};

// Writes all of p to fd, retrying after interrupts and short writes.
platform::io::IOResult writeFD(int fd, std::span<const uint8_t> p, const std::string& path) {
  std::size_t done = 0;
  while (done < p.size()) {
    const ssize_t n = ::write(fd, p.data() + done, p.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The count covers what went out before the failure: if 60 of 100 bytes were written and the
      // next call fails, the result is 60 with the error.
      return {done, platform::SysErr("write", path, errno)};
    }
    done += static_cast<std::size_t>(n);
  }
  return {done, {}};
}

}  // namespace

// Keeps the order and any duplicate keys, one pair per attribute, with each value in its text
// form.
std::vector<StructuredParam> attrPairs(std::span<const platform::slog::Attr> attrs) {
  std::vector<StructuredParam> out;
  out.reserve(attrs.size());
  for (const auto& a : attrs) out.push_back(StructuredParam{a.Key, a.Value.String()});
  return out;
}

// Matches just these four facade levels. For any other value the result is false and out is left
// alone, and Enabled and Handle then treat the record as not wanted.
bool mapFacadeLevel(platform::slog::Level l, Level& out) {
  switch (l) {
    case platform::slog::LevelDebug: out = DEBUG; return true;
    case platform::slog::LevelInfo: out = INFO; return true;
    case platform::slog::LevelWarn: out = WARN; return true;
    case platform::slog::LevelError: out = ERROR; return true;
    default: return false;
  }
}

// ---- writers ----

fileWriter::~fileWriter() {
  // Close may have taken the descriptor already. A negative value then keeps it from being closed
  // twice.
  if (const int fd = fd_.take(); fd >= 0) ::close(fd);
}

platform::io::IOResult fileWriter::Write(std::span<const uint8_t> p) {
  platform::io::IOResult r;
  // The callback fills r. When the writer has been closed the callback has no descriptor to work
  // on, and the caller gets EBADF, as from a write to a closed descriptor.
  if (!fd_.use([&](int fd) { r = writeFD(fd, p, path_); })) return {0, platform::SysErr("write", path_, EBADF)};
  return r;
}

platform::Error fileWriter::Close() {
  const int fd = fd_.take();
  // A second Close ends here with EBADF.
  if (fd < 0) return platform::SysErr("close", path_, EBADF);
  if (::close(fd) != 0) return platform::SysErr("close", path_, errno);
  return {};
}

// Takes over fd, which the destructor or Close will close. The address is copied, so the caller's
// may be a local variable, and min keeps the copy within addr_.
udpRelay::udpRelay(int fd, const void* addr, unsigned addrLen) : fd_(fd), addrLen_(addrLen) {
  std::memcpy(addr_, addr, std::min<std::size_t>(addrLen, sizeof addr_));
}

udpRelay::~udpRelay() {
  if (const int fd = fd_.take(); fd >= 0) ::close(fd);
}

platform::io::IOResult udpRelay::Write(std::span<const uint8_t> p) {
  // A lone line feed is reported as written but not sent, so it does not become a datagram of its
  // own.
  if (p.size() == 1 && p[0] == '\n') return {1, {}};
  platform::io::IOResult r;
  const bool open = fd_.use([&](int fd) {
    for (;;) {
      // One call sends one datagram, so there is no loop over the remaining bytes as in writeFD.
      // Just an interrupted call is repeated.
      const ssize_t n = ::sendto(fd, p.data(), p.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(addr_),
                                 static_cast<socklen_t>(addrLen_));
      if (n >= 0) {
        r = {static_cast<std::size_t>(n), {}};
        return;
      }
      if (errno == EINTR) continue;
      r = {0, platform::SysErr("write", "udp", errno)};
      return;
    }
  });
  if (!open) return {0, platform::SysErr("write", "udp", EBADF)};
  return r;
}

platform::Error udpRelay::Close() {
  const int fd = fd_.take();
  // A second Close gives ErrUDPNotOpen, whereas Write on a closed relay gives EBADF.
  if (fd < 0) return ErrUDPNotOpen;
  if (::close(fd) != 0) return platform::SysErr("close", "udp", errno);
  return {};
}

// Splits the address, finds the port and the IP address, and then opens a socket of the matching
// family. The relay object is made last, so until then a failure after socket() has to close the
// descriptor by hand.
platform::Result<std::shared_ptr<udpRelay>> NewUdpRelay(std::string_view address) {
  auto hp = platform::net::SplitHostPort(address);
  if (!hp) return platform::Fail(hp.error());
  const auto& [host, portText] = *hp;
  uint16_t port = 0;
  // Text that is not a decimal number up to 65535 is tried as a service name, so "syslog" can work
  // and "70000" goes to the name lookup too.
  if (auto p = platform::strconv::ParseUint(portText, 10, 16)) {
    port = static_cast<uint16_t>(*p);
  } else {
    // getservbyname needs a terminated string, which a view into the address does not promise.
    const std::string name(portText);
    servent* se = ::getservbyname(name.c_str(), "udp");
    if (se == nullptr) return platform::Fail(platform::Errorf("lookup udp/%s: unknown port", portText));
    // s_port is in network byte order. It is turned to host order here because htons is applied to
    // both kinds of port below.
    port = ntohs(static_cast<uint16_t>(se->s_port));
  }
  platform::net::IP ip;
  // An address without a host, such as ":514", sends to the loopback address.
  if (host.empty()) {
    ip = platform::net::IP::V4(127, 0, 0, 1);
  } else {
    auto ips = platform::net::LookupIP(host);
    if (!ips) return platform::Fail(ips.error());
    if (ips->empty()) return platform::Fail(platform::Errorf("lookup %s: no such host", host));
    // The first IPv4 address, else the first address.
    ip = ips->front();
    for (const auto& a : *ips) {
      if (!a.To4().empty()) {
        ip = a;
        break;
      }
    }
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  // The family and length picked here serve the socket, the bind and later each sendto, so they
  // must change together.
  int family = AF_INET;
  if (auto v4 = ip.To4(); !v4.empty()) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    std::memcpy(&sa->sin_addr, v4.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    std::memcpy(&sa->sin6_addr, ip.data(), 16);
    len = sizeof(sockaddr_in6);
    family = AF_INET6;
  }
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return platform::Fail(platform::SysErr("socket", "", errno));
  // An ephemeral port on all local addresses.
  sockaddr_storage local{};
  local.ss_family = static_cast<sa_family_t>(family);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), len) != 0) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return platform::Fail(platform::SysErr("listen udp", ":0", e));
  }
  return std::make_shared<udpRelay>(fd, &ss, len);
}

// ---- construction and names ----

platform::Error checkName(std::string_view name) {
  // Walks by character rather than by byte, so the error can show the whole offending character:
  // "web 1" fails at its blank. An empty name passes.
  std::size_t i = 0;
  while (i < name.size()) {
    const auto d = platform::utf8::DecodeRune(name.substr(i));
    const char32_t r = d.rune;
    const bool ok = (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '.' ||
                    r == '_' || r == '-' || r == ':';
    if (!ok) return platform::Errorf("name character %c is invalid", r);
    i += static_cast<std::size_t>(d.size);
  }
  return {};
}

// The common end of the constructors. No lock is needed because nobody else holds the logger yet,
// and SetHostname("") has no failing path, so its result can be dropped.
std::shared_ptr<Logger> newLogger(std::shared_ptr<WriteCloser> w) {
  auto lg = std::make_shared<Logger>();
  lg->wtrs.push_back(std::move(w));
  lg->hot = true;
  (void)lg->SetHostname("");
  // The program's file name less its last extension (unless that is the
  // whole name); a name failing the rule leaves the application name empty.
  const char* argv0 = program_invocation_name;
  if (argv0 != nullptr && *argv0 != 0) {
    std::string_view base(argv0);
    if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
    // "app.test.x" becomes "app.test", while ".x" has its dot at position 0 and stays whole.
    if (auto dot = base.rfind('.'); dot != std::string_view::npos && dot > 0) base = base.substr(0, dot);
    (void)lg->SetAppname(base);
  }
  return lg;
}

std::shared_ptr<Logger> New(std::shared_ptr<WriteCloser> w) { return newLogger(std::move(w)); }

platform::Result<std::shared_ptr<Logger>> NewFile(const std::string& path) {
  // O_APPEND continues an existing file and puts each write at its end. O_CLOEXEC keeps the
  // descriptor out of programs started by exec. The mode 0660 is further narrowed by the process's
  // umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) return platform::Fail(platform::SysErr("open", path, errno));
  return newLogger(std::make_shared<fileWriter>(fd, path));
}

std::shared_ptr<Logger> NewDiscardLogger() { return newLogger(std::make_shared<discardCloser>()); }

platform::Result<std::shared_ptr<Logger>> NewUDPLogger(std::string_view address) {
  auto w = NewUdpRelay(address);
  if (!w) return platform::Fail(w.error());
  return newLogger(std::move(*w));
}

platform::Error Logger::SetHostname(std::string_view name) {
  // An empty name asks for the system's hostname. That one is not run through checkName, just cut
  // to 255 bytes, and genRfcOutput replaces what a header field may not hold.
  if (!name.empty()) {
    if (auto err = checkName(name)) return err;
    metadata.hostname = std::string(name);
    return {};
  }
  char buf[1024];
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    // Failing to read the hostname is not an error for the caller. The RFC line then shows "-" in
    // its place.
    metadata.hostname.clear();
    return {};
  }
  // gethostname may leave a cut name unterminated, and the view below needs the end.
  buf[sizeof buf - 1] = 0;
  std::string_view h(buf);
  if (h.size() > kMaxSystemHostname) h = h.substr(0, kMaxSystemHostname);
  metadata.hostname = std::string(h);
  return {};
}

platform::Error Logger::SetAppname(std::string_view name) {
  if (!name.empty()) {
    if (auto err = checkName(name)) return err;
  }
  // The cut comes after the check, so a bad character beyond byte 48 still rejects the name.
  // Accepted names are ASCII, so a cut by bytes splits no character. An empty name clears the
  // current one.
  if (name.size() > kMaxAppname) name = name.substr(0, kMaxAppname);
  metadata.appname = std::string(name);
  return {};
}

// ---- level ----

platform::Error Logger::SetLevel(Level l) {
  std::lock_guard<std::mutex> g(mtx);
  if (!openLocked()) return ErrNotOpen;
  if (!l.Valid()) return ErrInvalidLevel;
  // Stored atomically because StandardLogger reads the level without taking the mutex.
  lvl_.store(l.v, std::memory_order_relaxed);
  return {};
}

platform::Error Logger::SetLevelString(std::string_view text) {
  // The text is parsed before the open check, so a bad name gives ErrInvalidLevel even on a closed
  // logger.
  auto l = LevelFromString(text);
  if (!l) return l.error();
  return SetLevel(*l);
}

Level Logger::GetLevel() {
  std::lock_guard<std::mutex> g(mtx);
  // A closed logger answers OFF, which looks the same as an open one set to OFF.
  if (!openLocked()) return OFF;
  return Level{lvl_.load(std::memory_order_relaxed)};
}

// ---- outputs ----

platform::Error Logger::AddWriter(std::shared_ptr<WriteCloser> w) {
  // Null is refused because the loops over wtrs dereference each entry.
  if (!w) return ErrInvalidWriter;
  std::lock_guard<std::mutex> g(mtx);
  if (!openLocked()) return ErrNotOpen;
  wtrs.push_back(std::move(w));
  return {};
}

platform::Error Logger::AddRelay(std::shared_ptr<Relay> r) {
  if (!r) return ErrNilRelay;
  std::lock_guard<std::mutex> g(mtx);
  if (!openLocked()) return ErrNotOpen;
  rls.push_back(std::move(r));
  return {};
}

platform::Error Logger::AddLevelRelay(std::shared_ptr<LevelRelay> r) {
  if (!r) return ErrNilRelay;
  std::lock_guard<std::mutex> g(mtx);
  if (!openLocked()) return ErrNotOpen;
  lrls.push_back(std::move(r));
  return {};
}

namespace {
// Drops each entry whose object is target, duplicates included. Both sides are compared as the
// base type the caller holds, so the concrete class does not matter. Going from the back keeps an
// erase from moving entries not yet visited.
template <class V, class P>
void removeAll(V& list, const P* target) {
  for (std::size_t i = list.size(); i-- > 0;) {
    if (static_cast<const P*>(list[i].get()) == target) list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
  }
}
}  // namespace

platform::Error Logger::DeleteWriter(const platform::io::Writer* w) {
  if (w == nullptr) return ErrInvalidWriter;
  std::lock_guard<std::mutex> g(mtx);
  if (!openLocked()) return ErrNotOpen;
  // Removing drops the logger's reference without calling Close on the writer. A writer that was
  // never added is not an error.
  removeAll(wtrs, w);
  return {};
}

platform::Error Logger::DeleteRelay(const Relay* r) {
  if (r == nullptr) return ErrNilRelay;
  std::lock_guard<std::mutex> g(mtx);
  if (!openLocked()) return ErrNotOpen;
  removeAll(rls, r);
  return {};
}

// The copy has its own lists, level and mutex but shares the output objects, so closing one logger
// closes writers the other still holds. Cloning a closed logger gives a closed one. Names passed
// here skip checkName, and an empty one keeps the original's.
std::shared_ptr<Logger> Logger::Clone(std::string_view hostname, std::string_view appname) {
  auto c = std::make_shared<Logger>();
  {
    std::lock_guard<std::mutex> g(mtx);
    c->wtrs = wtrs;
    c->rls = rls;
    c->lrls = lrls;
    c->lvl_.store(lvl_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    c->hot = hot;
    c->raw.store(raw.load(std::memory_order_relaxed), std::memory_order_relaxed);
    c->metadata = metadata;
    c->time_ = time_;
  }
  if (!hostname.empty()) c->metadata.hostname = std::string(hostname);
  if (!appname.empty()) c->metadata.appname = std::string(appname);
  return c;
}

platform::Error Logger::Close() {
  std::lock_guard<std::mutex> g(mtx);
  if (!openLocked()) return ErrNotOpen;
  // Cleared before the outputs are closed. An output that fails does not stop the rest, and the
  // last error is the one returned.
  hot = false;
  platform::Error last;
  for (auto& w : wtrs) {
    if (auto err = w->Close()) last = err;
  }
  for (auto& r : lrls) {
    if (auto err = r->Close()) last = err;
  }
  return last;
}

// Passes the bytes on as they are, to the writers alone, with no level check and no relays. The
// count is the full size even when a writer fails, so callers must look at the error.
platform::io::IOResult Logger::Write(std::span<const uint8_t> p) {
  std::lock_guard<std::mutex> g(mtx);
  if (!openLocked()) return {0, ErrNotOpen};
  platform::Error last;
  for (auto& w : wtrs) {
    if (auto r = w->Write(p); r.err) last = r.err;
  }
  return {p.size(), last};
}

// ---- emitting ----

platform::Error Logger::writeOutput(Level lvl, const platform::Time& ts, std::string& buf, std::string_view msg,
                                    Params params) {
  // Held across all outputs, so lines from several threads arrive whole and one after another. The
  // mutex is not recursive, so an output must not log through this same logger.
  std::lock_guard<std::mutex> g(mtx);
  if (!openLocked()) return ErrNotOpen;
  platform::Error last;
  const auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
  for (auto& w : wtrs) {
    if (auto r = w->Write(bytes); r.err) last = r.err;
  }
  // Relays get the line without the line feed that emit added. This relies on buf holding at least
  // that one byte, as size() - 1 would wrap on an empty buffer.
  const auto line = bytes.first(bytes.size() - 1);
  for (auto& r : rls) {
    // Each relay gets its own copy of the bytes, so it can hold on to them after buf is reused.
    if (auto err = r->WriteLog(ts, std::vector<uint8_t>(line.begin(), line.end()))) last = err;
  }
  // The message with its pairs is rendered a second time for level relays, and just when there are
  // some.
  if (!lrls.empty()) {
    const std::string rendered = renderMsgRaw(msg, params);
    const std::string_view text(buf.data(), buf.size() - 1);
    for (auto& r : lrls) {
      if (auto err = r->WriteLog(lvl, ts, text, rendered)) last = err;
    }
  }
  return last;
}

platform::Error Logger::emit(Level lvl, const CallSite& site, std::string_view msg, Params params) {
  // A record below the level costs no time stamp and no formatting, and counts as success.
  if (!gate(lvl)) return {};
  // A clock set on the logger takes the place of the system's.
  const platform::Time ts = time_ ? time_->Now() : platform::Time::Now();
  BufferLease lease;
  std::string& loc = lease.loc();
  if (site.full) {
    appendCallLocFromPointer(loc, site.loc);
  } else {
    appendCallLoc(loc, site.depth, site.loc);
  }
  std::string& buf = lease.line();
  if (RawMode()) {
    appendRawOutput(buf, ts, loc, lvl, msg, params);
  } else {
    genRfcOutput(buf, ts, lvl, LineNames{metadata.hostname, metadata.appname}, loc, msg, params);
  }
  // Added after genRfcOutput has stripped the end of its line, so the line feed survives and an
  // RFC line ends in exactly one.
  buf += '\n';
  return writeOutput(lvl, ts, buf, msg, params);
}

platform::Error Logger::structured(Level lvl, int depth, const Message& msg, Params params) {
  return emit(lvl, CallSite{msg.loc, depth, false}, msg.text, params);
}

platform::Error Logger::formatted(Level lvl, int depth, const Message& format, FmtArgs args) {
  // emit checks the level again. Checking here as well spares dropped records the cost of
  // formatting.
  if (!gate(lvl)) return {};
  const std::string text = platform::fmt_detail::Format(format.text, args.args);
  return emit(lvl, CallSite{format.loc, depth, false}, platform::strings::TrimSpace(text), {});
}

platform::Error Logger::Debug(Message msg, Params p) { return structured(DEBUG, kCallerDepth, msg, p); }
platform::Error Logger::Info(Message msg, Params p) { return structured(INFO, kCallerDepth, msg, p); }
platform::Error Logger::Warn(Message msg, Params p) { return structured(WARN, kCallerDepth, msg, p); }
platform::Error Logger::Error(Message msg, Params p) { return structured(ERROR, kCallerDepth, msg, p); }
platform::Error Logger::Critical(Message msg, Params p) { return structured(CRITICAL, kCallerDepth, msg, p); }
// The depth is the caller's choice here. A value below kCallerDepth leaves the location out, and
// any larger one gives the same result as the plain methods.
platform::Error Logger::DebugWithDepth(int d, Message msg, Params p) { return structured(DEBUG, d, msg, p); }
platform::Error Logger::InfoWithDepth(int d, Message msg, Params p) { return structured(INFO, d, msg, p); }
platform::Error Logger::WarnWithDepth(int d, Message msg, Params p) { return structured(WARN, d, msg, p); }
platform::Error Logger::ErrorWithDepth(int d, Message msg, Params p) { return structured(ERROR, d, msg, p); }
platform::Error Logger::CriticalWithDepth(int d, Message msg, Params p) { return structured(CRITICAL, d, msg, p); }

platform::Error Logger::Debugf(Message f, FmtArgs a) { return formatted(DEBUG, kCallerDepth, f, a); }
platform::Error Logger::Infof(Message f, FmtArgs a) { return formatted(INFO, kCallerDepth, f, a); }
platform::Error Logger::Warnf(Message f, FmtArgs a) { return formatted(WARN, kCallerDepth, f, a); }
platform::Error Logger::Errorf(Message f, FmtArgs a) { return formatted(ERROR, kCallerDepth, f, a); }
platform::Error Logger::Criticalf(Message f, FmtArgs a) { return formatted(CRITICAL, kCallerDepth, f, a); }
platform::Error Logger::DebugfWithDepth(int d, Message f, FmtArgs a) { return formatted(DEBUG, d, f, a); }
platform::Error Logger::InfofWithDepth(int d, Message f, FmtArgs a) { return formatted(INFO, d, f, a); }
platform::Error Logger::WarnfWithDepth(int d, Message f, FmtArgs a) { return formatted(WARN, d, f, a); }
platform::Error Logger::ErrorfWithDepth(int d, Message f, FmtArgs a) { return formatted(ERROR, d, f, a); }
platform::Error Logger::CriticalfWithDepthf(int d, Message f, FmtArgs a) { return formatted(CRITICAL, d, f, a); }

void Logger::Fatal(Message msg, Params p) { FatalCode(-1, msg, p); }

// The process ends even if the level drops the record or an output fails. _exit runs no
// destructors or exit handlers and flushes no stdio buffers, and the outputs are not closed first.
// The mask keeps the low eight bits, so -1 becomes exit status 255.
void Logger::FatalCode(int code, Message msg, Params p) {
  (void)structured(FATAL, kCallerDepth, msg, p);
  ::_exit(code & 0xff);
}

void Logger::Fatalf(Message f, FmtArgs a) { FatalfCode(-1, f, a); }

void Logger::FatalfCode(int code, Message f, FmtArgs a) {
  (void)formatted(FATAL, kCallerDepth, f, a);
  ::_exit(code & 0xff);
}

// ---- facade handler ----

bool Logger::Enabled(const platform::Context&, platform::slog::Level level) {
  Level l;
  // The order matters: l has a meaning just when the mapping succeeded.
  return mapFacadeLevel(level, l) && gate(l);
}

platform::Error Logger::Handle(const platform::Context&, const platform::slog::Record& r) {
  Level l;
  if (!mapFacadeLevel(r.Level, l) || !gate(l)) return {};
  // Converted after the level check, so dropped records do not pay for turning attributes into
  // text.
  const std::vector<StructuredParam> pairs = attrPairs(r.Attrs);
  // The true selects the whole recorded path, and emit does not look at the depth of 0 in that
  // case.
  return emit(l, CallSite{r.PC, 0, true}, r.Message, pairs);
}

std::shared_ptr<platform::slog::Handler> Logger::WithAttrs(std::vector<platform::slog::Attr> attrs) {
  // shared_from_this needs the logger to be owned by a shared_ptr, as the constructors and Clone
  // arrange. With attributes, the new KVLogger holds such a reference and carries the pairs.
  if (attrs.empty()) return shared_from_this();
  auto kv = std::make_shared<KVLogger>(shared_from_this());
  kv->sds = attrPairs(attrs);
  return kv;
}

// The group name is dropped, so keys inside a group get no prefix.
std::shared_ptr<platform::slog::Handler> Logger::WithGroup(std::string) { return shared_from_this(); }

// Reverses mapFacadeLevel for DEBUG to ERROR. The remaining valid levels get plain numbers, and a
// value out of range counts as info.
platform::slog::Level facadeLevelOf(Level l) {
  switch (l.v) {
    case 0: return -10;
    case 1: return platform::slog::LevelDebug;
    case 2: return platform::slog::LevelInfo;
    case 3: return platform::slog::LevelWarn;
    case 4: return platform::slog::LevelError;
    case 5: return 9;
    case 6: return 10;
    default: return platform::slog::LevelInfo;
  }
}

std::shared_ptr<platform::slog::LineLogger> Logger::StandardLogger() {
  // The level is read once, here. A later SetLevel does not change the value already passed on.
  return platform::slog::NewLineLogger(shared_from_this(), facadeLevelOf(Level{lvl_.load()}));
}

}  // namespace tarnisol::log
