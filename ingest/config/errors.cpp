// The fixed failures of the configuration component, compared by identity.
#include "ingest/config/config.hpp"

namespace tarnisol::config {

using platform::NewError;

// Callers test for these objects themselves, not their text, so another NewError call with the
// same message is a different failure.
platform::Error ErrConfigFileTooLarge = NewError("Config file is too large");
platform::Error ErrFailedFileRead = NewError("Failed to read entire config file");
platform::Error ErrIsNotDirectory = NewError("path is not a directory");
// LoadEnvVar returns this for a null or unsupported target type, a default of another type, or a
// null pointer to anything but a list.
platform::Error ErrInvalidArg = NewError("Invalid arguments");
platform::Error ErrInvalidArgument = NewError("Invalid argument");
// The test is on the first line alone: a file that starts with a line end gives this error
// whatever follows.
platform::Error ErrEmptyEnvFile = NewError("Environment secret file is empty");
// Covers numbers that parse but do not fit the target: 300 for a uint8_t leaves 300 >> 8 = 1, so
// it is refused.
platform::Error ErrBadValue = NewError("Environment value is invalid");
platform::Error ErrInvalidLineLocation = NewError("Invalid line location");
platform::Error ErrInvalidUpdateLineParameter = NewError("Update line location does not contain the specified paramter");
platform::Error ErrGlobalSectionNotFound = NewError("Global config section not found");
platform::Error ErrMissingIngestSecret = NewError("Ingest-Secret value missing");
platform::Error ErrNoConnections = NewError("No connections specified");
platform::Error ErrInvalidConnectionTimeout = NewError("Invalid connection timeout");
platform::Error ErrInvalidLogLevel = NewError("Invalid Log Level");
platform::Error ErrBadMap = NewError("VariableConfig has not be initialized");
platform::Error ErrInvalidImportParameter = NewError("parameter is not a pointer");
platform::Error ErrInvalidMapValueType = NewError("invalid map value type, must be pointer to struct");
platform::Error ErrConfigNotOpen = NewError("Configuration is not open");
platform::Error ErrInvalidImportInterface = NewError("Invalid import interface argument");
platform::Error ErrInvalidMapKeyType = NewError("invalid map key type, must be string");
platform::Error ErrNotFound = NewError("not found");

}  // namespace tarnisol::config
