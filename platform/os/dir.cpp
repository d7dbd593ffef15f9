/*
 * Both listings run through scan, which owns the directory stream and hands each entry to a
 * callback; they differ in what they copy out before sorting by name.
 */
#include "platform/os/dir.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace tarnisol::platform {

namespace {

// Calls add(dirent&) for each entry but "." and "..".
template <typename Add>
Error scan(const std::string& dir, Add add) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return SysErr("open", dir, errno);
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // zeroed again after add, which may have changed it.
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string_view n(ent->d_name);
    if (n != "." && n != "..") add(*ent);
    errno = 0;
  }
  // Saved first because closedir may overwrite errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return SysErr("readdirent", dir, err);
  return {};
}

}  // namespace

Result<std::vector<DirEntry>> ReadDir(const std::string& dir) {
  std::vector<DirEntry> out;
  // The name is copied because the next readdir may reuse the entry's storage.
  if (Error err = scan(dir, [&](const dirent& e) { out.push_back({e.d_name, e.d_type}); })) return Fail(err);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  std::vector<std::string> out;
  if (Error err = scan(dir, [&](const dirent& e) { out.emplace_back(e.d_name); })) return Fail(err);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tarnisol::platform
