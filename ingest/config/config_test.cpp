/*
 * Checks how options are filled from the environment, the text parsers, the loading of files and
 * overlays, and the editing of configuration lines, mostly by exact results and error texts. The
 * environment belongs to the whole process, so the tests set one pair of variables through Env,
 * which clears them when it goes out of scope; files are made in a TempDir. The loadtest records
 * are the binding target of the loader tests and include a value type whose decoder can throw.
 */
#include "ingest/config/config.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <stdexcept>
#include <thread>

#include "ingest/config/lines.hpp"
#include "tests/support/files.hpp"

namespace loadtest {

// A value with its own decoder, which throws for "boom" and accepts other texts. It shows that an
// exception raised during binding reaches the caller as a returned error.
struct Throws {
  tarnisol::platform::Error UnmarshalText(std::string_view s) {
    if (s == "boom") throw std::runtime_error("boom!");
    return {};
  }
};

// Log_Dir is written Log-Dir in the texts. When several files are applied, the list collects their
// values while the plain text is overwritten, and the overlay test relies on both.
struct global {
  std::string Log_Dir;
  std::vector<std::string> Peer;
  int Count = 0;
  Throws Boom;
};
BOOST_DESCRIBE_STRUCT(global, (), (Log_Dir, Peer, Count, Boom))

struct cfg {
  global Global;
  // Throws has no description of its own, unlike the two records around it, and a [T] header is
  // refused as naming neither a map nor a struct.
  Throws T;
};
BOOST_DESCRIBE_STRUCT(cfg, (), (Global, T))

}  // namespace loadtest

namespace tarnisol::config {
namespace {

namespace fs = std::filesystem;
using loadtest::cfg;

using testing::TempDir;

// Sets (or, with nullopt, unsets) environment variables for one test.
class Env {
 public:
  // The name is remembered even when the variable is only unset, so the destructor clears whatever
  // the test touched. Setting a name twice is fine, as unsetting a missing variable does nothing.
  void Set(const std::string& name, std::optional<std::string> value) {
    names_.push_back(name);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~Env() {
    // Clears the variables rather than bringing back earlier values, so tests should use names
    // that nothing else in the process needs.
    for (const auto& n : names_) ::unsetenv(n.c_str());
  }

 private:
  std::vector<std::string> names_;
};

constexpr const char* kVar = "TARNISOL_CFGTEST_VAR";
// Must stay kVar plus "_FILE": LoadEnvVar is given kVar alone and derives this name itself.
constexpr const char* kVarFile = "TARNISOL_CFGTEST_VAR_FILE";

TEST(LoadEnvVar, VariableAndFile) {
  TempDir dir;
  const std::string crlf = dir.Write("crlf", "abc\r\nxyz");
  const std::string blanks = dir.Write("blanks", "  abc  \nnext");
  const std::string empty = dir.Write("empty", "");
  const std::string emptyLine = dir.Write("emptyline", "\nsecond");
  const std::string missing = dir.path() + "/missing";
  // The limit counts the line without its end: 65535 bytes plus CR LF pass, and the next file is
  // refused for a single byte more.
  const std::string longOk = dir.Write("long-ok", std::string(kMaxEnvFileLine, 'a') + "\r\n");
  const std::string tooLong = dir.Write("too-long", std::string(kMaxEnvFileLine + 1, 'a'));

  struct Case {
    std::string name;
    std::optional<std::string> var, file;
    std::string want, err;
  } cases[] = {
      {"empty variable counts", "", std::nullopt, "", ""},
      {"variable wins over file", "v", crlf, "v", ""},
      {"first line without CR LF", std::nullopt, crlf, "abc", ""},
      {"blanks kept", std::nullopt, blanks, "  abc  ", ""},
      {"empty file", std::nullopt, empty, "", "Environment secret file is empty"},
      {"empty first line", std::nullopt, emptyLine, "", "Environment secret file is empty"},
      {"missing file", std::nullopt, missing, "", "open " + missing + ": no such file or directory"},
      {"longest line", std::nullopt, longOk, std::string(kMaxEnvFileLine, 'a'), ""},
      {"line too long", std::nullopt, tooLong, "", "bufio.Scanner: token too long"},
      {"neither: default", std::nullopt, std::nullopt, "dflt", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Env for each case, with both variables set or unset explicitly, keeps a case from
    // seeing values of the one before.
    Env env;
    env.Set(kVar, c.var);
    env.Set(kVarFile, c.file);
    std::string s;
    // The default is passed in every case, yet the failing files expect an empty text: the default
    // stands in for a missing variable and file name, not for a file that cannot be used.
    auto err = LoadEnvVar(&s, kVar, "dflt");
    EXPECT_EQ(err ? err.Message() : "", c.err);
    EXPECT_EQ(s, c.want);
  }
  Env env;
  env.Set(kVar, std::nullopt);
  env.Set(kVarFile, empty);
  std::string s;
  // The table compares message texts; this checks that the error can also be recognised as
  // ErrEmptyEnvFile.
  EXPECT_TRUE(platform::Is(LoadEnvVar(&s, kVar), ErrEmptyEnvFile));
}

// How long a LoadEnvVar call may take before the test takes it for one
// that waits on a FIFO for a writer.
constexpr auto kBlockedLimit = std::chrono::seconds(5);

// LoadEnvVar(target, kVar) with kVar_FILE naming `file`, on a thread of its
// own: a call still waiting after kBlockedLimit is freed by opening the
// FIFO's writing end, and reported as blocked.
template <class T>
std::string loadOrUnblock(T* target, const std::string& file) {
  Env env;
  env.Set(kVar, std::nullopt);
  env.Set(kVarFile, file);
  // The result travels through a future because waiting on it can time out, while joining a thread
  // cannot.
  std::promise<platform::Error> done;
  auto result = done.get_future();
  // The thread works on locals of this function by reference, so no path may leave before the join
  // below.
  std::thread t([&] { done.set_value(LoadEnvVar(target, kVar)); });
  const bool blocked = result.wait_for(kBlockedLimit) != std::future_status::ready;
  if (blocked) {
    // Opening a FIFO for writing completes a reader's pending open, and closing it at once gives
    // that reader an end of file. Without this a blocked call would never return and the join
    // would hang the test.
    const int w = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (w >= 0) ::close(w);
  }
  // Joined before Env is destroyed, so the variables are not removed while the call may still be
  // reading them.
  t.join();
  const platform::Error err = result.get();
  if (blocked) return "<blocked on the file>";
  return err ? err.Message() : "";
}

TEST(LoadEnvVar, FileThatIsNotRegular) {
  // Refused at once, naming the variable and the file: a FIFO (whose open
  // would wait for a writer, under -validate too), a directory, a device.
  TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto refused = [](const std::string& p) { return std::string(kVarFile) + ": \"" + p + "\" is not a regular file"; };
  // Run for a text, a bool, a number and a list, since the refusal has to hold for each kind of
  // option and leave it unset.
  for (const std::string& p : {fifo, dir.path(), std::string("/dev/null")}) {
    SCOPED_TRACE(p);
    std::string text;
    EXPECT_EQ(loadOrUnblock(&text, p), refused(p));
    EXPECT_EQ(text, "");
    bool flag = false;
    EXPECT_EQ(loadOrUnblock(&flag, p), refused(p));
    uint16_t port = 0;
    EXPECT_EQ(loadOrUnblock(&port, p), refused(p));
    EXPECT_EQ(port, 0);
    // A list ignores an unreadable file, as it does any NAME_FILE failure.
    std::vector<std::string> list;
    EXPECT_EQ(loadOrUnblock(&list, p), "");
    EXPECT_TRUE(list.empty());
  }
}

TEST(LoadEnvVar, Numbers) {
  struct Case {
    std::string name, value;
    std::function<platform::Error(int64_t&)> load;
    int64_t want;
    std::string err;
  };
  // Makes a loader for the type of its argument. Every call starts from a fresh zero, because an
  // option that is already set would be left alone, and the result is widened to int64_t so that
  // one table serves all types.
  auto as = [](auto zero) {
    return [zero](int64_t& out) mutable {
      auto v = zero;
      auto err = LoadEnvVar(&v, kVar);
      out = static_cast<int64_t>(v);
      return err;
    };
  };
  // Expected where the number parses but doesn't fit the option. The signed ranges are symmetric:
  // int8_t takes -127 to 127, so -128 is refused. Texts that don't parse keep the parser's own
  // message.
  const std::string bad = "Environment value is invalid";
  Case cases[] = {
      {"int8 -127", "-127", as(int8_t{}), -127, ""},
      {"int8 -128", "-128", as(int8_t{}), 0, bad},
      {"int8 127", "127", as(int8_t{}), 127, ""},
      {"int16 -32768", "-32768", as(int16_t{}), 0, bad},
      {"int32 -2147483647", "-2147483647", as(int32_t{}), -2147483647, ""},
      {"int32 -2147483648", "-2147483648", as(int32_t{}), 0, bad},
      {"uint8 256", "256", as(uint8_t{}), 0, bad},
      {"uint8 0x10", "0x10", as(uint8_t{}), 16, ""},
      {"uint16 65535", "65535", as(uint16_t{}), 65535, ""},
      {"uint32 -1", "-1", as(uint32_t{}), 0, "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"capital X", "0X10", as(long{}), 0, "strconv.ParseInt: parsing \"0X10\": invalid syntax"},
      {"minus before 0x", "-0x10", as(long{}), 0, "strconv.ParseInt: parsing \"-0x10\": invalid syntax"},
      {"sign after 0x", "0x-10", as(long{}), -16, ""},
      {"empty value", "", as(long{}), 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"blanks are not trimmed", " 5", as(int32_t{}), 0, "strconv.ParseInt: parsing \" 5\": invalid syntax"},
      {"word-sized out of range keeps 0", "9223372036854775808", as(long{}), 0,
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"64-bit out of range keeps the clamped value", "9223372036854775808", as((long long){}),
       std::numeric_limits<int64_t>::max(), "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"64-bit negative clamps to the minimum", "-9223372036854775809", as((long long){}),
       std::numeric_limits<int64_t>::min(), "strconv.ParseInt: parsing \"-9223372036854775809\": value out of range"},
  };
  // The "0x" is cut off before parsing, so "0x-10" becomes "-10" in base 16, which is -16. "-0x10"
  // and "0X10" don't start with "0x", are taken as decimal and fail.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    env.Set(kVar, c.value);
    int64_t got = 0;
    auto err = c.load(got);
    EXPECT_EQ(err ? err.Message() : "", c.err);
    EXPECT_EQ(got, c.want);
    if (c.err == bad) {
      EXPECT_TRUE(platform::Is(err, ErrBadValue));
    }
  }
  Env env;
  // 2^64, one past the largest value. It is tested outside the table because the clamped result
  // 2^64 - 1 doesn't fit the table's int64_t.
  env.Set(kVar, "18446744073709551616");
  unsigned long long u = 0;
  EXPECT_EQ(LoadEnvVar(&u, kVar).Message(), "strconv.ParseUint: parsing \"18446744073709551616\": value out of range");
  EXPECT_EQ(u, std::numeric_limits<uint64_t>::max());
  // The rule follows the C++ type and not its width: unsigned long stays 0 even where it is as
  // wide as unsigned long long, which keeps the clamped value.
  unsigned long w = 0;
  EXPECT_TRUE(LoadEnvVar(&w, kVar));
  EXPECT_EQ(w, 0u);
}

TEST(LoadEnvVar, BooleansListsAndUnsetRules) {
  Env env;
  env.Set(kVar, "On");
  bool b = false;
  EXPECT_EQ(LoadEnvVar(&b, kVar).Message(), "Unknown boolean value");
  EXPECT_FALSE(b);
  env.Set(kVar, "Y");
  EXPECT_FALSE(LoadEnvVar(&b, kVar));
  EXPECT_TRUE(b);
  env.Set(kVar, "false");
  EXPECT_FALSE(LoadEnvVar(&b, kVar));  // true is already set: never turned false
  EXPECT_TRUE(b);
  // A variable that exists but is empty still counts as given, so it goes to the boolean parser
  // and fails instead of leaving the option quietly at false.
  env.Set(kVar, "");
  bool e = false;
  EXPECT_EQ(LoadEnvVar(&e, kVar).Message(), "Unknown boolean value");

  // Splits into " a", " ", "b ", "" and ""; trimming leaves "a" and "b", and the empty pieces are
  // dropped.
  env.Set(kVar, " a, ,b ,,");
  std::vector<std::string> list;
  EXPECT_FALSE(LoadEnvVar(&list, kVar, std::vector<std::string>{"ignored"}));
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(LoadEnvVar(&list, kVar));  // not empty: unchanged
  EXPECT_EQ(list.size(), 2u);
  env.Set(kVar, "");
  std::vector<std::string> none;
  EXPECT_FALSE(LoadEnvVar(&none, kVar));
  EXPECT_TRUE(none.empty());
  env.Set(kVar, std::nullopt);
  env.Set(kVarFile, "/nonexistent/secret");
  EXPECT_FALSE(LoadEnvVar(&none, kVar));  // a failing NAME_FILE is ignored for lists
  EXPECT_TRUE(none.empty());
  // Needed for the checks that follow: with kVar unset, a leftover file name would make the port
  // fail on the missing file instead of taking its default.
  env.Set(kVarFile, std::nullopt);

  // Already set by the file, or no NAME: nothing changes, not even the default.
  env.Set(kVar, "env");
  std::string s = "file";
  EXPECT_FALSE(LoadEnvVar(&s, kVar, "dflt"));
  EXPECT_EQ(s, "file");
  std::string t;
  EXPECT_FALSE(LoadEnvVar(&t, "", "dflt"));
  EXPECT_EQ(t, "");
  uint16_t port = 0;
  env.Set(kVar, std::nullopt);
  EXPECT_FALSE(LoadEnvVar(&port, kVar, uint16_t{443}));
  EXPECT_EQ(port, 443);
  int32_t plain = 0;
  EXPECT_FALSE(LoadEnvVar(&plain, kVar));
  EXPECT_EQ(plain, 0);
}

TEST(LoadEnvVar, InvalidArguments) {
  long v = 0;
  double d = 0;
  // The default's type must match the option's exactly; an int32_t is not widened to long.
  EXPECT_EQ(LoadEnvVar(&v, kVar, int32_t{1}), ErrInvalidArg);  // default of another type
  EXPECT_EQ(LoadEnvVar(&d, kVar), ErrInvalidArg);             // type outside the table
  EXPECT_EQ(LoadEnvVar(gcfg::Ref{}, kVar), ErrInvalidArg);    // no target
  EXPECT_EQ(LoadEnvVar(static_cast<long*>(nullptr), kVar), ErrInvalidArg);
  auto listErr = LoadEnvVar(static_cast<std::vector<std::string>*>(nullptr), kVar);
  EXPECT_EQ(listErr.Message(), "Invalid argument");
  // Errors compare by identity, not by text: the message equals that of ErrInvalidArgument, but
  // this is a separate error, so callers cannot test for it with ==.
  EXPECT_FALSE(listErr == ErrInvalidArgument);
}

TEST(Parsers, BoolIntRate) {
  EXPECT_FALSE(ParseBool("On").has_value());
  EXPECT_TRUE(*ParseBool("Y"));
  EXPECT_FALSE(*ParseBool("No"));
  EXPECT_EQ(ParseBool("").error().Message(), "Unknown boolean value");
  EXPECT_FALSE(ParseBool("").error() == ParseBool("").error());  // a new value each time
  EXPECT_EQ(*ParseInt64("0x10"), 16);
  EXPECT_EQ(*ParseInt64("-10"), -10);
  // Cutting the prefix from "0x" leaves nothing, which is why the message quotes an empty text.
  EXPECT_EQ(ParseInt64("0x").error().Message(), "strconv.ParseInt: parsing \"\": invalid syntax");
  EXPECT_EQ(*ParseUint64("0xff"), 255u);
  EXPECT_EQ(ParseUint64("+1").error().Message(), "strconv.ParseUint: parsing \"+1\": invalid syntax");

  struct Case {
    std::string in;
    int64_t want;
    std::string err;
  } rates[] = {
      {"10mbit", 10 * 1048576LL, ""},
      {"2KBps", 16384, ""},
      {"5", 5, ""},
      {"", 0, ""},
      {"1Gbit", 1073741824, ""},
      {"3GBps", 3 * 8589934592LL, ""},
      {"10 mbit", 0, "strconv.ParseInt: parsing \"10 \": invalid syntax"},
      {"1MBPS", 0, "strconv.ParseInt: parsing \"1MBPS\": invalid syntax"},
      {"99999999999999999999", std::numeric_limits<int64_t>::max(),
       "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
      {"9999999999999GBps", 0, "strconv.ParseInt: parsing \"9999999999999GBps\": value out of range"},
  };
  // The units are powers of two and B multiplies by 8: 2KBps is 2 * 1024 * 8 = 16384. "10 mbit"
  // leaves "10 " once the suffix is cut, and "1MBPS" matches no suffix, so the parser refuses
  // both. A number that is too large by itself keeps the clamped value, whereas a product that is
  // too large gives 0 and quotes the whole text.
  for (const auto& c : rates) {
    auto r = ParseRate(c.in);
    EXPECT_EQ(r.value, c.want) << c.in;
    EXPECT_EQ(r.err ? r.err.Message() : "", c.err) << c.in;
  }
}

TEST(Parsers, SourceAndDefaultPort) {
  using B = std::array<uint8_t, 16>;
  struct Case {
    std::string in;
    std::optional<B> want;
  } sources[] = {
      {"1.2.3.4", B{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}},
      {"256", B{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00}},
      {"abcd", B{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd}},
      {"", B{}},
      {"::1", B{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"0x10", B{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10}},
      {"abc", std::nullopt},
      {std::string(34, 'a'), std::nullopt},
  };
  // The forms are tried in order: "256" is a number and gives 01 00 in the last two bytes, while
  // "abcd" is no number and is read as the hexadecimal bytes ab cd. "abc" has an odd count of
  // digits, and 34 digits would make 17 bytes, so both are refused.
  for (const auto& c : sources) {
    auto r = ParseSource(c.in);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, *c.want) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().Message(), "Failed to decode " + c.in + " as a source value");
    }
  }

  struct Port {
    std::string in, want;
  } ports[] = {
      {"10.0.0.1", "10.0.0.1:4023"}, {"::1", "[::1]:4023"}, {"[::1]", "[::1]:4023"}, {"host", "host:4023"},
      {"host:99", "host:99"},        {"", ":4023"},         {"h:1:2", "h:1:2"},       {"[::1]:5", "[::1]:5"},
      {"fe80::1%eth0", "fe80::1%eth0"},
  };
  // A bare IPv6 address gains brackets along with the port, but one with a zone ("fe80::1%eth0")
  // comes back as it was.
  for (const auto& p : ports) EXPECT_EQ(AppendDefaultPort(p.in, 4023), p.want) << p.in;
}

TEST(LoadConfig, SizeLimitAndFiles) {
  TempDir dir;
  // Exactly the limit is read and bound; one byte more is refused first.
  std::string body = "[Global]\nLog-Dir = x\n#";
  // The body ends in an open comment, so the filler is ignored by the reader and brings the text
  // to exactly the limit.
  std::string exact = body + std::string(kMaxConfigSize - body.size(), 'c');
  cfg c;
  EXPECT_FALSE(LoadConfigFile(&c, dir.Write("exact.conf", exact)));
  EXPECT_EQ(c.Global.Log_Dir, "x");
  cfg big;
  // "x = 1\n" has 6 bytes, so the total is the limit plus one. The text is also invalid, having no
  // section header, so getting the size error shows that the size is checked before parsing.
  std::string over = "x = 1\n" + std::string(kMaxConfigSize - 5, 'c');
  ASSERT_EQ(over.size(), static_cast<std::size_t>(kMaxConfigSize) + 1);
  EXPECT_EQ(LoadConfigFile(&big, dir.Write("big.conf", over)), ErrConfigFileTooLarge);
  EXPECT_EQ(LoadConfigBytes(&big, over), ErrConfigFileTooLarge);
  // Without its first byte the same text is exactly at the limit; it passes the size check and
  // fails in the parser instead.
  EXPECT_EQ(LoadConfigBytes(&big, over.substr(1)).Message(), "1:2: expected section header");

  EXPECT_EQ(LoadConfigFile(&c, dir.path() + "/none.conf").Message(),
            "open " + dir.path() + "/none.conf: no such file or directory");
  EXPECT_TRUE(platform::Is(LoadConfigFile(&c, dir.path() + "/none.conf"), platform::ErrNotExist));
  EXPECT_EQ(LoadConfigFile(&c, dir.path()).Message(), "read " + dir.path() + ": is a directory");
  // Files whose length differs from their size are refused, without reading
  // an endless device to its end.
  EXPECT_EQ(LoadConfigFile(&c, "/proc/self/status"), ErrFailedFileRead);
  // Anything but a regular file is refused at once, by name: a device, and
  // a FIFO that nobody writes to (opening it would wait for a writer).
  EXPECT_EQ(LoadConfigFile(&c, "/dev/zero").Message(), "read /dev/zero: not a regular file");
  const std::string fifo = dir.path() + "/fifo.conf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(LoadConfigFile(&c, fifo).Message(), "read " + fifo + ": not a regular file");

  // Warnings are failures of the load, after everything was bound.
  cfg w;
  // The unknown key doesn't stop the binding: Count on the line after it is still stored, though
  // the load as a whole reports a failure. Callers that go on after such an error hold a filled
  // record.
  EXPECT_EQ(LoadConfigBytes(&w, "[Global]\nnope = 1\nCount = 3").Message(),
            "warning:\ncan't store data into key \"nope\" at section \"Global\"\n");
  EXPECT_EQ(w.Global.Count, 3);
  // A failure thrown while binding comes back as an error.
  EXPECT_EQ(LoadConfigBytes(&w, "[Global]\nBoom = ok\nBoom = boom\n").Message(), "config parse error: boom!");
  EXPECT_EQ(LoadConfigBytes(gcfg::RefOf(w), "[Global]\nCount = 1\n[T]").Message(),
            "3:4: field for section must be a map or a struct: section \"T\"");
}

TEST(LoadConfig, Overlays) {
  TempDir dir;
  cfg c;
  // Written before a.conf on purpose of the check below: the files must be applied in the order of
  // their names, not of their creation.
  dir.Write("b.conf", "[Global]\nPeer = b\n");
  dir.Write("a.conf", "[Global]\nPeer = a\nLog-Dir = from-a\n");
  dir.Write("x.CONF", "[Global]\nPeer = X\n");
  dir.Write("c.conf.bak", "[Global]\nPeer = bak\n");
  dir.Write("z.conf", "[Global]\nLog-Dir = from-z\n");
  // A directory, a link and a FIFO, all with the right extension, must be skipped. Following the
  // link would add "a" a second time, and opening the FIFO would wait for a writer.
  fs::create_directory(dir.path() + "/d.conf");
  fs::create_symlink(dir.path() + "/a.conf", dir.path() + "/e.conf");
  ::mkfifo((dir.path() + "/f.conf").c_str(), 0600);
  EXPECT_FALSE(LoadConfigOverlays(&c, dir.path()));
  EXPECT_EQ(c.Global.Peer, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.Global.Log_Dir, "from-z");  // later files overwrite

  // A name that is nothing but the extension counts too, and "." sorts before the letters.
  // std::filesystem's extension() is empty for such a name, so it cannot replace the suffix test
  // unnoticed.
  dir.Write(".conf", "[Global]\nPeer = dot\n");
  cfg d;
  EXPECT_FALSE(LoadConfigOverlays(&d, dir.path()));
  EXPECT_EQ(d.Global.Peer, (std::vector<std::string>{"dot", "a", "b"}));

  EXPECT_FALSE(LoadConfigOverlays(&c, dir.path() + "/missing"));
  EXPECT_FALSE(LoadConfigOverlays(&c, ""));
  EXPECT_FALSE(LoadConfigOverlays(static_cast<cfg*>(nullptr), dir.path()));
  // A path that exists but is a file is an error, unlike a missing directory.
  EXPECT_EQ(LoadConfigOverlays(&c, dir.path() + "/a.conf"), ErrIsNotDirectory);

  // c.conf sorts after a.conf and b.conf and before z.conf, so the walk fails in the middle. What
  // was applied earlier is not rolled back, so the record is left partly overlaid.
  const std::string bad = dir.Write("c.conf", "x = 1\n");
  cfg e;
  auto err = LoadConfigOverlays(&e, dir.path());
  EXPECT_EQ(err.Message(), "failed to load \"" + bad + "\" 1:1: expected section header");
  EXPECT_EQ(e.Global.Peer, (std::vector<std::string>{"dot", "a", "b"}));  // applied before it stay
  const std::string big = dir.Write("c.conf", std::string(kMaxConfigSize + 1, '#'));
  // The overlay error wraps the cause behind the file name, so it has to be matched with Is rather
  // than ==.
  EXPECT_TRUE(platform::Is(LoadConfigOverlays(&e, dir.path()), ErrConfigFileTooLarge));
}

TEST(Lines, Editing) {
  EXPECT_TRUE(lineParameter("  Ingester-UUID = x", "ingester-uuid"));
  // The comparison covers the start of the line after its blanks, ignoring case, so a longer name
  // that begins with the parameter matches as well.
  EXPECT_TRUE(lineParameter("Ingester-UUID-Extra=1", "Ingester-UUID"));
  EXPECT_FALSE(lineParameter("", "x"));
  EXPECT_FALSE(lineParameter("x", " "));

  std::vector<std::string> lines = {"# top", "[Global]", "  ingester-uuid = old # keep", "Other = 1", "[next]", "Ingester-UUID = no"};
  auto b = globalLineBoundary(lines);
  EXPECT_TRUE(b.found);
  EXPECT_EQ(b.start, 1);
  // The end is exclusive: index 4 is the next header. When no header follows, it is the number of
  // lines, as in the two-line list further down.
  EXPECT_EQ(b.end, 4);
  // The index counts from the top of the whole list and not from the section header, so it can be
  // passed straight to updateLine. The parameter of the same name under [next] lies outside the
  // boundary and is not considered.
  EXPECT_EQ(argInGlobalLines(lines, "Ingester-UUID"), 2);
  EXPECT_EQ(argInGlobalLines(lines, "Missing"), -1);
  EXPECT_EQ(argInGlobalLines({"[other]", "x=1"}, "x"), -1);
  EXPECT_FALSE(globalLineBoundary({"x"}).found);
  EXPECT_EQ(globalLineBoundary({"[global]", "a"}).end, 2);

  EXPECT_EQ(getLeadingString("  ingester-uuid = old", "Ingester-UUID"), "  ");
  EXPECT_EQ(getLeadingString("abc", "x"), "");
  // The comment runs from the first marker to the end of the line, so a second marker stays inside
  // it.
  EXPECT_EQ(getCommentString("a = b # c # d", "#"), "# c # d");
  EXPECT_EQ(getCommentString("a = b ; c", "#"), "");

  // The line is rebuilt from its old indent, the name as given by the caller, "=", the value, a
  // space and the old comment. The quotes are part of the value passed in; none are added.
  auto r = updateLine(lines, "Ingester-UUID", "\"u\"", 2);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)[2], "  Ingester-UUID=\"u\" # keep");
  EXPECT_EQ((*r)[3], "Other = 1");
  // Starts again from the original list, as updateLine returns a changed copy. Without a comment
  // the separating space remains, hence "Other=2 ".
  auto r2 = updateLine(lines, "Other", "2", 3);
  EXPECT_EQ((*r2)[3], "Other=2 ");
  EXPECT_EQ(updateLine(lines, "Other", "2", 2).error(), ErrInvalidUpdateLineParameter);
  EXPECT_EQ(updateLine(lines, "Other", "2", 6).error(), ErrInvalidLineLocation);
  EXPECT_EQ(updateLine(lines, "Other", "2", -1).error(), ErrInvalidLineLocation);
}

}  // namespace
}  // namespace tarnisol::config
