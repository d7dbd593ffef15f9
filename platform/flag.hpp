// Command-line switches in the form of Go's flag package: single-dash names
// ("-config-override PATH", "-config-override=PATH", "-version"); a boolean
// takes a value only as "-b=false". Several components may register switches
// before the command line is parsed. Texts are Go's flag package's:
//   flag provided but not defined: -x
//   flag needs an argument: -config-override
//   invalid boolean value "maybe" for -version: parse error
//   Usage of <program>:
//     -config-override string
//       	Override ...
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/time/time.hpp"

namespace tarnisol::platform::flag {

// What Parse does on a bad command line.
enum class ErrorHandling {
  ContinueOnError,  // return the error (after printing it and the usage)
  ExitOnError,      // exit 2; -h / -help exit 0
};

// Returned by Parse for -h or -help when no such switch is defined.
extern Error ErrHelp;  // "flag: help requested"

class FlagSet {
 public:
  // A set named `name` (printed as "Usage of <name>:"; an empty name prints
  // "Usage:").
  FlagSet(std::string name, ErrorHandling handling);

  // Each returns a pointer to the value, owned by the set, valid for its life.
  // A name registered twice, or one that begins with '-' or holds '=', is a
  // programming fault: the message goes to the output and the process exits
  // with code 2.
  bool* Bool(std::string name, bool value, std::string usage);
  std::string* String(std::string name, std::string value, std::string usage);
  int64_t* Int(std::string name, int64_t value, std::string usage);
  uint64_t* Uint(std::string name, uint64_t value, std::string usage);
  Duration* DurationVar(std::string name, Duration value, std::string usage);

  // Parses the arguments after the program name. A bad switch prints its
  // error line and the usage to the output; -h or -help (when not defined)
  // print the usage alone. With ExitOnError those end the process (code 2,
  // or 0 for help); with ContinueOnError the error is returned (ErrHelp for
  // help).
  Error Parse(const std::vector<std::string>& args);
  bool Parsed() const;
  // What was left after the switches.
  const std::vector<std::string>& Args() const;
  // Whether the switch was set on the command line (or by Set).
  bool IsSet(std::string_view name) const;
  // Sets a switch by name as the command line would ("no such flag -x").
  Error Set(std::string_view name, std::string_view value);
  // Whether a switch of that name is registered.
  bool Has(std::string_view name) const;

  // The switches sorted by name, one entry each:
  //   "  -name type\n    \tusage (default ...)\n"
  void PrintDefaults(std::ostream& out) const;
  // "Usage of <name>:\n" followed by PrintDefaults.
  std::string Usage() const;
  // Where errors and the usage go (standard error when null or not set).
  void SetOutput(std::ostream* out);
  // Renames the set and changes its error handling.
  void Init(std::string name, ErrorHandling handling);
  const std::string& Name() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The process's own set, named by argv[0], exiting on errors.
FlagSet& CommandLine();
// Parses argv[1..] with CommandLine(); sets the program name from argv[0].
void Parse(int argc, char** argv);

}  // namespace tarnisol::platform::flag
