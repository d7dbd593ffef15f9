// Stand-ins for what the load balancer meets: the datastore client, the
// clock, and an endpoint pool whose backends answer without sockets.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "loadbalancer/clock.hpp"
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

// A clock that moves only when the test says so. A wait for a point of its
// monotonic time ends as soon as Advance reaches it.
class FakeClock final : public loadbalancer::clock {
 public:
  FakeClock();
  platform::Time now() override;
  platform::MonoClock::time_point mono() override;
  bool sleepUntil(platform::MonoClock::time_point t, const platform::Signal& stop) override;

  // Moves both times forward.
  void Advance(platform::Duration d);
  // Waits (bounded) until `n` waits have begun since the clock was made: a
  // periodic routine that began its n-th wait has finished the work before.
  bool AwaitSleeps(int n);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  platform::Time wall_;
  platform::MonoClock::time_point mono_;
  int sleeps_ = 0;
  platform::Chan<platform::Error> moved_{1};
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
