// Running other programs from tests: a shell command to its end, or a child
// process (a peer server, the service itself) that lives while the test
// needs it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnisol::testing {

// A shell command's end: its exit code (-1 when it could not start or did
// not exit normally) and what it wrote to standard output.
struct RunResult {
  int status = -1;
  std::string out;
  bool ok() const { return status == 0; }
};

// Runs `command` through /bin/sh; standard error is inherited.
RunResult Run(const std::string& command);
// The same with `input` on its standard input.
RunResult RunWithInput(const std::string& command, std::string_view input);
// `text` quoted for the shell.
std::string ShellQuote(std::string_view text);

struct ProcessOptions {
  // The whole environment of the child; none: the caller's.
  std::optional<std::vector<std::string>> env;
  // Standard input from a pipe (Write, CloseInput); else from /dev/null.
  bool inputPipe = false;
  // Standard output into this file; empty: into a pipe (ReadLine).
  std::string outPath;
  // Standard error into this file; empty: with standard output when that
  // goes to a file, else inherited.
  std::string errPath;
  // A process group of its own, so that what it starts goes with it.
  bool ownGroup = true;
};

// A child process, killed (with its group) and reaped when the object goes.
class Process {
 public:
  explicit Process(std::vector<std::string> argv, ProcessOptions o = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  std::chrono::steady_clock::time_point StartedAt() const { return startedAt_; }

  // The next line of its standard output (without the line end); "" at the
  // end, or when none came within `limit`.
  std::string ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool Write(std::string_view data);
  void CloseInput();

  // Sends a signal to the process (not its group), while it runs.
  void Signal(int sig) const;
  // Its exit code (128+N after signal N), or none while it still runs after
  // `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  // Kills it and its group, and reaps it.
  void Kill();

 private:
  pid_t pid_ = -1;
  bool group_ = true;
  int in_ = -1, out_ = -1;
  std::string buf_;
  std::optional<int> code_;
  std::chrono::steady_clock::time_point startedAt_;
};

// A peer program (the Go peers of the tests) with its standard input on a
// pipe, so that a peer that watches it ends by itself if the test dies, and
// its standard output read line by line.
class GoProcess final : public Process {
 public:
  explicit GoProcess(std::vector<std::string> argv) : Process(std::move(argv), Piped()) {}
  bool ok() const { return Started(); }

 private:
  static ProcessOptions Piped() {
    ProcessOptions o;
    o.inputPipe = true;
    return o;
  }
};

}  // namespace tarnisol::testing
