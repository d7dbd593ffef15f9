// The structured logger end to end. One logger writes to a file, to a UDP
// syslog receiver on loopback (rsyslog, with a JSON template of its RFC 5424
// properties) and to a relay, while tshark captures the datagrams. The file
// bytes must equal the lines the line rules give for an injected clock in
// the local zone (run under UTC and under a zone east of UTC); rsyslog's and
// tshark's fields must agree with them; a strict RFC 5424 reader must accept
// every line; records below the level are absent and a lone line feed sends
// nothing; a raw-mode logger writes the raw lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "ingest/log/log.hpp"
#include "tests/support/simulated_time.hpp"

// Logs a fixed set of records through one logger and checks every output against a single list of
// Record values, filled beside each logging call with the priority, source line, structured data
// and message it should give. UDP reports no loss, so both child processes must prove by a probe
// that they are receiving before the first record is logged. A sentinel datagram sent after the
// last record marks the end of the capture. Each child is stopped and reaped before its output is
// compared, because only then is the file complete.
extern char** environ;

namespace tarnisol::log {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// 2026-12-14 13:25:09.123456789 UTC.
constexpr int64_t kSec = 1797254709;
// The trailing 789 shows that the fraction is cut and not rounded: the RFC line ends its seconds
// in .123456, where rounding would give .123457.
constexpr int64_t kNsec = 123456789;

struct ZoneTexts {
  std::string rfc, raw;
};

// Chooses the expected texts by TZ. Kolkata is 5 h 30 min ahead, so 13:25:09 becomes 18:55:09. Any
// other value, or TZ unset, fails the check but still returns the UTC texts.
ZoneTexts zoneTexts() {
  const char* tz = std::getenv("TZ");
  const std::string z = tz ? tz : "";
  if (z == "Asia/Kolkata") return {"2026-12-14T18:55:09.123456+05:30", "2026-12-14T18:55:09+05:30"};
  EXPECT_EQ(z, "UTC");
  return {"2026-12-14T13:25:09.123456Z", "2026-12-14T13:25:09Z"};
}

// A file that can't be opened reads as an empty string, which lets the polling loops call this
// before a child has created its output.
std::string readFile(const std::string& p) {
  std::stringstream ss;
  ss << std::ifstream(p, std::ios::binary).rdbuf();
  return ss.str();
}

// A final line feed adds no empty element: "a\nb\n" and "a\nb" both give two lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A child process; stopped by the signal given when the value dies.
class Child {
 public:
  // Takes argv by value because posix_spawnp wants mutable char pointers; they point into these
  // strings, which live until the constructor returns.
  Child(std::vector<std::string> argv, const std::string& out, const std::string& err) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // The error comes back as the return value, and pid_ can't be relied on after a failure, so it
    // is set to -1 for ok() and Stop() to test.
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  // Ends the child when a failed ASSERT leaves the test early; after an explicit Stop() it does
  // nothing.
  ~Child() { Stop(SIGKILL); }
  bool ok() const { return pid_ > 0; }
  void Stop(int sig) {
    // Also keeps -1 away from kill, which would signal every process the user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    int st;
    ::waitpid(pid_, &st, 0);
    // The pid is reaped and may be given to another process, so a second Stop() must not use it.
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Waits up to 20 s for a file to hold `text`.
bool waitFor(const std::string& path, std::string_view text) {
  for (int i = 0; i < 400; i++) {
    if (readFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Binds to port 0 so that the kernel picks a port, and reads it back with getsockname. The socket
// is closed because rsyslogd has to bind the port itself.
uint16_t freeUDPPort() {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(s);
  return ntohs(sa.sin_port);
}

// Reports nothing about delivery, so callers resend or wait for the effect. A port without a
// listener will do for the probe and sentinel, since the capture sees the datagram anyway.
void sendUDP(uint16_t port, std::string_view text) {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  ::sendto(s, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::close(s);
}

class Relayed final : public Relay {
 public:
  platform::Error WriteLog(const platform::Time&, std::vector<uint8_t> line) override {
    lines.emplace_back(line.begin(), line.end());
    return {};
  }
  std::vector<std::string> lines;
};

// What one logged record must yield. pri is facility times 8 plus severity: a warning is 1 * 8 + 4
// = 12. An sd of "-" means no structured data.
struct Record {
  int pri;
  int line;
  std::string sd, msg;
};

TEST(LogEndToEnd, FileSyslogReceiverCaptureAndRelay) {
  const ZoneTexts ts = zoneTexts();
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/loge2eXXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const uint16_t port = freeUDPPort(), sentinelPort = freeUDPPort(), probePort = freeUDPPort();

  // rsyslog: UDP on loopback, every message as one JSON object.
  const std::string conf = dir + "/rsyslog.conf", rsOut = dir + "/rsyslog.json";
  // The temporary stream is destroyed at the end of this statement, so the configuration is
  // flushed and closed before rsyslogd reads it.
  std::ofstream(conf) << "global(workDirectory=\"" << dir << "\")\n"
                      << "module(load=\"imudp\")\n"
                      << "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" << port << "\")\n"
                      << "template(name=\"j\" type=\"list\" option.jsonf=\"on\") {\n"
                      << " property(outname=\"pri\" name=\"pri\" format=\"jsonf\")\n"
                      << " property(outname=\"timestamp\" name=\"timereported\" dateFormat=\"rfc3339\" "
                         "format=\"jsonf\")\n"
                      << " property(outname=\"hostname\" name=\"hostname\" format=\"jsonf\")\n"
                      << " property(outname=\"appname\" name=\"app-name\" format=\"jsonf\")\n"
                      << " property(outname=\"procid\" name=\"procid\" format=\"jsonf\")\n"
                      << " property(outname=\"msgid\" name=\"msgid\" format=\"jsonf\")\n"
                      << " property(outname=\"sd\" name=\"structured-data\" format=\"jsonf\")\n"
                      << " property(outname=\"msg\" name=\"msg\" format=\"jsonf\")\n"
                      << "}\n"
                      << "*.* action(type=\"omfile\" file=\"" << rsOut << "\" template=\"j\")\n";
  // With -n the daemon stays in the foreground, so the pid held by Child is the one to signal and
  // wait for.
  Child rsyslog({"rsyslogd", "-n", "-f", conf, "-i", dir + "/rsyslog.pid"}, dir + "/rs.out", dir + "/rs.err");
  ASSERT_TRUE(rsyslog.ok());
  // Ready once a probe comes through.
  bool ready = false;
  for (int i = 0; i < 100 && !ready; i++) {
    // Several probes may arrive; their hostname "probe" is what filters them out of the results
    // later.
    sendUDP(port, "<14>1 - probe probe - - -");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ready = readFile(rsOut).find("probe") != std::string::npos;
  }
  ASSERT_TRUE(ready) << readFile(dir + "/rs.err");

  // tshark on loopback, the port decoded as syslog.
  const std::string tsOut = dir + "/tshark.out", tsErr = dir + "/tshark.err";
  // -l flushes after each packet, which the polling needs. The destination port is the first
  // field, so a line's leading "port|" tells records, sentinel and probes apart.
  Child tshark({"tshark", "-i", "lo", "-l", "-n", "-f",
                "udp dst port " + std::to_string(port) + " or udp dst port " + std::to_string(sentinelPort) +
                    " or udp dst port " + std::to_string(probePort),
                "-d",
                "udp.port==" + std::to_string(port) + ",syslog", "-T", "fields", "-E", "separator=|", "-e",
                "udp.dstport", "-e", "syslog.level", "-e", "syslog.facility", "-e", "syslog.version", "-e",
                "syslog.timestamp", "-e", "syslog.hostname", "-e", "syslog.appname", "-e", "syslog.procid", "-e",
                "syslog.msgid"},
               tsOut, tsErr);
  ASSERT_TRUE(tshark.ok());
  // Capturing once a probe shows up.
  ready = false;
  for (int i = 0; i < 100 && !ready; i++) {
    sendUDP(probePort, "probe");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ready = readFile(tsOut).find(std::to_string(probePort) + "|") != std::string::npos;
  }
  ASSERT_TRUE(ready) << readFile(tsErr);

  // The logger: file, UDP writer, relay; INFO; a fixed clock.
  const std::string logPath = dir + "/ingest.log";
  auto lg = NewFile(logPath);
  ASSERT_TRUE(lg.has_value());
  std::shared_ptr<Logger> l = *lg;
  l->SetTimeSource(std::make_shared<testing::SimulatedTime>(platform::Time::Unix(kSec, kNsec)));
  ASSERT_FALSE(l->SetHostname("web1"));
  ASSERT_FALSE(l->SetAppname("ingest"));
  auto udp = NewUdpRelay("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(udp.has_value());
  ASSERT_FALSE(l->AddWriter(*udp));
  auto relay = std::make_shared<Relayed>();
  ASSERT_FALSE(l->AddRelay(relay));

  // Each pair exercises a rule: a space in a name becomes an underscore; quote, backslash and
  // closing bracket are escaped but the opening bracket is not; two invalid bytes in a row become
  // one underscore, as does the two-byte letter in the last name. The literal is split before "b"
  // so that the b isn't read as a hex digit.
  const std::vector<StructuredParam> pairs = {KV("dest ip", "10.0.0.1"), KV("quote", "say \"hi\" [x] \\ end"), KV("bad", "a\xff\xfe" "b"),
                        KV("n\xc3\xa9", "v")};
  const std::string sd = R"([tn@1 dest_ip="10.0.0.1" quote="say \"hi\" [x\] \\ end" bad="a_b" n_="v"])";
  std::vector<Record> want;
  int line;
  // clang-format off
  EXPECT_FALSE(l->Debug("below the level", pairs));
  // The message ID carries the caller's line number, so __LINE__ and the logging call must share a
  // line; hence the formatter is off for this block.
  line = __LINE__; EXPECT_FALSE(l->Info("disk full \xc3\xa9t\xc3\xa9", pairs)); want.push_back({14, line, sd, "disk full \xc3\xa9t\xc3\xa9"});
  line = __LINE__; EXPECT_FALSE(l->Warn("", pairs)); want.push_back({12, line, sd, ""});
  line = __LINE__; EXPECT_FALSE(l->Error("link down", pairs)); want.push_back({11, line, sd, "link down"});
  // Goes straight to the UDP writer, past the logger. It reports one byte written although no
  // datagram leaves, which the capture count below confirms.
  ASSERT_EQ((*udp)->Write(platform::io::AsBytes("\n")).n, 1u);
  line = __LINE__; EXPECT_FALSE(l->Critical("no space", pairs)); want.push_back({10, line, sd, "no space"});
  EXPECT_FALSE(l->Debugf("below %s", "the level"));
  // Spaces around the formatted text are trimmed.
  line = __LINE__; EXPECT_FALSE(l->Infof("  %d entries  ", 42)); want.push_back({14, line, "-", "42 entries"});
  line = __LINE__; EXPECT_FALSE(l->Warnf("queue %d%% full", 90)); want.push_back({12, line, "-", "queue 90% full"});
  line = __LINE__; EXPECT_FALSE(l->Errorf("%v", platform::NewError("broken pipe"))); want.push_back({11, line, "-", "broken pipe"});
  line = __LINE__; EXPECT_FALSE(l->Criticalf("%q", "a\"b")); want.push_back({10, line, "-", "\"a\\\"b\""});
  // clang-format on
  sendUDP(sentinelPort, "end");

  // The file: exactly the lines of the rules.
  std::vector<std::string> expected;
  for (const Record& r : want) {
    std::string e = "<" + std::to_string(r.pri) + ">1 " + ts.rfc + " web1 ingest - ingest_log/e2e_test.cpp:" +
                    std::to_string(r.line) + " " + r.sd;
    // An empty message leaves no trailing space after the structured data.
    if (!r.msg.empty()) e += " " + r.msg;
    expected.push_back(e);
  }
  EXPECT_EQ(lines(readFile(logPath)), expected);
  // The expected strings hold no line feed, so the relay must receive lines without one.
  EXPECT_EQ(relay->lines, expected);

  // A strict RFC 5424 reader accepts every line.
  const std::string parsed = dir + "/parsed.jsonl";
  EXPECT_EQ(std::system(("/usr/bin/python3 " TARNISOL_SOURCE_DIR "/tests/support/rfc5424_parse.py " + parsed + " " +
                         logPath)
                            .c_str()),
            0);
  EXPECT_EQ(lines(readFile(parsed)).size(), want.size());

  // tshark: one datagram per line, none for the lone line feed.
  ASSERT_TRUE(waitFor(tsOut, std::to_string(sentinelPort) + "|")) << readFile(tsErr);
  tshark.Stop(SIGINT);
  std::vector<std::string> captured;
  for (const auto& c : lines(readFile(tsOut))) {
    if (c.rfind(std::to_string(port) + "|", 0) == 0) captured.push_back(c);
  }
  // An ASSERT, because the loop below indexes captured by positions in want.
  ASSERT_EQ(captured.size(), want.size());
  for (std::size_t i = 0; i < want.size(); i++) {
    const std::string loc = "ingest_log/e2e_test.cpp:" + std::to_string(want[i].line);
    // Severity (PRI less facility 1 times 8), facility, version, the time in UTC.
    const std::string head = std::to_string(port) + "|" + std::to_string(want[i].pri - 8) +
                             "|1|1|Dec 14, 2026 13:25:09.123456000 UTC|web1|ingest|-|" + loc + " ";
    // Only the start is compared, because tshark's last field runs on past the message ID. The
    // time is in UTC in either zone, which checks the offset the logger wrote.
    EXPECT_EQ(captured[i].substr(0, head.size()), head) << captured[i];
  }

  // rsyslog: field by field.
  rsyslog.Stop(SIGTERM);
  std::vector<json> got;
  for (const auto& r : lines(readFile(rsOut))) {
    json j = json::parse(r);
    if (j["hostname"] != "probe") got.push_back(j);
  }
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); i++) {
    const json& j = got[i];
    EXPECT_EQ(j["pri"], std::to_string(want[i].pri));
    // rsyslog keeps the sender's offset, so this is the local text, unlike tshark's.
    EXPECT_EQ(j["timestamp"], ts.rfc);
    EXPECT_EQ(j["hostname"], "web1");
    EXPECT_EQ(j["appname"], "ingest");
    EXPECT_EQ(j["procid"], "-");
    EXPECT_EQ(j["msgid"], "ingest_log/e2e_test.cpp:" + std::to_string(want[i].line));
    EXPECT_EQ(j["sd"], want[i].sd);
    EXPECT_EQ(j["msg"], want[i].msg);
  }

  // Raw mode.
  const std::string rawPath = dir + "/raw.log";
  auto rl = NewFile(rawPath);
  ASSERT_TRUE(rl.has_value());
  (*rl)->SetTimeSource(std::make_shared<testing::SimulatedTime>(platform::Time::Unix(kSec, kNsec)));
  (*rl)->EnableRawMode();
  // The call must stay on the very next line for this number to match.
  const int r1 = __LINE__ + 1;
  ASSERT_FALSE((*rl)->Info("disk full", pairs));
  const int r2 = __LINE__ + 1;
  ASSERT_FALSE((*rl)->Warnf("line\nfeed"));
  // Raw lines drop the fraction of a second, name the level and keep parameter names unchanged.
  // Values are quoted with invalid bytes written as \xff, brackets stay as they are, and a line
  // feed inside the message is kept.
  EXPECT_EQ(readFile(rawPath), ts.raw + " ingest_log/e2e_test.cpp:" + std::to_string(r1) +
                                   " INFO disk full dest ip=\"10.0.0.1\" quote=\"say \\\"hi\\\" [x] \\\\ end\" "
                                   "bad=\"a\\xff\\xfeb\" n\xc3\xa9=\"v\"\n" +
                                   ts.raw + " ingest_log/e2e_test.cpp:" + std::to_string(r2) + " WARN line\nfeed\n");
  // A failed ASSERT returns before this, leaving the directory and the children's output to look
  // at.
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace tarnisol::log
