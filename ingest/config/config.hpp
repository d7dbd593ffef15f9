// The configuration loader: reads one configuration file (at most 4 MiB) or
// text and binds it to an option record (gcfg), applies overlay files of a
// directory over it, fills options the file left unset from the environment,
// and offers the small text parsers the options share.
//
//   cfgType cfg;
//   if (auto err = config::LoadConfigFile(&cfg, path)) return err;
//   config::LoadEnvVar(&cfg.Global.Datastore, "TARNISOL_DATASTORE", std::string());
//   cfg.Global.Datastore = config::AppendDefaultPort(cfg.Global.Datastore, 9405);
//
// Nothing here keeps state between calls.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "gcfg/describe.hpp"
#include "gcfg/gcfg.hpp"
#include "platform/error.hpp"
#include "platform/text/strconv.hpp"

namespace tarnisol::config {

// Largest configuration file or text, in bytes (4 MiB).
inline constexpr int64_t kMaxConfigSize = 4194304;
// Longest first line of a NAME_FILE, without its line end.
inline constexpr std::size_t kMaxEnvFileLine = 65535;

// Package variables at fixed addresses (the plugin registry hands out their
// addresses and reads the current value through them). Never reassigned here.
extern platform::Error ErrConfigFileTooLarge;            // "Config file is too large"
extern platform::Error ErrFailedFileRead;                // "Failed to read entire config file"
extern platform::Error ErrIsNotDirectory;                // "path is not a directory"
extern platform::Error ErrInvalidArg;                    // "Invalid arguments"
extern platform::Error ErrInvalidArgument;               // "Invalid argument"
extern platform::Error ErrEmptyEnvFile;                  // "Environment secret file is empty"
extern platform::Error ErrBadValue;                      // "Environment value is invalid"
extern platform::Error ErrInvalidLineLocation;           // "Invalid line location"
extern platform::Error ErrInvalidUpdateLineParameter;    // "Update line location does not contain the specified paramter"
extern platform::Error ErrGlobalSectionNotFound;         // "Global config section not found"
extern platform::Error ErrMissingIngestSecret;           // "Ingest-Secret value missing"
extern platform::Error ErrNoConnections;                 // "No connections specified"
extern platform::Error ErrInvalidConnectionTimeout;      // "Invalid connection timeout"
extern platform::Error ErrInvalidLogLevel;               // "Invalid Log Level"
extern platform::Error ErrBadMap;                        // "VariableConfig has not be initialized"
extern platform::Error ErrInvalidImportParameter;        // "parameter is not a pointer"
extern platform::Error ErrInvalidMapValueType;           // "invalid map value type, must be pointer to struct"
extern platform::Error ErrConfigNotOpen;                 // "Configuration is not open"
extern platform::Error ErrInvalidImportInterface;        // "Invalid import interface argument"
extern platform::Error ErrInvalidMapKeyType;             // "invalid map key type, must be string"
extern platform::Error ErrNotFound;                      // "not found"

// Reads the file and binds it to the record. Open, size and read failures
// are returned as platform/file gives them; a file above 4 MiB fails with
// ErrConfigFileTooLarge before anything is bound, one whose length changes
// while it is read with ErrFailedFileRead.
platform::Error LoadConfigFile(gcfg::Ref record, std::string_view path);
// The same for a text in memory; a failure raised while binding (an
// exception of a value's own decoder) comes back as "config parse error: %v".
platform::Error LoadConfigBytes(gcfg::Ref record, std::string_view bytes);
// Applies, in byte order of their names, every regular file of the directory
// whose extension is exactly ".conf" (links are not followed). A missing
// directory, an empty path or no record: nothing to do. The first failure
// stops the walk: "failed to load %q %w".
platform::Error LoadConfigOverlays(gcfg::Ref record, std::string_view directory);

template <class T>
platform::Error LoadConfigFile(T* record, std::string_view path) {
  return LoadConfigFile(gcfg::Ref{gcfg::TypeOf<T>(), record}, path);
}
template <class T>
platform::Error LoadConfigBytes(T* record, std::string_view bytes) {
  return LoadConfigBytes(gcfg::Ref{gcfg::TypeOf<T>(), record}, bytes);
}
template <class T>
platform::Error LoadConfigOverlays(T* record, std::string_view directory) {
  return LoadConfigOverlays(gcfg::Ref{gcfg::TypeOf<T>(), record}, directory);
}

// Fills one option that the file left unset (empty, false, 0) from the
// environment: the variable NAME when it exists, even when empty; else the
// first line of the file named by NAME_FILE; else the default (or the zero
// value when there is none). An option already set, or an empty NAME, is left
// alone. Option types and what they accept:
//   std::string                the text unchanged
//   std::vector<std::string>   pieces split at ",", trimmed, empty ones
//                              dropped, appended; the default is not used and
//                              NAME_FILE failures are ignored
//   bool                       ParseBool
//   long, long long            ParseInt64, the full range
//   int32_t, int16_t, int8_t   ParseInt64 within +-(2^(n-1)-1)
//   unsigned long, unsigned long long, uint32_t, uint16_t, uint8_t
//                              ParseUint64 within the type's range
// Anything else, a default of another type, or no target fails with
// ErrInvalidArg; a null list target with a new "Invalid argument". A number
// outside its range fails with ErrBadValue and leaves the option unset,
// except that a long long / unsigned long long option keeps the parser's
// clamped value.
platform::Error LoadEnvVar(gcfg::Ref target, std::string_view name, gcfg::CRef def = {});

template <class T>
platform::Error LoadEnvVar(T* target, std::string_view name) {
  return LoadEnvVar(gcfg::Ref{gcfg::TypeOf<T>(), target}, name);
}
// A default text may be given as a literal.
template <class T, class D>
platform::Error LoadEnvVar(T* target, std::string_view name, const D& def) {
  if constexpr (std::is_convertible_v<const D&, std::string_view> && !std::is_same_v<D, std::string>) {
    std::string s{std::string_view(def)};
    return LoadEnvVar(gcfg::Ref{gcfg::TypeOf<T>(), target}, name, gcfg::CRefOf(s));
  } else {
    return LoadEnvVar(gcfg::Ref{gcfg::TypeOf<T>(), target}, name, gcfg::CRefOf(def));
  }
}

// t, y, 1, yes, true / f, n, 0, no, false in any case (not trimmed); else
// "Unknown boolean value".
platform::Result<bool> ParseBool(std::string_view text);
// Hexadecimal after a leading "0x" (lower-case x only), else decimal; the
// number must fill the text. Failures are the number parser's.
platform::Result<int64_t> ParseInt64(std::string_view text);
platform::Result<uint64_t> ParseUint64(std::string_view text);
// Bits per second from a number with an optional suffix (kbit kbps Kbit Kbps
// KBps mbit mbps Mbit Mbps MBps gbit gbps Gbit Gbps GBps, tried in that
// order; B means bytes). The empty text is 0. The value is kept on a failure
// of the number parser; a product beyond the 64-bit range fails as out of
// range with value 0.
platform::strconv::Parsed<int64_t> ParseRate(std::string_view text);
// A 16-byte source value: an IP address (IPv4 mapped into IPv6), else a
// number (big-endian in the last 8 bytes), else up to 32 hexadecimal digits
// (right-aligned); else "Failed to decode %s as a source value".
platform::Result<std::array<uint8_t, 16>> ParseSource(std::string_view text);
// Adds ":port" to an address without one: IPv6 literals in brackets
// ("::1" gives "[::1]:4023"), "[::1]" and "host" get the port, "" gives
// ":4023"; an address with a port, or one that cannot be split for another
// reason ("h:1:2"), comes back unchanged.
std::string AppendDefaultPort(std::string_view address, uint16_t port);

}  // namespace tarnisol::config

// The shared ingester options and the section records built on the reader.
#include "ingest/config/ingest.hpp"    // IWYU pragma: export
#include "ingest/config/sections.hpp"  // IWYU pragma: export
