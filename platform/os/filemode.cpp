/*
 * Builds a ten-character string from the mode: one letter for the file type, then nine permission
 * characters.
 */
#include "platform/os/filemode.hpp"

#include <sys/stat.h>

namespace tarnisol::platform {

std::string FileModeString(uint32_t mode) {
  std::string s;
  switch (mode & S_IFMT) {
    case S_IFDIR: s += 'd'; break;
    case S_IFLNK: s += 'L'; break;
    case S_IFIFO: s += 'p'; break;
    case S_IFSOCK: s += 'S'; break;
    case S_IFBLK:
    case S_IFCHR: s += 'D'; break;
    default: s += '-'; break;
  }
  const char* rwx = "rwxrwxrwx";
  // Runs from bit 8 down to bit 0: 0640 has bits 8, 7 and 5 set, giving "rw-r-----".
  for (int i = 0; i < 9; i++) s += (mode & (1u << (8 - i))) ? rwx[i] : '-';
  return s;
}

}  // namespace tarnisol::platform
