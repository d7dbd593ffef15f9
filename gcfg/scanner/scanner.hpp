// The lexical scanner of configuration texts and its error list.
//
// The scanner reads UTF-8 and counts positions in bytes. Lexical errors never
// stop it: each goes to the error handler with its position, and scanning
// goes on past the bad character (a value scan ends at a value error).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gcfg/token/token.hpp"
#include "platform/error.hpp"

namespace tarnisol::gcfg::scanner {

// One lexical error.
struct Error {
  token::Position Pos;
  std::string Msg;
  // "pos: msg" when the position has a file name or is valid, else msg.
  std::string Message() const;
};

// An ordered list of errors.
class ErrorList {
 public:
  void Add(const token::Position& pos, std::string msg);
  void Reset() { list_.clear(); }
  std::size_t Len() const { return list_.size(); }
  void Swap(std::size_t i, std::size_t j) { std::swap(list_[i], list_[j]); }
  // By file name, then by byte offset.
  bool Less(std::size_t i, std::size_t j) const;
  void Sort();
  // Sorts, then keeps only the first error of each (file, line).
  void RemoveMultiples();
  // "no errors"; the one error's text; or "%s (and %d more errors)".
  std::string Message() const;
  // None when empty, else the list as one error (an ErrorListError).
  platform::Error Err() const;

  const std::vector<std::shared_ptr<const Error>>& Items() const { return list_; }

 private:
  std::vector<std::shared_ptr<const Error>> list_;
};

// The error value that ErrorList::Err returns.
class ErrorListError final : public platform::ErrorValue {
 public:
  explicit ErrorListError(ErrorList list) : list_(std::move(list)) {}
  std::string Message() const override { return list_.Message(); }
  const ErrorList& List() const { return list_; }

 private:
  ErrorList list_;
};

using ErrorHandler = std::function<void(const token::Position& pos, const std::string& msg)>;

// Mode bits.
inline constexpr unsigned ScanComments = 1;  // return comments as tokens

struct Scanned {
  token::Pos pos = token::NoPos;  // the token's first character
  token::Token tok = token::Token::ILLEGAL;
  std::string lit;
  platform::Error err;  // only when the position cannot be formed
};

class Scanner {
 public:
  // Prepares a scan of src, which must be exactly as long as the file
  // ("file size (%d) does not match src len (%d)"). The file and src must
  // outlive the scanner.
  platform::Error Init(token::File* file, std::string_view src, ErrorHandler handler, unsigned mode);

  Scanned Scan();

  // "default" or "regex": the letter rule for names scanned from now on.
  // Anything else fails with "invalid ident (%s) provided".
  platform::Error IdentMode(std::string_view mode);

  int ErrorCount() const { return error_count_; }

 private:
  void next();
  void nextSlow();
  void skipRun(int64_t end);
  int32_t peekByte() const;
  void error(int64_t offset, const std::string& msg);
  bool isLetter(int32_t ch) const;
  std::string scanComment();
  std::string scanIdentifier();
  bool scanEscape(char32_t quote);
  std::string scanString();
  std::string scanRawValue();
  std::string scanValString();

  token::File* file_ = nullptr;
  std::string_view src_;
  ErrorHandler err_;
  unsigned mode_ = 0;
  bool regex_ident_ = false;

  int32_t ch_ = ' ';  // current character, -1 at the end
  int64_t offset_ = 0;
  int64_t rd_offset_ = 0;
  int64_t line_offset_ = 0;
  bool next_val_ = false;
  int error_count_ = 0;
};

}  // namespace tarnisol::gcfg::scanner
