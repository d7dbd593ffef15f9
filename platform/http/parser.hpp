// Internal: an incremental HTTP/1.x message parser (requests or responses)
// that fills our Header maps and hands body bytes to a caller's buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/header.hpp"

namespace tarnisol::platform::http::detail {

class Parser {
 public:
  enum class Status {
    kOk,          // progress; call again with more input or a new buffer
    kNeedMore,    // all input used, more is needed
    kBufferFull,  // the body buffer is full
    kDone,        // the message is complete
    kError,
  };
  enum class Fail { kNone, kHeaderTooLarge, kTooManyFields, kBadRequest, kBody };

  Parser(bool isRequest, std::size_t headerLimit, std::size_t maxFields);
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Starts a new message. `skipBody` for the answer to HEAD.
  void Reset(bool skipBody = false);

  // Consumes head bytes; returns the count used.
  std::size_t PutHead(std::string_view in, Status& st);
  // Consumes body bytes into [dst, dst+cap); `produced` is the count put
  // there. Returns the count of input used.
  std::size_t PutBody(std::string_view in, char* dst, std::size_t cap, std::size_t& produced, Status& st);
  // The input ended (close-delimited bodies end here).
  Status PutEOF();

  bool HeaderDone() const;
  bool Done() const;
  bool GotSome() const;
  bool Chunked() const;
  bool KeepAlive() const;
  bool NeedEOF() const;
  bool UpgradeFlag() const;
  std::optional<uint64_t> ContentLength() const;

  Fail FailKind() const { return fail_; }
  const std::string& ErrorText() const { return errText_; }

  // The message read.
  std::string method, target, reason;
  int version = 11;
  int status = 0;
  Header header;
  Header trailer;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  Fail fail_ = Fail::kNone;
  std::string errText_;
  friend struct Impl;
};

}  // namespace tarnisol::platform::http::detail
