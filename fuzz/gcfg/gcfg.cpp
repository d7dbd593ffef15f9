// Fuzz target over the configuration scanner, the unquoting of literals, the
// value parsers and the binder. The first byte picks what else runs besides
// the binder; the rest is the configuration text.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/multiprecision/cpp_int.hpp>

#include "gcfg/gcfg.hpp"
#include "gcfg/scanner/scanner.hpp"
#include "gcfg/types/types.hpp"

namespace fuzzcfg {

using tarnisol::gcfg::CasedIdxer;
using tarnisol::gcfg::Idxer;

enum class Level : short {};
struct WordTag {
  static constexpr std::string_view kTypeName = "fuzz.Word";
};
using Word = tarnisol::gcfg::Named<WordTag, std::string>;

struct base {
  std::string Log_Dir;
  bool Flag = false;
};
BOOST_DESCRIBE_STRUCT(base, (), (Log_Dir, Flag))

struct global : base {
  int8_t I8 = 0;
  int16_t I16 = 0;
  int32_t I32 = 0;
  long I = 0;
  long long I64 = 0;
  uint8_t U8 = 0;
  uint16_t U16 = 0;
  uint32_t U32 = 0;
  unsigned long U = 0;
  unsigned long long U64 = 0;
  float F32 = 0;
  double F64 = 0;
  Level Lvl{};
  Word Name;
  std::vector<std::string> List;
  std::vector<int> Ints;
  std::shared_ptr<std::vector<std::string>> ListRef;
  std::shared_ptr<long> Ptr;
  std::optional<std::string> Opt;
  uint32_t Oct = 0;
  std::string Renamed;
  boost::multiprecision::cpp_int Big;
  std::vector<boost::multiprecision::cpp_int> Bigs;
};
BOOST_DESCRIBE_STRUCT(global, (base),
                      (I8, I16, I32, I, I64, U8, U16, U32, U, U64, F32, F64, Lvl, Name, List, Ints, ListRef, Ptr, Opt,
                       Oct, Renamed, Big, Bigs))
TARNISOL_GCFG_TAGS(global, (Oct, ",int=o"), (Renamed, "other-name,int=h"))

struct entry {
  std::string Webserver;
  bool Insecure = false;
  std::vector<std::string> Tags;
  std::shared_ptr<int> Weight;
};
BOOST_DESCRIBE_STRUCT(entry, (), (Webserver, Insecure, Tags, Weight))

struct vars : Idxer {
  std::map<tarnisol::gcfg::Idx, std::shared_ptr<std::vector<std::string>>> Vals;
};
BOOST_DESCRIBE_STRUCT(vars, (Idxer), (Vals))
struct cvars : CasedIdxer {
  std::map<tarnisol::gcfg::Idx, std::shared_ptr<std::string>> Vals;
};
BOOST_DESCRIBE_STRUCT(cvars, (CasedIdxer), (Vals))

struct root {
  global Global;
  std::map<std::string, std::shared_ptr<entry>> Overrides;
  entry Default_Overrides;
  std::map<std::string, std::string> Raw;
  vars Vars;
  cvars CVars;
  std::map<std::string, std::shared_ptr<vars>> Attached;
  std::map<std::string, std::shared_ptr<global>> Regex;
  std::map<std::string, entry> Bad_Map;
  std::string Not_Section;
};
BOOST_DESCRIBE_STRUCT(root, (),
                      (Global, Overrides, Default_Overrides, Raw, Vars, CVars, Attached, Regex, Bad_Map, Not_Section))
TARNISOL_GCFG_TAGS(root, (Raw, ",section=raw"), (Regex, ",ident=regex"))

}  // namespace fuzzcfg

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnisol::gcfg;
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  fuzzcfg::root cfg;
  auto err = ReadStringInto(&cfg, text);
  (void)err.Message();

  if (mode & 1) {
    // The scanner alone, comments as tokens, in either identifier mode; it
    // must reach the end of the input within two tokens per byte (an '='
    // gives itself and a value, which may be empty), plus the end.
    auto fs = token::NewFileSet();
    auto file = fs->AddFile("f", fs->Base(), static_cast<int64_t>(text.size()));
    scanner::Scanner s;
    scanner::ErrorList errs;
    (void)s.Init(*file, text, [&](const token::Position& p, const std::string& m) { errs.Add(p, m); },
                 scanner::ScanComments);
    (void)s.IdentMode(mode & 2 ? "regex" : "default");
    std::size_t n = 0;
    for (;; n++) {
      auto r = s.Scan();
      (void)fs->PositionOf(r.pos).String();
      if (r.tok == token::Token::STRING) (void)unquote(r.lit);
      if (r.tok == token::Token::EOF_ || n > 2 * text.size() + 1) break;
    }
    if (n > 2 * text.size() + 1) __builtin_trap();
    errs.RemoveMultiples();
    (void)errs.Message();
  }
  if (mode & 4) {
    // The value parsers on the whole text.
    int8_t i8 = 0;
    unsigned long long u64 = 0;
    double f = 0;
    fuzzcfg::Word w;
    (void)types::ParseInt(i8, text, static_cast<types::IntMode>(mode >> 4));
    (void)types::ParseInt(u64, text, types::Dec | types::Hex | types::Oct);
    (void)types::ScanFully(f, text, 'v');
    (void)types::ScanFully(w, text, 'v');
    (void)types::ScanFully(i8, text, "bdoxXUvq"[mode >> 5]);
    (void)types::ParseBool(text);
    // An integer of unbounded size reads every number a 64-bit one reads,
    // as the same value.
    boost::multiprecision::cpp_int big;
    long long i64 = 0;
    (void)types::ScanFully(big, text, "bdoxXsvq"[mode >> 5]);
    const bool bigRead = !types::ParseInt(big, text, types::Dec | types::Hex | types::Oct);
    if (!types::ParseInt(i64, text, types::Dec | types::Hex | types::Oct) && (!bigRead || big != i64)) {
      __builtin_trap();
    }
    if (!types::ParseInt(u64, text, types::Dec | types::Hex | types::Oct) && (!bigRead || big != u64)) {
      __builtin_trap();
    }
  }
  return 0;
}
