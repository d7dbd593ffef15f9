/*
 * Checks flag sets by parsing argument lists and comparing the pointed-to values, the leftover
 * arguments, the error text and the printed usage. A small fixture registers four switches and
 * captures the output in a string, so the table-driven tests can build a fresh set per case.
 * Faults that end the process run as death tests, which look at the exit code and at what the
 * child wrote to standard error. The last tests work on the process-wide set, whose registrations
 * outlive a single test.
 */
#include "platform/flag.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace tarnisol::platform::flag {
namespace {

// The switches of the load balancer's command line.
struct LoadBalancerSet {
  // Declared before the set so that it is destroyed after it: the set keeps a pointer to this
  // stream.
  std::ostringstream out;
  FlagSet set;
  bool* version;
  std::string* configOverride;
  std::string* stderrName;
  bool* validate;

  // The registration order (version, config-override, stderr, validate) is deliberately not
  // alphabetical, so the comparison with kUsage also proves the sorting.
  explicit LoadBalancerSet(ErrorHandling h = ErrorHandling::ContinueOnError) : set("loadbalancer", h) {
    set.SetOutput(&out);
    version = set.Bool("version", false, "Print version and exit");
    configOverride = set.String("config-override", "", "Override the default configuration file for tarnisol");
    stderrName = set.String("stderr", "", "Redirect stderr to a shared memory file");
    validate = set.Bool("validate", false, "Load configuration file and exit");
  }
};

// No "(default ...)" appears because the four defaults are empty or false, and the booleans show
// no type word after their name.
const char kUsage[] =
    "Usage of loadbalancer:\n"
    "  -config-override string\n"
    "    \tOverride the default configuration file for tarnisol\n"
    "  -stderr string\n"
    "    \tRedirect stderr to a shared memory file\n"
    "  -validate\n"
    "    \tLoad configuration file and exit\n"
    "  -version\n"
    "    \tPrint version and exit\n";

TEST(FlagSet, UsageSortedByName) {
  LoadBalancerSet s;
  EXPECT_EQ(s.set.Usage(), kUsage);
}

// One or two dashes are equal, and "=" splits at its first occurrence only, so "-stderr=a=b" gives
// "a=b". Parsing stops at the first word that is not a switch. A "--" is dropped from the rest,
// while a lone "-" stays in it.
TEST(FlagSet, ParsesValues) {
  struct Case {
    std::vector<std::string> args;
    bool version, validate;
    std::string config, stderrName;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{}, false, false, "", "", {}},
      {{"-version"}, true, false, "", "", {}},
      {{"--version"}, true, false, "", "", {}},
      {{"-version=false", "-validate=1"}, false, true, "", "", {}},
      {{"-config-override", "/x.conf"}, false, false, "/x.conf", "", {}},
      {{"-config-override=/y.conf", "-stderr", "n"}, false, false, "/y.conf", "n", {}},
      {{"-config-override="}, false, false, "", "", {}},
      {{"-config-override", "-version"}, false, false, "-version", "", {}},  // a text takes the next word
      // A boolean takes no separate value: parsing stops at "false".
      {{"-version", "false", "-stderr", "x"}, true, false, "", "", {"false", "-stderr", "x"}},
      {{"-version", "--", "-stderr", "x"}, true, false, "", "", {"-stderr", "x"}},
      {{"-", "-version"}, false, false, "", "", {"-", "-version"}},
      {{"x", "-version"}, false, false, "", "", {"x", "-version"}},
      {{"-stderr=a=b"}, false, false, "", "a=b", {}},
  };
  for (const auto& c : cases) {
    // A new set per case, since values and set marks would otherwise carry over from the case
    // before.
    LoadBalancerSet s;
    Error err = s.set.Parse(c.args);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(*s.version, c.version);
    EXPECT_EQ(*s.validate, c.validate);
    EXPECT_EQ(*s.configOverride, c.config);
    EXPECT_EQ(*s.stderrName, c.stderrName);
    EXPECT_EQ(s.set.Args(), c.rest);
    // A successful parse must print nothing.
    EXPECT_EQ(s.out.str(), "");
    EXPECT_TRUE(s.set.Parsed());
  }
}

// The message names the switch with a single dash however it was typed: "--x=1" is reported as
// "-x". Syntax errors are the exception and quote the whole word, as in "bad flag syntax:
// ---version".
TEST(FlagSet, ErrorLineThenUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-config-override"}, "flag needs an argument: -config-override"},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
      {{"-version="}, "invalid boolean value \"\" for -version: parse error"},
      {{"---version"}, "bad flag syntax: ---version"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    LoadBalancerSet s;
    Error err = s.set.Parse(c.args);
    ASSERT_TRUE(err) << c.line;
    EXPECT_EQ(err.Message(), c.line);
    // The captured text is compared whole, so the error line must come once, first, and be
    // followed directly by the usage.
    EXPECT_EQ(s.out.str(), c.line + "\n" + kUsage);
  }
}

TEST(FlagSet, HelpPrintsUsageAlone) {
  for (std::string arg : {"-h", "-help", "--help", "-h=1"}) {
    LoadBalancerSet s;
    Error err = s.set.Parse({"-version", arg, "-stderr", "x"});
    EXPECT_EQ(err, ErrHelp) << arg;
    EXPECT_EQ(err.Message(), "flag: help requested");
    EXPECT_EQ(s.out.str(), kUsage);
    // Switches are applied as they are met: -version, before the help word, has taken effect,
    // while -stderr, after it, was never reached.
    EXPECT_TRUE(*s.version);
    EXPECT_EQ(*s.stderrName, "");
  }
  // A set that defines -h uses it.
  FlagSet set("p", ErrorHandling::ContinueOnError);
  bool* h = set.Bool("h", false, "own help");
  EXPECT_FALSE(set.Parse({"-h"}));
  EXPECT_TRUE(*h);
}

// Covers the layout rules. A one-letter boolean keeps its text on the same line after a tab, a
// back-quoted word in the usage replaces the type name and loses its quotes, and a line break in
// the usage is indented again. Zero defaults are left out, and text defaults are quoted and
// escaped.
TEST(FlagSet, UsageForms) {
  FlagSet set("prog", ErrorHandling::ContinueOnError);
  set.Bool("v", false, "verbose");
  set.Bool("on", true, "starts on");
  set.Int("n", 0, "a count");
  set.Int("size", -5, "the `bytes` to use");
  set.Uint("u", 7, "unsigned\nsecond line");
  set.String("name", "lb \"x\"", "a name");
  set.String("empty", "", "nothing");
  // 1500 * 1000000 nanoseconds is 1.5 seconds, hence "(default 1.5s)".
  set.DurationVar("wait", Duration(1500 * 1000000LL), "how long");
  set.DurationVar("zero", Duration(), "no default shown");
  // An unpaired back quote names nothing, so the type stays "string" and the quote is printed as
  // it is.
  set.String("one`", "", "a lone ` quote");
  EXPECT_EQ(set.Usage(),
            "Usage of prog:\n"
            "  -empty string\n    \tnothing\n"
            "  -n int\n    \ta count\n"
            "  -name string\n    \ta name (default \"lb \\\"x\\\"\")\n"
            "  -on\n    \tstarts on (default true)\n"
            "  -one` string\n    \ta lone ` quote\n"
            "  -size bytes\n    \tthe bytes to use (default -5)\n"
            "  -u uint\n    \tunsigned\n    \tsecond line (default 7)\n"
            "  -v\tverbose\n"
            "  -wait duration\n    \thow long (default 1.5s)\n"
            "  -zero duration\n    \tno default shown\n");
  FlagSet unnamed("", ErrorHandling::ContinueOnError);
  unnamed.Bool("x", false, "y");
  EXPECT_EQ(unnamed.Usage(), "Usage:\n  -x\ty\n");
}

TEST(FlagSet, NumbersAndDurations) {
  FlagSet set("p", ErrorHandling::ContinueOnError);
  std::ostringstream out;
  set.SetOutput(&out);
  int64_t* n = set.Int("n", 1, "");
  uint64_t* u = set.Uint("u", 1, "");
  Duration* d = set.DurationVar("d", Duration(), "");
  // Prefixes select the base: 0x1f is 31 and 0b101 is 5. The duration 1m30s is 90 seconds.
  EXPECT_FALSE(set.Parse({"-n", "0x1f", "-u=0b101", "-d", "1m30s"}));
  EXPECT_EQ(*n, 31);
  EXPECT_EQ(*u, 5u);
  EXPECT_EQ(*d, Duration(90 * 1000000000LL));
  // Twenty nines exceed INT64_MAX (9223372036854775807), which is reported as a range error and
  // not as a parse error.
  Error e = set.Parse({"-n", "99999999999999999999"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "invalid value \"99999999999999999999\" for flag -n: value out of range");
  EXPECT_EQ(*n, INT64_MAX);  // the clamped value stays, as with Go's flag package
  // A sign is malformed for an unsigned switch, so -1 gives a parse error and not a range error.
  e = set.Parse({"-u", "-1"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "invalid value \"-1\" for flag -u: parse error");
  // A duration needs a unit; a bare 5 is refused.
  e = set.Parse({"-d=5"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "invalid value \"5\" for flag -d: parse error");
}

TEST(FlagSet, IsSetAndSet) {
  LoadBalancerSet s;
  ASSERT_FALSE(s.set.Parse({"-stderr", ""}));
  // Being set depends on the switch having appeared, not on its value: an empty text equal to the
  // default still counts.
  EXPECT_TRUE(s.set.IsSet("stderr"));
  EXPECT_FALSE(s.set.IsSet("version"));
  EXPECT_FALSE(s.set.Set("version", "true"));
  EXPECT_TRUE(*s.version);
  EXPECT_TRUE(s.set.IsSet("version"));
  EXPECT_EQ(s.set.Set("nope", "1").Message(), "no such flag -nope");
  EXPECT_TRUE(s.set.Has("validate"));
  EXPECT_FALSE(s.set.Has("nope"));
}

// A null output sends the text to standard error, the only stream EXPECT_EXIT matches; the
// fixture's string would stay inside the child.
TEST(FlagSetDeathTest, ExitCodes) {
  EXPECT_EXIT(
      {
        LoadBalancerSet s(ErrorHandling::ExitOnError);
        s.set.SetOutput(nullptr);
        s.set.Parse({"-nope"});
      },
      testing::ExitedWithCode(2), "flag provided but not defined: -nope\nUsage of loadbalancer:");
  // The empty pattern matches whatever is printed, so only exit code 0 is checked here.
  EXPECT_EXIT(
      {
        LoadBalancerSet s(ErrorHandling::ExitOnError);
        s.set.SetOutput(nullptr);
        s.set.Parse({"-help"});
      },
      testing::ExitedWithCode(0), "");
  // Registration faults exit with code 2 even under ContinueOnError, because that setting governs
  // Parse alone.
  EXPECT_EXIT(
      {
        FlagSet set("p", ErrorHandling::ContinueOnError);
        set.Bool("a", false, "");
        set.String("a", "", "");
      },
      testing::ExitedWithCode(2), "p flag redefined: a");
  EXPECT_EXIT(
      {
        FlagSet set("", ErrorHandling::ContinueOnError);
        set.Bool("-a", false, "");
      },
      testing::ExitedWithCode(2), "flag \"-a\" begins with -");
}

TEST(FlagSet, ProcessSetCollectsFromSeveralComponents) {
  // Components register on the process's set before the command line is
  // parsed; the names must not clash with other tests in this program.
  bool* a = CommandLine().Bool("flagtest-a", false, "");
  std::string* b = CommandLine().String("flagtest-b", "", "");
  EXPECT_TRUE(CommandLine().Has("flagtest-a"));
  EXPECT_TRUE(CommandLine().Has("flagtest-b"));
  EXPECT_FALSE(*a);
  EXPECT_TRUE(b->empty());
}

// Called only inside a death test, so the registration and the exit happen in the child process.
// The arguments are writable arrays because Parse takes char**.
void ParseProcessCommandLine() {
  CommandLine().Bool("flagtest-c", false, "c switch");
  char prog[] = "/usr/bin/prog";
  char bad[] = "-zzz";
  char* argv[] = {prog, bad, nullptr};
  Parse(2, argv);
}

// The usage is headed by argv[0] in full, path included. Nothing after the heading is compared, as
// the switches listed depend on which tests registered theirs before.
TEST(FlagSetDeathTest, ProcessParseNamesTheProgram) {
  EXPECT_EXIT(ParseProcessCommandLine(), testing::ExitedWithCode(2),
              "flag provided but not defined: -zzz\nUsage of /usr/bin/prog:\n");
}

}  // namespace
}  // namespace tarnisol::platform::flag
