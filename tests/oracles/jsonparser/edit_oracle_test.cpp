// Set and Delete against jq's setpath and delpaths on seeded documents: both
// results are brought to one form by `jq -S -c` and compared.
#include <gtest/gtest.h>

#include <cstdlib>

#include "jsonparser/jsonparser.hpp"
#include "tests/oracles/jsonparser/oracle_util.hpp"

namespace tarnisol::jsonparser {
namespace {

// Seeded edits are applied by Set or Delete while jq applies the same edits from JSON records.
// Both result streams hold one document per edit in the same order, and a second jq pass sorts the
// keys of ours so that layout and key order don't count. The comparison then goes line by line,
// which is why each edit has to produce exactly one line on both sides.
constexpr char kScript[] = TARNISOL_SOURCE_DIR "/tests/oracles/jsonparser/dom_oracle.py";
// delpaths takes a list of paths, hence the extra brackets around the single one. The program
// contains no single quote because it is passed to the shell between single quotes.
constexpr char kJqProgram[] =
    R"(. as $c | if $c.op == "set" then $c.doc | setpath($c.path; $c.v) else $c.doc | delpaths([$c.path]) end)";

struct EditCase {
  std::string op, doc, value, record;
  std::vector<std::string> path;
};

TEST(EditOracleTest, SetAndDeleteAgreeWithJq) {
  const std::string cases = oracle::TempPath("edit_cases.txt");
  const std::string ours = oracle::TempPath("edit_ours.json");
  const std::string theirs = oracle::TempPath("edit_jq_in.json");
  const char* seedEnv = std::getenv("TARNISOL_ORACLE_SEED");
  const std::string seed = seedEnv ? seedEnv : "7";
  ASSERT_EQ(oracle::Run(std::string("/usr/bin/python3 ") + kScript + " edits " + seed + " 120 " + cases), 0);

  std::vector<EditCase> edits;
  for (const std::string& line : oracle::ReadLines(cases)) {
    auto f = oracle::Split(line, '\t');
    // The braces follow the member order, not the field order: the path is field 3 but the last
    // member, so it starts empty and is filled next.
    EditCase c{f[1], oracle::Unhex(f[2]), oracle::Unhex(f[4]), oracle::Unhex(f[5]), {}};
    for (const std::string& k : oracle::Split(f[3], ',')) c.path.push_back(oracle::Unhex(k));
    edits.push_back(std::move(c));
  }
  ASSERT_GT(edits.size(), 500u);

  std::string ourStream, jqStream;
  for (const EditCase& c : edits) {
    std::vector<std::string_view> keys(c.path.begin(), c.path.end());
    std::vector<std::uint8_t> out;
    if (c.op == "set") {
      SetResult r = Set(StringToBytes(c.doc), StringToBytes(c.value), keys);
      // A failed Set stops the test, since without its document the later lines would pair with
      // the wrong edits.
      ASSERT_FALSE(r.err) << c.record << ": " << r.err.Message();
      out = std::move(r.value);
    } else {
      out = Delete(StringToBytes(c.doc), keys);
    }
    ourStream.append(out.begin(), out.end());
    ourStream += "\n";
    jqStream += c.record + "\n";
  }
  oracle::WriteFile(ours, ourStream);
  oracle::WriteFile(theirs, jqStream);

  std::string canonOurs, canonTheirs;
  ASSERT_EQ(oracle::Run("jq -S -c . < " + ours, &canonOurs), 0);
  ASSERT_EQ(oracle::Run(std::string("jq -S -c '") + kJqProgram + "' < " + theirs, &canonTheirs), 0);
  auto a = oracle::Split(canonOurs, '\n');
  auto b = oracle::Split(canonTheirs, '\n');
  ASSERT_EQ(a.size(), b.size());
  int mismatches = 0;
  // The text ends in a newline, so the last piece is empty: "x\ny\n" gives x, y and "". Leaving it
  // out also keeps edits[i] in range.
  for (std::size_t i = 0; i + 1 < a.size(); i++) {
    // The counter moves only on a difference, so all of them are counted but only the first ten
    // are printed.
    if (a[i] != b[i] && mismatches++ < 10) {
      ADD_FAILURE() << edits[i].record << "\n ours: " << a[i] << "\n jq:   " << b[i];
    }
  }
  EXPECT_EQ(mismatches, 0);
  std::printf("%zu edits compared with jq\n", edits.size());
  for (const auto& f : {cases, ours, theirs}) std::remove(f.c_str());
}

}  // namespace
}  // namespace tarnisol::jsonparser
