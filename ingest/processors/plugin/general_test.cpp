// The general-purpose packages: every function row called once through its
// invoker on a small input. Expected results are those of the script
// language's own standard library for the same call (digests: the example
// vectors of their standards, also given by python3's hashlib).
#include <unistd.h>
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ingest/processors/plugin/plugin.hpp"
#include "ingest/processors/plugin/stdlib.hpp"
#include "ipfix/ipfix.hpp"
#include "platform/sync/context.hpp"
#include "platform/error.hpp"
#include "platform/io/io.hpp"
#include "platform/net/net.hpp"
#include "platform/time/time.hpp"
#include "platform/text/uuid.hpp"

namespace tarnisol::plugin {
namespace {

using gcfg::Kind;
using gcfg::TypeInfo;
using platform::Error;

// The general-purpose packages this program offers, and the published
// library beside them.
const std::vector<std::string_view> kGeneralPaths = {
    "bufio", "bytes", "compress/gzip", "compress/zlib", "context", "crypto/hmac", "crypto/md5", "crypto/sha1", "crypto/sha256", "crypto/sha512",
    "crypto/subtle", "encoding/base64", "encoding/hex", "errors", "flag", "hash", "hash/adler32", "hash/crc32", "io",
    "io/fs", "math", "math/bits", "net", "path", "path/filepath", "regexp", "sort", "strconv", "strings", "time",
    "unicode", "unicode/utf8", "uuid",
};

// Arguments written as text, held as values of the parameter types.
class Args {
 public:
  // False when the parameter's type cannot be written as text.
  bool add(const TypeInfo* t, const std::string& text) {
    // The view points into a string held by texts_, not at the caller's text, and the Ref points
    // at the view. Both must stay where they are until the call is over, so each is stored in a
    // deque, whose emplace_back and push_back never move the elements already there. In a vector,
    // a second string argument could leave the first Ref dangling.
    if (t == gcfg::TypeOf<std::string_view>()) {
      views_.push_back(keep(text));
      refs.push_back({t, &views_.back()});
    } else if (t == gcfg::TypeOf<std::span<const uint8_t>>()) {
      // The bytes are those of the text itself, with no conversion, so a test may pass malformed
      // UTF-8 such as "\xff" and the function sees that one byte.
      const std::string& s = keep(text);
      spans_.emplace_back(reinterpret_cast<const uint8_t*>(s.data()), s.size());
      refs.push_back({t, &spans_.back()});
    } else if (t == gcfg::TypeOf<Error>()) {
      // Every error argument is made anew, so two arguments with the same text are still two error
      // objects. The errors.Is row with "x" and "x" relies on this to get false.
      errors_.push_back(platform::NewError(text));
      refs.push_back({t, &errors_.back()});
    } else {
      // For the remaining types the type description makes the object and its setters fill it in,
      // so number, bool and named string types need no case of their own here.
      std::shared_ptr<void> v = t->make();
      // The object stays at this address when the shared_ptr is moved into stores_ below, so p can
      // still be used for the Ref.
      void* p = v.get();
      if (t->kind == Kind::String && t->set_string != nullptr) t->set_string(p, text);
      else if (gcfg::IsSignedKind(t->kind)) t->set_int(p, std::stoll(text));
      else if (gcfg::IsUnsignedKind(t->kind)) t->set_uint(p, std::stoull(text));
      else if (t->kind == Kind::Bool) t->set_bool(p, text == "true");
      else if (t->kind == Kind::Float64 || t->kind == Kind::Float32) t->set_float(p, std::stod(text));
      else return false;
      stores_.push_back(std::move(v));
      refs.push_back({t, p});
    }
    return true;
  }
  // One Ref for each successful add(), in parameter order. They point into the containers below,
  // so the Args object has to outlive the call that uses them, and a copy of it would still refer
  // to the original's storage.
  std::vector<gcfg::Ref> refs;

 private:
  // Returns the stored copy and not the argument. Short strings keep their characters inside the
  // string object itself, so a view stays good only while that object does not move.
  const std::string& keep(const std::string& s) { return texts_.emplace_back(s); }
  std::deque<std::string> texts_;
  std::deque<std::string_view> views_;
  std::deque<std::span<const uint8_t>> spans_;
  std::deque<Error> errors_;
  std::vector<std::shared_ptr<void>> stores_;
};

// A result as text: errors by message ("nil" for none), byte lists in
// lower-case hexadecimal, references by what they refer to, named types and
// other values by their text form.
std::string text(const TypeInfo* t, const void* p) {
  // Errors are tested ahead of the null check and the kinds, so an error result always shows as
  // its message or "nil", whatever its type description says about its kind.
  if (t == gcfg::TypeOf<Error>()) {
    const Error& e = *static_cast<const Error*>(p);
    return e ? e.Message() : "nil";
  }
  if (p == nullptr) return "<none>";
  // The recursion prints the object pointed to, so a result held through a pointer reads the same
  // as one held directly. The const_cast is needed because deref takes a non-const pointer;
  // nothing is changed through it.
  if (t->kind == Kind::Pointer && t->deref != nullptr) return text(t->elem, t->deref(const_cast<void*>(p)));
  // Named types by their own text form ("1h30m0s" for a duration).
  if (t->named && t->to_string != nullptr) return t->to_string(p);
  // Byte arrays, such as digests, and byte lists share one form: "a b" gives 612062. Hexadecimal
  // keeps results that are not valid text readable and exact.
  if ((t->kind == Kind::Array || t->kind == Kind::Bytes) && t->elem == gcfg::TypeOf<uint8_t>()) {
    std::string out;
    for (std::size_t i = 0, n = t->len(p); i < n; i++) {
      // Two digits and the terminating zero that snprintf writes.
      char h[3];
      std::snprintf(h, sizeof h, "%02x", *static_cast<const uint8_t*>(t->index(const_cast<void*>(p), i)));
      out += h;
    }
    return out;
  }
  // Other lists as "[a b c]".
  if (t->kind == Kind::Slice) {
    // Elements are printed by this same function, so lists of byte lists work: "a,b,c" split into
    // two parts at "," gives "[61 622c63]". An empty list is "[]". An empty element leaves only
    // its separator, so the four parts of "a,b,,c" print as "[a b  c]" with two spaces.
    std::string out = "[";
    for (std::size_t i = 0, n = t->len(p); i < n; i++) {
      out += (i ? " " : "") + text(t->elem, t->index(const_cast<void*>(p), i));
    }
    return out + "]";
  }
  if (t->kind == Kind::String) return std::string(t->get_string(p));
  if (t->kind == Kind::Bool) return t->get_bool(p) ? "true" : "false";
  if (gcfg::IsSignedKind(t->kind)) return std::to_string(t->get_int(p));
  if (gcfg::IsUnsignedKind(t->kind)) return std::to_string(t->get_uint(p));
  if (t->kind == Kind::Float64 || t->kind == Kind::Float32) {
    const double f = t->get_float(p);
    // NaN and the infinities are spelled here because std::to_chars would write them as "nan" and
    // "inf", not in the form the expected texts use.
    if (std::isnan(f)) return "NaN";
    if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
    // The shortest text that reads back as the same number.
    char buf[32];
    // A 32-bit number must be narrowed to float before it is printed. The float nearest 0.1,
    // widened to double, would come out as 0.10000000149011612, while as a float its shortest text
    // is "0.1". The 32-byte buffer is enough, since the shortest form of a double takes at most 24
    // characters. A negative zero keeps its sign and prints as "-0".
    auto [end, ec] = t->kind == Kind::Float32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(f))
                                              : std::to_chars(buf, buf + sizeof buf, f);
    return std::string(buf, end);
  }
  // The last choices: a text form on a type that matched nothing above, or else the type's name in
  // angle brackets, so that a mismatch at least shows what came back.
  if (t->to_string != nullptr) return t->to_string(p);
  return "<" + t->name + ">";
}
// Prints a Value through its own type description, so callers need not know the static type of a
// result.
std::string text(const Value& v) { return text(v.Type(), v.Ref().ptr); }

// One row of the table in textCases(). The views refer to string literals, which live as long as
// the program.
struct TextCase {
  std::string_view path, name;
  // One text for each parameter, in order. Args::add() reads each according to the parameter's
  // declared type, so "108" is a number for a byte parameter and three characters for a string.
  std::vector<std::string> in;
  // All results of the call joined with ", ", as call() builds them. An error result is part of
  // this text: a successful Atoi of "-42" reads "-42, nil".
  std::string_view want;
};

// The shared fixture. gtest makes a new object of it for every test, so called_ starts empty each
// time. That is why the test that looks for uncalled functions runs all three case methods itself
// instead of relying on the tests before it.
class General : public ::testing::Test {
 protected:
  // gtest runs this once, before the first test of the suite, so both startups are done by the
  // time a test looks into Packages().
  static void SetUpTestSuite() {
    ipfix::Startup();
    Startup();
  }

  // Finds a declaration, or gives null when either the package or the name is unknown. As call()
  // and callRefs() both go through here, called_ fills up with no extra work in the cases.
  const Declaration* fn(std::string_view path, std::string_view name) {
    const NativePackage* p = Packages().Find(path);
    if (p == nullptr) return nullptr;
    const Declaration* d = p->Find(name);
    // The function is noted when it is looked up, before its call has succeeded. A call that then
    // fails is reported by the comparison in the case itself and does not show up a second time as
    // an uncalled function.
    if (d != nullptr && d->kind == DeclKind::Function) called_.insert(std::string(path) + " " + std::string(name));
    return d;
  }
  // The results of one call, joined with ", ".
  std::string call(std::string_view path, std::string_view name, const std::vector<std::string>& in) {
    // Problems met before there is a result come back as texts in angle brackets. The comparison
    // in textCases() then fails with a readable reason, and the rows after it still run.
    const Declaration* d = fn(path, name);
    if (d == nullptr) return "<no row>";
    const gcfg::Signature* sig = d->Type()->signature;
    // The counts must agree before the loop below indexes sig->in with the positions of in.
    if (sig == nullptr || sig->in.size() != in.size()) return "<other parameters>";
    Args args;
    for (std::size_t i = 0; i < in.size(); i++) {
      if (!args.add(sig->in[i], in[i])) return "<parameter " + sig->in[i]->name + ">";
    }
    std::vector<Value> out;
    // This error means that the invoker could not make the call. An error returned by the called
    // function is something else: it is one of the values in out and is printed with them, as in
    // the Atoi row for "4x".
    if (Error err = d->Call(args.refs, out)) return "<call: " + err.Message() + ">";
    std::string joined;
    // The separator goes before every result but the first, so one result stands alone and a
    // function without results gives an empty text.
    for (std::size_t i = 0; i < out.size(); i++) joined += (i ? ", " : "") + text(out[i]);
    return joined;
  }
  // The counterpart of call() for arguments that already exist as objects. The Refs point at the
  // caller's own variables, so a function that writes to its argument, such as io.ReadFull or
  // sort.Ints, changes what the caller sees afterwards.
  std::vector<Value> callRefs(std::string_view path, std::string_view name, std::initializer_list<gcfg::Ref> args) {
    std::vector<Value> out;
    const Declaration* d = fn(path, name);
    if (d == nullptr) {
      // Not a fatal failure, and the caller gets an empty list. Callers therefore check the size
      // first or use at(0), which throws on an empty list where out[0] would be undefined.
      ADD_FAILURE() << path << " " << name << ": no row";
      return out;
    }
    Error err = d->Call(args, out);
    EXPECT_FALSE(err) << path << " " << name << ": " << err.Message();
    return out;
  }

  // The cases are methods and not test bodies so that one fixture object can run all three and
  // gather their names in one called_. They return void because the ASSERT macros need that. A
  // failed ASSERT leaves only the method it stands in, not the test that called it.
  void textCases();
  void valueCases();
  void compressionCases();

  // Names in the form "path name", for example "math/bits Len8". EveryFunctionRowIsCalled builds
  // its keys in the same form, and the two must stay alike.
  std::set<std::string> called_;
};

// Runs every row of the table through call() and compares texts. A function whose parameters can
// be written as text needs only a row here. Readers, lists of strings, times and other objects
// belong in valueCases().
void General::textCases() {
  // Two rows worked through: Add32 of 4294967295, 1 and a carry of 1 is 4294967297, which is 2^32
  // + 1, so the sum is 1 and the carry 1. Mul64 of 2^64 - 1 and 2 is 2^65 - 2, so the high half is
  // 1 and the low half 18446744073709551614. Literals such as "\xc3\x80" "B" are split because a
  // hexadecimal escape takes in every hex digit that follows, and B is one.
  const std::vector<TextCase> cases = {
      {"crypto/md5", "Sum", {"abc"}, "900150983cd24fb0d6963f7d28e17f72"},
      {"crypto/sha1", "Sum", {"abc"}, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"crypto/sha256", "Sum224", {"abc"}, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {"crypto/sha256", "Sum256", {"abc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"crypto/sha512", "Sum384", {"abc"},
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {"crypto/sha512", "Sum512", {"abc"},
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"crypto/hmac", "Equal", {"mac", "mac"}, "true"},
      {"crypto/subtle", "ConstantTimeCompare", {"abc", "abd"}, "0"},

      {"errors", "New", {"boom"}, "boom"},
      // Two errors made apart are distinct even with one text.
      {"errors", "Is", {"x", "x"}, "false"},
      {"errors", "Unwrap", {"plain"}, "nil"},

      {"strconv", "Atoi", {"-42"}, "-42, nil"},
      {"strconv", "Atoi", {"4x"}, "0, strconv.Atoi: parsing \"4x\": invalid syntax"},
      {"strconv", "FormatBool", {"true"}, "true"},
      {"strconv", "FormatInt", {"-255", "16"}, "-ff"},
      {"strconv", "FormatUint", {"255", "2"}, "11111111"},
      {"strconv", "Itoa", {"-7"}, "-7"},
      {"strconv", "ParseBool", {"T"}, "true, nil"},
      {"strconv", "ParseFloat", {"1.5e3", "64"}, "1500, nil"},
      {"strconv", "ParseInt", {"-0x1f", "0", "64"}, "-31, nil"},
      {"strconv", "ParseUint", {"0b101", "0", "8"}, "5, nil"},
      {"strconv", "CanBackquote", {"a`b"}, "false"},
      {"strconv", "FormatFloat", {"3.14159", "102", "2", "64"}, "3.14"},   // 'f'
      {"strconv", "FormatFloat", {"2.5", "102", "0", "64"}, "2"},          // to even
      {"strconv", "FormatFloat", {"1e21", "103", "-1", "64"}, "1e+21"},    // 'g'
      {"strconv", "FormatFloat", {"0.000001234", "101", "3", "64"}, "1.234e-06"},  // 'e'
      {"strconv", "FormatFloat", {"0.1", "103", "-1", "32"}, "0.1"},
      {"strconv", "Quote", {"h\xc3\xa9\n\x01\xff"}, "\"h\xc3\xa9\\n\\x01\\xff\""},
      {"strconv", "QuoteToASCII", {"h\xc3\xa9"}, "\"h\\u00e9\""},
      {"strconv", "QuoteRune", {"9731"}, "'\xe2\x98\x83'"},  // ☃
      // The 64-bit ends, with int bases and bit sizes.
      {"strconv", "ParseInt", {"-9223372036854775808", "10", "64"}, "-9223372036854775808, nil"},
      {"strconv", "ParseUint", {"18446744073709551615", "10", "64"}, "18446744073709551615, nil"},
      {"strconv", "FormatUint", {"18446744073709551615", "16"}, "ffffffffffffffff"},
      {"strconv", "FormatInt", {"-9223372036854775808", "36"}, "-1y2p0ij32e8e8"},

      {"strings", "Compare", {"a", "b"}, "-1"},
      {"strings", "Contains", {"seafood", "foo"}, "true"},
      {"strings", "ContainsAny", {"failure", "ui"}, "true"},
      {"strings", "ContainsAny", {"", ""}, "false"},
      {"strings", "ContainsRune", {"aardvark", "97"}, "true"},
      {"strings", "ContainsRune", {"a\xff", "65533"}, "true"},  // U+FFFD finds an invalid byte
      {"strings", "Count", {"cheese", "e"}, "3"},
      {"strings", "Count", {"five", ""}, "5"},
      {"strings", "Cut", {"k=v=w", "="}, "k, v=w, true"},
      {"strings", "Cut", {"abc", "x"}, "abc, , false"},
      {"strings", "Fields", {"  foo bar\xc2\xa0" "baz\xe2\x80\x83 "}, "[foo bar baz]"},  // NO-BREAK SPACE, EM SPACE
      {"strings", "HasPrefix", {"golang", "go"}, "true"},
      {"strings", "HasSuffix", {"golang", "ng"}, "true"},
      {"strings", "Index", {"chicken", "ken"}, "4"},
      {"strings", "Index", {"x", ""}, "0"},
      {"strings", "IndexAny", {"golang", "ny"}, "4"},
      {"strings", "IndexAny", {"a\xff" "b", "\xef\xbf\xbd"}, "1"},
      {"strings", "IndexByte", {"golang", "108"}, "2"},
      {"strings", "IndexRune", {"chicken", "107"}, "4"},
      {"strings", "IndexRune", {"a\xc3\xa9", "233"}, "1"},
      {"strings", "IndexRune", {"abc", "1114112"}, "-1"},  // no character
      {"strings", "LastIndex", {"go gopher", "go"}, "3"},
      {"strings", "LastIndex", {"abc", ""}, "3"},
      {"strings", "LastIndexByte", {"go gopher", "111"}, "4"},
      {"strings", "Replace", {"oink oink oink", "k", "ky", "2"}, "oinky oinky oink"},
      {"strings", "Replace", {"oink oink oink", "oink", "moo", "-1"}, "moo moo moo"},
      // An empty old text matches before every character and at the end.
      {"strings", "Replace", {"a\xc3\xa9", "", "-", "-1"}, "-a-\xc3\xa9-"},
      {"strings", "Replace", {"abc", "", "-", "2"}, "-a-bc"},
      {"strings", "ReplaceAll", {"oink oink", "o", "0"}, "0ink 0ink"},
      {"strings", "Split", {"a,b,,c", ","}, "[a b  c]"},
      {"strings", "Split", {"h\xc3\xa9llo", ""}, "[h \xc3\xa9 l l o]"},
      {"strings", "SplitAfter", {"a,b,c", ","}, "[a, b, c]"},
      {"strings", "SplitAfterN", {"a,b,c", ",", "2"}, "[a, b,c]"},
      {"strings", "SplitN", {"a,b,c,d", ",", "2"}, "[a b,c,d]"},
      {"strings", "SplitN", {"a,b", ",", "0"}, "[]"},
      {"strings", "SplitN", {"abc", "", "2"}, "[a bc]"},
      {"strings", "ToTitle", {"\xc7\x86x"}, "\xc7\x85X"},  // ǆx to ǅX
      {"strings", "Trim", {"\xc2\xa1\xc2\xa1Hello, Gophers!!!", "!\xc2\xa1"}, "Hello, Gophers"},
      {"strings", "TrimLeft", {"xxhixx", "x"}, "hixx"},
      {"strings", "TrimRight", {"xxhixx", "x"}, "xxhi"},
      {"strings", "TrimPrefix", {"prefix-body", "prefix-"}, "body"},
      {"strings", "TrimSuffix", {"a.go", ".go"}, "a"},
      {"strings", "EqualFold", {"Go", "GO"}, "true"},
      {"strings", "ToLower", {"\xc3\x80" "B"}, "\xc3\xa0" "b"},  // "ÀB"
      {"strings", "ToUpper", {"h\xc3\xa9llo"}, "H\xc3\x89LLO"},
      {"strings", "TrimSpace", {"\t a b \n"}, "a b"},

      {"path", "Base", {"/a/b.txt"}, "b.txt"},
      {"path", "Base", {""}, "."},
      {"path", "Clean", {"a//b/../c/."}, "a/c"},
      {"path", "Dir", {"/a/b/"}, "/a/b"},
      {"path", "Ext", {"x.tar.gz"}, ".gz"},
      {"path", "IsAbs", {"/x"}, "true"},
      {"path", "Split", {"a/b/c.txt"}, "a/b/, c.txt"},

      {"path/filepath", "Base", {"/a/b.txt"}, "b.txt"},
      {"path/filepath", "Clean", {"a//b/../c/."}, "a/c"},
      {"path/filepath", "Dir", {"/a/b/"}, "/a/b"},
      {"path/filepath", "Ext", {"x.tar.gz"}, ".gz"},
      {"path/filepath", "IsAbs", {"/x"}, "true"},
      {"path/filepath", "Split", {"a/b/c.txt"}, "a/b/, c.txt"},

      // Characters by code point.
      {"unicode", "IsControl", {"10"}, "true"},
      {"unicode", "IsDigit", {"1635"}, "true"},     // ARABIC-INDIC DIGIT THREE
      {"unicode", "IsGraphic", {"32"}, "true"},
      {"unicode", "IsLetter", {"233"}, "true"},     // é
      {"unicode", "IsLower", {"97"}, "true"},
      {"unicode", "IsMark", {"769"}, "true"},       // COMBINING ACUTE ACCENT
      {"unicode", "IsNumber", {"189"}, "true"},     // ½
      {"unicode", "IsPrint", {"12288"}, "false"},   // IDEOGRAPHIC SPACE: only U+0020 is printable space
      {"unicode", "IsPunct", {"33"}, "true"},
      {"unicode", "IsSpace", {"133"}, "true"},      // NEXT LINE
      {"unicode", "IsSymbol", {"43"}, "true"},
      {"unicode", "IsTitle", {"453"}, "true"},      // ǅ
      {"unicode", "IsUpper", {"937"}, "true"},      // Ω
      {"unicode", "SimpleFold", {"107"}, "8490"},   // k to KELVIN SIGN
      {"unicode", "ToLower", {"65"}, "97"},
      {"unicode", "ToTitle", {"454"}, "453"},       // ǆ to ǅ
      {"unicode", "ToUpper", {"454"}, "452"},       // ǆ to Ǆ
      {"unicode", "To", {"0", "97"}, "65"},
      {"unicode", "To", {"3", "97"}, "65533"},      // no such case
      {"unicode", "To", {"2", "454"}, "453"},

      {"unicode/utf8", "AppendRune", {"a", "233"}, "61c3a9"},
      {"unicode/utf8", "AppendRune", {"", "55296"}, "efbfbd"},  // a surrogate is no character
      {"unicode/utf8", "DecodeLastRune", {"a\xc3\xa9"}, "233, 2"},
      {"unicode/utf8", "DecodeRune", {"\xc3"}, "65533, 1"},
      {"unicode/utf8", "FullRune", {"\xe2\x82"}, "false"},      // the start of a 3-byte encoding
      {"unicode/utf8", "FullRune", {"\xe2\x28"}, "true"},       // invalid: one byte of U+FFFD
      {"unicode/utf8", "FullRuneInString", {"\xed\xa0"}, "true"},  // a surrogate's start never completes
      {"unicode/utf8", "FullRuneInString", {"\xf0\x90\x80"}, "false"},
      {"unicode/utf8", "FullRuneInString", {""}, "false"},
      {"unicode/utf8", "RuneCount", {"h\xc3\xa9llo\xff"}, "6"},
      {"unicode/utf8", "RuneStart", {"169"}, "false"},  // 0xA9, a continuation byte
      {"unicode/utf8", "Valid", {"a\xc3\xa9"}, "true"},
      {"unicode/utf8", "DecodeLastRuneInString", {"a\xc3\xa9"}, "233, 2"},
      {"unicode/utf8", "DecodeRuneInString", {"\xff"}, "65533, 1"},
      {"unicode/utf8", "RuneCountInString", {"h\xc3\xa9llo"}, "5"},
      {"unicode/utf8", "RuneLen", {"65536"}, "4"},
      {"unicode/utf8", "ValidRune", {"55296"}, "false"},  // a surrogate
      {"unicode/utf8", "ValidString", {"a\xc0"}, "false"},

      {"net", "JoinHostPort", {"::1", "80"}, "[::1]:80"},
      {"net", "SplitHostPort", {"[::1]:80"}, "::1, 80, nil"},
      {"net", "ParseIP", {"::ffff:192.0.2.1"}, "192.0.2.1"},

      {"time", "FixedZone", {"EST", "-18000"}, "EST"},
      {"time", "LoadLocation", {"UTC"}, "UTC, nil"},
      {"time", "ParseDuration", {"1h30m"}, "1h30m0s, nil"},
      {"time", "ParseDuration", {"1x"}, "0s, time: unknown unit \"x\" in duration \"1x\""},

      {"uuid", "Parse", {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8"}, "6ba7b810-9dad-11d1-80b4-00c04fd430c8, nil"},

      // Byte lists (results in hexadecimal).
      {"bytes", "Compare", {"a", "b"}, "-1"},
      {"bytes", "Contains", {"seafood", "foo"}, "true"},
      {"bytes", "Count", {"cheese", "e"}, "3"},
      {"bytes", "Count", {"five", ""}, "5"},  // the gaps between characters
      {"bytes", "Equal", {"go", "go"}, "true"},
      {"bytes", "EqualFold", {"Go", "GO"}, "true"},
      {"bytes", "HasPrefix", {"golang", "go"}, "true"},
      {"bytes", "HasSuffix", {"golang", "ng"}, "true"},
      {"bytes", "Index", {"chicken", "ken"}, "4"},
      {"bytes", "IndexByte", {"golang", "108"}, "2"},  // 'l'
      {"bytes", "LastIndex", {"go gopher", "go"}, "3"},
      {"bytes", "LastIndexByte", {"go gopher", "111"}, "4"},  // 'o'
      {"bytes", "ToLower", {"\xc3\x80" "B"}, "c3a062"},
      {"bytes", "ToUpper", {"h\xc3\xa9llo"}, "48c3894c4c4f"},
      {"bytes", "TrimSpace", {"\t a b \n"}, "612062"},
      {"bytes", "ContainsAny", {"failure", "ui"}, "true"},
      {"bytes", "ContainsRune", {"a\xc3\xa9", "233"}, "true"},
      {"bytes", "Cut", {"k=v", "="}, "6b, 76, true"},
      {"bytes", "Fields", {" a  bc "}, "[61 6263]"},
      {"bytes", "IndexAny", {"golang", "ny"}, "4"},
      {"bytes", "IndexRune", {"chicken", "107"}, "4"},
      {"bytes", "Replace", {"oink oink", "k", "ky", "1"}, "6f696e6b79206f696e6b"},
      {"bytes", "ReplaceAll", {"aa", "", "-"}, "2d612d612d"},
      {"bytes", "Runes", {"h\xc3\xa9\xff"}, "[104 233 65533]"},
      {"bytes", "Split", {"a,b,,c", ","}, "[61 62  63]"},
      {"bytes", "SplitN", {"a,b,c", ",", "2"}, "[61 622c63]"},
      {"bytes", "ToTitle", {"\xc7\x86x"}, "c78558"},
      {"bytes", "Trim", {"xxhixx", "x"}, "6869"},
      {"bytes", "TrimLeft", {"xxhixx", "x"}, "68697878"},
      {"bytes", "TrimPrefix", {"prefix-body", "prefix-"}, "626f6479"},
      {"bytes", "TrimRight", {"xxhixx", "x"}, "78786869"},
      {"bytes", "TrimSuffix", {"a.go", ".go"}, "61"},

      {"encoding/hex", "DecodeString", {"48656c6c6f"}, "48656c6c6f, nil"},
      // What was decoded before the fault comes back with it.
      {"encoding/hex", "DecodeString", {"4g"}, ", encoding/hex: invalid byte: U+0067 'g'"},
      {"encoding/hex", "DecodeString", {"abc"}, "ab, encoding/hex: odd length hex string"},
      {"encoding/hex", "DecodeString", {"abz"}, "ab, encoding/hex: invalid byte: U+007A 'z'"},
      {"encoding/hex", "DecodeString", {"ab\x01"}, "ab, encoding/hex: invalid byte: U+0001"},
      {"encoding/hex", "DecodedLen", {"7"}, "3"},
      {"encoding/hex", "EncodedLen", {"5"}, "10"},
      {"encoding/hex", "EncodeToString", {"Hello"}, "48656c6c6f"},

      {"hash/adler32", "Checksum", {"Wikipedia"}, "300286872"},
      {"hash/crc32", "ChecksumIEEE", {"123456789"}, "3421780262"},

      {"math", "Abs", {"-2"}, "2"},
      {"math", "Acos", {"1"}, "0"},
      {"math", "Acosh", {"1"}, "0"},
      {"math", "Asin", {"0"}, "0"},
      {"math", "Asinh", {"0"}, "0"},
      {"math", "Atan", {"1"}, "0.7853981633974483"},
      {"math", "Atan2", {"1", "1"}, "0.7853981633974483"},
      {"math", "Atan2", {"0", "-1"}, "3.141592653589793"},
      {"math", "Atanh", {"1"}, "+Inf"},
      {"math", "Cbrt", {"27"}, "3"},
      {"math", "Cos", {"0"}, "1"},
      {"math", "Cosh", {"0"}, "1"},
      {"math", "Dim", {"5", "3"}, "2"},
      {"math", "Dim", {"inf", "inf"}, "NaN"},  // not the C library's +0
      {"math", "Dim", {"3", "5"}, "0"},
      {"math", "Erf", {"0"}, "0"},
      {"math", "Erfc", {"0"}, "1"},
      {"math", "Expm1", {"1e-10"}, "1.00000000005e-10"},
      {"math", "Frexp", {"8"}, "0.5, 4"},
      {"math", "Frexp", {"inf"}, "+Inf, 0"},
      {"math", "Hypot", {"3", "4"}, "5"},
      {"math", "Hypot", {"inf", "nan"}, "+Inf"},
      {"math", "Ldexp", {"0.5", "4"}, "8"},
      {"math", "Ldexp", {"1", "2000"}, "+Inf"},
      {"math", "Log1p", {"0"}, "0"},
      {"math", "Logb", {"8"}, "3"},
      {"math", "Logb", {"0"}, "-Inf"},
      {"math", "Modf", {"-3.5"}, "-3, -0.5"},
      {"math", "Modf", {"inf"}, "+Inf, NaN"},
      {"math", "Nextafter", {"1", "2"}, "1.0000000000000002"},
      {"math", "Nextafter", {"0", "-0"}, "0"},
      {"math", "Nextafter", {"-0", "0"}, "-0"},
      {"math", "Cbrt", {"-8"}, "-2"},
      {"math", "Cbrt", {"-0"}, "-0"},
      {"math", "Remainder", {"5", "3"}, "-1"},
      {"math", "Sin", {"0"}, "0"},
      {"math", "Sin", {"-0"}, "-0"},
      {"math", "Sinh", {"0"}, "0"},
      {"math", "Tan", {"0"}, "0"},
      {"math", "Tanh", {"inf"}, "1"},
      {"math", "Ceil", {"1.2"}, "2"},
      {"math", "Copysign", {"3", "-1"}, "-3"},
      {"math", "Exp", {"0"}, "1"},
      {"math", "Exp2", {"10"}, "1024"},
      {"math", "Float32bits", {"1"}, "1065353216"},
      {"math", "Float32frombits", {"1065353216"}, "1"},
      {"math", "Float64bits", {"1"}, "4607182418800017408"},
      {"math", "Float64frombits", {"4607182418800017408"}, "1"},
      {"math", "Floor", {"-1.5"}, "-2"},
      {"math", "Inf", {"-1"}, "-Inf"},
      {"math", "IsInf", {"-inf", "-1"}, "true"},
      {"math", "IsNaN", {"nan"}, "true"},
      {"math", "Log", {"1"}, "0"},
      {"math", "Log10", {"1000"}, "3"},
      {"math", "Log2", {"8"}, "3"},
      // +0 is the larger zero; an infinity wins over a NaN.
      {"math", "Max", {"-0", "0"}, "0"},
      {"math", "Min", {"-0", "0"}, "-0"},
      {"math", "Max", {"nan", "inf"}, "+Inf"},
      {"math", "Mod", {"7", "-3"}, "1"},
      {"math", "Mod", {"-7", "3"}, "-1"},
      {"math", "NaN", {}, "NaN"},
      {"math", "Pow", {"2", "10"}, "1024"},
      {"math", "Round", {"-2.5"}, "-3"},
      {"math", "RoundToEven", {"2.5"}, "2"},
      {"math", "Signbit", {"-0"}, "true"},
      {"math", "Sqrt", {"16"}, "4"},
      {"math", "Trunc", {"-1.7"}, "-1"},

      {"math/bits", "Add", {"1", "2", "0"}, "3, 0"},
      {"math/bits", "Add32", {"4294967295", "1", "1"}, "1, 1"},
      {"math/bits", "Add64", {"18446744073709551615", "1", "0"}, "0, 1"},
      {"math/bits", "LeadingZeros", {"1"}, "63"},
      {"math/bits", "LeadingZeros8", {"1"}, "7"},
      {"math/bits", "LeadingZeros16", {"1"}, "15"},
      {"math/bits", "LeadingZeros32", {"1"}, "31"},
      {"math/bits", "LeadingZeros64", {"0"}, "64"},
      {"math/bits", "Len", {"8"}, "4"},
      {"math/bits", "Len8", {"255"}, "8"},
      {"math/bits", "Len16", {"256"}, "9"},
      {"math/bits", "Len32", {"0"}, "0"},
      {"math/bits", "Len64", {"18446744073709551615"}, "64"},
      {"math/bits", "Mul", {"3", "4"}, "0, 12"},
      {"math/bits", "Mul32", {"4294967295", "4294967295"}, "4294967294, 1"},
      {"math/bits", "Mul64", {"18446744073709551615", "2"}, "1, 18446744073709551614"},
      {"math/bits", "OnesCount", {"255"}, "8"},
      {"math/bits", "OnesCount8", {"7"}, "3"},
      {"math/bits", "OnesCount16", {"65535"}, "16"},
      {"math/bits", "OnesCount32", {"4294967295"}, "32"},
      {"math/bits", "OnesCount64", {"18446744073709551615"}, "64"},
      {"math/bits", "ReverseBytes", {"1"}, "72057594037927936"},
      {"math/bits", "ReverseBytes16", {"4660"}, "13330"},
      {"math/bits", "ReverseBytes32", {"305419896"}, "2018915346"},
      {"math/bits", "ReverseBytes64", {"1"}, "72057594037927936"},
      // A negative count rotates right.
      {"math/bits", "RotateLeft", {"1", "-1"}, "9223372036854775808"},
      {"math/bits", "RotateLeft8", {"1", "9"}, "2"},
      {"math/bits", "RotateLeft16", {"1", "-1"}, "32768"},
      {"math/bits", "RotateLeft32", {"1", "31"}, "2147483648"},
      {"math/bits", "RotateLeft64", {"3", "63"}, "9223372036854775809"},
      {"math/bits", "Sub", {"0", "0", "1"}, "18446744073709551615, 1"},
      {"math/bits", "Sub32", {"5", "3", "1"}, "1, 0"},
      {"math/bits", "Sub64", {"0", "1", "0"}, "18446744073709551615, 1"},
      {"math/bits", "TrailingZeros", {"8"}, "3"},
      {"math/bits", "TrailingZeros8", {"0"}, "8"},
      {"math/bits", "TrailingZeros16", {"0"}, "16"},
      {"math/bits", "TrailingZeros32", {"16"}, "4"},
      {"math/bits", "TrailingZeros64", {"0"}, "64"},

      {"regexp", "MatchString", {"a+b", "xaab"}, "true, nil"},
      {"regexp", "MatchString", {"(", "x"}, "false, error parsing regexp: missing closing ): `(`"},
      {"regexp", "Match", {"^\\d+$", "123"}, "true, nil"},
      // The engine's parse failures in the library's words.
      {"regexp", "Compile", {"a**"}, "<none>, error parsing regexp: invalid nested repetition operator: `**`"},
      {"regexp", "Compile", {")"}, "<none>, error parsing regexp: unexpected ): `)`"},
      {"regexp", "Compile", {"[a"}, "<none>, error parsing regexp: missing closing ]: `[a`"},
      {"regexp", "Compile", {"\\8"}, "<none>, error parsing regexp: invalid escape sequence: `\\8`"},
      {"regexp", "Compile", {"x{1001}"}, "<none>, error parsing regexp: invalid repeat count: `{1001}`"},
  };
  for (const TextCase& c : cases) {
    // All rows share the one comparison below, so a failure would otherwise not say which function
    // it belongs to.
    SCOPED_TRACE(std::string(c.path) + " " + std::string(c.name));
    // EXPECT and not ASSERT, so one wrong row does not hide the rows after it.
    EXPECT_EQ(call(c.path, c.name, c.in), c.want);
  }
}

// A reader that hands out its text a byte at a time.
class Trickle : public platform::io::Reader {
 public:
  // Takes the text by value and keeps it, so the reader does not depend on the string it was made
  // from.
  explicit Trickle(std::string s) : s_(std::move(s)) {}
  // A result of one byte is allowed however large p is, so code that treats a short read as the
  // end of its input fails with this reader. The end is reported on a call of its own, with no
  // bytes, and again on every later call.
  platform::io::IOResult Read(std::span<uint8_t> p) override {
    // Tested before the empty buffer, so a reader that has run out reports the end even when asked
    // for nothing.
    if (pos_ == s_.size()) return {0, platform::ErrEOF};
    // With no room for p[0], this gives zero bytes and no error and leaves the position where it
    // was.
    if (p.empty()) return {0, {}};
    p[0] = static_cast<uint8_t>(s_[pos_++]);
    return {1, {}};
  }

 private:
  std::string s_;
  // Index of the next byte to hand out. It runs from 0 to s_.size(), and that last value means the
  // end.
  std::size_t pos_ = 0;
};

// Calls that need real objects as arguments or whose results are examined as objects. The variable
// out is assigned again by most calls, so a value needed later, such as parent, parsed or t, is
// copied out of it first.
void General::valueCases() {
  // Readers: a full read over short reads; too little before the end.
  namespace io = platform::io;
  Trickle abc("abc");
  // The Ref pairs the type io::Reader with an untyped address, so the address has to be that of
  // the Reader base and not simply that of the Trickle. Going through a reference to the base
  // makes sure of it.
  io::Reader& r1 = abc;
  // Two bytes of room for a text of three. As Trickle gives one byte at a time, ReadFull must read
  // twice to fill the buffer, and it leaves the "c" unread.
  std::vector<uint8_t> buf(2);
  std::span<uint8_t> two(buf);
  auto out = callRefs("io", "ReadFull", {{gcfg::TypeOf<io::Reader>(), &r1}, gcfg::RefOf(two)});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(text(out[0]), "2");
  EXPECT_EQ(text(out[1]), "nil");
  // The bytes arrive in buf itself, as the span passed to the call only refers to it.
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "ab");

  Trickle a("a");
  io::Reader& r2 = a;
  std::vector<uint8_t> four(4);
  std::span<uint8_t> span4(four);
  long least = 2;  // the language's int, as the count read is
  // One byte arrives and then the end, with 1 still below the required 2. The count of what was
  // read is returned along with an error that differs from a plain end of input.
  out = callRefs("io", "ReadAtLeast", {{gcfg::TypeOf<io::Reader>(), &r2}, gcfg::RefOf(span4), gcfg::RefOf(least)});
  ASSERT_EQ(out.size(), 2u);
  // As<long>() also checks the type of the result. The printed text alone would not tell a long
  // from another integer type.
  ASSERT_NE(out[0].As<long>(), nullptr);
  EXPECT_EQ(text(out[0]), "1");
  ASSERT_NE(out[1].As<Error>(), nullptr);
  EXPECT_TRUE(platform::Is(*out[1].As<Error>(), platform::ErrUnexpectedEOF));
  // A buffer smaller than the least wanted reads nothing.
  Trickle more("abcdef");
  io::Reader& r3 = more;
  long five = 5;
  // The buffer holds 4 bytes and 5 are required, so no amount of reading could succeed. The reader
  // has six bytes to give, which shows that the count of 0 does not come from a lack of input.
  out = callRefs("io", "ReadAtLeast", {{gcfg::TypeOf<io::Reader>(), &r3}, gcfg::RefOf(span4), gcfg::RefOf(five)});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(text(out[0]), "0");
  ASSERT_NE(out[1].As<Error>(), nullptr);
  EXPECT_EQ(out[1].As<Error>()->Message(), "short buffer");
  // The text was compared above; this compares with the error variable that the io package offers.
  // Address() gives the place of that variable, hence the cast back to Error.
  EXPECT_TRUE(platform::Is(*out[1].As<Error>(),
                           *static_cast<Error*>(Packages().Find("io")->Find("ErrShortBuffer")->Address())));

  // One error object is itself; Unwrap of a wrapped error gives the inner one.
  Error inner = platform::NewError("inner");
  // The %w verb keeps inner inside the new error. That link is what Is follows and what Unwrap
  // returns.
  Error wrapped = platform::Errorf("outer: %w", inner);
  out = callRefs("errors", "Is", {gcfg::RefOf(wrapped), gcfg::RefOf(inner)});
  EXPECT_EQ(text(out.at(0)), "true");
  out = callRefs("errors", "Unwrap", {gcfg::RefOf(wrapped)});
  ASSERT_NE(out.at(0).As<Error>(), nullptr);
  EXPECT_TRUE(platform::Is(*out[0].As<Error>(), inner));

  // Contexts: a cancelled child reports the package's Canceled error.
  out = callRefs("context", "Background", {});
  ASSERT_EQ(out.size(), 1u);
  const auto* bg = out[0].As<platform::Context>();
  ASSERT_NE(bg, nullptr);
  // A copy, because out, and the context in it, is replaced on each pass of the loop below while
  // the parent is needed in both.
  platform::Context parent = *bg;
  for (std::string_view name : {"WithCancel", "WithTimeout"}) {
    SCOPED_TRACE(name);
    // Long enough never to run out during the test, so the timed context ends by the call to
    // cancel and reports Canceled, not a passed deadline.
    platform::Duration hour = platform::Hour;
    out = name == "WithCancel" ? callRefs("context", name, {gcfg::RefOf(parent)})
                               : callRefs("context", name, {gcfg::RefOf(parent), gcfg::RefOf(hour)});
    ASSERT_EQ(out.size(), 2u);
    const auto* child = out[0].As<platform::Context>();
    const auto* cancel = out[1].As<platform::CancelFunc>();
    ASSERT_TRUE(child != nullptr && cancel != nullptr);
    // Checked before the cancel, so that the error found afterwards is known to come from it.
    EXPECT_FALSE(child->Err());
    (*cancel)();
    EXPECT_TRUE(platform::Is(child->Err(), platform::ErrCanceled));
    // The same error reached through the package's own variable, which is how a script would
    // compare it.
    EXPECT_TRUE(platform::Is(child->Err(), *static_cast<Error*>(Packages().Find("context")->Find("Canceled")->Address())));
  }

  // Times: parsing with a layout constant of the package, in a zone; ages.
  std::string_view layout = platform::RFC3339, value = "2006-01-02T15:04:05-07:00";
  out = callRefs("time", "Parse", {gcfg::RefOf(layout), gcfg::RefOf(value)});
  ASSERT_EQ(out.size(), 2u);
  ASSERT_NE(out[0].As<platform::Time>(), nullptr);
  // 15:04:05 at seven hours behind UTC is 22:04:05 UTC on 2 January 2006, which is 1136239445.
  EXPECT_EQ(out[0].As<platform::Time>()->Unix(), 1136239445);
  EXPECT_EQ(text(out[1]), "nil");
  // Kept as a fixed moment in the past for the checks of Now, Since and Until below.
  platform::Time parsed = *out[0].As<platform::Time>();

  std::string_view local = "2006-01-02 15:04:05";
  std::string_view localLayout = "2006-01-02 15:04:05";
  platform::LocationPtr east = platform::FixedZone("EAST", 3600);
  out = callRefs("time", "ParseInLocation", {gcfg::RefOf(localLayout), gcfg::RefOf(local), gcfg::RefOf(east)});
  ASSERT_NE(out.at(0).As<platform::Time>(), nullptr);
  // The text names no zone, so the one passed in decides. 15:04:05 one hour ahead of UTC is
  // 14:04:05 UTC, eight hours before the moment parsed above: 1136239445 - 28800 = 1136210645.
  EXPECT_EQ(out[0].As<platform::Time>()->Unix(), 1136210645);

  long long ms = 1500;  // the language's int64
  out = callRefs("time", "UnixMilli", {gcfg::RefOf(ms)});
  ASSERT_NE(out.at(0).As<platform::Time>(), nullptr);
  EXPECT_EQ(out[0].As<platform::Time>()->UnixMilli(), 1500);

  out = callRefs("time", "Now", {});
  ASSERT_NE(out.at(0).As<platform::Time>(), nullptr);
  platform::Time now = *out[0].As<platform::Time>();
  // Only the order is checked, since the current time differs on every run. It needs a machine
  // clock set later than January 2006.
  EXPECT_GT(now.Unix(), parsed.Unix());
  out = callRefs("time", "Since", {gcfg::RefOf(parsed)});
  ASSERT_NE(out.at(0).As<platform::Duration>(), nullptr);
  EXPECT_GT(*out[0].As<platform::Duration>(), platform::Duration(0));
  // Until is the time still to go, so for a moment in the past it is negative where Since was
  // positive.
  out = callRefs("time", "Until", {gcfg::RefOf(parsed)});
  ASSERT_NE(out.at(0).As<platform::Duration>(), nullptr);
  EXPECT_LT(*out[0].As<platform::Duration>(), platform::Duration(0));

  // Addresses: a literal needs no resolver; the machine's own addresses.
  std::string_view literal = "192.0.2.7";
  out = callRefs("net", "LookupIP", {gcfg::RefOf(literal)});
  ASSERT_EQ(out.size(), 2u);
  const auto* ips = out[0].As<std::vector<platform::net::IP>>();
  ASSERT_TRUE(ips != nullptr && ips->size() == 1);
  EXPECT_EQ((*ips)[0].String(), "192.0.2.7");
  // The addresses depend on the machine, so only the number of results and the missing error can
  // be checked.
  out = callRefs("net", "InterfaceAddrs", {});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(text(out[1]), "nil");

  // Joined paths are cleaned; no elements give the empty text.
  for (std::string_view pkg : {"path", "path/filepath"}) {
    SCOPED_TRACE(pkg);
    // The first list has an empty element, which is skipped, and one with "..": a/b/../c is
    // cleaned to a/c. In the last list the trailing slash of "y/" goes too.
    std::vector<std::string> elems = {"a", "", "b/../c"}, none, rooted = {"/x", "y/"};
    EXPECT_EQ(text(callRefs(pkg, "Join", {gcfg::RefOf(elems)}).at(0)), "a/c");
    // The empty text here differs from Base, which gives "." for an empty path in the rows of
    // textCases().
    EXPECT_EQ(text(callRefs(pkg, "Join", {gcfg::RefOf(none)}).at(0)), "");
    EXPECT_EQ(text(callRefs(pkg, "Join", {gcfg::RefOf(rooted)}).at(0)), "/x/y");
  }
  std::vector<std::string> words3 = {"a", "b", "c"};
  std::string_view dash = "-";
  EXPECT_EQ(text(callRefs("strings", "Join", {gcfg::RefOf(words3), gcfg::RefOf(dash)}).at(0)), "a-b-c");

  // Dates are normalised; Unix counts are instants.
  platform::LocationPtr utc = platform::UTC();
  int64_t y = 2009, d = 10, hh = 23, zero = 0;
  platform::Month nov = platform::timeconsts::November;
  // The order is year, month, day, hour, minute, second, nanosecond and zone, so zero stands for
  // the last three numbers. 23:00 UTC on 10 November 2009 is 1257894000.
  out = callRefs("time", "Date", {gcfg::RefOf(y), gcfg::RefOf(nov), gcfg::RefOf(d), gcfg::RefOf(hh), gcfg::RefOf(zero),
                                  gcfg::RefOf(zero), gcfg::RefOf(zero), gcfg::RefOf(utc)});
  ASSERT_NE(out.at(0).As<platform::Time>(), nullptr);
  EXPECT_EQ(out[0].As<platform::Time>()->Unix(), 1257894000);
  int64_t y2 = 2023, one = 1;
  // A month past December is passed on purpose. Month 13 of 2023 carries over to January 2024,
  // which the formatted result below shows.
  platform::Month thirteen = static_cast<platform::Month>(13);
  out = callRefs("time", "Date", {gcfg::RefOf(y2), gcfg::RefOf(thirteen), gcfg::RefOf(one), gcfg::RefOf(zero),
                                  gcfg::RefOf(zero), gcfg::RefOf(zero), gcfg::RefOf(zero), gcfg::RefOf(utc)});
  ASSERT_NE(out.at(0).As<platform::Time>(), nullptr);
  EXPECT_EQ(out[0].As<platform::Time>()->Format(platform::RFC3339), "2024-01-01T00:00:00Z");
  // The operations of a time, called through its type.
  {
    const Declaration* timeType = Packages().Find("time")->Find("Time");
    // The moment just made, midnight UTC on 1 January 2024. The operations below are all checked
    // against it, and the copy is needed because they take a reference to it as their receiver.
    platform::Time t = *out[0].As<platform::Time>();
    // Calls one operation on t and joins its results as call() does, so an operation with several
    // results, such as Clock, can be checked as one text.
    auto timeOp = [&](std::string_view name, std::initializer_list<gcfg::Ref> args) {
      std::vector<Value> res;
      Error err = timeType->CallMethod(name, gcfg::RefOf(t), args, res);
      EXPECT_FALSE(err) << name << ": " << err.Message();
      std::string joined;
      for (std::size_t i = 0; i < res.size(); i++) joined += (i ? ", " : "") + text(res[i]);
      return joined;
    };
    long zeroL = 0, oneL = 1, days = 25;
    std::string_view rfc = platform::RFC3339;
    platform::Duration ninety = platform::Minute * 90;
    EXPECT_EQ(timeOp("Year", {}), "2024");
    // Days of the year count from 1.
    EXPECT_EQ(timeOp("YearDay", {}), "1");
    // Months and weekdays by number, and by name through their String.
    EXPECT_EQ(timeOp("Month", {}), "1");
    // 1 January 2024 was a Monday, and weekdays count from Sunday as 0.
    EXPECT_EQ(timeOp("Weekday", {}), "1");
    std::vector<Value> named;
    platform::Month jan = t.Month();
    platform::Weekday mon = t.Weekday();
    // Both calls add their result to the same list, which is why two entries are expected in it
    // afterwards.
    ASSERT_FALSE(Packages().Find("time")->Find("Month")->CallMethod("String", gcfg::RefOf(jan), {}, named));
    ASSERT_FALSE(Packages().Find("time")->Find("Weekday")->CallMethod("String", gcfg::RefOf(mon), {}, named));
    ASSERT_EQ(named.size(), 2u);
    EXPECT_EQ(text(named[0]) + " " + text(named[1]), "January Monday");
    EXPECT_EQ(timeOp("Clock", {}), "0, 0, 0");
    EXPECT_EQ(timeOp("Zone", {}), "UTC, 0");
    EXPECT_EQ(timeOp("Unix", {}), "1704067200");
    EXPECT_EQ(timeOp("UnixMilli", {}), "1704067200000");
    EXPECT_EQ(timeOp("IsZero", {}), "false");
    EXPECT_EQ(timeOp("Format", {gcfg::RefOf(rfc)}), "2024-01-01T00:00:00Z");
    std::vector<Value> later;
    // No years, one month and 25 days: 1 January becomes 1 February and then 26 February.
    ASSERT_FALSE(timeType->CallMethod("AddDate", gcfg::RefOf(t), {gcfg::RefOf(zeroL), gcfg::RefOf(oneL), gcfg::RefOf(days)}, later));
    ASSERT_NE(later.at(0).As<platform::Time>(), nullptr);
    EXPECT_EQ(later[0].As<platform::Time>()->Format(platform::RFC3339), "2024-02-26T00:00:00Z");
    ASSERT_FALSE(timeType->CallMethod("Add", gcfg::RefOf(t), {gcfg::RefOf(ninety)}, later));
    // The result of Add is appended after that of AddDate, so it is at index 1. Ninety minutes
    // after midnight is 01:30.
    EXPECT_EQ(later.at(1).As<platform::Time>()->Format(platform::RFC3339), "2024-01-01T01:30:00Z");
    platform::Time after = *later[1].As<platform::Time>();
    EXPECT_EQ(timeOp("Before", {gcfg::RefOf(after)}), "true");
  }

  long long sec = 1500000000, nsec = 5;
  out = callRefs("time", "Unix", {gcfg::RefOf(sec), gcfg::RefOf(nsec)});
  ASSERT_NE(out.at(0).As<platform::Time>(), nullptr);
  // 1500000000 seconds are 1500000000000000000 nanoseconds, and the 5 is added to that. A signed
  // 64-bit number holds this exactly; a double would lose the 5.
  EXPECT_EQ(out[0].As<platform::Time>()->UnixNano(), 1500000000000000005);
  long long minusOne = -1;
  out = callRefs("time", "UnixMicro", {gcfg::RefOf(minusOne)});
  ASSERT_NE(out.at(0).As<platform::Time>(), nullptr);
  // One microsecond before the epoch is second -1 plus 999999000 nanoseconds. The seconds round
  // down and not towards zero, so that the nanosecond part is never negative.
  EXPECT_EQ(out[0].As<platform::Time>()->Unix(), -1);
  EXPECT_EQ(out[0].As<platform::Time>()->Nanosecond(), 999999000);

  // Streaming digests, called through the operations of hash.Hash: a sum
  // does not end the stream, Reset starts it again.
  const Declaration* hashType = Packages().Find("hash")->Find("Hash");
  ASSERT_NE(hashType, nullptr);
  // Looks up the operation on the Hash type but passes the digest with its own type as receiver.
  // Write and Reset change the digest, while the Value is const here, hence the const_cast.
  auto op = [&](const Value& h, std::string_view name, std::initializer_list<gcfg::Ref> args) {
    std::vector<Value> res;
    Error err = hashType->CallMethod(name, {h.Type(), const_cast<void*>(h.Ref().ptr)}, args, res);
    EXPECT_FALSE(err) << name << ": " << err.Message();
    return res;
  };
  out = callRefs("crypto/md5", "New", {});
  ASSERT_EQ(out.size(), 1u);
  const Value md5 = out[0];
  // The last one, nil, is an empty span. Sum appends the digest to the bytes it is given, so with
  // nil the result is the digest alone.
  std::span<const uint8_t> ab = platform::io::AsBytes("ab"), c = platform::io::AsBytes("c"), x = platform::io::AsBytes("x"),
                           nil;
  // Two writes of "ab" and "c" must give the digest of "abc", so the digest has to carry its state
  // from one call to the next.
  op(md5, "Write", {gcfg::RefOf(ab)});
  op(md5, "Write", {gcfg::RefOf(c)});
  EXPECT_EQ(text(op(md5, "Sum", {gcfg::RefOf(nil)}).at(0)), "900150983cd24fb0d6963f7d28e17f72");
  // The byte 78 in front is the "x" passed in. The digest after it is the same as on the line
  // above, so the first Sum did not change the state.
  EXPECT_EQ(text(op(md5, "Sum", {gcfg::RefOf(x)}).at(0)), "78900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(text(op(md5, "Size", {}).at(0)), "16");
  EXPECT_EQ(text(op(md5, "BlockSize", {}).at(0)), "64");
  op(md5, "Reset", {});
  // After Reset nothing has been written, so this is the MD5 digest of the empty message.
  EXPECT_EQ(text(op(md5, "Sum", {gcfg::RefOf(nil)}).at(0)), "d41d8cd98f00b204e9800998ecf8427e");
  // What to expect from one streaming digest over "abc". The sizes are in bytes and held as text,
  // since they are compared with the output of text().
  struct Digest {
    std::string_view path, name, sum, size, block;
  };
  const Digest digests[] = {
      {"crypto/sha1", "New", "a9993e364706816aba3e25717850c26c9cd0d89d", "20", "64"},
      {"crypto/sha256", "New224", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7", "28", "64"},
      {"crypto/sha256", "New", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "32", "64"},
      {"crypto/sha512", "New384",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7", "48", "128"},
      {"crypto/sha512", "New",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
       "64", "128"},
  };
  std::span<const uint8_t> msg = platform::io::AsBytes("abc");
  for (const Digest& dg : digests) {
    SCOPED_TRACE(std::string(dg.path) + " " + std::string(dg.name));
    // Every row gets a new digest, so nothing written for one row can reach the next.
    out = callRefs(dg.path, dg.name, {});
    ASSERT_EQ(out.size(), 1u);
    op(out[0], "Write", {gcfg::RefOf(msg)});
    EXPECT_EQ(text(op(out[0], "Sum", {gcfg::RefOf(nil)}).at(0)), dg.sum);
    EXPECT_EQ(text(op(out[0], "Size", {}).at(0)), dg.size);
    EXPECT_EQ(text(op(out[0], "BlockSize", {}).at(0)), dg.block);
  }

  // A new UUID is random (version 4, variant 10).
  out = callRefs("uuid", "New", {});
  ASSERT_NE(out.at(0).As<platform::UUID>(), nullptr);
  std::string u = out[0].As<platform::UUID>()->String();
  ASSERT_EQ(u.size(), 36u);
  // The text has groups of 8, 4, 4, 4 and 12 digits with hyphens between. The third group starts
  // at index 8 + 1 + 4 + 1 = 14 with the version digit, and the fourth at 14 + 4 + 1 = 19. A first
  // digit with the top bits 10 is one of 8, 9, a and b.
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);

  // The library's own NaN bits.
  out = callRefs("math", "NaN", {});
  ASSERT_NE(out.at(0).As<double>(), nullptr);
  double nan = *out[0].As<double>();
  out = callRefs("math", "Float64bits", {gcfg::RefOf(nan)});
  // As text() prints every NaN alike, the bits are compared instead. The number is
  // 0x7FF8000000000001, a quiet NaN with its lowest bit set as well.
  EXPECT_EQ(text(out.at(0)), "9221120237041090561");

  // Sorting in place (NaNs first) and searching sorted lists.
  namespace sort = stdlib::sort;
  std::vector<double> floats = {3, std::nan(""), -1, 2.5};
  // The function sorts the caller's vector through the Ref and its results are ignored, so the
  // vector itself is examined next. Ordinary comparison with a NaN is always false, so its place
  // at the front needs a rule of its own.
  callRefs("sort", "Float64s", {gcfg::RefOf(floats)});
  EXPECT_EQ(text(gcfg::TypeOf<std::vector<double>>(), &floats), "[NaN -1 2.5 3]");
  EXPECT_EQ(text(callRefs("sort", "Float64sAreSorted", {gcfg::RefOf(floats)}).at(0)), "true");
  std::vector<long> ints = {5, -2, 9}, unsorted = {1, 3, 2}, odd = {1, 3, 5};
  callRefs("sort", "Ints", {gcfg::RefOf(ints)});
  EXPECT_EQ(text(gcfg::TypeOf<std::vector<long>>(), &ints), "[-2 5 9]");
  EXPECT_EQ(text(callRefs("sort", "IntsAreSorted", {gcfg::RefOf(unsorted)}).at(0)), "false");
  std::vector<double> three = {1, 2, 3};
  double between = 2.5;
  // The search gives the index of the first element not less than the wanted one. In {1, 2, 3}
  // that is 3, at index 2, for 2.5. The value need not be in the list.
  EXPECT_EQ(text(callRefs("sort", "SearchFloat64s", {gcfg::RefOf(three), gcfg::RefOf(between)}).at(0)), "2");
  long wanted = 3;
  EXPECT_EQ(text(callRefs("sort", "SearchInts", {gcfg::RefOf(odd), gcfg::RefOf(wanted)}).at(0)), "1");
  std::vector<std::string> ac = {"a", "c"}, words = {"b", "B", "a"};
  std::string_view b = "b";
  // "b" is absent, and 1 is the place where it could be inserted with the list still sorted.
  EXPECT_EQ(text(callRefs("sort", "SearchStrings", {gcfg::RefOf(ac), gcfg::RefOf(b)}).at(0)), "1");
  callRefs("sort", "Strings", {gcfg::RefOf(words)});
  // Texts are ordered by their bytes, so the capital B (0x42) comes before a (0x61).
  EXPECT_EQ(text(gcfg::TypeOf<std::vector<std::string>>(), &words), "[B a b]");
  EXPECT_EQ(text(callRefs("sort", "StringsAreSorted", {gcfg::RefOf(ac)}).at(0)), "true");

  // A compiled expression: leftmost match, its groups, no match.
  std::string_view expr = "(\\w+)@(\\w+)";
  out = callRefs("regexp", "Compile", {gcfg::RefOf(expr)});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(text(out[1]), "nil");
  const auto* re = out[0].As<std::shared_ptr<stdlib::regexp::Regexp>>();
  // The result is a pointer to a shared_ptr, and either one could be null, so both are checked
  // before (*re) is used.
  ASSERT_TRUE(re != nullptr && *re != nullptr);
  EXPECT_TRUE((*re)->MatchString("x a@b y"));
  EXPECT_EQ((*re)->FindString("x a@b y"), "a@b");
  // The first entry is the whole match, followed by the groups in order. That makes three entries,
  // although NumSubexp() counts only the two groups.
  EXPECT_EQ((*re)->FindStringSubmatch("x a@b y"), (std::vector<std::string>{"a@b", "a", "b"}));
  EXPECT_TRUE((*re)->FindStringSubmatch("none").empty());
  EXPECT_EQ((*re)->NumSubexp(), 2);
  EXPECT_EQ((*re)->String(), expr);
}

// Bytes from their hexadecimal text.
std::string unhex(std::string_view h) {
  std::string out;
  // Takes two digits at a time, so "1f8b" gives the bytes 0x1f and 0x8b. A single digit left at
  // the end is ignored because of the i + 1 in the condition.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

// A writer that keeps what it is given.
class Collect : public platform::io::Writer {
 public:
  // Always accepts everything and reports the full count, so the compressing writers meet neither
  // a short write nor an error from below.
  platform::io::IOResult Write(std::span<const uint8_t> p) override {
    s.append(reinterpret_cast<const char*>(p.data()), p.size());
    return {p.size(), {}};
  }
  // Public so that the test can read what was written and clear it between two streams.
  std::string s;
};

// What a reader gives up to its first failure, and that failure ("EOF" at
// the end).
std::string drain(platform::io::Reader& r) {
  std::string out;
  // Smaller than the 13 bytes of "hello, world\n", so the readers must also keep output they could
  // not deliver for the next call.
  uint8_t buf[5];
  // Only an error ends the loop, so a reader passed in must report one in the end, be it only the
  // EOF after its last byte.
  for (;;) {
    auto res = r.Read(buf);
    // The bytes are added before the error is looked at, since one read may return the last bytes
    // together with an error.
    out.append(reinterpret_cast<const char*>(buf), res.n);
    // The bar divides the data from the message, so the cases can expect both in one text: "hello,
    // world\n|EOF".
    if (res.err) return out + "|" + res.err.Message();
  }
}

// Streams made by the script language's own writers; what its readers give
// for them and for broken ones.
void General::compressionCases() {
  // Written as hexadecimal because the streams contain zero bytes, and a string built from a plain
  // literal would stop at the first of them.
  const std::string gz = unhex(
      "1f8b08000000000000ffca48cdc9c9d75128cf2fca49e102040000ffff537424f40d0000001f8b08000000000000ff4a4c4fcccce302040000"
      "ffffff194f8606000000");
  const std::string zl = unhex("789cca48cdc9c9d75128cf2fca49e102040000ffff21e70493");
  std::string gzBadSum = gz, zlBadSum = zl;
  // A gzip member ends with four bytes of CRC and four of length, so the eighth byte from the end
  // is the first of the CRC. Only one bit changes and the compressed data stays whole, so all of
  // the text still comes out before the failure is noticed.
  gzBadSum[gzBadSum.size() - 8] ^= 1;  // the second member's CRC
  // A zlib stream ends with its four-byte checksum, so changing the last byte spoils that and
  // nothing else.
  zlBadSum.back() ^= 1;
  // The expected text has three forms: the output of drain(), "open: " and a message when
  // NewReader itself fails, or a text starting with "|" when only the message is fixed and the
  // data before it may vary.
  struct Case {
    std::string_view path;
    std::string in, want;
  };
  // The cut streams keep their whole header, 10 bytes for gzip and 2 for zlib, and a few bytes of
  // data. Opening them therefore succeeds and the failure comes only from reading.
  const std::vector<Case> cases = {
      {"compress/gzip", gz, "hello, world\nagain\n|EOF"},  // two members read as one stream
      {"compress/gzip", "", "open: EOF"},
      {"compress/gzip", "not gzip data", "open: gzip: invalid header"},
      {"compress/gzip", gz.substr(0, 15), "|unexpected EOF"},
      {"compress/gzip", gzBadSum, "hello, world\nagain\n|gzip: invalid checksum"},
      {"compress/zlib", zl, "hello, world\n|EOF"},
      {"compress/zlib", "", "open: unexpected EOF"},
      {"compress/zlib", "not zlib data", "open: zlib: invalid header"},
      {"compress/zlib", zl.substr(0, 5), "|unexpected EOF"},
      {"compress/zlib", zlBadSum, "hello, world\n|zlib: invalid checksum"},
  };
  for (const Case& c : cases) {
    // The inputs are binary, so PrintToString is used to escape them for the message.
    SCOPED_TRACE(std::string(c.path) + " " + ::testing::PrintToString(c.in));
    // A byte at a time, so every step of the decompressor waits for input.
    Trickle in(c.in);
    platform::io::Reader& r = in;
    auto out = callRefs(c.path, "NewReader", {{gcfg::TypeOf<platform::io::Reader>(), &r}});
    ASSERT_EQ(out.size(), 2u);
    std::string got;
    // The second result tells whether the stream could be opened. Only if it is empty is the
    // reader in the first result used.
    if (const Error* err = out[1].As<Error>(); err != nullptr && *err) {
      got = "open: " + err->Message();
    } else if (c.path == "compress/gzip") {
      // As() gives a pointer to the shared_ptr, so two dereferences lead to the reader itself.
      got = drain(**out[0].As<std::shared_ptr<stdlib::compress::GzipReader>>());
    } else {
      got = drain(**out[0].As<std::shared_ptr<stdlib::compress::ZlibReader>>());
    }
    // How much is decoded before the input breaks off is left open. The part before the bar must
    // be a beginning of the true text and is then removed, so that only the message is compared
    // below.
    if (c.want.starts_with("|")) {
      // Cut short: what came out before is a start of the text.
      EXPECT_TRUE(std::string_view("hello, world\n").starts_with(got.substr(0, got.find('|')))) << got;
      got = got.substr(got.find('|'));
    }
    EXPECT_EQ(got, c.want);
  }

  // Written streams read back with python3's own gzip and zlib modules.
  for (std::string_view path : {"compress/gzip", "compress/zlib"}) {
    SCOPED_TRACE(path);
    Collect sink;
    platform::io::Writer& w = sink;
    // One Ref serves all three calls, so both writers made below write into the same sink.
    const gcfg::Ref to{gcfg::TypeOf<platform::io::Writer>(), &w};
    // One above the highest level, 9.
    long level = 10;
    auto bad = callRefs(path, "NewWriterLevel", {to, gcfg::RefOf(level)});
    ASSERT_EQ(bad.size(), 2u);
    // "compress/" has nine characters, so substr(9) leaves "gzip" or "zlib", the prefix of the
    // message. The same expression picks the python module further down.
    EXPECT_EQ(text(bad[1]), std::string(path.substr(9)) + ": invalid compression level: 10");
    level = -2;  // Huffman coding only
    auto made = callRefs(path, "NewWriterLevel", {to, gcfg::RefOf(level)});
    ASSERT_EQ(text(made.at(1)), "nil");
    auto plain = callRefs(path, "NewWriter", {to});
    ASSERT_EQ(plain.size(), 1u);
    const std::string line = "hello, world\n";
    // A generic lambda, so that one body serves both the gzip and the zlib writer type. An ASSERT
    // that fails in it returns only from the lambda, and the check with python still follows.
    auto writeLines = [&](auto& wr) {
      for (int i = 0; i < 1000; i++) ASSERT_FALSE(wr.Write(platform::io::AsBytes(line)).err);
      ASSERT_FALSE(wr.Flush());
      ASSERT_FALSE(wr.Close());
      ASSERT_FALSE(wr.Close());  // twice is harmless
      // A closed stream is complete, so a later write has to fail instead of adding bytes behind
      // its end.
      EXPECT_TRUE(wr.Write(platform::io::AsBytes(line)).err);
    };
    for (const Value& v : {made[0], plain[0]}) {
      // Leaves only one writer's stream in the sink. Both writers were made before this loop, so
      // the test also needs them to hold back their header until they are first written to; a
      // header written at creation would be lost here.
      sink.s.clear();
      if (path == "compress/gzip") writeLines(**v.As<std::shared_ptr<stdlib::compress::GzipWriter>>());
      else writeLines(**v.As<std::shared_ptr<stdlib::compress::ZlibWriter>>());
      // A file of its own: tests of this program run side by side.
      std::string file = ::testing::TempDir() + "general_stream_XXXXXX";
      // mkstemp replaces the six X in place, so it needs the string's own writable characters, and
      // from then on file holds the real name. The descriptor is closed at once, as the file is
      // opened again by name below.
      const int fd = ::mkstemp(file.data());
      ASSERT_GE(fd, 0);
      ::close(fd);
      {
        // The stream object is a temporary, destroyed at the end of this statement. That flushes
        // and closes the file before python reads it.
        std::ofstream(file, std::ios::binary) << sink.s;
      }
      // The script ends with 0 only if the decompressed bytes are the line repeated 1000 times.
      // The doubled backslash leaves \n for python to interpret, so no real line break enters the
      // command.
      const std::string py = "/usr/bin/python3 -c \"import sys, gzip, zlib; d=open(sys.argv[1],'rb').read(); "
                             "sys.exit(0 if " + std::string(path.substr(9)) +
                             ".decompress(d)==b'hello, world\\n'*1000 else 1)\" " + file;
      // Zero means that the shell ran and the script ended with 0. A damaged stream makes python
      // end with another status, and so does a missing interpreter.
      EXPECT_EQ(std::system(py.c_str()), 0);
      std::remove(file.c_str());
    }
  }
}

TEST_F(General, CallsWithTextArgumentsGiveTheLibrarysResults) { textCases(); }
TEST_F(General, GzipAndZlibStreams) { compressionCases(); }
TEST_F(General, CallsWithValuesOfThePlatform) { valueCases(); }

// Guards against functions added to a package without a case. If it fails, the new function needs
// a row in textCases() or a call in valueCases() or compressionCases().
TEST_F(General, EveryFunctionRowIsCalled) {
  // Run again here because called_ belongs to this test's own fixture object. If a case method
  // stops at a failed ASSERT, the functions after that point are also listed as missed.
  textCases();
  valueCases();
  compressionCases();
  std::vector<std::string> missed;
  for (std::string_view path : kGeneralPaths) {
    const NativePackage* p = Packages().Find(path);
    ASSERT_NE(p, nullptr) << path;
    ASSERT_FALSE(p->Walk([&](std::string_view id, const Declaration& d) {
      std::string key = std::string(path) + " " + std::string(id);
      // Types, variables and constants have no call to make, so only functions count.
      if (d.kind == DeclKind::Function && !called_.count(key)) missed.push_back(key);
      // An empty error for each declaration; the walk as a whole must also end without one, as the
      // ASSERT around it checks.
      return Error();
    }));
  }
  // All the missed names are gathered first and printed together, so one run shows everything
  // still to be done.
  EXPECT_TRUE(missed.empty()) << ::testing::PrintToString(missed);
}

TEST_F(General, PackagesAndKeys) {
  // The five own packages, the alias, and the general list.
  EXPECT_EQ(Packages().Size(), 6 + kGeneralPaths.size());
  for (std::string_view path : kGeneralPaths) {
    const NativePackage* p = Packages().Find(path);
    ASSERT_NE(p, nullptr) << path;
    // The name is the last part of the path: "math/bits" gives "bits". For a path without a slash
    // rfind gives npos, and npos + 1 wraps to 0, so the whole path is compared.
    EXPECT_EQ(p->Name(), path.substr(path.rfind('/') + 1));
  }
  // Untyped numbers and texts carry the library's literal texts.
  const std::map<std::pair<std::string_view, std::string_view>, std::string_view> literals = {
      {{"crypto/sha256", "Size"}, "32"},    {{"crypto/sha512", "BlockSize"}, "128"},
      {{"unicode", "MaxRune"}, "1114111"},  {{"unicode/utf8", "RuneError"}, "65533"},
      {{"path/filepath", "Separator"}, "47"}, {{"strconv", "IntSize"}, "64"},
      {{"time", "RFC3339"}, "2006-01-02T15:04:05Z07:00"}, {{"time", "Kitchen"}, "3:04PM"},
      {{"hash/crc32", "IEEE"}, "3988292384"}, {{"hash/crc32", "Castagnoli"}, "2197175160"},
      {{"hash/crc32", "Size"}, "4"},         {{"hash/adler32", "Size"}, "4"},
      {{"math", "MinInt64"}, "-9223372036854775808"}, {{"math", "MaxUint32"}, "4294967295"},
      {{"math/bits", "UintSize"}, "64"},
      {{"math", "Pi"}, "3.14159265358979323846264338327950288419716939937510582097494459"},
      {{"math", "MaxFloat32"}, "340282346638528859811704183484516925440.0"},
      {{"math", "SmallestNonzeroFloat32"}, "1/713623846352979940529142984724747568191373312"},
      {{"unicode", "MaxLatin1"}, "255"}, {{"unicode", "TitleCase"}, "2"},
  };
  for (const auto& [key, want] : literals) {
    // The package can be used without a check because every path in literals is also in
    // kGeneralPaths, and the loop above has already asserted that those exist.
    const Declaration* d = Packages().Find(key.first)->Find(key.second);
    ASSERT_NE(d, nullptr) << key.first << " " << key.second;
    // The comparison is of texts and not of numbers, because some of these constants are more
    // exact than a double: Pi is given to 62 decimal places, and the smallest float is an exact
    // fraction, 1 over 2^149.
    EXPECT_EQ(d->text, want) << key.first << " " << key.second;
  }
  // Typed constants of the time package keep their types and values.
  const Declaration* hour = Packages().Find("time")->Find("Hour");
  // The type descriptions are compared by address, so Hour must have the very type that the
  // package declares as Duration, not merely one of the same kind.
  EXPECT_EQ(hour->Type(), Packages().Find("time")->Find("Duration")->Type());
  // Durations count nanoseconds, so an hour is 3600 times 1000000000.
  EXPECT_EQ(*static_cast<const platform::Duration*>(hour->data), platform::Duration(3600LL * 1000000000LL));
  const Declaration* march = Packages().Find("time")->Find("March");
  EXPECT_EQ(march->Type(), Packages().Find("time")->Find("Month")->Type());
  EXPECT_EQ(march->Type()->get_int(march->data), 3);
  EXPECT_EQ(Packages().Find("time")->Find("Saturday")->Type()->get_int(Packages().Find("time")->Find("Saturday")->data),
            6);
  // Error variables are our platform layer's own objects.
  EXPECT_EQ(Packages().Find("io")->Find("EOF")->Address(), &platform::ErrEOF);
  // The error of a reader that gives nothing again and again is io's.
  EXPECT_NE(Packages().Find("io")->Find("ErrNoProgress"), nullptr);
  EXPECT_EQ(Packages().Find("bufio")->Find("ErrNoProgress"), nullptr);
  EXPECT_EQ(Packages().Find("io/fs")->Find("ErrNotExist")->Address(), &platform::ErrNotExist);
  EXPECT_EQ(Packages().Find("encoding/hex")->Find("ErrLength")->Address(), &stdlib::hex::ErrLength);
}

TEST_F(General, Base64StandardEncoding) {
  const Declaration* d = Packages().Find("encoding/base64")->Find("StdEncoding");
  ASSERT_NE(d, nullptr);
  // The package must offer the library's own variable and not a copy of it.
  ASSERT_EQ(d->Address(), &stdlib::base64::StdEncoding);
  // The variable's type is a pointer to the package's Encoding type.
  EXPECT_EQ(d->Type()->elem->elem, Packages().Find("encoding/base64")->Find("Encoding")->Type());
  // The variable is itself a pointer, and Address() says where that pointer is stored. One
  // dereference reads the pointer and the second reaches the Encoding.
  const stdlib::base64::Encoding& enc = **static_cast<stdlib::base64::Encoding**>(d->Address());
  const std::string_view hello = "hello";
  // Five bytes make one full group of three and a rest of two. The rest becomes three characters
  // and one "=" to fill up the second group of four.
  EXPECT_EQ(enc.EncodeToString({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()}), "aGVsbG8=");
  auto decoded = enc.DecodeString("aGVsbG8=");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()), "hello");
  // The same text without its padding. The group "aGVs" is complete, and the one that starts at
  // index 4 is not, so 4 is the position in the message.
  auto bad = enc.DecodeString("aGVsbG8");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "illegal base64 data at input byte 4");
  // Each started group of three bytes takes four characters, so 5 bytes need two groups, which is
  // 8.
  EXPECT_EQ(enc.EncodedLen(5), 8);
  // An upper limit worked out from the length alone: two groups of four give at most 6 bytes. The
  // text decoded above has the same length but yields 5, because of its padding.
  EXPECT_EQ(enc.DecodedLen(8), 6);
}

TEST_F(General, TypesDescribeTheirOperations) {
  // The sets are complete, so an operation added to or taken from one of these types has to be
  // changed here as well.
  const std::map<std::pair<std::string_view, std::string_view>, std::set<std::string>> want = {
      {{"regexp", "Regexp"}, {"FindString", "FindStringSubmatch", "MatchString", "NumSubexp", "String"}},
      {{"encoding/base64", "Encoding"}, {"DecodeString", "DecodedLen", "EncodeToString", "EncodedLen"}},
  };
  for (const auto& [key, names] : want) {
    const Declaration* d = Packages().Find(key.first)->Find(key.second);
    ASSERT_NE(d, nullptr) << key.second;
    std::set<std::string> have;
    // Gathered in a set, so the order in which the type lists its methods does not matter.
    for (const gcfg::Method& m : d->Type()->Methods()) have.insert(m.name);
    EXPECT_EQ(have, names) << key.second;
  }
}

}  // namespace
}  // namespace tarnisol::plugin
