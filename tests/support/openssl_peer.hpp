// TLS test material by the openssl command line: a test CA, a server
// certificate for localhost and 127.0.0.1 signed by it, a self-signed one and
// a client certificate (CN=client) signed by it; and `openssl s_server`
// serving one connection, its output read by the test.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace tarnisol::testing {

// Makes ca.pem, srv.pem, self.pem, cli.pem and their .key files in dir
// (made afresh); whether openssl succeeded.
inline bool MakeTestPKI(const std::string& dir) {
  const std::string script =
      "set -e; rm -rf " + dir + "; mkdir -p " + dir + "; cd " + dir +
      "; K='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes'"
      "; openssl req -x509 $K -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA"
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign"
      "; openssl req $K -keyout srv.key -out srv.csr -subj /CN=indexer"
      "; printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > srv.ext"
      "; openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2"
      " -extfile srv.ext"
      "; openssl req -x509 $K -keyout self.key -out self.pem -days 2 -subj /CN=self"
      "; openssl req $K -keyout cli.key -out cli.csr -subj /CN=client"
      "; openssl x509 -req -in cli.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cli.pem -days 2";
  return std::system(("( " + script + " ) > /dev/null 2>&1").c_str()) == 0;
}

// A loopback port free at the moment of asking.
inline int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// openssl s_server on 127.0.0.1 for one connection with <dir>/<cert>.pem and
// .key; with verifyClient a client certificate from the test CA is required.
// Started when made: its output up to "ACCEPT" is in `lines`.
struct SServer {
  std::unique_ptr<GoProcess> p;
  int port = 0;
  std::string lines;

  SServer(const std::string& dir, const std::string& cert, bool verifyClient,
          const std::vector<std::string>& extra = {}) {
    // A port free when asked may be taken by another test before s_server
    // binds it; s_server then ends at once, and another port is tried.
    for (int attempt = 0; attempt < 5; attempt++) {
      port = FreeLoopbackPort();
      std::vector<std::string> argv = {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                       "-cert", dir + "/" + cert + ".pem", "-key", dir + "/" + cert + ".key",
                                       "-naccept", "1"};
      argv.insert(argv.end(), extra.begin(), extra.end());
      if (verifyClient) {
        for (const char* a : {"-Verify", "1", "-CAfile"}) argv.push_back(a);
        argv.push_back(dir + "/ca.pem");
      }
      p = std::make_unique<GoProcess>(argv);
      if (Read("ACCEPT") || !p->Wait(std::chrono::milliseconds(500))) return;
    }
  }
  // Whether a line holding `what` came after the last one awaited: from
  // the output already read, else reading on (for about 20 s).
  bool Await(const std::string& what) {
    if (auto at = lines.find(what, seen_); at != std::string::npos) {
      seen_ = lines.find('\n', at) + 1;
      return true;
    }
    if (!Read(what)) return false;
    seen_ = lines.size();
    return true;
  }

 private:
  // Reads lines until one holds `what`; false when the output ended first
  // or none came for about 20 s.
  bool Read(const std::string& what) {
    for (int i = 0; i < 200; i++) {
      std::string l = p->ReadLine(std::chrono::milliseconds(100));
      lines += l + "\n";
      if (l.find(what) != std::string::npos) return true;
      if (l.empty() && p->Wait(std::chrono::milliseconds(10))) return false;
    }
    return false;
  }
  std::size_t seen_ = 0;
};

}  // namespace tarnisol::testing
