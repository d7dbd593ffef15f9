/*
 * Splits configuration text into tokens, one per call, and collects and orders error reports. The
 * scanner holds one decoded character together with its byte offset and the offset of the byte
 * after it, and the scanning routines hand this state on to each other, standing on the first
 * unread character. Init loads the first character; each Scan then skips blanks, forms a position
 * and picks a routine by the current character. An '=' sets a flag that makes the following call
 * read a value, whatever character it begins with.
 */
#include "gcfg/scanner/scanner.hpp"

#include <algorithm>
#include <array>

#include "platform/text/fmt.hpp"
#include "platform/text/unicode.hpp"

namespace tarnisol::gcfg::scanner {

using token::Token;

// ---- errors ----

std::string Error::Message() const {
  if (!Pos.Filename.empty() || Pos.IsValid()) return Pos.String() + ": " + Msg;
  return Msg;
}

void ErrorList::Add(const token::Position& pos, std::string msg) {
  list_.push_back(std::make_shared<const Error>(Error{pos, std::move(msg)}));
}

bool ErrorList::Less(std::size_t i, std::size_t j) const {
  const auto& a = list_[i]->Pos;
  const auto& b = list_[j]->Pos;
  if (a.Filename != b.Filename) return a.Filename < b.Filename;
  return a.Offset < b.Offset;
}

void ErrorList::Sort() {
  // Stable, so errors at the same offset stay in the order they were added, which decides the one
  // RemoveMultiples keeps.
  std::stable_sort(list_.begin(), list_.end(), [](const auto& x, const auto& y) {
    if (x->Pos.Filename != y->Pos.Filename) return x->Pos.Filename < y->Pos.Filename;
    return x->Pos.Offset < y->Pos.Offset;
  });
}

void ErrorList::RemoveMultiples() {
  Sort();
  std::vector<std::shared_ptr<const Error>> kept;
  for (const auto& e : list_) {
    // Sorting has put errors of one line side by side, so comparing with the last one kept is
    // enough.
    if (!kept.empty() && kept.back()->Pos.Filename == e->Pos.Filename && kept.back()->Pos.Line == e->Pos.Line) continue;
    kept.push_back(e);
  }
  list_ = std::move(kept);
}

std::string ErrorList::Message() const {
  switch (list_.size()) {
    case 0: return "no errors";
    case 1: return list_[0]->Message();
    default: return platform::Sprintf("%s (and %d more errors)", list_[0]->Message(), list_.size() - 1);
  }
}

platform::Error ErrorList::Err() const {
  if (list_.empty()) return {};
  // The error holds its own copy of the list, so a later Add or Reset here does not change it.
  return platform::Error(std::make_shared<ErrorListError>(*this));
}

// ---- scanner ----

namespace {

bool isDigit(int32_t ch) {
  // The lower bound also keeps -1, the end mark, away from the cast to char32_t.
  return ('0' <= ch && ch <= '9') || (ch >= 0x100 && platform::unicode::IsDigit(static_cast<char32_t>(ch)));
}

}  // namespace

platform::Error Scanner::Init(token::File* file, std::string_view src, ErrorHandler handler, unsigned mode) {
  // Checked before any member is touched, so a refused call leaves the scanner as it was.
  // Positions come from the file by byte offset and need the two lengths to agree.
  if (file->Size() != static_cast<int64_t>(src.size())) {
    return platform::Errorf("file size (%d) does not match src len (%d)", file->Size(), src.size());
  }
  file_ = file;
  src_ = src;
  err_ = std::move(handler);
  mode_ = mode;
  // Each Init goes back to the default letter rule, so IdentMode has to be called after it.
  regex_ident_ = false;
  ch_ = ' ';
  offset_ = 0;
  rd_offset_ = 0;
  line_offset_ = 0;
  next_val_ = false;
  error_count_ = 0;
  // Reads the first character, which may already report an error; the handler must be ready by
  // now.
  next();
  return {};
}

platform::Error Scanner::IdentMode(std::string_view mode) {
  if (mode == "default") {
    regex_ident_ = false;
  } else if (mode == "regex") {
    regex_ident_ = true;
  } else {
    return platform::Errorf("invalid ident (%s) provided", mode);
  }
  return {};
}

void Scanner::error(int64_t offset, const std::string& msg) {
  if (err_) {
    token::Position pos;
    // When the offset has no position, the handler still gets the message, with an empty position.
    if (auto p = file_->PosOf(offset)) {
      if (auto q = file_->PositionOf(*p)) pos = *q;
    }
    err_(pos, msg);
  }
  error_count_++;
}

// Reads the next character into ch_ (-1 at the end of the input).
inline void Scanner::next() {
  // Most characters are plain ASCII within a line.
  if (ch_ != '\n' && rd_offset_ < static_cast<int64_t>(src_.size())) {
    const auto b = static_cast<unsigned char>(src_[rd_offset_]);
    // NUL and bytes from 0x80 up need a report or decoding, so they go to nextSlow, as does any
    // step off a newline, which has to record a line.
    if (b != 0 && b < 0x80) {
      offset_ = rd_offset_++;
      ch_ = b;
      return;
    }
  }
  nextSlow();
}

void Scanner::nextSlow() {
  const auto size = static_cast<int64_t>(src_.size());
  if (rd_offset_ < size) {
    offset_ = rd_offset_;
    // ch_ still holds the character before the one being read, so a line is recorded on the step
    // past its newline, at the offset of the line's first byte.
    if (ch_ == '\n') {
      line_offset_ = offset_;
      file_->AddLine(offset_);
    }
    auto b = static_cast<unsigned char>(src_[rd_offset_]);
    int32_t r = b;
    int w = 1;
    if (b == 0) {
      // Reported on reading, wherever it stands. The character then counts as read, so a NUL that
      // starts a token is reported a second time by Scan as illegal.
      error(offset_, "illegal character NUL");
    } else if (b >= 0x80) {
      auto d = platform::utf8::DecodeRune(src_.substr(rd_offset_));
      r = static_cast<int32_t>(d.rune);
      w = d.size;
      // A width of 1 tells a bad byte from a correctly encoded U+FFFD, which takes three bytes and
      // is no encoding error.
      if (d.rune == platform::utf8::RuneError && w == 1) error(offset_, "illegal UTF-8 encoding");
    }
    rd_offset_ += w;
    ch_ = r;
  } else {
    // With offset_ at the size, a literal cut up to offset_ includes the last byte. Calling again
    // at the end changes nothing.
    offset_ = size;
    if (ch_ == '\n') {
      line_offset_ = offset_;
      file_->AddLine(offset_);  // ignored: the end is no line start
    }
    ch_ = -1;
  }
}

// rd_offset_ already points past the current character, so this looks one byte ahead without
// moving or recording a line.
int32_t Scanner::peekByte() const {
  if (rd_offset_ < static_cast<int64_t>(src_.size())) return static_cast<unsigned char>(src_[rd_offset_]);
  return -1;
}

bool Scanner::isLetter(int32_t ch) const {
  if (('a' <= ch && ch <= 'z') || ('A' <= ch && ch <= 'Z')) return true;
  if (ch == '_') return regex_ident_;
  return ch >= 0x80 && platform::unicode::IsLetter(static_cast<char32_t>(ch));
}

std::string Scanner::scanComment() {
  // The '#' or ';' is already consumed.
  int64_t offs = offset_ - 1;
  while (ch_ != '\n' && ch_ >= 0) next();
  // The newline stays unread and becomes the next token; a CR before it is part of the comment.
  return std::string(src_.substr(offs, offset_ - offs));
}

// Moves past a run of plain ASCII bytes, none a newline, from the current
// character up to (not including) the byte at `end`.
void Scanner::skipRun(int64_t end) {
  if (end <= offset_) return;
  // Puts the state on the last byte of the run and lets next() take the final step, so the byte at
  // `end` gets the usual decoding and error checks.
  offset_ = end - 1;
  rd_offset_ = end;
  ch_ = static_cast<unsigned char>(src_[static_cast<std::size_t>(end - 1)]);
  next();
}

std::string Scanner::scanIdentifier() {
  int64_t offs = offset_;
  if (ch_ >= 0 && ch_ < 0x80) {
    // The ASCII part of the name as one run.
    std::size_t i = static_cast<std::size_t>(offset_);
    while (i < src_.size()) {
      const char c = src_[i];
      // Digits and '-' may be accepted from the start because Scan comes here only on a letter.
      if (!(('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || ('0' <= c && c <= '9') || c == '-' ||
            (c == '_' && regex_ident_))) {
        break;
      }
      i++;
    }
    // For "größe" the run covers "gr"; the loop below takes the rest character by character, ASCII
    // letters included.
    skipRun(static_cast<int64_t>(i));
  }
  while (isLetter(ch_) || isDigit(ch_) || ch_ == '-') next();
  return std::string(src_.substr(offs, offset_ - offs));
}

bool Scanner::scanEscape(char32_t quote) {
  int64_t offs = offset_;
  if (ch_ == static_cast<int32_t>(quote) || ch_ == '\\') {
    next();
    return true;
  }
  // The bad character stays unread, so scanString goes on and keeps it as text: "x\ny" comes out
  // whole, with one error at the 'n'.
  error(offs, "unknown escape sequence");
  return false;
}

// A quoted subsection name; the opening quote is consumed. The literal keeps
// both quotes.
std::string Scanner::scanString() {
  int64_t offs = offset_ - 1;
  for (;;) {
    if (ch_ == '"') {
      next();
      break;
    }
    // The newline is left for the next Scan, which returns it as EOL. The error points at the
    // opening quote.
    if (ch_ < 0 || ch_ == '\n') {
      error(offs, "string not terminated");
      break;
    }
    int32_t ch = ch_;
    next();
    // The character after a backslash is consumed here when valid, so an escaped quote does not
    // reach the test that ends the string.
    if (ch == '\\') scanEscape('"');
  }
  return std::string(src_.substr(offs, offset_ - offs));
}

// A value between backticks, handed on as the equivalent double-quoted
// literal. Every backslash and double quote of the raw text is escaped, so
// the text comes through exactly as written (a backslash before a double
// quote included).
std::string Scanner::scanRawValue() {
  int64_t offs = offset_;
  next();
  int64_t start = offset_;
  while (ch_ != '`') {
    if (ch_ < 0) {
      error(offs, "raw string not terminated");
      // By now the rest of the input is consumed, so an empty value is followed by the end of the
      // input.
      return {};
    }
    next();
  }
  std::string_view raw = src_.substr(start, offset_ - start);
  next();
  std::string lit;
  lit.reserve(raw.size() + 2);
  lit += '"';
  for (char c : raw) {
    // The four raw characters a\"b become eight: two quotes around a, \\, \" and b.
    if (c == '\\' || c == '"') lit += '\\';
    lit += c;
  }
  lit += '"';
  return lit;
}

// The bytes a value's scan looks at one by one.
constexpr auto kValueStop = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {'\0', '\n', '\r', '"', '\\'}) t[c] = true;
  // Bytes of multi-byte characters must pass through next(), which checks their encoding; '#' and
  // ';' are missing here because inside quotes they are plain text.
  for (int b = 0x80; b < 0x100; b++) t[static_cast<std::size_t>(b)] = true;
  return t;
}();

// A value after '=' and the blanks that follow it.
std::string Scanner::scanValString() {
  if (ch_ == '`') return scanRawValue();
  const int64_t offs = offset_;
  // Blanks move offset_ but not this mark until something else follows. In "a b   # c" it stops
  // after the 'b', 3 bytes in, while the scan goes on to the '#' at 6.
  int64_t end = offs;  // just past the last character kept
  bool in_quote = false, has_cr = false;
  for (;;) {
    if (ch_ > 0 && ch_ < 0x80) {
      // A run of bytes that need no look: ASCII other than NUL, line end,
      // carriage return, quote, backslash and (outside quotes) the comment
      // characters.
      std::size_t i = static_cast<std::size_t>(offset_);
      if (in_quote) {
        while (i < src_.size() && !kValueStop[static_cast<unsigned char>(src_[i])]) i++;
        if (i > static_cast<std::size_t>(offset_)) end = static_cast<int64_t>(i);
      } else {
        while (i < src_.size()) {
          const auto b = static_cast<unsigned char>(src_[i]);
          if (kValueStop[b] || b == '#' || b == ';') break;
          i++;
          if (b != ' ' && b != '\t') end = static_cast<int64_t>(i);
        }
      }
      skipRun(static_cast<int64_t>(i));
    }
    const int32_t ch = ch_;
    if (ch < 0 || ch == '\n') {
      if (in_quote) error(offs, "string not terminated");
      break;
    }
    if (!in_quote && (ch == '#' || ch == ';')) break;
    if (ch == '"') {
      // Quotes may open and close several times within one value, and they stay in the literal.
      in_quote = !in_quote;
      next();
      end = offset_;
      continue;
    }
    if (ch == '\\') {
      next();
      if (in_quote) {
        // Escapes are checked here but not decoded; the literal keeps the backslash.
        if (ch_ == '\\' || ch_ == '"' || ch_ == 'n' || ch_ == 't') {
          next();
          end = offset_;
          continue;
        }
        error(offset_, "unknown escape sequence");
        // The mark still stands before the backslash, so the literal ends there, and the next Scan
        // starts at the bad character: "a\qb" gives the value "a without a closing quote, then the
        // name qb.
        break;
      }
      if (ch_ == '\n' || ch_ == '"') {
        next();
        end = offset_;
        continue;
      }
      // A CR counts as part of a continuation only with a newline right after it; has_cr then
      // reduces the line end to a bare newline.
      if (ch_ == '\r' && peekByte() == '\n') {
        has_cr = true;
        next();
        next();
        end = offset_;
        continue;
      }
      // Reported at the start of the value, unlike a bad escape inside quotes, which is reported
      // at the character itself.
      error(offs, "unquoted '\\' must be followed by new line or double quote");
      break;
    }
    if (ch == '\r') has_cr = true;
    next();
    if (in_quote || (ch != ' ' && ch != '\t' && ch != '\r')) end = offset_;
  }
  std::string lit(src_.substr(offs, end - offs));
  // Removes each CR kept so far, those inside quotes too. Raw values returned earlier and keep
  // theirs.
  if (has_cr) std::erase(lit, '\r');
  return lit;
}

Scanned Scanner::Scan() {
  for (;;) {
    while (ch_ == ' ' || ch_ == '\t' || ch_ == '\r') next();
    Scanned r;
    auto p = file_->PosOf(offset_);
    if (!p) {
      r.err = p.error();
      return r;
    }
    r.pos = *p;
    // Tested before anything else, so a value may begin with any character; for "x =" and a
    // newline it is an empty STRING, followed by EOL.
    if (next_val_) {
      next_val_ = false;
      r.tok = Token::STRING;
      r.lit = scanValString();
      return r;
    }
    if (isLetter(ch_)) {
      r.tok = Token::IDENT;
      r.lit = scanIdentifier();
      return r;
    }
    // next() overwrites both, and the illegal-character report below needs them.
    const int32_t ch = ch_;
    const int64_t offs = offset_;
    next();
    switch (ch) {
      case -1:
        r.tok = Token::EOF_;
        break;
      case '\n':
        r.tok = Token::EOL;
        break;
      case '"':
        r.tok = Token::STRING;
        r.lit = scanString();
        break;
      case '[':
        r.tok = Token::LBRACK;
        break;
      case ']':
        r.tok = Token::RBRACK;
        break;
      case '=':
        r.tok = Token::ASSIGN;
        next_val_ = true;
        break;
      case '#':
      case ';': {
        std::string comment = scanComment();
        // Restarts the loop at the newline or end that stopped the comment, so a skipped comment
        // still leaves its EOL.
        if ((mode_ & ScanComments) == 0) continue;
        r.tok = Token::COMMENT;
        r.lit = std::move(comment);
        break;
      }
      default:
        error(offs, platform::Sprintf("illegal character %#U", static_cast<char32_t>(ch)));
        r.tok = Token::ILLEGAL;
        // For a byte that is not valid UTF-8 this is the encoding of U+FFFD, not the byte itself.
        r.lit = platform::utf8::EncodeRune(static_cast<char32_t>(ch));
        break;
    }
    return r;
  }
}

}  // namespace tarnisol::gcfg::scanner
