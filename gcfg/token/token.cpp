/*
 * Converts between byte offsets in configuration texts and single position numbers, and renders
 * positions for messages. A set gives its files disjoint ascending ranges, while each file keeps
 * ascending line starts; both are guarded by the set's one mutex. A lookup in the set first finds
 * the file by range, then the line by binary search in that file. A line start must be recorded
 * before positions after it are resolved, or they are counted on the last line known so far.
 */
#include "gcfg/token/token.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include "platform/text/fmt.hpp"

namespace tarnisol::gcfg::token {

std::string_view String(Token t) {
  switch (t) {
    case Token::ILLEGAL: return "ILLEGAL";
    case Token::EOF_: return "EOF";
    case Token::COMMENT: return "COMMENT";
    case Token::IDENT: return "IDENT";
    case Token::STRING: return "STRING";
    case Token::ASSIGN: return "=";
    case Token::LBRACK: return "[";
    case Token::RBRACK: return "]";
    case Token::EOL: return "\n";
  }
  return "ILLEGAL";
}

std::string Position::String() const {
  std::string s = Filename;
  if (IsValid()) {
    if (!s.empty()) s += ':';
    s += platform::Sprintf("%d:%d", Line, Column);
  }
  if (s.empty()) return std::string(1, '-');
  return s;
}

int File::LineCount() const {
  std::shared_lock lock(set_->mu_);
  return static_cast<int>(lines_.size());
}

void File::AddLine(int64_t offset) {
  std::unique_lock lock(set_->mu_);
  // The list starts with 0, so back() has an element to read. Strict ascent is what the binary
  // search in unpack relies on.
  if (offset > lines_.back() && offset < size_) lines_.push_back(offset);
}

platform::Result<Pos> File::PosOf(int64_t offset) const {
  if (offset < 0 || offset > size_) return platform::Fail(platform::NewError("illegal file offset"));
  return base_ + offset;
}

int64_t File::Offset(Pos p) const {
  if (p < base_ || p - base_ > size_) return 0;
  return p - base_;
}

token::Position File::unpack(int64_t offset) const {
  token::Position pos;
  pos.Filename = name_;
  pos.Offset = offset;
  // The line is the number of line starts at or before the offset.
  auto it = std::upper_bound(lines_.begin(), lines_.end(), offset);
  // With line starts {0, 3} and offset 5 the search ends past both entries, so the line is 2 and
  // the column 5 - 3 + 1 = 3.
  auto line = it - lines_.begin();
  if (line > 0) {
    pos.Line = static_cast<int>(line);
    pos.Column = static_cast<int>(offset - lines_[line - 1] + 1);
  }
  return pos;
}

platform::Result<token::Position> File::PositionOf(Pos p) const {
  if (p == NoPos) return token::Position{};
  if (p < base_ || p - base_ > size_) return platform::Fail(platform::NewError("illegal Pos value"));
  std::shared_lock lock(set_->mu_);
  return unpack(p - base_);
}

Pos FileSet::Base() const {
  std::shared_lock lock(mu_);
  return base_;
}

platform::Result<File*> FileSet::AddFile(std::string filename, Pos base, int64_t size) {
  std::unique_lock lock(mu_);
  // A base above base_ is accepted and leaves a gap that belongs to no file. Refusing lower ones
  // keeps files_ sorted by base, as find needs.
  if (base < base_ || size < 0) return platform::Fail(platform::NewError("illegal base or size"));
  // base + size + 1 must stay representable; test without computing it.
  if (size > std::numeric_limits<Pos>::max() - base - 1) {
    return platform::Fail(platform::NewError("token.Pos offset overflow (> 2G of source code in file set)"));
  }
  auto f = std::unique_ptr<File>(new File(this, std::move(filename), base, size));
  base_ = base + size + 1;
  File* raw = f.get();
  files_.push_back(std::move(f));
  last_.store(raw, std::memory_order_relaxed);
  return raw;
}

const File* FileSet::find(Pos p) const {
  const File* f = last_.load(std::memory_order_relaxed);
  if (f != nullptr && f->base_ <= p && p - f->base_ <= f->size_) return f;
  // The last file whose base is at most p.
  auto it = std::upper_bound(files_.begin(), files_.end(), p,
                             [](Pos v, const std::unique_ptr<File>& x) { return v < x->base_; });
  if (it == files_.begin()) return nullptr;
  f = std::prev(it)->get();
  if (p - f->base_ > f->size_) return nullptr;
  // Several readers may store here at once under the shared lock, hence the atomic. A stale entry
  // costs only a search, because its range is checked before use.
  last_.store(f, std::memory_order_relaxed);
  return f;
}

const File* FileSet::FileOf(Pos p) const {
  if (p == NoPos) return nullptr;
  std::shared_lock lock(mu_);
  return find(p);
}

token::Position FileSet::PositionOf(Pos p) const {
  if (p == NoPos) return {};
  std::shared_lock lock(mu_);
  const File* f = find(p);
  if (f == nullptr) return {};
  // Calls unpack, not File::PositionOf, which would lock the mutex this thread already holds.
  return f->unpack(p - f->base_);
}

std::unique_ptr<FileSet> NewFileSet() { return std::make_unique<FileSet>(); }

}  // namespace tarnisol::gcfg::token
