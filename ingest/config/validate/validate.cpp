#include "ingest/config/validate/validate.hpp"

#include <cstdlib>
#include <iostream>

#include "platform/flag.hpp"

namespace tarnisol::validate {

namespace {

// Registered during start-up, before the program parses its command line.
bool* const validateFlag =
    platform::flag::CommandLine().Bool("validate", false, "Load configuration file and exit");

}  // namespace

bool Requested() { return *validateFlag; }

void Exit(const Verdict& v) {
  std::fwrite(v.out.data(), 1, v.out.size(), stdout);
  std::fflush(stdout);
  std::exit(v.code);
}

}  // namespace tarnisol::validate
