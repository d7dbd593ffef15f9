// A directory of the test's own under /tmp, removed with everything in it
// when the object goes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/path.hpp"

namespace tarnisol::testing {

class TempDir {
 public:
  explicit TempDir(std::string prefix = "tarnisol_test") {
    std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return platform::filepath::Join(path_, name); }

 private:
  std::string path_;
};

}  // namespace tarnisol::testing
