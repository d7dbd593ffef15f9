/*
 * Backs the error handles with concrete objects: plain text, text with causes, a fixed deadline
 * error and errno failures. NewError, WrapError and SysErr build them, and Is and IsTimeout walk
 * the tree of causes depth first, asking each object before its causes. The fixed errors at the
 * end are compared by address, so code has to use those very objects and not create others with
 * the same text.
 */
#include "platform/error.hpp"

#include <cerrno>
#include <cstring>

namespace tarnisol::platform {

namespace {

class TextError final : public ErrorValue {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

class WrappedError final : public ErrorValue {
 public:
  WrappedError(std::string text, std::vector<Error> causes)
      : text_(std::move(text)), causes_(std::move(causes)) {}
  std::string Message() const override { return text_; }
  std::span<const Error> Causes() const override { return causes_; }

 private:
  std::string text_;
  std::vector<Error> causes_;
};

class DeadlineError final : public ErrorValue {
 public:
  std::string Message() const override { return "context deadline exceeded"; }
  bool Timeout() const override { return true; }
};

}  // namespace

Error NewError(std::string text) { return Error(std::make_shared<TextError>(std::move(text))); }

Error WrapError(std::string text, std::vector<Error> causes) {
  // Empty handles are dropped, so a wrapped error has at least one real cause. WrapError("x",
  // {Error()}) therefore gives a plain text error.
  std::erase_if(causes, [](const Error& e) { return !e; });
  if (causes.empty()) return NewError(std::move(text));
  return Error(std::make_shared<WrappedError>(std::move(text), std::move(causes)));
}

Error Unwrap(const Error& err) {
  if (!err) return {};
  auto c = err.get()->Causes();
  return c.empty() ? Error() : c.front();
}

bool Is(const Error& err, const Error& target) {
  // With an empty handle on either side only two empty ones match, and the dereferences below stay
  // valid.
  if (!err || !target) return err == target;
  if (err == target) return true;
  // The object's own hook comes before its causes; this is how an ENOENT failure matches
  // ErrNotExist without wrapping it.
  if (err.get()->Is(target.get())) return true;
  for (const Error& c : err.get()->Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

bool IsTimeout(const Error& err) {
  if (!err) return false;
  if (err.get()->Timeout()) return true;
  for (const Error& c : err.get()->Causes()) {
    if (IsTimeout(c)) return true;
  }
  return false;
}

std::string ErrnoText(int errnum) {
  // Go's syscall texts are glibc's strerror texts with a lower-case first
  // letter ("no such file or directory").
  char buf[256];
  // The GNU strerror_r returns the text and may leave buf unused, so only the returned pointer is
  // read.
  const char* s = strerror_r(errnum, buf, sizeof buf);
  std::string t = s ? s : "unknown error";
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z') t[0] = static_cast<char>(t[0] - 'A' + 'a');
  return t;
}

std::string SysError::Message() const {
  std::string out;
  if (!op_.empty()) out += op_;
  if (!path_.empty()) {
    if (!out.empty()) out += ' ';
    out += path_;
  }
  if (!out.empty()) out += ": ";
  out += ErrnoText(errno_);
  return out;
}

bool SysError::Is(const ErrorValue* target) const {
  switch (errno_) {
    case ENOENT:
      return target == ErrNotExist.get();
    case EEXIST:
    case ENOTEMPTY:
      return target == ErrExist.get();
    case EACCES:
    case EPERM:
      return target == ErrPermission.get();
    case ETIMEDOUT:
      return target == ErrDeadlineExceeded.get();
    default:
      return false;
  }
}

// EAGAIN counts as a time-out here but does not match ErrDeadlineExceeded in Is, which accepts
// ETIMEDOUT alone.
bool SysError::Timeout() const { return errno_ == ETIMEDOUT || errno_ == EAGAIN; }

Error SysErr(std::string op, std::string path, int errnum) {
  return Error(std::make_shared<SysError>(std::move(op), std::move(path), errnum));
}

Error ErrNotExist = NewError("file does not exist");
Error ErrExist = NewError("file already exists");
Error ErrPermission = NewError("permission denied");
Error ErrClosed = NewError("use of closed network connection");
Error ErrEOF = NewError("EOF");
Error ErrUnexpectedEOF = NewError("unexpected EOF");
// Has its own class so that IsTimeout is true for it; ErrCanceled is plain text and is not a
// time-out.
Error ErrDeadlineExceeded = Error(std::make_shared<DeadlineError>());
Error ErrCanceled = NewError("context canceled");

}  // namespace tarnisol::platform
