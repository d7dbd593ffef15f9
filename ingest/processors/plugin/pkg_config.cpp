// The ingest configuration loader (package config).
#include "ingest/config/config.hpp"
#include "ingest/processors/plugin/rows.hpp"
#include "ingest/processors/plugin/tables.hpp"

namespace tarnisol::plugin::tables {

using namespace rows;
namespace c = config;
using platform::Error;

std::span<const Row> Config() {
  static const Row rows[] = {
      Func("AppendDefaultPort", &c::AppendDefaultPort),
      Number("CACHE_DEPTH_DEFAULT", "128"),
      Text("CACHE_MODE_DEFAULT", "always"),
      Number("CACHE_SIZE_DEFAULT", "1000"),
      TypeRow<c::CustomTimeFormat>("CustomTimeFormat"),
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
      TypeRow<c::IngestConfig>("IngestConfig"),
      TypeRow<c::IngestStreamConfig>("IngestStreamConfig"),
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
      TypeRow<c::TimeFormat>("TimeFormat"),
      TypeRow<c::VariableConfig>("VariableConfig"),
  };
  return rows;
}

}  // namespace tarnisol::plugin::tables
