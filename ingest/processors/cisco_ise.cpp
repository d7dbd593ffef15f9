// The Cisco ISE unit's header patterns.
#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ingest/processors/processors.hpp"
#include "platform/text/fmt.hpp"

namespace tarnisol::processors {

// Null until assigned, so neither pattern may be used before that.
const re2::RE2* iseHeaderPattern = nullptr;
const re2::RE2* iseMessagePattern = nullptr;

// Never returns null or a failed pattern: a bad one ends the process with status 2. The object is
// not freed here.
const re2::RE2* mustCompile(std::string_view pattern) {
  re2::RE2::Options opts;  // UTF-8, leftmost-first, Perl classes
  // The failure is printed below instead, in one message.
  opts.set_log_errors(false);
  auto* re = new re2::RE2(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) {
    std::string msg = platform::Sprintf("regexp: Compile(%q): %s\n", pattern, re->error());
    std::fwrite(msg.data(), 1, msg.size(), stderr);
    std::fflush(stderr);
    std::exit(2);
  }
  return re;
}

}  // namespace tarnisol::processors
