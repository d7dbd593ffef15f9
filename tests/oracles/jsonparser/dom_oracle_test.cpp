// Reads every path of seeded documents with the parser and has Python's json
// module judge the results (dom_oracle.py holds the generator and the
// comparison).
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>

#include "jsonparser/jsonparser.hpp"
#include "jsonparser/structure.hpp"
#include "tests/oracles/jsonparser/oracle_util.hpp"

namespace tarnisol::jsonparser {
namespace {

using oracle::Hex;

// The generator script writes seeded documents and paths to a case file, which is loaded into Doc
// values. Each document is then read through the lookup, typed, iterating and many-path calls, and
// every outcome becomes a tab-separated line keyed by document and path number. The script's check
// mode gets the case file and these lines and decides by its exit status. Both tests share this
// route and differ in the process-wide Structure::baselineOnly() flag, which has to be set before
// any document is parsed.
constexpr char kScript[] = TARNISOL_SOURCE_DIR "/tests/oracles/jsonparser/dom_oracle.py";

std::string ErrText(const Error& e) { return e ? Hex(e.Message()) : std::string(); }
std::string Text(Bytes b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

struct Doc {
  std::string text;
  std::vector<std::vector<std::string>> paths;
};

// A "doc" line opens a document and any other line adds a path to the latest one, so the file has
// to begin with a "doc" line: back() needs an element.
std::vector<Doc> ReadCases(const std::string& file) {
  std::vector<Doc> docs;
  for (const std::string& line : oracle::ReadLines(file)) {
    auto f = oracle::Split(line, '\t');
    if (f[0] == "doc") {
      docs.push_back({oracle::Unhex(f[1]), {}});
    } else {
      std::vector<std::string> path;
      // An empty field means a path of no keys, which is not the same as a path holding one empty
      // key.
      if (!f[2].empty()) {
        for (const std::string& k : oracle::Split(f[2], ',')) path.push_back(oracle::Unhex(k));
      }
      docs.back().paths.push_back(std::move(path));
    }
  }
  return docs;
}

std::string ReadAll(std::size_t d, const Doc& doc) {
  std::string out;
  // Text fields are passed in as hex, so a tab or newline inside a key or value can't break the
  // line format.
  auto line = [&](std::string_view op, std::size_t p, std::initializer_list<std::string> fields) {
    out += std::string(op) + "\t" + std::to_string(d) + "\t" + std::to_string(p);
    for (const std::string& f : fields) out += "\t" + f;
    out += "\n";
  };
  const Bytes data = StringToBytes(doc.text);
  std::vector<std::vector<std::string_view>> views;
  // The views borrow the characters of doc.paths, so the document must stay alive and unchanged
  // while they are used.
  for (const auto& path : doc.paths) views.emplace_back(path.begin(), path.end());

  for (std::size_t p = 0; p < views.size(); p++) {
    KeyPath keys = views[p];
    GetResult g = Get(data, keys);
    line("get", p, {std::string(String(g.type)), Hex(Text(g.value)), ErrText(g.err)});
    Parsed<std::string> s = GetString(data, keys);
    line("str", p, {Hex(s.value), ErrText(s.err)});
    Parsed<std::int64_t> i = GetInt(data, keys);
    line("int", p, {std::to_string(i.value), ErrText(i.err)});
    Parsed<double> f = GetFloat(data, keys);
    char bits[32];
    // The bit pattern shows differences that a decimal print could hide, such as -0 against 0 or a
    // last-bit error. A value of 1.0 prints as 3ff0000000000000.
    std::snprintf(bits, sizeof bits, "%016llx", static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(f.value)));
    line("flt", p, {bits, ErrText(f.err)});
    if (g.type == ValueType::Object) {
      Error err = ObjectEach(
          data,
          [&](Bytes k, Bytes v, ValueType t, std::ptrdiff_t) {
            line("obj", p, {Hex(Text(k)), std::string(String(t)), Hex(Text(v))});
            return Error();
          },
          keys);
      // Written even when the callback never ran, so an empty object still leaves a trace along
      // with the final error.
      line("objend", p, {ErrText(err)});
    } else if (g.type == ValueType::Array) {
      OffsetResult r = ArrayEach(
          data, [&](Bytes v, ValueType t, std::ptrdiff_t, const Error&) { line("arr", p, {std::string(String(t)), Hex(Text(v))}); },
          keys);
      line("arrend", p, {ErrText(r.err)});
    }
  }
  // One EachKey call over every non-empty path.
  std::vector<KeyPath> paths;
  // EachKey numbers only the paths it was given, and this list maps them back. With paths {}, {a},
  // {b} it holds 1, 2, so callback index 0 is reported as path 1.
  std::vector<std::size_t> index;
  for (std::size_t p = 0; p < views.size(); p++) {
    if (views[p].empty()) continue;
    paths.emplace_back(views[p]);
    index.push_back(p);
  }
  EachKey(
      data,
      [&](int k, Bytes v, ValueType t, const Error& e) {
        // A negative index belongs to no path and would be out of range here, so it is filed under
        // path 0.
        std::size_t p = k < 0 ? 0 : index[static_cast<std::size_t>(k)];
        line("each", p, {std::string(String(t)), Hex(Text(v)), ErrText(e)});
      },
      paths);
  return out;
}

void CheckSeededDocuments(bool baseline) {
  Structure::baselineOnly() = baseline;
  const char* seedEnv = std::getenv("TARNISOL_ORACLE_SEED");
  const std::string seed = seedEnv ? seedEnv : "1";
  const std::string cases = oracle::TempPath("dom_cases.txt");
  const std::string results = oracle::TempPath("dom_results.txt");
  ASSERT_EQ(oracle::Run(std::string("/usr/bin/python3 ") + kScript + " gen " + seed + " 150 " + cases), 0);
  std::vector<Doc> docs = ReadCases(cases);
  // The count of 150 passed to the generator yields 300 documents, so a short case file is noticed
  // before anything is compared.
  ASSERT_EQ(docs.size(), 300u);
  std::string out;
  for (std::size_t d = 0; d < docs.size(); d++) out += ReadAll(d, docs[d]);
  oracle::WriteFile(results, out);
  std::string report;
  int status = oracle::Run(std::string("/usr/bin/python3 ") + kScript + " check " + cases + " " + results, &report);
  EXPECT_EQ(status, 0) << report;
  std::printf("%s", report.c_str());
  std::remove(cases.c_str());
  std::remove(results.c_str());
  Structure::baselineOnly() = false;
}

TEST(DomOracleTest, EveryPathOfSeededDocuments) { CheckSeededDocuments(false); }

// The same with the baseline classification of the document's bytes, which
// machines without AVX2 run.
TEST(DomOracleTest, EveryPathWithTheBaselineClassification) { CheckSeededDocuments(true); }

}  // namespace
}  // namespace tarnisol::jsonparser
