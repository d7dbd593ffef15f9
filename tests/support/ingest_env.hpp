// The environment variables of the shared ingester options, unset for the
// life of one test.
#pragma once

#include <stdlib.h>

#include <string>
#include <vector>

namespace tarnisol::testing {

class IngestEnv {
 public:
  IngestEnv() {
    for (const char* n : {"TARNISOL_INGEST_SECRET", "TARNISOL_LOG_LEVEL", "TARNISOL_CLEARTEXT_TARGETS",
                          "TARNISOL_ENCRYPTED_TARGETS", "TARNISOL_PIPE_TARGETS", "TARNISOL_ENABLE_COMPRESSION",
                          "TARNISOL_CACHE_MODE", "TARNISOL_CACHE_PATH", "TARNISOL_CACHE_SIZE",
                          "TARNISOL_DISABLE_SELF_INGEST"}) {
      names_.emplace_back(n);
      names_.emplace_back(std::string(n) + "_FILE");
    }
    for (const auto& n : names_) ::unsetenv(n.c_str());
  }
  ~IngestEnv() {
    for (const auto& n : names_) ::unsetenv(n.c_str());
  }
  IngestEnv(const IngestEnv&) = delete;
  IngestEnv& operator=(const IngestEnv&) = delete;

  // Sets a variable, unset again at the end (also one of the test's own).
  void Set(const std::string& name, const std::string& value) {
    names_.push_back(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::string> names_;
};

}  // namespace tarnisol::testing
