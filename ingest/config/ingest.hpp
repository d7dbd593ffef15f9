// The options every ingester shares in the [global] section of its
// configuration file, and the stream options the ingest multiplexer embeds.
//
//   struct cfgType {
//     config::IngestConfig Global;
//     ...
//   };
//   BOOST_DESCRIBE_STRUCT(cfgType, (), (Global, ...))
//
//   if (auto err = config::LoadConfigFile(&cfg, path)) ...
//   if (auto err = cfg.Global.Verify()) ...        // environment, defaults, checks
//   auto targets = cfg.Global.Targets();           // "tcp://idx:4023", ...
//   cfg.Global.AddLocalLogging(logger);            // Log-File or Log-UDP-Target
//
// Verify runs once, on one thread, before the record is shared; the
// accessors only read it afterwards. SetIngesterUUID and AddLocalLogging
// write to it and must not run while other threads read it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gcfg/describe.hpp"
#include "platform/error.hpp"
#include "platform/text/strconv.hpp"
#include "platform/time/time.hpp"
#include "platform/text/uuid.hpp"
#include "timegrinder/timegrinder.hpp"

namespace tarnisol::log {
class Logger;
}

namespace tarnisol::config {

// Ports added to targets written without one.
inline constexpr uint16_t DefaultCleartextPort = 4023;
inline constexpr uint16_t DefaultTLSPort = 4024;
// Defaults that Verify fills in.
inline constexpr long CACHE_DEPTH_DEFAULT = 128;
inline constexpr std::string_view CACHE_MODE_DEFAULT = "always";
inline constexpr long CACHE_SIZE_DEFAULT = 1000;

// Largest entry data (2^30 - 1 bytes), the value of a Max-Entry-Size of 0.
inline constexpr long kMaxEntrySize = 1073741823;
// Largest secret file.
inline constexpr int64_t kMaxSecretFileSize = 16384;
// Lowest accepted rate limit in bits per second (128 kbit/s).
inline constexpr int64_t kMinRateLimit = 131072;
// The local log file's rotation: size limit, history files, permissions.
inline constexpr int64_t kLocalLogMaxSize = 4194304;
inline constexpr uint64_t kLocalLogHistory = 3;
inline constexpr uint32_t kLocalLogPerm = 0640;

struct IngestStreamConfig {
  bool Enable_Compression = false;  // ask the indexers for a compressed stream

  static constexpr std::string_view kTypeName = "config.IngestStreamConfig";
};
BOOST_DESCRIBE_STRUCT(IngestStreamConfig, (), (Enable_Compression))

struct IngestConfig : IngestStreamConfig {
  std::string Ingester_Name;
  std::string Ingest_Secret;
  std::string Ingest_Secret_File;  // read by Verify when Ingest_Secret is empty
  std::string Connection_Timeout;  // a duration text
  bool Verify_Remote_Certificates = false;
  bool Insecure_Skip_TLS_Verify = false;
  std::vector<std::string> Cleartext_Backend_Target;  // host or host:port
  std::vector<std::string> Encrypted_Backend_Target;  // host or host:port
  std::vector<std::string> Pipe_Backend_Target;       // socket paths
  std::string Log_Level;
  std::string Log_File;
  std::string Log_UDP_Target;  // host:port, exclusive with Log_File
  bool Disable_Self_Ingest = false;
  std::string Source_Override;  // an IP address
  std::string Rate_Limit;       // a rate text ("10mbit")
  std::string Ingester_UUID;
  long Cache_Depth = 0;
  std::string Cache_Mode;  // "always" or "fail", any case
  std::string Ingest_Cache_Path;
  long Max_Ingest_Cache = 0;
  std::string Log_Source_Override;  // an IP address
  std::string Label;
  bool Disable_Multithreading = false;
  std::string Stats_Sample_Interval;       // a duration text
  std::string Timestamp_Max_Past_Delta;    // a duration text
  std::string Timestamp_Max_Future_Delta;  // a duration text
  long Max_Entry_Size = 0;

  // Completes the record from the environment (TARNISOL_* variables, each
  // also as NAME_FILE, only where the file left a member unset), fills
  // defaults, normalises the level and refuses inconsistent settings; makes
  // the log file's directory (with its parents, 0700) when it is missing.
  // The first failure is returned and the record stays as far as it got.
  platform::Error Verify();
  // Verify with the log directory step done by `logDir` (tests).
  using LogDirFunc = platform::Error (*)(const std::string& dir);
  platform::Error verify(LogDirFunc logDir);

  // "tcp://" + cleartext targets (default port 4023), "tls://" + encrypted
  // targets (4024), "pipe://" + pipe paths; ErrNoConnections when empty.
  platform::Result<std::vector<std::string>> Targets() const;
  // The connection time-out; 0 when empty, unparsable, zero or negative.
  platform::Duration Timeout() const;
  std::string Secret() const { return Ingest_Secret; }
  std::string LogLevel() const { return Log_Level; }
  bool InsecureSkipTLSVerification() const { return Insecure_Skip_TLS_Verify; }
  bool SelfIngest() const { return !Disable_Self_Ingest; }
  // Bits per second; 0 for an empty Rate-Limit. A parse failure comes with
  // the parser's value, a rate below 128 kbit/s with "Ingest cannot be
  // limited below 1mbit".
  platform::strconv::Parsed<int64_t> RateLimit() const;
  // The identity, and whether one is set (parsed and not all zero).
  std::pair<platform::UUID, bool> IngesterUUID() const;
  // 0 when empty or unparsable.
  platform::Duration StatsSampleInterval() const;
  // The absolute values of the two deltas (past parsed first); a failure
  // comes with the window parsed so far.
  std::pair<timegrinder::TimestampWindow, platform::Error> GlobalTimestampWindow() const;

  // A logger of its own at Log-Level: to Log-UDP-Target, else appended to
  // Log-File as given, else discarding.
  std::pair<std::shared_ptr<log::Logger>, platform::Error> GetLogger() const;
  // Adds the local output to the logger: the level, then a UDP writer for
  // Log-UDP-Target or a rotating file writer for Log-File (".log" added to
  // a name without extension; "/dev/null" adds nothing). Any failure writes
  // a FATAL line to the logger and ends the process with status 255. A
  // null logger: nothing happens.
  void AddLocalLogging(const std::shared_ptr<log::Logger>& lg);

  // Writes the identity into the [global] section of the file at `path`
  // (the one the record was loaded from), replacing an Ingester-UUID line or
  // inserting one after the section header, and replaces the file
  // atomically (mode 0600). The record holds the new identity once the
  // text is made, also when replacing the file fails.
  platform::Error SetIngesterUUID(const platform::UUID& id, std::string_view path);

  // The JSON form for state reports: members in declaration order,
  // Enable_Compression at the top level, empty members left out except
  // Disable_Self_Ingest, Disable_Multithreading and the two deltas. The
  // secret, the secret file and Verify-Remote-Certificates are never
  // written.
  platform::Result<std::string> MarshalJSON() const;

  static constexpr std::string_view kTypeName = "config.IngestConfig";
};
BOOST_DESCRIBE_STRUCT(IngestConfig, (IngestStreamConfig),
                      (Ingester_Name, Ingest_Secret, Ingest_Secret_File, Connection_Timeout,
                       Verify_Remote_Certificates, Insecure_Skip_TLS_Verify, Cleartext_Backend_Target,
                       Encrypted_Backend_Target, Pipe_Backend_Target, Log_Level, Log_File, Log_UDP_Target,
                       Disable_Self_Ingest, Source_Override, Rate_Limit, Ingester_UUID, Cache_Depth, Cache_Mode,
                       Ingest_Cache_Path, Max_Ingest_Cache, Log_Source_Override, Label, Disable_Multithreading,
                       Stats_Sample_Interval, Timestamp_Max_Past_Delta, Timestamp_Max_Future_Delta,
                       Max_Entry_Size))

// The text of a configuration file with the Ingester-UUID line of its
// [global] section replaced by, or (when it has none) the line
// Ingester-UUID="<id>" inserted after the section header. Fails with
// ErrGlobalSectionNotFound, or ErrInvalidLineLocation when the header is
// the text's very last line.
platform::Result<std::string> rewriteIngesterUUID(std::string_view text, const platform::UUID& id);

// Makes the directory with every missing parent (permissions `perm` before
// the umask); an existing directory is fine.
platform::Error mkdirAll(const std::string& path, uint32_t perm);

}  // namespace tarnisol::config
