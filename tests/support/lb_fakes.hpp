// Stand-ins for what the load balancer meets: the datastore client and an
// endpoint pool whose backends answer without sockets. Its time in tests is
// testing::SimulatedTime (tests/support/simulated_time.hpp).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "loadbalancer/endpoints.hpp"
#include "tests/support/http_fakes.hpp"

namespace tarnisol::testing {

// A datastore client whose list and failures the test sets.
class FakeDatastore final : public loadbalancer::DatastoreRPC {
 public:
  platform::Result<std::vector<std::string>> GetWebserverList(platform::Duration) override;
  platform::Error AddLogs(std::span<const utils::StringTagEntry> entries, platform::Duration) override;

  void setList(std::vector<std::string> l);
  void setListErr(platform::Error e);
  void setAddErr(platform::Error e);
  std::vector<utils::StringTagEntry> received();
  int listCalls();
  int addCalls();

 private:
  std::mutex mu_;
  std::vector<std::string> list_;
  platform::Error listErr_, addErr_;
  std::vector<utils::StringTagEntry> logs_;
  int listCalls_ = 0, addCalls_ = 0;
};

// An endpoint pool of named endpoints, each a reverse proxy over a
// FakeTransport with the test's answers: the request road without sockets.
class FakePool final : public loadbalancer::endpointPool {
 public:
  // Adds an alive endpoint (ids from 1 in order) answering with `fn`.
  loadbalancer::proxyid add(std::string name, FakeTransport::Fn fn);
  // What its health test says from now on (true: alive).
  void setTestResult(loadbalancer::proxyid id, bool alive);
  void setAlive(loadbalancer::proxyid id, bool alive);
  bool alive(loadbalancer::proxyid id);
  int trips(loadbalancer::proxyid id);
  int tests(loadbalancer::proxyid id);

  std::vector<loadbalancer::endpointProbe> activeEndpoints() override;
  std::pair<std::shared_ptr<http::ReverseProxy>, bool> lookupReverseProxy(loadbalancer::proxyid id) override;
  http::Task<std::pair<bool, platform::Error>> testEndpoint(loadbalancer::proxyid id) override;
  std::pair<bool, platform::Error> markEndpoint(loadbalancer::proxyid id, bool alive) override;
  std::pair<int, int> testStale(const platform::Time& since) override;
  platform::Error pushLogs(std::span<const utils::StringTagEntry> entries) override;

 private:
  struct entry {
    loadbalancer::proxyid id;
    std::string name;
    std::shared_ptr<FakeTransport> rt;
    std::shared_ptr<http::ReverseProxy> rp;
    bool alive = true;
    bool testPasses = true;
    int tests = 0;
  };
  entry* find(loadbalancer::proxyid id);

  std::mutex mu_;
  std::vector<entry> entries_;
};

}  // namespace tarnisol::testing
