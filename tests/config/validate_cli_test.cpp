// Runs the -validate program as a separate process and checks what it prints
// on standard output and the status it ends with.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include "tests/support/process.hpp"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int code = -1;
  std::string out;
};

// The program with arguments and environment assignments ("A=b"); its
// standard error is dropped, so only standard output is compared.
Outcome run(const std::string& args, const std::string& env = "") {
  auto r = tarnisol::testing::Run("env -u DEMO_SECRET -u DEMO_SECRET_FILE " + env + " timeout 20 " VALIDATE_PROGRAM " " + args +
                        " 2>/dev/null");
  return {r.status, std::move(r.out)};
}

class ValidateCli : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("validate-cli-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "conf.d");
    write("main.conf", "[Global]\nName = demo\n[Peer \"a\"]\nAddress = 10.0.0.1\n");
    write("conf.d/10-port.conf", "[Global]\nPort = 8080\n");
    write("conf.d/notes.txt", "this is not a configuration\n");
    write("secret", "s3cret\r\n");
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text) {
    std::string p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

TEST_F(ValidateCli, ValidWithOverlayAndSecretFile) {
  Outcome r = run("-validate -config " + path("main.conf") + " -overlay " + path("conf.d"),
              "DEMO_SECRET_FILE=" + path("secret"));
  EXPECT_EQ(r.out, path("main.conf") + " with overlay " + path("conf.d") + " is valid\n");
  EXPECT_EQ(r.code, 0);
}

TEST_F(ValidateCli, Refusals) {
  // Without the overlay there is no port: Verify refuses.
  Outcome noPort = run("-validate -config " + path("main.conf"), "DEMO_SECRET=x");
  EXPECT_EQ(noPort.out, "Config Verify function returned error (*main.cfgType): no port\n");
  EXPECT_EQ(noPort.code, 255);

  Outcome empty = run("-validate -config " + path("main.conf") + " -overlay " + path("conf.d"),
                  "DEMO_SECRET_FILE=" + write("empty", ""));
  EXPECT_EQ(empty.out, "Config file \"" + path("main.conf") + "\" returned error Environment secret file is empty\n");
  EXPECT_EQ(empty.code, 255);

  // A FIFO named by the file variable is refused at once, not waited on.
  const std::string fifo = path("secret.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Outcome fifoSecret = run("-validate -config " + path("main.conf") + " -overlay " + path("conf.d"),
                       "DEMO_SECRET_FILE=" + fifo);
  EXPECT_EQ(fifoSecret.out, "Config file \"" + path("main.conf") + "\" returned error DEMO_SECRET_FILE: \"" + fifo +
                                "\" is not a regular file\n");
  EXPECT_EQ(fifoSecret.code, 255);

  Outcome noPath = run("-validate");
  EXPECT_EQ(noPath.out, "No config filepath provided\n");
  EXPECT_EQ(noPath.code, 255);
}

TEST_F(ValidateCli, TooLargeFile) {
  const std::string big = write("big.conf", std::string(4194304 + 1, '#'));
  Outcome r = run("-validate -config " + big, "DEMO_SECRET=x");
  EXPECT_EQ(r.out, "Config file \"" + big + "\" returned error Config file is too large\n");
  EXPECT_EQ(r.code, 255);
  // Exactly the limit is read (and then fails on its own merits).
  std::string body = "[Global]\nPort = 1\n";
  const std::string exact = write("exact.conf", body + std::string(4194304 - body.size(), '#'));
  Outcome ok = run("-validate -config " + exact, "DEMO_SECRET=x");
  EXPECT_EQ(ok.out, exact + " is valid\n");
  EXPECT_EQ(ok.code, 0);
}

TEST_F(ValidateCli, WithoutSwitchTheProgramRuns) {
  Outcome r = run("-config " + path("main.conf"));
  EXPECT_EQ(r.out, "running\n");
  EXPECT_EQ(r.code, 3);
  Outcome bare = run("");
  EXPECT_EQ(bare.out, "running\n");
  EXPECT_EQ(bare.code, 3);
}

}  // namespace
