#pragma once

// Directory listings in the forms of Go's os.ReadDir: sorted by name, without
// "." and "..", failing with "open <dir>: <errno text>" when the directory
// cannot be opened and "readdirent <dir>: <errno text>" when reading it fails.

#include <string>
#include <vector>

#include "platform/error.hpp"

namespace tarnisol::platform {

struct DirEntry {
  std::string name;
  unsigned char type;  // the dirent d_type: DT_REG, DT_DIR, ..., DT_UNKNOWN when the file system does not say
};

Result<std::vector<DirEntry>> ReadDir(const std::string& dir);
Result<std::vector<std::string>> ReadDirNames(const std::string& dir);

}  // namespace tarnisol::platform
