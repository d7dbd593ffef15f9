// The shared ingester options: verification, accessors, local logging.
#include "ingest/config/ingest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ingest/config/config.hpp"
#include "ingest/config/files.hpp"
#include "ingest/log/log.hpp"
#include "ingest/log/rotate/rotate.hpp"
#include "platform/os/file.hpp"
#include "platform/text/fmt.hpp"
#include "platform/net/net.hpp"
#include "platform/os/path.hpp"
#include "platform/text/unicode.hpp"

namespace tarnisol::config {

namespace {

namespace strings = platform::strings;
using platform::Error;
using platform::Errorf;
using platform::NewError;

// Removes newline, tab, carriage return and NUL from both ends (blanks
// stay).
std::string_view trimSecret(std::string_view s) {
  // The length is given because a view built from the bare literal would end at the NUL and leave
  // it out of the set.
  constexpr std::string_view cut("\n\t\r\0", 4);
  const auto first = s.find_first_not_of(cut);
  if (first == std::string_view::npos) return {};
  // A first kept character guarantees a last one, so the subtraction cannot wrap. For "\n ab\t\n",
  // first is 1 and last is 3, which gives the 3 characters " ab".
  return s.substr(first, s.find_last_not_of(cut) - first + 1);
}

// The secret held in a file: a regular file of at most 16384 bytes. The
// file is opened without blocking so that a FIFO or a device is refused by
// the regular-file test instead of hanging the caller.
platform::Result<std::string> readSecretFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return platform::Fail(platform::SysErr("open", path, errno));
  // Declared only after open has succeeded, so it never closes -1. From here each return closes
  // the file, and the returned error is built from errno before that close runs.
  fdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return platform::Fail(platform::SysErr("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return platform::Fail(Errorf("%q is not a regular file", path));
  // The size is taken once and is also the read limit, so bytes appended after fstat are not read
  // and the size cap holds.
  const int64_t size = st.st_size;
  if (size > kMaxSecretFileSize) return platform::Fail(Errorf("%q is too large %d", path, size));
  auto buf = readUpTo(fd, static_cast<std::size_t>(size), path);
  if (!buf) return platform::Fail(Errorf("failed to read complete string from %q %w", path, buf.error()));
  // A short read means the file shrank after fstat. With a size of 100, getting 40 bytes reports
  // ErrUnexpectedEOF and getting none reports ErrEOF.
  if (buf->size() < static_cast<std::size_t>(size)) {
    const Error& cause = buf->empty() ? platform::ErrEOF : platform::ErrUnexpectedEOF;
    return platform::Fail(Errorf("failed to read complete string from %q %w", path, cause));
  }
  return std::string(trimSecret(*buf));
}

// The log directory exists as a directory, or is made with its parents.
Error ensureLogDir(const std::string& dir) {
  struct stat st {};
  // stat follows symbolic links, so a link to a directory is accepted.
  if (::stat(dir.c_str(), &st) != 0) {
    // Only a missing path is created. Other failures, such as a parent that may not be searched,
    // are returned as they are.
    if (errno == ENOENT) return mkdirAll(dir, 0700);
    return platform::SysErr("stat", dir, errno);
  }
  if (!S_ISDIR(st.st_mode)) return NewError("Log Location is not a directory");
  return {};
}

// A Log-UDP-Target: host:port with a host and a port of 1 to 65535.
Error checkUDPTarget(const std::string& target) {
  auto hp = platform::net::SplitHostPort(target);
  if (!hp) return Errorf("Invalid Log-UDP-Target %q %w", target, hp.error());
  const auto& [host, port] = *hp;
  if (host.empty()) return Errorf("Invalid Log-UDP-Target %q missing host", target);
  if (port.empty()) return Errorf("Invalid Log-UDP-Target %q missing port", target);
  // The 16-bit limit makes 65536 a parse error, but 0 parses well and needs its own test below.
  auto p = platform::strconv::ParseUint(port, 10, 16);
  if (!p) return Errorf("Invalid Log-UDP-Target %q port %s is invalid %w", target, port, p.error());
  if (*p == 0) return Errorf("Invalid Log-UDP-Target %q port %s is invalid", target, port);
  return {};
}

}  // namespace

Error mkdirAll(const std::string& path, uint32_t perm) { return platform::MkdirAll(path, perm); }

Error IngestConfig::Verify() { return verify(&ensureLogDir); }

// Works on the members in place and stops at the first failure, leaving the values and defaults
// set before it. The environment comes first because the later checks and defaults must see the
// merged values.
Error IngestConfig::verify(LogDirFunc logDir) {
  // The environment, only where the file left a member unset.
  if (Verify_Remote_Certificates) Insecure_Skip_TLS_Verify = false;
  // Runs before the Ingest_Secret_File step, which acts only on a secret that is still empty. The
  // order of preference is thus the configured secret, the variable, the file named by its _FILE
  // variant, then Ingest_Secret_File.
  if (Error err = LoadEnvVar(&Ingest_Secret, "TARNISOL_INGEST_SECRET", std::string())) return err;
  if (Error err = LoadEnvVar(&Log_Level, "TARNISOL_LOG_LEVEL", "ERROR")) return err;
  // The three target lists are split at commas, with blanks trimmed and empty pieces dropped: "a,
  // ,b" gives a and b. A list that already has entries is not extended.
  if (Error err = LoadEnvVar(&Cleartext_Backend_Target, "TARNISOL_CLEARTEXT_TARGETS")) return err;
  if (Error err = LoadEnvVar(&Encrypted_Backend_Target, "TARNISOL_ENCRYPTED_TARGETS")) return err;
  if (Error err = LoadEnvVar(&Pipe_Backend_Target, "TARNISOL_PIPE_TARGETS")) return err;
  // A configured false counts as unset here, so the variable can still turn the option on; a
  // configured true is kept.
  if (Error err = LoadEnvVar(&Enable_Compression, "TARNISOL_ENABLE_COMPRESSION", false)) return err;
  if (Error err = LoadEnvVar(&Cache_Mode, "TARNISOL_CACHE_MODE")) return err;
  if (Error err = LoadEnvVar(&Ingest_Cache_Path, "TARNISOL_CACHE_PATH")) return err;
  if (Error err = LoadEnvVar(&Max_Ingest_Cache, "TARNISOL_CACHE_SIZE")) return err;
  if (Error err = LoadEnvVar(&Disable_Self_Ingest, "TARNISOL_DISABLE_SELF_INGEST", false)) return err;

  if (!Ingester_UUID.empty()) {
    auto id = platform::UUID::Parse(Ingester_UUID);
    if (!id) return Errorf("Malformed ingester UUID %v: %v", Ingester_UUID, id.error());
  }
  Log_Level = strings::ToUpper(strings::TrimSpace(Log_Level));
  // Needs both environment loads above, since path and size may each come from there. Without a
  // cache path the size stays 0.
  if (Max_Ingest_Cache == 0 && !Ingest_Cache_Path.empty()) Max_Ingest_Cache = CACHE_SIZE_DEFAULT;

  if (const auto timeout = strings::TrimSpace(Connection_Timeout); !timeout.empty()) {
    auto d = platform::ParseDuration(timeout);
    if (!d) return d.error();
    // Zero passes: "0s" is accepted and Timeout() then returns 0. Only negative durations are
    // refused.
    if (*d < platform::Duration(0)) return ErrInvalidConnectionTimeout;
  }

  if (Ingest_Secret.empty()) {
    if (Ingest_Secret_File.empty()) return ErrMissingIngestSecret;
    auto secret = readSecretFile(Ingest_Secret_File);
    if (!secret) {
      return Errorf("Failed to load Ingest-Secret from Ingest-Secret-File %q %w", Ingest_Secret_File, secret.error());
    }
    Ingest_Secret = std::move(*secret);
  }

  // One target of any kind is enough. Targets() makes the same test again on its own result.
  if (Cleartext_Backend_Target.empty() && Encrypted_Backend_Target.empty() && Pipe_Backend_Target.empty()) {
    return ErrNoConnections;
  }

  // Still possible despite the "ERROR" default above: a variable that is set but empty suppresses
  // that default, and a value of blanks is trimmed to nothing.
  if (Log_Level.empty()) {
    Log_Level = "ERROR";
  } else if (auto lvl = log::LevelFromString(Log_Level); !lvl) {
    if (lvl.error() == log::ErrInvalidLevel) return ErrInvalidLogLevel;
    return lvl.error();
  }

  // With a UDP target no log directory is checked or created; the directory step belongs to file
  // logging.
  if (!Log_UDP_Target.empty()) {
    if (!Log_File.empty()) return NewError("Log-File and Log-UDP-Target are mutually exclusive");
    if (Error err = checkUDPTarget(Log_UDP_Target)) return err;
  } else if (Error err = logDir(platform::filepath::Dir(Log_File))) {
    return err;
  }

  if (!Source_Override.empty() && platform::net::ParseIP(Source_Override).empty()) {
    return NewError("Failed to parse Source_Override");
  }
  if (!Log_Source_Override.empty() && platform::net::ParseIP(Log_Source_Override).empty()) {
    return NewError("Failed to parse Log_Source_Override");
  }

  if (Cache_Mode.empty()) {
    // The default is stored, but a given mode is only checked through a lowercase copy. "Always"
    // passes and stays "Always", so readers of Cache_Mode must ignore case.
    Cache_Mode = CACHE_MODE_DEFAULT;
  } else if (const std::string mode = strings::ToLower(Cache_Mode); mode != "always" && mode != "fail") {
    return NewError("Cache-Mode must be [always,fail]");
  }
  if (Cache_Depth == 0) Cache_Depth = CACHE_DEPTH_DEFAULT;

  // The three durations below are checked but kept as text; StatsSampleInterval() and
  // GlobalTimestampWindow() parse them again when called.
  if (!Stats_Sample_Interval.empty()) {
    if (auto d = platform::ParseDuration(Stats_Sample_Interval); !d) {
      return Errorf("invalid Stats-Sample-Interval %s %w", Stats_Sample_Interval, d.error());
    }
  }
  if (!Timestamp_Max_Past_Delta.empty()) {
    if (auto d = platform::ParseDuration(Timestamp_Max_Past_Delta); !d) {
      return Errorf("Could not parse Timestamp-Max-Past-Delta: %v", d.error());
    }
  }
  if (!Timestamp_Max_Future_Delta.empty()) {
    if (auto d = platform::ParseDuration(Timestamp_Max_Future_Delta); !d) {
      return Errorf("Could not parse Timestamp-Max-Future-Delta: %v", d.error());
    }
  }

  if (Max_Entry_Size == 0) {
    Max_Entry_Size = kMaxEntrySize;
  } else if (Max_Entry_Size > kMaxEntrySize || Max_Entry_Size < 0) {
    return Errorf("Invalid Max-Entry-Size %d", Max_Entry_Size);
  }
  return {};
}

platform::Result<std::vector<std::string>> IngestConfig::Targets() const {
  std::vector<std::string> out;
  out.reserve(Cleartext_Backend_Target.size() + Encrypted_Backend_Target.size() + Pipe_Backend_Target.size());
  for (const auto& t : Cleartext_Backend_Target) out.push_back("tcp://" + AppendDefaultPort(t, DefaultCleartextPort));
  for (const auto& t : Encrypted_Backend_Target) out.push_back("tls://" + AppendDefaultPort(t, DefaultTLSPort));
  for (const auto& t : Pipe_Backend_Target) out.push_back("pipe://" + t);
  if (out.empty()) return platform::Fail(ErrNoConnections);
  return out;
}

// Zero stands for an empty, unparsable, negative or zero setting alike; verify is where the bad
// ones are reported.
platform::Duration IngestConfig::Timeout() const {
  auto d = platform::ParseDuration(strings::TrimSpace(Connection_Timeout));
  if (!d || *d <= platform::Duration(0)) return platform::Duration(0);
  return *d;
}

// An empty setting gives 0 without an error. A rate below the minimum comes back together with its
// error, so callers must test err before using the value.
platform::strconv::Parsed<int64_t> IngestConfig::RateLimit() const {
  if (Rate_Limit.empty()) return {};
  auto r = ParseRate(Rate_Limit);
  if (r.err) return r;
  if (r.value < kMinRateLimit) return {r.value, NewError("Ingest cannot be limited below 1mbit")};
  return r;
}

// The flag is true only for an ID that parses and is not nil. A malformed one looks the same as
// none here, while verify reports it.
std::pair<platform::UUID, bool> IngestConfig::IngesterUUID() const {
  if (Ingester_UUID.empty()) return {platform::UUID(), false};
  auto id = platform::UUID::Parse(Ingester_UUID);
  if (!id) return {platform::UUID(), false};
  return {*id, !id->IsNil()};
}

platform::Duration IngestConfig::StatsSampleInterval() const {
  if (Stats_Sample_Interval.empty()) return platform::Duration(0);
  auto d = platform::ParseDuration(Stats_Sample_Interval);
  return d ? *d : platform::Duration(0);
}

// Signs are dropped, so "-24h" and "24h" give the same window. If the second duration fails to
// parse, the window returned with the error already holds the first.
std::pair<timegrinder::TimestampWindow, Error> IngestConfig::GlobalTimestampWindow() const {
  timegrinder::TimestampWindow w;
  if (!Timestamp_Max_Past_Delta.empty()) {
    auto d = platform::ParseDuration(Timestamp_Max_Past_Delta);
    if (!d) return {w, d.error()};
    w.MaxPastDelta = d->Abs();  // the most negative duration gives the largest
  }
  if (!Timestamp_Max_Future_Delta.empty()) {
    auto d = platform::ParseDuration(Timestamp_Max_Future_Delta);
    if (!d) return {w, d.error()};
    w.MaxFutureDelta = d->Abs();
  }
  return {w, {}};
}

// The UDP target wins over the file, and with neither set the output is discarded. If SetLevel
// fails, the logger is returned along with the error, so a non-null pointer alone does not mean
// success.
std::pair<std::shared_ptr<log::Logger>, Error> IngestConfig::GetLogger() const {
  auto lvl = log::LevelFromString(Log_Level);
  if (!lvl) return {nullptr, lvl.error()};
  std::shared_ptr<log::Logger> lg;
  if (!Log_UDP_Target.empty()) {
    auto r = log::NewUDPLogger(Log_UDP_Target);
    if (!r) return {nullptr, r.error()};
    lg = *r;
  } else if (!Log_File.empty()) {
    auto r = log::NewFile(Log_File);
    if (!r) return {nullptr, r.error()};
    lg = *r;
  } else {
    lg = log::NewDiscardLogger();
  }
  Error err = lg->SetLevel(*lvl);
  return {lg, err};
}

void IngestConfig::AddLocalLogging(const std::shared_ptr<log::Logger>& lg) {
  if (!lg) return;
  // Every failure ends the process with status 255: a stop of the
  // ingester's start-up is never reported as a clean exit.
  if (!Log_Level.empty()) {
    if (Error err = lg->SetLevelString(Log_Level)) {
      lg->Fatal("invalid Log Level", {log::KV("loglevel", Log_Level), log::KV("error", err)});
    }
  }
  if (!Log_UDP_Target.empty()) {
    auto w = log::NewUdpRelay(Log_UDP_Target);
    // Relies on Fatal not returning: the next statement dereferences w without another test.
    if (!w) lg->Fatal("failed to open UDP writer", {log::KV("target", Log_UDP_Target), log::KV("error", w.error())});
    if (Error err = lg->AddWriter(*w)) lg->Fatal("failed to add a writer", {log::KV("error", err)});
    return;
  }
  if (Log_File.empty()) return;
  // "/dev/null" asks for no local file at all.
  if (Log_File == "/dev/null") return;
  // Must follow the "/dev/null" test, since that path has no extension and would become
  // "/dev/null.log". The member itself changes, so "ingest" is "ingest.log" for later readers, and
  // a second call adds nothing.
  if (platform::filepath::Ext(Log_File).empty()) Log_File += ".log";
  auto fr = rotate::OpenEx(Log_File, kLocalLogPerm, kLocalLogMaxSize, kLocalLogHistory, true);
  if (!fr) lg->Fatal("failed to open log file", {log::KV("path", Log_File), log::KV("error", fr.error())});
  if (Error err = lg->AddWriter(*fr)) lg->Fatal("failed to add a writer", {log::KV("error", err)});
}

}  // namespace tarnisol::config
