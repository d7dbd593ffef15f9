/*
 * Runs shell commands to their end through popen, and keeps child processes started by fork and
 * exec behind optional pipes. The constructor leaves the child's pid in pid_ and the parent's pipe
 * ends in in_ and out_. ReadLine and Write work on those ends, buf_ carrying bytes past a line to
 * the next call. Wait and Kill both reap the child and store its end in code_; once that is set,
 * no signal goes to the pid, which the system may have reused.
 */
#include "tests/support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "tests/support/files.hpp"

namespace tarnisol::testing {

namespace {

RunResult Finish(FILE* p) {
  RunResult r;
  if (p == nullptr) return r;
  char buf[65536];
  // Reads to the end before pclose, as a command with a full pipe would block and never exit.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace

RunResult Run(const std::string& command) { return Finish(::popen(command.c_str(), "r")); }

RunResult RunWithInput(const std::string& command, std::string_view input) {
  testing::TempDir dir("tarnisol-run");
  const std::string in = dir.Write("stdin", input);
  return Run(command + " < " + ShellQuote(in));
}

std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // A quote cannot stand inside single quotes, so the string is closed, an escaped quote added
    // and the string reopened: it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

Process::Process(std::vector<std::string> argv, ProcessOptions o) : group_(o.ownGroup) {
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  // Close-on-exec keeps the pipe's spare ends out of the new program; a child holding its own
  // write end would never see its input end.
  if (o.inputPipe && ::pipe2(in, O_CLOEXEC) != 0) return;
  if (o.outPath.empty() && ::pipe2(out, O_CLOEXEC) != 0) return;
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (o.env) {
    for (auto& e : *o.env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  // The argument and environment arrays are ready before the fork, as a child of a threaded
  // process may not safely allocate.
  pid_ = ::fork();
  if (pid_ == 0) {
    if (o.ownGroup) ::setpgid(0, 0);
    int i = o.inputPipe ? in[0] : ::open("/dev/null", O_RDONLY);
    int w = o.outPath.empty() ? out[1] : ::open(o.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Exit code 126 means a file could not be opened, 127 below that exec failed; Wait reports
    // both like the program's own codes.
    if (i < 0 || w < 0) ::_exit(126);
    ::dup2(i, 0);
    ::dup2(w, 1);
    if (!o.errPath.empty()) {
      int e = ::open(o.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (e < 0) ::_exit(126);
      ::dup2(e, 2);
    } else if (!o.outPath.empty()) {
      ::dup2(w, 2);
    }
    if (o.env) {
      ::execve(args[0], args.data(), envp.data());
    } else {
      ::execvp(args[0], args.data());
    }
    ::_exit(127);
  }
  if (pid_ > 0 && o.ownGroup) ::setpgid(pid_, pid_);  // either side may win the race
  startedAt_ = std::chrono::steady_clock::now();
  if (o.inputPipe) {
    ::close(in[0]);
    in_ = in[1];
  }
  if (o.outPath.empty()) {
    ::close(out[1]);
    out_ = out[0];
  }
}

Process::~Process() {
  Kill();
  CloseInput();
  if (out_ >= 0) ::close(out_);
}

std::string Process::ReadLine(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return "";
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the time check above.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char b[4096];
    ssize_t n = ::read(out_, b, sizeof b);
    if (n <= 0) return "";
    buf_.append(b, static_cast<std::size_t>(n));
  }
}

bool Process::Write(std::string_view data) {
  while (!data.empty() && in_ >= 0) {
    ssize_t n = ::write(in_, data.data(), data.size());
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return data.empty();
}

void Process::CloseInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void Process::Signal(int sig) const {
  if (pid_ > 0 && !code_) ::kill(pid_, sig);
}

std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0 && !code_) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child ended by SIGKILL (9) gives 137.
      code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      if (group_) ::kill(-pid_, SIGKILL);  // anything it left in its group
      break;
    }
    // The limit is checked after waitpid, so a limit of zero still asks once.
    if (r < 0 || std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return code_;
}

void Process::Kill() {
  if (pid_ <= 0 || code_) return;
  if (group_) ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int st = 0;
  ::waitpid(pid_, &st, 0);
  code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace tarnisol::testing
