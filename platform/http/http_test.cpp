// Tests of the HTTP rules that need no network: field names, hop-by-hop
// removal, request framing, the message parser's limits, proxy choice from
// the environment's variables, URLs, cookies, the copy-buffer pool, and the
// messages for key pairs that cannot serve.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>

#include "platform/net/conn.hpp"
#include "platform/http/cookie.hpp"
#include "platform/http/http.hpp"
#include "platform/http/parser.hpp"
#include "platform/http/request_head.hpp"
#include "platform/http/url.hpp"
#include "tests/support/bad_key_pairs.hpp"

namespace tarnisol::platform::http {
namespace {

// Canonical form puts a capital at the start and after each hyphen and lowers the other letters,
// so "x-a1b-9c" becomes "X-A1b-9c". A name with a space or colon is no token and comes back byte
// for byte.
TEST(Header, CanonicalKeys) {
  const std::pair<std::string, std::string> cases[] = {
      {"x-forwarded-for", "X-Forwarded-For"},
      {"CONTENT-TYPE", "Content-Type"},
      {"uSER-aGENT", "User-Agent"},
      {"te", "Te"},
      {"a-b-c", "A-B-C"},
      {"x-forwarded-for-and-more", "X-Forwarded-For-And-More"},  // longer than a short string
      {"-a", "-A"},
      {"host", "Host"},
      {"x-a1b-9c", "X-A1b-9c"},
      {"content-location", "Content-Location"},    // 16 bytes
      {"content-locations", "Content-Locations"},  // 17
      {"x_under.score", "X_under.score"},
      {"foo bar", "foo bar"},  // not a token: unchanged
      {"x:y", "x:y"},
      {"x-forwarded:for", "x-forwarded:for"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
    // Add and Set write the same name (from a name at the very end of its
    // buffer, so nothing past it is read).
    auto exact = std::make_unique<char[]>(in.size());
    // The array holds just the bytes of the name with no terminator, so the length of the view is
    // the only thing that tells Add and Set where to stop.
    std::copy(in.begin(), in.end(), exact.get());
    Header h;
    h.Add(std::string_view(exact.get(), in.size()), "v");
    h.Set("X-Other", "w");
    h.Set(std::string_view(exact.get(), in.size()), "u");
    // Two fields, not three: the second Set passes the raw spelling and must find the field that
    // Add stored under its canonical name. Fields()[0] then shows that the value was replaced in
    // place, ahead of X-Other.
    ASSERT_EQ(h.Size(), 2u) << in;
    EXPECT_EQ(h.Fields()[0].first, want) << in;
    EXPECT_EQ(h.Fields()[0].second, "u") << in;
  }
}

TEST(Header, MultiValuedOperations) {
  Header h;
  h.Add("set-cookie", "a=1");
  h.Add("Set-Cookie", "b=2");
  h.Add("Host", "x");
  // Get returns the first of several values, in the order they were added, while Values returns
  // them all.
  EXPECT_EQ(h.Get("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.Values("set-cookie").size(), 2u);
  EXPECT_EQ(h.Fields()[0].first, "Set-Cookie");
  // Set on a name with two values leaves one field, so both earlier values are gone afterwards.
  h.Set("Set-Cookie", "c=3");
  ASSERT_EQ(h.Values("Set-Cookie").size(), 1u);
  EXPECT_EQ(h.Get("Set-Cookie"), "c=3");
  EXPECT_TRUE(h.Has("host"));
  h.Del("HOST");
  EXPECT_FALSE(h.Has("Host"));
  h.Set("Empty", "");
  // Get gives "" both for a field with an empty value and for one that is absent, so only Has
  // tells the two apart.
  EXPECT_TRUE(h.Has("Empty"));
  EXPECT_EQ(h.Get("Missing"), "");
}

TEST(Header, HopByHopRemoval) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> in;
    std::set<std::string> keep;
  };
  // A Connection field is itself removed, together with the names it lists. The rows also cover
  // two Connection fields, both of which count, and lists with stray blanks, empty items and mixed
  // case.
  const Case cases[] = {
      {{{"Connection", "keep-alive"}, {"Keep-Alive", "timeout=5"}, {"Accept", "*/*"}}, {"Accept"}},
      {{{"Connection", "X-Secret, x-other"}, {"X-Secret", "1"}, {"X-Other", "2"}, {"X-Kept", "3"}}, {"X-Kept"}},
      {{{"Connection", "close"}, {"Connection", "X-A"}, {"X-A", "1"}, {"X-B", "2"}}, {"X-B"}},
      {{{"Proxy-Connection", "keep-alive"},
        {"Proxy-Authenticate", "Basic"},
        {"Proxy-Authorization", "Basic eA=="},
        {"Te", "trailers"},
        {"Trailer", "X-T"},
        {"Transfer-Encoding", "chunked"},
        {"Upgrade", "websocket"},
        {"Host", "h"}},
       {"Host"}},
      // A client naming the forwarding header strikes its own copy only.
      {{{"Connection", "X-Forwarded-For"}, {"X-Forwarded-For", "1.2.3.4"}}, {}},
      // Listed names mixed with hop-by-hop ones, in any case, and fields
      // before the Connection field.
      {{{"x-early", "0"}, {"Connection", " Keep-Alive ,, x-EARLY,upgrade "}, {"Upgrade", "h2c"}, {"X-Late", "1"}},
       {"X-Late"}},
      {{{"Accept", "*/*"}, {"X-A", "1"}}, {"Accept", "X-A"}},
  };
  for (const auto& c : cases) {
    Header h;
    for (const auto& [k, v] : c.in) h.Add(k, v);
    RemoveHopByHopHeaders(h);
    // Only the names that remain are compared, as a set. The order of the fields and their values
    // are not checked here.
    std::set<std::string> got;
    for (const auto& [k, v] : h.Fields()) got.emplace(k);
    EXPECT_EQ(got, c.keep);
  }
}

// Names of every length up to a few words compare equal in any case of their
// letters, and unequal at one differing byte anywhere, including bytes that
// differ only in the case bit without being letters.
TEST(Header, CaseInsensitiveNames) {
  const std::pair<char, char> same[] = {{'a', 'A'}, {'z', 'Z'}, {'m', 'm'}, {'-', '-'}};
  // '@' and '`', '[' and '{', '^' and '~', and 0xC1 and 0xE1 each differ by 0x20, the case bit,
  // yet are not ASCII letter pairs. 0xC1 is 'A' with the top bit set, so it must not match 'a'
  // either; '0' and 'p' differ by 0x40 alone.
  const std::pair<char, char> differ[] = {{'a', 'b'}, {'@', '`'}, {'[', '{'}, {'^', '~'},
                                          {'\xc1', '\xe1'}, {'a', '\xc1'}, {'0', 'p'}};
  // Lengths 1 to 20 lie below, at and beyond 8 and 16 bytes, so a comparison that works in words
  // meets the special byte both inside a full word and in the leftover tail.
  for (std::size_t n = 1; n <= 20; ++n) {
    for (std::size_t at = 0; at < n; ++at) {
      // The filler differs in case at every position, so equality depends on folding the whole
      // name and not just the byte at `at`.
      std::string a(n, 'k'), b(n, 'K');
      for (auto [x, y] : same) {
        a[at] = x;
        b[at] = y;
        EXPECT_TRUE(EqualFoldASCII(a, b)) << a << " " << b;
      }
      for (auto [x, y] : differ) {
        a[at] = x;
        b[at] = y;
        EXPECT_FALSE(EqualFoldASCII(a, b)) << n << " " << at << " " << int(x);
        // The comparison has to be symmetric, so each unequal pair is tried in both orders.
        EXPECT_FALSE(EqualFoldASCII(b, a)) << n << " " << at << " " << int(x);
      }
    }
  }
  EXPECT_FALSE(EqualFoldASCII("Host", "Hos"));
}

// Views of a field stay on the same live bytes while the map grows past many
// blocks and table sizes, and when the map is moved.
TEST(Header, ViewsSurviveGrowthAndMoves) {
  Header h;
  h.Add("x-first", "value of the first field");
  // The field is a pair of views, taken before the map grows. Its pointers are held through 500
  // additions of 300-byte values and compared again at the end.
  const Header::Field first = h.Fields()[0];
  const std::string big(300, 'b');
  for (int i = 0; i < 500; ++i) h.Add("X-Field-" + std::to_string(i), big);
  // The replaced value does not overwrite the old bytes: the earlier view must still read the old
  // text, while Get returns the new one.
  h.Set("X-First", "longer value of the first field, now elsewhere");
  EXPECT_EQ(first.first, "X-First");
  EXPECT_EQ(first.second, "value of the first field");
  // One first field plus 500 numbered ones. The Set above replaced a value and added nothing.
  ASSERT_EQ(h.Size(), 501u);
  const Header::Field last = h.Fields().back();

  Header moved(std::move(h));
  EXPECT_TRUE(h.Empty());
  ASSERT_EQ(moved.Size(), 501u);
  // Equal data pointers show that the move handed over the storage itself. A copy with the same
  // text would fail here, and views held by callers would dangle once the source went away.
  EXPECT_EQ(moved.Fields().back().second.data(), last.second.data());
  EXPECT_EQ(moved.Get("x-field-499"), big);
  Header assigned;
  // Assignment has to discard what the target already held, so "Gone" must no longer be at index 0
  // afterwards.
  assigned.Add("Gone", "x");
  assigned = std::move(moved);
  // The name bytes are still the ones first stored, after a Set of the same field and two moves.
  // Set keeps the stored name and exchanges only the value.
  EXPECT_EQ(assigned.Fields()[0].first.data(), first.first.data());
  EXPECT_EQ(assigned.Get("X-First"), "longer value of the first field, now elsewhere");
  // The emptied maps work as new ones.
  h.Add("a", "1");
  moved.Set("b", "2");
  EXPECT_EQ(h.Get("A"), "1");
  EXPECT_EQ(moved.Get("B"), "2");
}

// A copy owns its bytes: changes on either side leave the other as it was.
TEST(Header, CopiesAreIndependent) {
  Header h;
  h.Add("Host", "a");
  h.Add("X-Forwarded-For", "1.2.3.4");
  h.Add("Cookie", "k=" + std::string(40, 'c'));
  h.Del("Host");  // garbage the copy leaves behind
  Header c(h);
  // With Host deleted, X-Forwarded-For has moved up to index 0, which is the place this call and
  // the SetValue further down rely on.
  c.AppendValue(0, ", 5.6.7.8");
  c.Set("Cookie", "short");
  c.Add("Te", "trailers");
  EXPECT_EQ(h.Get("X-Forwarded-For"), "1.2.3.4");
  EXPECT_EQ(h.Get("Cookie"), "k=" + std::string(40, 'c'));
  EXPECT_FALSE(h.Has("Te"));
  h.SetValue(0, "9.9.9.9");
  Header assigned;
  assigned = c;
  // Clearing the source after the assignment shows that `assigned` keeps its own bytes and holds
  // no views into `c`.
  c.Clear();
  EXPECT_EQ(assigned.Get("X-Forwarded-For"), "1.2.3.4, 5.6.7.8");
  EXPECT_EQ(assigned.Get("Cookie"), "short");
  EXPECT_EQ(assigned.Get("Te"), "trailers");
  EXPECT_EQ(h.Get("X-Forwarded-For"), "9.9.9.9");
  EXPECT_TRUE(c.Empty());
}

// A long random run of changes (with copies, moves, clears, appends and values
// taken from the map itself) gives the same fields as a plain list of strings.
TEST(Header, ChangesMatchAPlainList) {
  using Model = std::vector<std::pair<std::string, std::string>>;
  // The list mixes spellings, lengths and one name that is not a token, "bad name", which is
  // stored unchanged and has to make NamesAreTokens false.
  const std::string names[] = {"host", "Set-Cookie", "x-a", "X-FORWARDED-FOR", "te", "bad name",
                               "X-A-Field-Name-That-Is-Longer-Than-Any-Short-String-And-Then-Some"};
  // The seed is fixed, so a failing step number can be reached again by running the test once
  // more.
  std::mt19937 rng(11);
  auto value = [&] {
    // About one value in five can be up to 599 bytes and the rest stay under 24, so both small and
    // large values are stored and replaced.
    std::string v(rng() % 5 == 0 ? rng() % 600 : rng() % 24, ' ');
    for (char& ch : v) ch = static_cast<char>('a' + rng() % 26);
    // An occasional carriage return makes the value unsafe, which ValuesAreSafe has to notice
    // whichever operation brought it in.
    if (!v.empty() && rng() % 40 == 0) v[rng() % v.size()] = '\r';
    return v;
  };
  // Returns the index of each field with that name in any case, in ascending order. The Set branch
  // and the final Get check depend on that order.
  auto find = [](const Model& m, std::string_view k) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < m.size(); ++i) {
      if (EqualFoldASCII(m[i].first, k)) at.push_back(i);
    }
    return at;
  };
  Header h;
  Model m;
  for (int step = 0; step < 20000; ++step) {
    const std::string& k = names[rng() % std::size(names)];
    // The index is only used by the cases that change or read an existing field, and those do
    // nothing on an empty list. The 0 merely avoids a remainder by zero.
    const std::size_t at = m.empty() ? 0 : rng() % m.size();
    switch (rng() % 10) {
      case 0:
      case 1: {
        std::string v = value();
        h.Add(k, v);
        m.emplace_back(CanonicalHeaderKey(k), v);
        break;
      }
      case 2:
      case 3: {
        std::string v = value();
        h.Set(k, v);
        auto same = find(m, k);
        if (same.empty()) {
          m.emplace_back(CanonicalHeaderKey(k), v);
        } else {
          m[same[0]].second = v;
          // Set keeps the first match and drops the later ones. Erasing from the back keeps the
          // remaining indexes right: with matches at 1, 4 and 6, it removes 6, then 4, and leaves
          // 1.
          for (std::size_t j = same.size(); j-- > 1;) m.erase(m.begin() + static_cast<std::ptrdiff_t>(same[j]));
        }
        break;
      }
      case 4:
        h.Del(k);
        std::erase_if(m, [&](const auto& f) { return EqualFoldASCII(f.first, k); });
        break;
      case 5:
        if (m.empty()) break;
        if (rng() % 2) {
          std::string v = value();
          h.SetValue(at, v);
          m[at].second = v;
        } else {
          std::string v = value();
          h.AppendValue(at, v);
          m[at].second += v;
        }
        break;
      case 6: {
        // Values that are views into the map itself.
        if (m.empty()) break;
        const std::string_view v = h.Fields()[at].second;
        // The expected text is copied before the map changes, since `v` points into the storage
        // that the next call works on.
        std::string want(v);
        switch (rng() % 3) {
          case 0:
            h.Add(k, v);
            m.emplace_back(CanonicalHeaderKey(k), want);
            break;
          case 1:
            // Source and target are the same field, so the new value overlaps the old: "abcdef"
            // must become "def".
            h.SetValue(at, v.substr(v.size() / 2));
            m[at].second = want.substr(want.size() / 2);
            break;
          default:
            // Appends a value to itself, so "ab" becomes "abab". Growing the value must not lose
            // the bytes still to be read.
            h.AppendValue(at, v);
            m[at].second += want;
        }
        break;
      }
      case 7: {
        Header c(h);
        // The extra field goes into the original after the copy was made, and the assignment back
        // must remove it. The model is therefore left alone.
        h.Add("X-Only-In-The-Old", "1");
        h = c;
        break;
      }
      case 8: {
        // Moves the map out and back again, which must leave the fields as they were, so the model
        // does not change here either.
        Header c(std::move(h));
        h = std::move(c);
        break;
      }
      default:
        // Clearing comes up about once in 200 steps, one case in ten times one chance in twenty,
        // so the map has time to grow between clears.
        if (rng() % 20 == 0) {
          h.Clear();
          m.clear();
        } else if (m.size() < 64 && rng() % 2) {
          // Appending a map to itself doubles it and must stop at the fields it had at the start.
          // The bound of 64 in the condition keeps the list from doubling without end: 63 fields
          // become 126 at most.
          h.Append(h);
          // The model needs a copy first, because a vector may not insert a range of its own
          // elements.
          const Model before = m;
          m.insert(m.end(), before.begin(), before.end());
        } else {
          Header other;
          std::string v = value();
          other.Add(k, v);
          h.Append(other);
          m.emplace_back(CanonicalHeaderKey(k), v);
        }
    }
    // The whole map is compared after each step, so a failure points at the operation that caused
    // it. The sizes are checked first because the loop indexes both lists.
    ASSERT_EQ(h.Size(), m.size()) << step;
    for (std::size_t i = 0; i < m.size(); ++i) {
      ASSERT_EQ(h.Fields()[i].first, m[i].first) << step << " " << i;
      ASSERT_EQ(h.Fields()[i].second, m[i].second) << step << " " << i;
    }
    ASSERT_EQ(h.Get(k), find(m, k).empty() ? std::string() : m[find(m, k)[0]].second) << step;
    // What the map says of all its fields holds for each.
    for (const auto& [name, v] : m) {
      // The check runs one way only. The map may answer false although all its names are good, for
      // instance once a bad one was deleted, but it must not answer true while a bad one is
      // present.
      ASSERT_TRUE(!h.NamesAreTokens() || ValidHeaderFieldName(name)) << step << " " << name;
      ASSERT_TRUE(!h.ValuesAreSafe() || SafeFieldValue(v)) << step;
    }
  }
}

TEST(Header, FieldValueAndHostBytes) {
  // Values of every length up to and past a few words, the refused byte at
  // every place.
  for (std::size_t n = 1; n <= 19; ++n) {
    // Up to 19 bytes the refused byte falls into a first word, a second word and the tail after
    // them.
    const std::string ok(n, 'v');
    EXPECT_TRUE(SafeFieldValue(ok)) << n;
    for (std::size_t at = 0; at < n; ++at) {
      for (char bad : {'\r', '\n', '\0'}) {
        std::string v = ok;
        v[at] = bad;
        EXPECT_FALSE(SafeFieldValue(v)) << n << " " << at << " " << int(bad);
      }
    }
  }
  EXPECT_TRUE(SafeFieldValue(""));
  // Apart from carriage return, line feed and NUL, control bytes pass here, as do DEL, bytes from
  // 0x80 up, blanks and quotes.
  EXPECT_TRUE(SafeFieldValue("\t\x0b\x0c\x0e\x1f\x7f\x80\xff \"a, b\""));

  // An empty host is accepted, and so are bytes outside ASCII. Whether a Host field must be
  // present at all is a separate question, settled when the whole head is checked.
  for (std::string_view h : {"", "web1", "127.0.0.1:8080", "[::1]:80", "a-b.c_d~e!$&'()*+,;=%41", "\xc3\xa9"}) {
    EXPECT_TRUE(ValidHostHeader(h)) << h;
  }
  for (char c : std::string_view("\x01\t\n\r \x7f/?#@\\\"<>{}|^`")) {
    EXPECT_FALSE(ValidHostHeader("a" + std::string(1, c) + "b")) << int(c);
  }
  // NUL needs its own check with an explicit length, as a view built from a plain literal would
  // end at it.
  EXPECT_FALSE(ValidHostHeader(std::string_view("a\0b", 3)));
}

TEST(Header, RequestFraming) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    bool ok;
    Framing::Kind kind;
    uint64_t length;
  };
  // Repeated lengths are accepted only when they agree, whether in two fields or in one list: "12,
  // 12" gives 12 and "12, 13" is refused. "chunked" is accepted only as the single coding, and
  // together with a Content-Length it is refused in either order.
  const Case cases[] = {
      {{}, true, Framing::kNone, 0},
      {{{"Content-Length", "12"}}, true, Framing::kLength, 12},
      {{{"Content-Length", "12"}, {"Content-Length", "12"}}, true, Framing::kLength, 12},
      {{{"Content-Length", "12, 12"}}, true, Framing::kLength, 12},
      {{{"Content-Length", "12"}, {"Content-Length", "13"}}, false, Framing::kNone, 0},
      {{{"Content-Length", "12, 13"}}, false, Framing::kNone, 0},
      {{{"Content-Length", "+12"}}, false, Framing::kNone, 0},
      {{{"Content-Length", "-1"}}, false, Framing::kNone, 0},
      {{{"Content-Length", "0x10"}}, false, Framing::kNone, 0},
      {{{"Content-Length", ""}}, false, Framing::kNone, 0},
      {{{"Transfer-Encoding", "chunked"}}, true, Framing::kChunked, 0},
      {{{"Transfer-Encoding", "Chunked"}}, true, Framing::kChunked, 0},
      {{{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}}, false, Framing::kNone, 0},
      {{{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}, false, Framing::kNone, 0},
      {{{"Transfer-Encoding", "gzip"}}, false, Framing::kNone, 0},
      {{{"Transfer-Encoding", "chunked, gzip"}}, false, Framing::kNone, 0},
      {{{"Transfer-Encoding", "gzip, chunked"}}, false, Framing::kNone, 0},
      {{{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}, false, Framing::kNone, 0},
      {{{"Transfer-Encoding", "identity"}}, false, Framing::kNone, 0},
  };
  for (const auto& c : cases) {
    Header h;
    std::string desc;
    for (const auto& [k, v] : c.fields) {
      h.Add(k, v);
      desc += k + ": " + v + "; ";
    }
    auto r = CheckRequestFraming(h);
    ASSERT_EQ(r.has_value(), c.ok) << desc;
    // Kind and length are compared only for accepted rows. In the refused rows those two columns
    // just fill the struct.
    if (c.ok) {
      EXPECT_EQ(r->kind, c.kind) << desc;
      EXPECT_EQ(r->length, c.length) << desc;
    }
  }
}

// Feeds raw request bytes to the request parser, `step` bytes at a time as
// the network may hand them over, and judges the head with the front
// server's own checks: the verdict's status, or "ok", the method, the target
// and the body bytes that came with the head.
std::string ParseHead(const std::string& raw, std::size_t step = SIZE_MAX) {
  detail::Parser p(true, kMaxHeaderBytes, kMaxHeaderFields);
  std::string buffered;
  std::size_t fed = 0;
  detail::Parser::Status st = detail::Parser::Status::kNeedMore;
  while (st != detail::Parser::Status::kError && !p.HeaderDone()) {
    // The input is used up and the head has not ended, which is neither a verdict nor an error.
    if (fed == raw.size()) return "incomplete";
    std::size_t n = std::min(step, raw.size() - fed);
    buffered.append(raw, fed, n);
    fed += n;
    // PutHead returns how many bytes it used. The rest stays in `buffered` and is offered again
    // with the next piece, so a line split between two reads is still seen whole.
    buffered.erase(0, p.PutHead(buffered, st));
  }
  // Whatever follows the head is added in one go, so the body part does not depend on `step`, and
  // both ways of feeding can be held to the same result.
  buffered.append(raw, fed);
  if (st == detail::Parser::Status::kError) return std::to_string(detail::RefusedHead(p).status);
  // The parser holds the version as one number, major times ten plus minor: 11 is split into 1 and
  // 1 for HTTP/1.1.
  auto v = detail::CheckRequestHead(p.method, p.target, p.version / 10, p.version % 10, p.header);
  std::string body;
  // This asks whether the framing is known, not whether the head was accepted. Chunks behind a
  // head refused with 417 are thus still examined, and a broken one turns the answer into 400.
  if (v.FramingKnown() && !p.Done() && v.framing.kind == Framing::kChunked && !buffered.empty()) {
    if (!detail::CheckBufferedBody(p, buffered, body).error.empty()) return "400";
  } else if (v.Accepted() && !p.Done()) {
    // The decoded body is never longer than the bytes it came from, so the buffer's size is enough
    // room. It is cut to the bytes produced afterwards.
    body.resize(buffered.size());
    std::size_t produced = 0;
    p.PutBody(buffered, body.data(), body.size(), produced, st);
    body.resize(produced);
  }
  // This comes after the chunk check on purpose. Returning the head's status earlier would report
  // 417 where the last row of the table expects 400.
  if (!v.Accepted()) return std::to_string(v.status);
  // The blank before the body is always written, so a request without one gives "ok GET / " with a
  // trailing blank.
  return "ok " + p.method + " " + p.target + " " + body;
}

TEST(Parser, HeadOutcomes) {
  // 70 << 10 is 71680 bytes in a single value, which must go over the parser's byte limit while
  // the field count stays small.
  std::string big(70 << 10, 'a');
  std::string many;
  for (int i = 0; i < 101; ++i) many += "X-F" + std::to_string(i) + ": v\r\n";
  std::string hundred;
  // With the Host line this makes 100 fields, which pass. The 101 generated above make 102 with
  // Host and must be refused with 431.
  for (int i = 0; i < 99; ++i) hundred += "X-F" + std::to_string(i) + ": v\r\n";
  const std::pair<std::string, std::string> cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "ok GET / "},
      {"POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc", "ok POST /p abc"},
      {"POST /p HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "ok POST /p abc"},
      // Smuggling shapes.
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n0\r\n\r\n", "400"},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nabcde", "400"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, identity\r\n\r\nGET /x HTTP/1.1\r\n\r\n", "400"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\nGET /x HTTP/1.1\r\n\r\n", "400"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", "400"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n-3\r\nabc\r\n0\r\n\r\n", "400"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n", "400"},
      // Limits.
      {"GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + big + "\r\n\r\n", "431"},
      {"GET / HTTP/1.1\r\nHost: a\r\n" + many + "\r\n", "431"},
      {"GET / HTTP/1.1\r\nHost: a\r\n" + hundred + "\r\n", "ok GET / "},
      // Malformed.
      {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nBad Name: v\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nHost: a\r\n", "incomplete"},
      // The checks on a parsed head.
      {"GET / HTTP/1.1\r\n\r\n", "400"},                        // HTTP/1.1 without Host
      {"GET / HTTP/1.0\r\n\r\n", "ok GET / "},                  // HTTP/1.0 may leave it out
      {"CONNECT a:443 HTTP/1.1\r\n\r\n", "ok CONNECT a:443 "},  // so may CONNECT
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400"},
      {"GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "400"},
      {"GET a/b HTTP/1.1\r\nHost: a\r\n\r\n", "400"},         // no origin form
      {"GET http://h/p HTTP/1.1\r\nHost: a\r\n\r\n", "ok GET http://h/p "},
      {"PUT / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\nx", "ok PUT / x"},
      {"PUT / HTTP/1.1\r\nHost: a\r\nExpect: later\r\nContent-Length: 1\r\n\r\nx", "417"},
      // A refused expectation does not hide broken chunks behind it.
      {"PUT / HTTP/1.1\r\nHost: a\r\nExpect: later\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "400"},
  };
  for (const auto& [raw, want] : cases) {
    EXPECT_EQ(ParseHead(raw), want) << raw.substr(0, 120);
    // Byte by byte, as a slow client sends it: the same verdict.
    EXPECT_EQ(ParseHead(raw, 1), want) << raw.substr(0, 120);
  }
}

TEST(ProxyEnv, Selection) {
  struct Case {
    ProxyConfig cfg;
    std::string url;
    std::string want;  // proxy URL text, "" for none, "error" for a failure
  };
  // A proxy given without a scheme is taken as http. In the exclusion list a bare domain covers
  // itself and its subdomains, a leading dot or "*." covers subdomains, and a port limits the
  // entry to that port: "example.com:8080" does not match a URL on the default port 80.
  const Case cases[] = {
      {{"proxy:3128", "", "", false}, "http://web1/api/test", "http://proxy:3128"},
      {{"http://proxy:3128", "", "", false}, "https://web1/", ""},
      {{"", "https://sp:8443", "", false}, "https://web1/", "https://sp:8443"},
      {{"http://p:1", "http://p:2", "", false}, "http://web1/", "http://p:1"},
      // Never for localhost and loopback addresses.
      {{"http://p:1", "", "", false}, "http://localhost:8080/", ""},
      {{"http://p:1", "", "", false}, "http://127.0.0.1/", ""},
      {{"http://p:1", "", "", false}, "http://127.9.9.9/", ""},
      {{"http://p:1", "", "", false}, "http://[::1]:80/", ""},
      // NO_PROXY forms.
      {{"http://p:1", "", "*", false}, "http://web1/", ""},
      {{"http://p:1", "", "web1", false}, "http://web1/", ""},
      {{"http://p:1", "", "example.com", false}, "http://a.example.com/", ""},
      {{"http://p:1", "", "example.com", false}, "http://example.com/", ""},
      {{"http://p:1", "", ".example.com", false}, "http://example.com/", "http://p:1"},
      {{"http://p:1", "", ".example.com", false}, "http://b.example.com/", ""},
      {{"http://p:1", "", "*.example.com", false}, "http://b.example.com/", ""},
      {{"http://p:1", "", "example.com:8080", false}, "http://example.com/", "http://p:1"},
      {{"http://p:1", "", "example.com:8080", false}, "http://example.com:8080/", ""},
      {{"http://p:1", "", "10.0.0.0/8", false}, "http://10.1.2.3/", ""},
      {{"http://p:1", "", "10.0.0.0/8", false}, "http://11.1.2.3/", "http://p:1"},
      {{"http://p:1", "", "10.1.2.3", false}, "http://10.1.2.3:99/", ""},
      {{"http://p:1", "", "10.1.2.3:80", false}, "http://10.1.2.3:99/", "http://p:1"},
      {{"http://p:1", "", " web2 , WEB1 ", false}, "http://web1/", ""},
      {{"http://p:1", "", "notexample.com", false}, "http://example.com/", "http://p:1"},
      // HTTP_PROXY is refused in a CGI environment.
      {{"http://p:1", "", "", true}, "http://web1/", "error"},
      {{"", "http://p:2", "", true}, "https://web1/", "http://p:2"},
  };
  for (const auto& c : cases) {
    ProxySelector sel(c.cfg);
    auto u = ParseURL(c.url);
    ASSERT_TRUE(u) << c.url;
    auto r = sel.ProxyFor(*u);
    // The result has three states: an error, a success without a proxy, meaning a direct
    // connection, and a success holding a proxy URL. The CGI refusal touches HTTP_PROXY only, as
    // the last row still gets its https proxy.
    std::string got = !r ? "error" : (r->has_value() ? (*r)->String() : "");
    EXPECT_EQ(got, c.want) << c.url << " HTTP_PROXY=" << c.cfg.httpProxy << " NO_PROXY=" << c.cfg.noProxy;
  }
}

// Expected values from Go's url.PathUnescape (strict: a bad escape fails the
// text) and Python's urllib.parse.unquote_to_bytes (lenient: kept as it is).
TEST(URL, Unescape) {
  struct Case {
    std::string_view in;
    // No value means that strict decoding fails for the whole text. The lenient form keeps the bad
    // percent sign and goes on: in "%%41" the first one stays and "%41" becomes "A", giving "%A".
    std::optional<std::string_view> strict;
    std::string_view lenient;
  } cases[] = {
      {"", "", ""},
      {"abc", "abc", "abc"},
      {"a%20b+c", "a b+c", "a b+c"},
      {"%6c%6C", "ll", "ll"},
      {"100%25", "100%", "100%"},
      {"%e2%82%ac", "\xe2\x82\xac", "\xe2\x82\xac"},
      {std::string_view("%00x"), std::string_view("\0x", 2), std::string_view("\0x", 2)},
      {"%", std::nullopt, "%"},
      {"a%4", std::nullopt, "a%4"},
      {"%zz", std::nullopt, "%zz"},
      {"%4g", std::nullopt, "%4g"},
      {"%%41", std::nullopt, "%A"},
      {"%41%", std::nullopt, "A%"},
  };
  for (const auto& c : cases) {
    auto got = Unescape(c.in);
    // Comparing the optionals directly covers failure too, as two empty ones are equal, and an
    // empty result differs from no result.
    EXPECT_EQ(got, c.strict) << c.in;
    EXPECT_EQ(UnescapeLenient(c.in), c.lenient) << c.in;
  }
}

TEST(URL, ParseAndResolve) {
  auto u = ParseURL("https://user:pw@web1:8443/api/test?x=1&y=%20#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->userinfo, "user:pw");
  // The host member keeps its port, while Hostname and Port split it. For IPv6, Hostname also
  // drops the brackets, and CanonicalAddr puts them back before the port.
  EXPECT_EQ(u->host, "web1:8443");
  EXPECT_EQ(u->Hostname(), "web1");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->path, "/api/test");
  EXPECT_EQ(u->rawQuery, "x=1&y=%20");
  // The request target carries path and raw query only. User information and fragment are left
  // out, and "%20" stays encoded.
  EXPECT_EQ(u->RequestURI(), "/api/test?x=1&y=%20");
  EXPECT_EQ(CanonicalAddr(*u), "web1:8443");
  auto v6 = ParseURL("http://[::1]/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Hostname(), "::1");
  EXPECT_EQ(CanonicalAddr(*v6), "[::1]:80");
  // Without a port in the URL the scheme decides: 443 for https, 1080 for socks5, and 80 for http
  // as above. A port that is written out wins.
  for (auto [in, addr] : {std::pair{"https://h/", "h:443"}, {"https://[::1]:8443/x", "[::1]:8443"},
                          {"socks5://p", "p:1080"}, {"http://h:81", "h:81"}}) {
    auto p = ParseURL(in);
    ASSERT_TRUE(p) << in;
    EXPECT_EQ(CanonicalAddr(*p), addr) << in;
    // The text already in the string must survive, since the function appends. Its result has to
    // match what CanonicalAddr returns.
    std::string appended = "k|";
    AppendCanonicalAddr(appended, *p);
    EXPECT_EQ(appended, "k|" + CanonicalAddr(*p));
  }
  EXPECT_FALSE(ParseURL("http://web1:80x/"));
  EXPECT_FALSE(ParseURL("http://we b/"));

  auto base = ParseURL("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  // RFC 3986 section 5.4.1 examples.
  const std::pair<std::string, std::string> refs[] = {
      {"g", "http://a/b/c/g"},       {"./g", "http://a/b/c/g"},   {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},          {"//g", "http://g"},         {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},   {"..", "http://a/b/"},       {"../g", "http://a/b/g"},
      {"../..", "http://a/"},        {"../../g", "http://a/g"},   {"https://x/y", "https://x/y"},
  };
  // Take "../g" against /b/c/d;p: the last segment goes, leaving /b/c/, then ".." leads to /b/,
  // and "g" gives /b/g. A bare "?y" keeps the base path and replaces only the query.
  for (const auto& [ref, want] : refs) {
    auto r = ParseURL(ref);
    ASSERT_TRUE(r) << ref;
    EXPECT_EQ(ResolveReference(*base, *r).String(), want) << ref;
  }
}

TEST(Cookies, WriteAndRead) {
  Cookie c;
  c.name = "tarnisol-proxy-id";
  c.value = "abcdefghijklmnopqrstuvwxyzABCDEF";
  c.path = "/";
  c.sameSite = Cookie::SameSite::kStrict;
  EXPECT_EQ(c.String(), "tarnisol-proxy-id=abcdefghijklmnopqrstuvwxyzABCDEF; Path=/; SameSite=Strict");
  Cookie bad;
  bad.name = "a b";
  // A name with a blank is not a token, so the cookie is written as an empty string instead of a
  // malformed field. A blank in the value is allowed and makes the writer put quotes around it.
  EXPECT_EQ(bad.String(), "");
  Cookie spaced;
  spaced.name = "n";
  spaced.value = "a b";
  EXPECT_EQ(spaced.String(), "n=\"a b\"");

  Header h;
  h.Add("Cookie", "a=1; tarnisol-proxy-id=first; b=\"q\"");
  h.Add("Cookie", "tarnisol-proxy-id=second");
  auto all = ReadCookies(h);
  // Three pairs from the first field and one from the second. The quotes around "q" are removed on
  // reading.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2].value, "q");
  auto mine = ReadCookies(h, "tarnisol-proxy-id");
  // Cookies of the same name are all returned, in the order of the fields, so a caller that wants
  // one value has to choose.
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].value, "first");
}

// Expected: whether Go's net/http keeps n from "Cookie: n=<value>" (the
// ";" case by its byte rule, as there ";" ends the pair).
TEST(Cookies, ValueBytes) {
  struct Case {
    std::string_view value;
    bool valid;
  } cases[] = {
      {"", true},
      {"abc", true},
      {"a b", true},
      {"a,b", true},
      {"!#$%&'()*+-./:<=>?@[]^_`{|}~", true},
      {"a\"b", false},
      {"a;b", false},
      {"a\\b", false},
      {"a\x7f", false},
      {"a\x1f", false},
      {"a\tb", false},
      {"a\x80", false},
      {"\xff", false},
  };
  // Blank and comma count as valid although a blank makes the writer add quotes. A quote,
  // semicolon, backslash, control byte, DEL or byte from 0x80 up makes the value invalid.
  for (const auto& c : cases) EXPECT_EQ(ValidCookieValue(c.value), c.valid) << c.value;
}

TEST(BufferPool, GetPutDrop) {
  BufferPool pool(2);
  Buffer a = pool.Get();
  ASSERT_TRUE(a.data);
  EXPECT_EQ(a.size, 524288u);
  // The address is noted before the buffer moves into the pool, so the next Get can be shown to
  // return the same memory.
  char* pa = a.data.get();
  pool.Put(std::move(a));
  EXPECT_EQ(pool.Idle(), 1u);
  Buffer again = pool.Get();
  EXPECT_EQ(again.data.get(), pa);  // reused
  EXPECT_EQ(pool.Idle(), 0u);
  // An empty buffer is dropped, not pooled.
  pool.Put(Buffer{std::unique_ptr<char[]>(new char[1]), 0});
  pool.Put(Buffer{});
  EXPECT_EQ(pool.Idle(), 0u);
  // The pool keeps at most its bound.
  pool.Put(pool.Get());
  // The pool was empty, so the Get above made a new buffer and its Put left one idle. This one
  // fills the pool to its bound of two, and the third is dropped.
  pool.Put(Buffer{std::unique_ptr<char[]>(new char[BufferPool::kBufferSize]), BufferPool::kBufferSize});
  pool.Put(Buffer{std::unique_ptr<char[]>(new char[BufferPool::kBufferSize]), BufferPool::kBufferSize});
  EXPECT_EQ(pool.Idle(), 2u);
}

TEST(Status, Texts) {
  EXPECT_EQ(StatusText(502), "Bad Gateway");
  EXPECT_EQ(StatusText(431), "Request Header Fields Too Large");
  EXPECT_EQ(StatusText(301), "Moved Permanently");
  // A code without a known text gives an empty string, not an error.
  EXPECT_EQ(StatusText(299), "");
  // In HTTP, responses with a 1xx, 204 or 304 status carry no body, so a sender must not write one
  // for them.
  EXPECT_FALSE(BodyAllowedForStatus(204));
  EXPECT_FALSE(BodyAllowedForStatus(304));
  EXPECT_FALSE(BodyAllowedForStatus(101));
  EXPECT_TRUE(BodyAllowedForStatus(200));
}

// The listeners of the HTTP layer and of the blocking connections fail in
// one family: a second close is a net::OpError "close" over the same
// ErrClosed, so one identity check serves both.
// A certificate and key that cannot serve are refused with a message that
// names the file and says what is wrong with it.
TEST(KeyPair, WhatIsWrongWithWhichFile) {
  // The helper supplies the file pairs and judges the message. The lambda only turns the result
  // into text, where an empty string means that the pair was accepted.
  tarnisol::testing::ExpectBadKeyPairsRefused("http_test_pairs", [](const std::string& cert, const std::string& key) {
    Error e = LoadX509KeyPair(cert, key);
    return e ? e.Message() : std::string();
  });
}

TEST(NetErrors, OneFamilyAcrossLayers) {
  // Port 0 lets the system choose a free port, so the test does not collide with other listeners
  // on the machine.
  auto h = Listen("127.0.0.1:0");
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  auto t = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  // An Error tests true when it holds one, so these lines say that the first close succeeds. Only
  // the closes after them are expected to fail.
  EXPECT_FALSE((*h)->Close());
  EXPECT_FALSE((*t)->Close());
  const Error errs[] = {(*h)->Close(), (*t)->Close()};
  for (const Error& e : errs) {
    ASSERT_TRUE(e);
    const auto* op = As<net::OpError>(e);
    // This must stop the test on failure, as the pointer is used right below.
    ASSERT_NE(op, nullptr) << e.Message();
    EXPECT_EQ(op->Op(), "close");
    EXPECT_EQ(op->Net(), "tcp");
    EXPECT_TRUE(Is(e, ErrClosed)) << e.Message();
  }
  // Addr must still answer after the close, with the port the system chose, because the message
  // names the address.
  EXPECT_EQ(errs[0].Message(), "close tcp " + (*h)->Addr() + ": use of closed network connection");
  EXPECT_EQ(errs[1].Message(), "close tcp " + (*t)->Addr() + ": use of closed network connection");
}

}  // namespace
}  // namespace tarnisol::platform::http
