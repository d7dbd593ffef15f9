#include "pkg/userdb/userdb.hpp"

namespace tarnisol::userdb {

const platform::Error ErrNoRecord = platform::NewError("No record");
// Defined after ErrNoRecord in this file, so initialised from it.
const platform::Error ErrNotFound = ErrNoRecord;

}  // namespace tarnisol::userdb
