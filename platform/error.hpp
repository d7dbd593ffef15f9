// Error values.
//
// A failure is an immutable, shared object with a message and optional causes.
// `Error` is a handle to one, or to none ("no error"): `if (err)` is true when
// something failed. Fixed failures are created once with NewError and compared
// by identity: a new error with the same text is a different error. Contextual
// errors made with Errorf("... %w", cause) wrap their cause, which Is and As
// find through the chain.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnisol::platform {

class Error;

// The object behind an Error. Subclasses add data (an errno, a time-out flag)
// and may override `Is` to match fixed errors they stand for.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string Message() const = 0;
  // The errors this one wraps, outermost first.
  virtual std::span<const Error> Causes() const { return {}; }
  // Whether this error counts as `target` although it is not the same object.
  virtual bool Is(const ErrorValue* /*target*/) const { return false; }
  // Whether this error reports an expired deadline or time-out.
  virtual bool Timeout() const { return false; }
};

class Error {
 public:
  Error() noexcept = default;
  Error(std::nullptr_t) noexcept {}  // NOLINT: "no error"
  explicit Error(std::shared_ptr<const ErrorValue> v) noexcept : v_(std::move(v)) {}

  explicit operator bool() const noexcept { return v_ != nullptr; }
  // The message; "<nil>" for no error.
  std::string Message() const { return v_ ? v_->Message() : std::string("<nil>"); }
  const ErrorValue* get() const noexcept { return v_.get(); }
  const std::shared_ptr<const ErrorValue>& ptr() const noexcept { return v_; }

  // Identity: the same error object, or both none.
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.v_ == b.v_; }

 private:
  std::shared_ptr<const ErrorValue> v_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// A new error with a fixed text (its own identity).
Error NewError(std::string text);

// An error with `text` that wraps `causes` (outermost first).
Error WrapError(std::string text, std::vector<Error> causes);

// The first error `err` wraps, or none.
Error Unwrap(const Error& err);

// Whether `err` or any error it wraps is `target`.
bool Is(const Error& err, const Error& target);

// The first error in the chain of `err` whose object is a T, or nullptr.
template <class T>
const T* As(const Error& err);

// Whether any error in the chain reports a time-out.
bool IsTimeout(const Error& err);

// An operating-system failure: `op` (may be empty) and the errno text, in
// Go's os form "<op> <path>: <strerror>" where the op and path are given.
// It matches ErrNotExist, ErrExist and ErrPermission by its errno.
class SysError final : public ErrorValue {
 public:
  SysError(std::string op, std::string path, int errnum)
      : op_(std::move(op)), path_(std::move(path)), errno_(errnum) {}
  std::string Message() const override;
  bool Is(const ErrorValue* target) const override;
  bool Timeout() const override;
  int Errno() const { return errno_; }
  const std::string& Op() const { return op_; }
  const std::string& Path() const { return path_; }

 private:
  std::string op_, path_;
  int errno_;
};

// An error for errno `errnum` after operation `op` on `path` ("open /x: no such
// file or directory"); either of op and path may be empty.
Error SysErr(std::string op, std::string path, int errnum);

// The errno text as Go's syscall package writes it ("no such file or directory").
std::string ErrnoText(int errnum);

// Fixed errors of the platform layer, with the texts of Go's packages.
extern Error ErrNotExist;       // "file does not exist"
extern Error ErrExist;          // "file already exists"
extern Error ErrPermission;     // "permission denied"
extern Error ErrClosed;         // "use of closed network connection"
extern Error ErrEOF;            // "EOF"
extern Error ErrUnexpectedEOF;  // "unexpected EOF"
extern Error ErrDeadlineExceeded;  // "context deadline exceeded"
extern Error ErrCanceled;          // "context canceled"

// ---- implementation of templates ----

template <class T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (auto* p = dynamic_cast<const T*>(err.get())) return p;
  for (const Error& c : err.get()->Causes()) {
    if (auto* p = As<T>(c)) return p;
  }
  return nullptr;
}

}  // namespace tarnisol::platform
