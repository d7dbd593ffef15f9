// Source positions of configuration texts.
//
// A Pos is one number naming one byte of one file of a FileSet: the file's
// base plus the byte offset; 0 means "no position". Each file takes one
// number more than its size, so that the end of its input has a position
// too. Columns count bytes from the start of the line, from 1.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace tarnisol::gcfg::token {

using Pos = std::intptr_t;
inline constexpr Pos NoPos = 0;

// The kinds of tokens the scanner returns.
enum class Token : uint8_t {
  ILLEGAL,  // a character that starts no token
  EOF_,     // end of input
  COMMENT,  // "# ..." or "; ..." (only when comments are asked for)
  IDENT,    // a name
  STRING,   // a quoted subsection name or a value
  ASSIGN,   // =
  LBRACK,   // [
  RBRACK,   // ]
  EOL,      // line break
};
// "ILLEGAL", "EOF", "COMMENT", "IDENT", "STRING", "=", "[", "]", "\n".
std::string_view String(Token t);

// A position as a reader sees it.
struct Position {
  std::string Filename;
  int64_t Offset = 0;  // byte offset from the start of the file, from 0
  int Line = 0;        // from 1
  int Column = 0;      // bytes from the start of the line, from 1

  bool IsValid() const { return Line > 0; }
  // "file:line:column", "line:column" without a file name, "file" or "-"
  // when the position is not valid.
  std::string String() const;
};

class FileSet;

// One file of a set: its name, base, size and the offsets of its line
// starts (ascending, beginning with 0).
class File {
 public:
  const std::string& Name() const { return name_; }
  Pos Base() const { return base_; }
  int64_t Size() const { return size_; }
  int LineCount() const;

  // Records a line start; ignored unless it is greater than the last one and
  // smaller than the file's size.
  void AddLine(int64_t offset);
  // base + offset; an offset beyond the size fails ("illegal file offset").
  platform::Result<Pos> PosOf(int64_t offset) const;
  // p - base for p within [base, base+size], else 0.
  int64_t Offset(Pos p) const;
  // The position of p; 0 gives the empty Position; p outside the file fails
  // ("illegal Pos value").
  platform::Result<token::Position> PositionOf(Pos p) const;

 private:
  friend class FileSet;
  File(FileSet* set, std::string name, Pos base, int64_t size)
      : set_(set), name_(std::move(name)), base_(base), size_(size), lines_{0} {}
  token::Position unpack(int64_t offset) const;  // caller holds the set's lock

  FileSet* set_;
  std::string name_;
  Pos base_;
  int64_t size_;
  std::vector<int64_t> lines_;
};

// A set of files, each owning a range of positions. AddFile and AddLine take
// the write lock; Base and PositionOf the read lock.
class FileSet {
 public:
  FileSet() = default;
  FileSet(const FileSet&) = delete;
  FileSet& operator=(const FileSet&) = delete;

  // The next free position number (1 for a new set).
  Pos Base() const;
  // A new file at `base` (at least Base()) holding `size` bytes. Fails with
  // "illegal base or size" or "token.Pos offset overflow (> 2G of source code
  // in file set)". The file belongs to the set.
  platform::Result<File*> AddFile(std::string filename, Pos base, int64_t size);
  // The position of p in whichever file holds it; the empty Position when no
  // file does.
  token::Position PositionOf(Pos p) const;
  // The file holding p, or nullptr.
  const File* FileOf(Pos p) const;

 private:
  friend class File;
  const File* find(Pos p) const;  // caller holds the read lock

  mutable std::shared_mutex mu_;
  Pos base_ = 1;
  std::vector<std::unique_ptr<File>> files_;
  mutable std::atomic<const File*> last_{nullptr};
};

std::unique_ptr<FileSet> NewFileSet();

}  // namespace tarnisol::gcfg::token
