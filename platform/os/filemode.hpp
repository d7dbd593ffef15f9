// File mode bits in the listing form of Go's io/fs (FileMode.String).
#pragma once

#include <cstdint>
#include <string>

namespace tarnisol::platform {

// The type letter ('-' for a regular file, 'd' a directory, 'L' a link, 'p'
// a pipe, 'S' a socket, 'D' a device) and "rwxrwxrwx" with '-' for missing
// permissions, as "-rw-r-----" for 0640. `mode` is a stat st_mode or bare
// permission bits.
std::string FileModeString(uint32_t mode);

}  // namespace tarnisol::platform
