/*
 * Checks the operating-system line by its exact text, first from fake files, then from a failed
 * query result passed straight to the formatter, and last by its shape on the real host.
 */
#include "ingest/log/os_info.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/fake_source.hpp"

namespace tarnisol::log {
namespace {

TEST(PrintOSInfo, Lines) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::set<std::string> dirs;
    std::string want;
  };
  // In the first case the version printed is 12.11 from /etc/debian_version, not the 12 of
  // VERSION_ID.
  const Case cases[] = {
      {"debian",
       {{"/proc/sys/kernel/osrelease", " 6.1.0-28-amd64\r\n"},
        {"/etc/os-release", "ID=debian\nVERSION_ID=\"12\"\n"},
        {"/etc/debian_version", "12.11\n"}},
       {},
       "OS:\t\tlinux amd64 [6.1.0-28-amd64] (debian 12.11)\n"},
      // only blanks, line feeds and carriage returns are stripped
      {"tab kept", {{"/proc/sys/kernel/osrelease", "\t5.10\n"}, {"/etc/os-release", "ID=alpine\nVERSION_ID=3.19\n"}},
       {}, "OS:\t\tlinux amd64 [\t5.10] (alpine 3.19)\n"},
      {"no kernel release", {{"/etc/os-release", "ID=ubuntu\nVERSION_ID=\"22.04\"\n"}}, {},
       "OS:\t\tlinux amd64 [] (ubuntu 22.04)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host::FakeSource src;
    src.files = c.files;
    src.dirs = c.dirs;
    std::ostringstream out;
    // This overload reads the kernel release during the call, so each case sees its own files.
    PrintOSInfo(out, src);
    EXPECT_EQ(out.str(), c.want);
  }
}

TEST(PrintOSInfo, FailedQueryGivesErrorForm) {
  // The error form drops the kernel release, so "6.1" must not appear.
  platform::Result<host::HostInfo> failed = platform::Fail(platform::NewError("read /etc/os-release: is a directory"));
  EXPECT_EQ(OSInfoLine("6.1", failed), "OS:\t\tERROR read /etc/os-release: is a directory\n");
}

TEST(PrintOSInfo, RunningSystem) {
  std::ostringstream out;
  PrintOSInfo(out);
  const std::string s = out.str();
  EXPECT_TRUE(s.starts_with("OS:\t\tlinux amd64 [")) << s;
  EXPECT_TRUE(s.ends_with(")\n")) << s;
  // A line feed left on the kernel release would make this two.
  EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 1);
}

}  // namespace
}  // namespace tarnisol::log
