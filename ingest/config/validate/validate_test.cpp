/*
 * Runs Check against loaders of many shapes and compares the exit code and the exact text of each
 * verdict. Check returns a Verdict instead of exiting, which is what makes this possible in one
 * process; validateConfig, which does exit, is only called with the switch off. The small record
 * types stand for configurations whose Verify passes, fails or is missing, and for one that offers
 * the ingest base.
 */
#include "ingest/config/validate/validate.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace validatetest {

struct Good {
  tarnisol::platform::Error Verify() { return {}; }
  static constexpr std::string_view kTypeName = "main.cfgType";
};
// Its Verify is const and that of Good is not: callVerifyFunc takes both, as it only asks that the
// call compiles and gives something convertible to Error.
struct Bad {
  tarnisol::platform::Error Verify() const { return tarnisol::platform::NewError("bad port"); }
  static constexpr std::string_view kTypeName = "main.bad";
};
struct NoVerify {
  static constexpr std::string_view kTypeName = "main.noVerify";
};
struct Ingest {
  tarnisol::platform::Error Verify() { return {}; }
  int IngestBaseConfig() { return 0; }
};

}  // namespace validatetest

namespace tarnisol::validate {
namespace {

using namespace validatetest;
using platform::Error;
using platform::Result;

Result<std::shared_ptr<Good>> loadGood(std::string) { return std::make_shared<Good>(); }
// Succeeds with a null pointer inside, which is not the same as a failed Result: the loader
// reports no error and checkObject finds the object missing.
Result<std::shared_ptr<Good>> loadNil(std::string) { return std::shared_ptr<Good>(); }
Result<std::shared_ptr<Good>> loadFail(std::string p) { return platform::Fail(platform::Errorf("open %s: no such file", p)); }

TEST(Validate, Verdicts) {
  struct Case {
    std::string name;
    // Loaders of different types need their own instances of Check; wrapping the call lets them
    // share one table.
    std::function<Verdict()> run;
    int code;
    std::string out;
  };
  const std::string p = "/etc/x.conf";
  // Null values of callable types: their signatures pass the compile-time tests, and only the
  // comparison with nullptr in absent stops them before the call.
  Result<std::shared_ptr<Good>> (*nullFn)(std::string) = nullptr;
  std::function<Result<std::shared_ptr<Good>>(std::string)> emptyFn;
  std::string seenOverlay;
  // The first check that fails decides the verdict, so an empty path is reported even when the
  // loader is missing too. A wrong number of outputs or parameters is found from the loader's
  // type, without calling it.
  Case cases[] = {
      {"empty path", [&] { return Check(loadGood, "", "", false); }, 255, "No config filepath provided\n"},
      {"empty path, no loader", [&] { return Check(nullptr, "", "", false); }, 255, "No config filepath provided\n"},
      {"no loader", [&] { return Check(nullptr, p, "", false); }, 255, "Configuration function is invalid\n"},
      {"null function", [&] { return Check(nullFn, p, "", false); }, 255, "Configuration function is invalid\n"},
      {"empty std::function", [&] { return Check(emptyFn, p, "", false); }, 255, "Configuration function is invalid\n"},
      {"not a function", [&] { return Check(42, p, "", false); }, 255, "Given configuration function is not a function\n"},
      {"one output", [&] { return Check([](std::string) { return 1; }, p, "", false); }, 255,
       "Given configuration function produces 1 output values instead of 2\n"},
      {"three outputs", [&] { return Check([](std::string) { return std::tuple<Good, Error, int>(); }, p, "", false); },
       255, "Given configuration function produces 3 output values instead of 2\n"},
      {"no outputs", [&] { return Check([](std::string) {}, p, "", false); }, 255,
       "Given configuration function produces 0 output values instead of 2\n"},
      {"three parameters",
       [&] { return Check([](std::string, std::string, std::string) { return loadGood(""); }, p, "", false); }, 255,
       "Given configuration function expects 3 parameters instead of 1 or 2\n"},
      {"no parameters", [&] { return Check([]() { return loadGood(""); }, p, "", false); }, 255,
       "Given configuration function expects 0 parameters instead of 1 or 2\n"},
      {"second is no error",
       [&] { return Check([](std::string) { return std::pair<std::shared_ptr<Good>, int>(nullptr, 1); }, p, "", false); },
       255, "Given configuration function did not return an error type in second value, got int32\n"},
      {"loader fails", [&] { return Check(loadFail, "/a\"b\n", "", false); }, 255,
       "Config file \"/a\\\"b\\n\" returned error open /a\"b\n: no such file\n"},
      {"nil object", [&] { return Check(loadNil, p, "", false); }, 255, "Config file \"/etc/x.conf\" returned a nil object\n"},
      {"nil raw pointer",
       [&] { return Check([](std::string) { return std::pair<Good*, Error>(nullptr, Error()); }, p, "", false); }, 255,
       "Config file \"/etc/x.conf\" returned a nil object\n"},
      {"no Verify",
       [&] { return Check([](std::string) { return Result<std::shared_ptr<NoVerify>>(std::make_shared<NoVerify>()); }, p, "", false); },
       255, "Config Verify function returned error (*main.noVerify): config object does not implement Verify interface\n"},
      {"Verify fails",
       [&] { return Check([](std::string) { return std::pair(std::make_unique<Bad>(), Error()); }, p, "", false); }, 255,
       "Config Verify function returned error (*main.bad): bad port\n"},
      {"ingest base missing", [&] { return Check(loadGood, p, "", true); }, 255,
       "config object does not implement IngestBaseConfig interface\n"},
      {"ingest base offered",
       [&] { return Check([](std::string) { return std::pair(Ingest{}, Error()); }, p, "", true); }, 0,
       "/etc/x.conf is valid\n"},
      {"valid", [&] { return Check(loadGood, p, "", false); }, 0, "/etc/x.conf is valid\n"},
      {"one-parameter loader, overlay named", [&] { return Check(loadGood, p, "conf.d", false); }, 0,
       "/etc/x.conf with overlay conf.d is valid\n"},
      {"valid with overlay",
       [&] {
         // checkObject prints the overlay whether or not the loader received it, as the
         // one-parameter case shows. Storing the argument is what proves that it was passed on.
         return Check([&](std::string, std::string o) { seenOverlay = o; return loadGood(""); }, p, "conf.d", false);
       },
       0, "/etc/x.conf with overlay conf.d is valid\n"},
      {"valid with empty overlay",
       [&] { return Check([&](std::string, std::string) { return loadGood(""); }, p, "", false); }, 0,
       "/etc/x.conf is valid\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Verdict v = c.run();
    EXPECT_EQ(v.code, c.code);
    // refuse adds a newline only where the text lacks one, so the expected text ends in a single
    // newline either way.
    EXPECT_EQ(v.out, c.out);
  }
  EXPECT_EQ(seenOverlay, "conf.d");
}

TEST(Validate, WithoutSwitchReturnsAtOnce) {
  // With the switch on, the calls below would end the whole test program, so reaching the last
  // line is the check itself.
  ASSERT_FALSE(Requested());
  validateConfig(nullptr, "", "", true);  // would exit with the switch
  ValidateConfig(loadFail, "", "");
  SUCCEED();
}

TEST(Validate, CallVerifyFunc) {
  Good g;
  NoVerify n;
  Bad b;
  EXPECT_FALSE(callVerifyFunc(g));
  // A missing Verify is a failure value from the fallback branch, not a compile error.
  EXPECT_EQ(callVerifyFunc(n).Message(), "config object does not implement Verify interface");
  EXPECT_EQ(callVerifyFunc(b).Message(), "bad port");
}

}  // namespace
}  // namespace tarnisol::validate
