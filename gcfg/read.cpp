// Reading a configuration text statement by statement and binding it.
#include <algorithm>
#include <cstring>
#include <istream>
#include <iterator>
#include <sstream>

#include "gcfg/gcfg.hpp"
#include "gcfg/set.hpp"
#include "gcfg/scanner/scanner.hpp"
#include "gcfg/token/token.hpp"
#include "platform/text/fmt.hpp"

namespace tarnisol::gcfg {

using token::Token;

std::string Warnings::Message() const {
  std::string s = list_.size() == 1 ? "warning:\n" : "warnings:\n";
  for (const auto& e : list_) {
    s += e.Message();
    s += '\n';
  }
  return s;
}

namespace {

// Unquotes the literal where it is (the text only shrinks); fails as unquote
// does, leaving the literal undefined.
platform::Error unquoteInPlace(std::string& lit) {
  bool quoted = false;
  char* d = lit.data();
  const std::size_t n = lit.size();
  std::size_t r = 0, w = 0;
  while (true) {
    // Plain characters up to the next quote or backslash, as one run.
    std::size_t i = r;
    while (i < n && d[i] != '"' && d[i] != '\\') i++;
    if (w != r) std::memmove(d + w, d + r, i - r);
    w += i - r;
    if (i == n) break;
    const char c = d[i];
    r = i + 1;
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (r == n) {
      // A backslash at the very end: an open quote is reported first.
      return platform::NewError(quoted ? "missing end quote" : "invalid escape sequence");
    }
    switch (d[r++]) {
      case '\\': d[w++] = '\\'; break;
      case '"': d[w++] = '"'; break;
      case 'n': d[w++] = '\n'; break;
      case 't': d[w++] = '\t'; break;
      case '\n':
        if (!quoted) break;  // a continuation: nothing
        [[fallthrough]];
      default:
        return platform::NewError("invalid escape sequence");
    }
  }
  if (quoted) return platform::NewError("missing end quote");
  lit.resize(w);
  return {};
}

}  // namespace

platform::Result<std::string> unquote(std::string_view s) {
  std::string out(s);
  if (auto err = unquoteInPlace(out)) return platform::Fail(err);
  return out;
}

namespace {

bool endsLine(Token t) { return t == Token::EOL || t == Token::EOF_ || t == Token::COMMENT; }

// A statement of a subsection map section, bound in the second pass: the
// second pass sees exactly the statements the first one scanned, so it
// replays them instead of scanning the text again.
struct Header {
  std::string sect;
  std::optional<std::string> sub;
};
struct Deferred {
  token::Pos pos;      // of the token that ended the statement
  std::size_t header;  // its section's header, in the list of headers
  std::string name;    // empty for the header itself
  bool blank = false;
  std::string value;
};
struct Replay {
  std::vector<Header> headers;
  std::vector<Deferred> statements;
  // Kept for the section being read, with its header added at its first
  // kept statement.
  void Keep(Deferred d, const std::string& sect, const std::optional<std::string>& sub, bool& sectionKept) {
    if (!sectionKept) headers.push_back({sect, sub});
    sectionKept = true;
    d.header = headers.size() - 1;
    statements.push_back(std::move(d));
  }
};

// The first pass over the whole text: binds everything except subsection
// maps and keeps their statements; returns the fatal problem, if any.
platform::Error readIntoPass(set_detail::Collector& c, Ref config, std::string_view src,
                             std::unique_ptr<token::FileSet>& fset, Replay& deferred) {
  fset = token::NewFileSet();
  auto file = fset->AddFile("", fset->Base(), static_cast<int64_t>(src.size()));
  if (!file) return file.error();
  scanner::ErrorList errs;
  scanner::Scanner s;
  auto handler = [&errs](const token::Position& pos, const std::string& msg) { errs.Add(pos, msg); };
  if (auto err = s.Init(*file, src, handler, 0)) return err;

  scanner::Scanned cur = s.Scan();
  auto fail = [&](std::string_view msg) {
    return platform::NewError(fset->PositionOf(cur.pos).String() + ": " + std::string(msg));
  };
  auto failWith = [&](const platform::Error& cause) {
    return platform::Errorf("%s: %w", fset->PositionOf(cur.pos).String(), cause);
  };

  std::string sect;
  std::optional<std::string> sub;
  bool kept = false;  // a statement of this section is kept for the second pass
  for (;;) {
    if (errs.Len() > 0) return errs.Err();
    if (cur.err) return cur.err;
    switch (cur.tok) {
      case Token::EOF_:
        return {};
      case Token::EOL:
        cur = s.Scan();
        break;
      case Token::LBRACK: {
        (void)s.IdentMode("default");
        cur = s.Scan();
        if (errs.Len() > 0) return errs.Err();
        if (cur.tok != Token::IDENT) return fail("expected section name");
        sect = std::move(cur.lit);
        sub.reset();
        kept = false;
        cur = s.Scan();
        if (errs.Len() > 0) return errs.Err();
        if (cur.tok == Token::STRING) {
          if (auto err = unquoteInPlace(cur.lit)) return fail(err.Message());
          if (cur.lit.empty()) return fail("empty subsection name");
          sub = std::move(cur.lit);
          cur = s.Scan();
          if (errs.Len() > 0) return errs.Err();
        }
        if (cur.tok != Token::RBRACK) {
          return fail(sub ? "expected right bracket" : "expected subsection name or right bracket");
        }
        // The token after the bracket must end the line; its own lexical
        // errors are looked at with the next statement.
        cur = s.Scan();
        if (!endsLine(cur.tok)) return fail("expected EOL, EOF, or comment");
        auto r = set_detail::set(c, config, sect, sub, "", true, "", false);
        if (r.err) return failWith(r.err);
        if (r.deferred) deferred.Keep({cur.pos, 0, {}, true, {}}, sect, sub, kept);
        if (r.tag != nullptr && !r.tag->identMode.empty()) {
          if (auto err = s.IdentMode(r.tag->identMode)) return fail(err.Message());
        }
        break;
      }
      case Token::IDENT: {
        if (sect.empty()) return fail("expected section header");
        std::string name = std::move(cur.lit);
        cur = s.Scan();
        if (errs.Len() > 0) return errs.Err();
        bool blank = false;
        std::string value;
        if (cur.tok == Token::EOF_ || cur.tok == Token::EOL) {
          blank = true;
        } else {
          if (cur.tok != Token::ASSIGN) return fail("expected '='");
          cur = s.Scan();
          if (errs.Len() > 0) return errs.Err();
          if (cur.tok != Token::STRING) return fail("expected value");
          if (auto err = unquoteInPlace(cur.lit)) return fail(err.Message());
          value = std::move(cur.lit);
          cur = s.Scan();
          if (errs.Len() > 0) return errs.Err();
          if (!endsLine(cur.tok)) return fail("expected EOL, EOF, or comment");
        }
        auto r = set_detail::set(c, config, sect, sub, name, blank, value, false);
        if (r.err) return failWith(r.err);
        if (r.deferred) deferred.Keep({cur.pos, 0, std::move(name), blank, std::move(value)}, sect, sub, kept);
        break;
      }
      default:
        if (sect.empty()) return fail("expected section header");
        return fail("expected section header or variable declaration");
    }
  }
}

}  // namespace

platform::Error ReadStringInto(Ref config, std::string_view text) {
  try {
    set_detail::Collector c;
    std::unique_ptr<token::FileSet> fset;
    Replay deferred;
    // A statement ends its line: at most one per line (up front only for
    // files of common size; larger ones grow as they go).
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    deferred.statements.reserve(std::min<std::size_t>(lines, 4096));
    deferred.headers.reserve(std::min<std::size_t>(lines / 2 + 1, 2048));
    if (auto err = readIntoPass(c, config, text, fset, deferred)) return err;
    // The second pass: the subsection maps.
    for (const Deferred& d : deferred.statements) {
      const Header& h = deferred.headers[d.header];
      auto r = set_detail::set(c, config, h.sect, h.sub, d.name, d.blank, d.value, true);
      if (r.err) return platform::Errorf("%s: %w", fset->PositionOf(d.pos).String(), r.err);
    }
    return c.Done();
  } catch (const std::exception& e) {
    return platform::Error(std::make_shared<AbnormalError>(e.what()));
  } catch (...) {
    return platform::Error(std::make_shared<AbnormalError>("unknown exception"));
  }
}

platform::Error ReadInto(Ref config, std::istream& in) {
  std::string text;
  try {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception& e) {
    return platform::Errorf("read: %s", e.what());
  }
  if (in.bad()) return platform::NewError("read: input stream failed");
  return ReadStringInto(config, text);
}

}  // namespace tarnisol::gcfg
