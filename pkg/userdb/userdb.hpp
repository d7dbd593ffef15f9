// The user database's shared failure values.
#pragma once

#include "platform/error.hpp"

namespace tarnisol::userdb {

// "No record".
extern const platform::Error ErrNoRecord;
// The same error value as ErrNoRecord (compares equal by identity).
extern const platform::Error ErrNotFound;

}  // namespace tarnisol::userdb
