// Hostile peers against the two ends of an ingest link, over loopback TCP,
// one case per run, so that the peak resident set of the process is the
// figure of that case alone:
//
//   /usr/bin/time -v link_hostile evblock [S] the reader, one entry whose value
//                                            block says S bytes (8) and 65535
//                                            values, then 65535 values of the
//                                            largest size (4.3 GB) follow
//   /usr/bin/time -v link_hostile ditto [N]   the reader, one ditto block of N
//                                            (400) entries without data, each
//                                            with 65535 values of 9 bytes
//   /usr/bin/time -v link_hostile tagmap      the writer's handshake, a tag
//                                            response of 32 MiB naming 3.3
//                                            million tags
//   link_hostile rtt [ms...]                  the set-up of a link through a
//                                            relay that delays each direction
//                                            by half the round trip, for round
//                                            trips of 0.5 to 3 s (or those given)
//
// Each case prints how the attacked end ended, what the peer got sent and
// the process's peak resident set (VmHWM); "Maximum resident set size" of
// /usr/bin/time -v is the same figure. The peers generate their bytes as
// they send them, so the figure is the attacked end's.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ingest/link/auth.hpp"
#include "ingest/link/entry_reader.hpp"
#include "ingest/link/ingest_connection.hpp"
#include "ingest/link/link_setup.hpp"
#include "platform/net/conn.hpp"
#include "tests/support/test_indexer.hpp"

namespace {

namespace ingest = tarnisol::ingest;
namespace net = tarnisol::platform::net;
using tarnisol::platform::Context;
using tarnisol::platform::Error;
using tarnisol::platform::Second;

void Put16(std::string& s, uint16_t v) {
  for (int i = 0; i < 2; i++) s += static_cast<char>(v >> (8 * i));
}
void Put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; i++) s += static_cast<char>(v >> (8 * i));
}
void Put64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; i++) s += static_cast<char>(v >> (8 * i));
}

// A NEW frame's head: the word, the 34-byte entry header (data length with
// the value flag, time, tag, source), the id.
std::string NewHead(uint64_t id, uint32_t dataLen, bool values) {
  std::string f;
  Put32(f, 0xC7C95ACB);
  Put32(f, dataLen | 0x80000000u | (values ? 0x40000000u : 0));
  Put64(f, 63800000000);
  Put32(f, 0);
  Put16(f, 1);
  f += std::string("\x7f\x00\x00\x01", 4) + std::string(12, '\0');
  Put64(f, id);
  return f;
}

// A value block header, and one value: 8-byte header, name, data (a byte slice).
std::string BlockHeader(uint32_t size, uint16_t count) {
  std::string h;
  Put32(h, size);
  Put16(h, count);
  Put16(h, 0);
  return h;
}
std::string Value(std::size_t nameLen, std::size_t dataLen) {
  std::string v;
  Put16(v, static_cast<uint16_t>(8 + nameLen + dataLen));
  Put16(v, static_cast<uint16_t>(nameLen));
  Put16(v, static_cast<uint16_t>(dataLen));
  v += '\x01';
  v += '\0';
  v += std::string(nameLen, 'n');
  v += std::string(dataLen, 'd');
  return v;
}

long PeakRSSKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

struct Sent {
  uint64_t bytes = 0;
};

// Writes `head`, then `piece` again and again (`times` times), then `tail`;
// stops at the first failure (the attacked end gave up).
void Feed(net::Conn& c, const std::string& head, const std::string& piece, uint64_t times, const std::string& tail,
          Sent& sent) {
  auto put = [&](const std::string& s) {
    auto r = c.Write(tarnisol::platform::io::AsBytes(s));
    sent.bytes += r.n;
    return !r.err;
  };
  if (!put(head)) return;
  // Pieces gathered into writes of about 1 MiB.
  std::string batch;
  const uint64_t per = std::max<uint64_t>(1, (1u << 20) / piece.size());
  for (uint64_t done = 0; done < times;) {
    const uint64_t n = std::min(per, times - done);
    batch.clear();
    for (uint64_t i = 0; i < n; i++) batch += piece;
    if (!put(batch)) return;
    done += n;
  }
  put(tail);
}

struct ReaderSide {
  std::shared_ptr<net::TCPConn> client, server;
  std::shared_ptr<ingest::EntryReader> er;
  bool ok = false;
  ReaderSide() {
    auto l = net::ListenTCP("127.0.0.1:0");
    if (!l) return;
    auto c = net::DialTCP(Context::Background(), (*l)->Addr(), Second * 5);
    if (!c) return;
    auto s = (*l)->Accept();
    if (!s) return;
    client = *c;
    server = *s;
    auto r = ingest::NewEntryReader(server);
    if (!r) return;
    er = *r;
    ok = !er->Start();
  }
};

int Report(const char* what, const std::string& outcome, uint64_t sent, double secs) {
  std::printf("%s: %s after %.1f MB sent in %.1f s; peak RSS %.1f MB\n", what, outcome.c_str(), sent / 1e6, secs,
              PeakRSSKiB() / 1024.0);
  return 0;
}

double Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

int EVBlockCase(uint32_t size) {
  ReaderSide rs;
  if (!rs.ok) return 1;
  const std::string head = NewHead(1, 0, true) + BlockHeader(size, 65535);
  const std::string value = Value(1024, 64503);  // 65535 bytes, the largest
  Sent sent;
  const auto start = std::chrono::steady_clock::now();
  std::thread peer([&] { Feed(*rs.client, head, value, 65535, "", sent); });
  auto e = rs.er->Read();
  const double secs = Since(start);
  const std::string outcome = e ? "entry accepted" : "refused: " + e.error().Message();
  rs.server->Close();
  rs.client->Close();
  peer.join();
  return Report("evblock", outcome, sent.bytes, secs);
}

int DittoCase(uint64_t entries) {
  ReaderSide rs;
  if (!rs.ok) return 1;
  std::string head;
  Put32(head, 0xDDCCBBAA);
  Put64(head, entries);
  // Every entry the same: no data, a block of 65535 values of 9 bytes.
  const std::string value = Value(1, 0);
  std::string one = NewHead(1, 0, true) + BlockHeader(8 + 65535 * 9, 65535);
  for (int i = 0; i < 65535; i++) one += value;
  Sent sent;
  const auto start = std::chrono::steady_clock::now();
  std::thread peer([&] { Feed(*rs.client, head, one, entries, "", sent); });
  auto e = rs.er->Read();
  const double secs = Since(start);
  std::string outcome = e ? "an entry?" : e.error().Message();
  if (!e && e.error().Message() == "Received ditto block") {
    auto b = rs.er->GetPendingDittoBlock();
    outcome = "block held whole (" + std::to_string(b ? b->size() : 0) + " entries)";
  } else if (!e) {
    outcome = "refused: " + outcome;
  }
  const long peak = PeakRSSKiB();
  rs.server->Close();
  rs.client->Close();
  peer.join();
  std::printf("ditto %llu: %s after %.1f MB sent in %.1f s; peak RSS %.1f MB\n",
              static_cast<unsigned long long>(entries), outcome.c_str(), sent.bytes / 1e6, secs, peak / 1024.0);
  return 0;
}

// The indexer's half of the exchange up to the tag response, which names
// as many tags as 32 MiB of JSON holds.
void HostileIndexer(net::TCPListener& l, Sent& sent) {
  auto a = l.Accept();
  if (!a) return;
  auto c = *a;
  c->SetDeadline(net::After(Second * 60));
  ingest::Challenge ch;
  ch.Iterate = 1;
  ch.Version = ingest::VERSION;
  if (ch.Write(*c)) return;
  ingest::ChallengeResponse resp;
  if (resp.Read(*c)) return;
  ingest::StateResponse ok;
  ok.ID = ingest::STATE_AUTHENTICATED;
  if (ok.Write(*c)) return;
  ingest::TagRequest req;
  if (req.Read(*c)) return;
  // {"Count":1,"Tags":{"AAAAA":1,"AAAAB":1,...,"zzzzz":1}} of 33,554,432
  // bytes: names of five letters and digits, "....":1, each 10 bytes.
  const std::string open = R"({"Count":1,"Tags":{)";
  const std::string close = "}}";
  const std::size_t room = ingest::kMaxTagMessageLen - open.size() - close.size();
  const std::size_t names = room / 10;
  static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string body = open;
  std::string head;
  const std::size_t total = open.size() + names * 10 - 1 + close.size();
  Put32(head, static_cast<uint32_t>(total));
  auto put = [&](const std::string& s) {
    auto r = c->Write(tarnisol::platform::io::AsBytes(s));
    sent.bytes += r.n;
    return !r.err;
  };
  if (!put(head)) return;
  for (std::size_t i = 0; i < names; i++) {
    std::size_t n = i;
    char name[6] = {};
    for (int k = 4; k >= 0; k--) {
      name[k] = digits[n % 62];
      n /= 62;
    }
    body += '"';
    body.append(name, 5);
    body += "\":1";
    if (i + 1 < names) body += ',';
    if (body.size() >= (1u << 20)) {
      if (!put(body)) return;
      body.clear();
    }
  }
  body += close;
  if (!put(body)) return;
  std::printf("tagmap: the indexer named %zu tags in %zu bytes\n", names, total);
  // Waits for the ingester to go.
  uint8_t b[64];
  while (!c->Read(b).err) {
  }
}

int TagMapCase() {
  auto l = net::ListenTCP("127.0.0.1:0");
  if (!l) return 1;
  Sent sent;
  std::thread idx([&] { HostileIndexer(**l, sent); });
  const auto start = std::chrono::steady_clock::now();
  const std::vector<std::string> tags{"a"};
  auto ic = ingest::InitializeConnection("tcp://" + (*l)->Addr(), "secret", tags, "", "", false);
  const double secs = Since(start);
  std::string outcome;
  if (ic) {
    outcome = "link made";
    (*ic)->Close();
  } else {
    outcome = "refused: " + ic.error().Message();
  }
  const long peak = PeakRSSKiB();
  idx.join();
  std::printf("tagmap: %s after %.1f MB received in %.1f s; peak RSS %.1f MB\n", outcome.c_str(), sent.bytes / 1e6,
              secs, peak / 1024.0);
  return 0;
}

// ---- a link with a long round trip ----

// Copies one direction, each read delivered `delay` after it arrived.
void DelayedCopy(net::Conn& from, net::Conn& to, std::chrono::milliseconds delay) {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> q;
  bool done = false;
  std::thread out([&] {
    for (;;) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return done || !q.empty(); });
      if (q.empty()) break;
      auto [at, bytes] = std::move(q.front());
      q.pop_front();
      lock.unlock();
      std::this_thread::sleep_until(at);
      if (to.Write(tarnisol::platform::io::AsBytes(bytes)).err) break;
    }
    to.Close();
  });
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    auto r = from.Read(buf);
    if (r.n > 0) {
      std::lock_guard lock(mu);
      q.emplace_back(std::chrono::steady_clock::now() + delay,
                     std::string(reinterpret_cast<const char*>(buf.data()), r.n));
      cv.notify_one();
    }
    if (r.err) break;
  }
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_one();
  out.join();
}

// A relay on loopback in front of `target`, each direction delayed by half
// the round trip; one connection.
struct SlowRelay {
  std::unique_ptr<net::TCPListener> l;
  std::thread t;
  SlowRelay(const std::string& target, std::chrono::milliseconds rtt) {
    auto ln = net::ListenTCP("127.0.0.1:0");
    if (!ln) return;
    l = std::move(*ln);
    t = std::thread([this, target, rtt] {
      auto a = l->Accept();
      if (!a) return;
      auto down = net::DialTCP(Context::Background(), target, Second * 5);
      if (!down) return;
      std::shared_ptr<net::Conn> up = *a, dn = *down;
      std::thread back([&] { DelayedCopy(*dn, *up, rtt / 2); });
      DelayedCopy(*up, *dn, rtt / 2);
      back.join();
    });
  }
  ~SlowRelay() {
    if (l) l->Close();
    if (t.joinable()) t.join();
  }
  std::string Addr() const { return l->Addr(); }
};

int RTTCase(std::vector<int> rtts) {
  if (rtts.empty()) rtts = {500, 900, 1100, 1500, 1900, 2100, 3000};
  for (int ms : rtts) {
    tarnisol::testing::TestIndexer idx({.secret = "secret"});
    if (!idx.ok()) return 1;
    SlowRelay relay(idx.Address(), std::chrono::milliseconds(ms));
    const auto start = std::chrono::steady_clock::now();
    const std::vector<std::string> tags{"a"};
    std::string step = "handshake";
    Error err;
    auto ic = ingest::InitializeConnection("tcp://" + relay.Addr(), "secret", tags, "", "", false);
    if (!ic) err = ic.error();
    if (!err) {
      step = "API version and identity";
      err = (*ic)->IdentifyIngester("rtt", "1.0", "0b5f6c1e-5d41-4a22-9a57-6f3c2b1a0e99");
    }
    if (!err) {
      step = "ingest permission";
      auto ok = (*ic)->IngestOK();
      if (!ok) err = ok.error();
    }
    if (!err) {
      step = "stream configuration";
      err = (*ic)->ew()->ConfigureStream({ingest::CompressSnappy});
    }
    if (!err) {
      step = "an entry confirmed";
      auto e = std::make_shared<tarnisol::entry::Entry>();
      e->Data = tarnisol::entry::Bytes(std::string_view("over a slow link"));
      err = (*ic)->WriteEntrySync(e);
      if (!err) err = (*ic)->Sync();
    }
    const double secs = Since(start);
    if (err) {
      std::printf("round trip %4d ms: failed at %s after %.1f s: %s\n", ms, step.c_str(), secs,
                  err.Message().c_str());
    } else {
      std::printf("round trip %4d ms: configured (Snappy) and an entry confirmed in %.1f s\n", ms, secs);
    }
    if (ic) (*ic)->Close();
    idx.Stop();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "evblock") return EVBlockCase(argc > 2 ? static_cast<uint32_t>(std::stoul(argv[2])) : 8);
  if (mode == "ditto") return DittoCase(argc > 2 ? std::stoull(argv[2]) : 400);
  if (mode == "tagmap") return TagMapCase();
  if (mode == "rtt") {
    std::vector<int> rtts;
    for (int i = 2; i < argc; i++) rtts.push_back(std::stoi(argv[i]));
    return RTTCase(rtts);
  }
  std::fprintf(stderr, "usage: %s evblock [size] | ditto [entries] | tagmap | rtt [round trips in ms]\n", argv[0]);
  return 2;
}
