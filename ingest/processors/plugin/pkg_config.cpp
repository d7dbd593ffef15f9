// The ingest configuration loader (package config).
#include "ingest/config/config.hpp"
#include "ingest/log/log.hpp"
#include "timegrinder/timegrinder.hpp"
#include "ingest/processors/plugin/rows.hpp"
#include "ingest/processors/plugin/tables.hpp"

namespace tarnisol::plugin::tables {

using namespace rows;
namespace c = config;
using platform::Error;

// The records' descriptions list their members only; their operations are
// these.
namespace {
using Ing = c::IngestConfig;
// Config() hands this function's address to TypeRow instead of calling it, so the IngestConfig row
// carries a way to reach the operations rather than the table itself. The signature therefore has
// to stay the same as that of the other operation functions, noOps included.
std::span<const Operation> ingestConfigOps() {
  // The array is static because the returned span only points at it; a plain local would be gone
  // once the function returned. The cast on Verify selects the non-const form that takes no
  // arguments and returns Error, since an overloaded name alone would not settle which member is
  // bound.
  static const Operation ops[] = {
      Op<Ing, &Ing::AddLocalLogging>("AddLocalLogging"),
      Op<Ing, &Ing::GetLogger>("GetLogger"),
      Op<Ing, &Ing::GlobalTimestampWindow>("GlobalTimestampWindow"),
      Op<Ing, &Ing::IngesterUUID>("IngesterUUID"),
      Op<Ing, &Ing::InsecureSkipTLSVerification>("InsecureSkipTLSVerification"),
      Op<Ing, &Ing::LogLevel>("LogLevel"),
      Op<Ing, &Ing::MarshalJSON>("MarshalJSON"),
      Op<Ing, &Ing::RateLimit>("RateLimit"),
      Op<Ing, &Ing::Secret>("Secret"),
      Op<Ing, &Ing::SelfIngest>("SelfIngest"),
      Op<Ing, &Ing::SetIngesterUUID>("SetIngesterUUID"),
      Op<Ing, &Ing::StatsSampleInterval>("StatsSampleInterval"),
      Op<Ing, &Ing::Targets>("Targets"),
      Op<Ing, &Ing::Timeout>("Timeout"),
      Op<Ing, static_cast<Error (Ing::*)()>(&Ing::Verify)>("Verify"),
  };
  // The span takes its length from the array type, so a new operation needs no count updated.
  return ops;
}
using Vars = c::VariableConfig;
// Idx and Names are written as members of gcfg::Idxer, yet their rows belong to VariableConfig:
// the explicit first argument of Op sets the receiver type, whatever class the member pointer
// names.
std::span<const Operation> variableConfigOps() {
  // The cast on MapTo pins the const form taking a gcfg::Ref. Names stay in ascending byte order,
  // so GetString comes before the longer GetStringSlice.
  static const Operation ops[] = {
      Op<Vars, &Vars::GetBool>("GetBool"),
      Op<Vars, &Vars::GetFloat>("GetFloat"),
      Op<Vars, &Vars::GetInt>("GetInt"),
      Op<Vars, &Vars::GetString>("GetString"),
      Op<Vars, &Vars::GetStringSlice>("GetStringSlice"),
      Op<Vars, &Vars::GetUint>("GetUint"),
      Op<Vars, &gcfg::Idxer::Idx>("Idx"),
      Op<Vars, static_cast<Error (Vars::*)(gcfg::Ref) const>(&Vars::MapTo)>("MapTo"),
      Op<Vars, &gcfg::Idxer::Names>("Names"),
  };
  return ops;
}
using Formats = c::CustomTimeFormat;
// These operations belong to the CustomTimeFormat row; the similarly named TimeFormat row gets
// noOps and so an empty span.
std::span<const Operation> customTimeFormatOps() {
  static const Operation ops[] = {
      Op<Formats, &Formats::LoadFormats>("LoadFormats"),
      Op<Formats, &Formats::Validate>("Validate"),
  };
  return ops;
}
// A stream configuration and one time format are plain records.
std::span<const Operation> noOps() { return {}; }
}  // namespace

// The package list stores this function's address beside kConfigPath, and the span it returns
// stays valid for later use because the rows are static.
std::span<const Row> Config() {
  // Rows are in ascending byte order of name, where capitals sort before lowercase:
  // CACHE_SIZE_DEFAULT precedes CustomTimeFormat because 'A' (65) is below 'u' (117). The three
  // CACHE_ values are literals written here, with numbers given as text, so they do not follow a
  // change made in the config library. Const and Var rows take addresses instead, which ties them
  // to the library's own objects.
  static const Row rows[] = {
      Func("AppendDefaultPort", &c::AppendDefaultPort),
      Number("CACHE_DEPTH_DEFAULT", "128"),
      Text("CACHE_MODE_DEFAULT", "always"),
      Number("CACHE_SIZE_DEFAULT", "1000"),
      TypeRow<c::CustomTimeFormat>("CustomTimeFormat", &customTimeFormatOps),
      Const("DefaultCleartextPort", &c::DefaultCleartextPort),
      Const("DefaultTLSPort", &c::DefaultTLSPort),
      Var("ErrBadMap", &c::ErrBadMap),
      Var("ErrBadValue", &c::ErrBadValue),
      Var("ErrConfigFileTooLarge", &c::ErrConfigFileTooLarge),
      Var("ErrConfigNotOpen", &c::ErrConfigNotOpen),
      Var("ErrEmptyEnvFile", &c::ErrEmptyEnvFile),
      Var("ErrFailedFileRead", &c::ErrFailedFileRead),
      Var("ErrGlobalSectionNotFound", &c::ErrGlobalSectionNotFound),
      Var("ErrInvalidArg", &c::ErrInvalidArg),
      Var("ErrInvalidArgument", &c::ErrInvalidArgument),
      Var("ErrInvalidConnectionTimeout", &c::ErrInvalidConnectionTimeout),
      Var("ErrInvalidImportInterface", &c::ErrInvalidImportInterface),
      Var("ErrInvalidImportParameter", &c::ErrInvalidImportParameter),
      Var("ErrInvalidLineLocation", &c::ErrInvalidLineLocation),
      Var("ErrInvalidLogLevel", &c::ErrInvalidLogLevel),
      Var("ErrInvalidMapKeyType", &c::ErrInvalidMapKeyType),
      Var("ErrInvalidMapValueType", &c::ErrInvalidMapValueType),
      Var("ErrInvalidUpdateLineParameter", &c::ErrInvalidUpdateLineParameter),
      Var("ErrIsNotDirectory", &c::ErrIsNotDirectory),
      Var("ErrMissingIngestSecret", &c::ErrMissingIngestSecret),
      Var("ErrNoConnections", &c::ErrNoConnections),
      Var("ErrNotFound", &c::ErrNotFound),
      TypeRow<c::IngestConfig>("IngestConfig", &ingestConfigOps),
      TypeRow<c::IngestStreamConfig>("IngestStreamConfig", &noOps),
      // The loaders also have typed template helpers: the rows take the
      // forms over any value.
      Func<Error(gcfg::Ref, std::string_view)>("LoadConfigBytes", &c::LoadConfigBytes),
      Func<Error(gcfg::Ref, std::string_view)>("LoadConfigFile", &c::LoadConfigFile),
      Func<Error(gcfg::Ref, std::string_view)>("LoadConfigOverlays", &c::LoadConfigOverlays),
      Func<Error(gcfg::Ref, std::string_view, gcfg::CRef)>("LoadEnvVar", &c::LoadEnvVar),
      Func("ParseBool", &c::ParseBool),
      Func("ParseInt64", &c::ParseInt64),
      Func("ParseRate", &c::ParseRate),
      Func("ParseSource", &c::ParseSource),
      Func("ParseUint64", &c::ParseUint64),
      TypeRow<c::TimeFormat>("TimeFormat", &noOps),
      TypeRow<c::VariableConfig>("VariableConfig", &variableConfigOps),
  };
  return rows;
}

}  // namespace tarnisol::plugin::tables
