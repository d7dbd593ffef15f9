/*
 * Scripted answers for the load balancer's datastore and pool calls. A test sets lists, errors and
 * health flags through the setters, the code under test meets them through the overridden
 * interface methods, and counters and kept logs show the test what was called. Each object has one
 * mutex over its state, locked inside its public methods, so a script can change while another
 * thread is calling.
 */
#include "tests/support/lb_fakes.hpp"

namespace tarnisol::testing {

// ---- FakeDatastore ----

platform::Result<std::vector<std::string>> FakeDatastore::GetWebserverList(platform::Duration) {
  std::lock_guard l(mu_);
  // Counted before the error check, so failed calls are in listCalls() too.
  ++listCalls_;
  // The error answers each later call until setListErr stores an empty one.
  if (listErr_) return platform::Fail(listErr_);
  return list_;
}

platform::Error FakeDatastore::AddLogs(std::span<const utils::StringTagEntry> entries, platform::Duration) {
  std::lock_guard l(mu_);
  ++addCalls_;
  if (addErr_) return addErr_;
  // Entries add up over calls; a failing call keeps none of its own.
  for (const auto& e : entries) logs_.push_back(e);
  return {};
}

void FakeDatastore::setList(std::vector<std::string> l) {
  std::lock_guard g(mu_);
  list_ = std::move(l);
}

void FakeDatastore::setListErr(platform::Error e) {
  std::lock_guard l(mu_);
  listErr_ = std::move(e);
}

void FakeDatastore::setAddErr(platform::Error e) {
  std::lock_guard l(mu_);
  addErr_ = std::move(e);
}

std::vector<utils::StringTagEntry> FakeDatastore::received() {
  std::lock_guard l(mu_);
  return logs_;
}

int FakeDatastore::listCalls() {
  std::lock_guard l(mu_);
  return listCalls_;
}

int FakeDatastore::addCalls() {
  std::lock_guard l(mu_);
  return addCalls_;
}

// ---- FakePool ----

loadbalancer::proxyid FakePool::add(std::string name, FakeTransport::Fn fn) {
  std::lock_guard l(mu_);
  entry e;
  // Ids follow the vector's size (1, then 2), unique because no entry is ever removed.
  e.id = entries_.size() + 1;
  e.name = std::move(name);
  e.rt = std::make_shared<FakeTransport>(std::move(fn));
  auto rp = loadbalancer::newProxy("backend.test", loadbalancer::newDirector("http", "backend.test"), e.rt);
  e.rp = *rp;
  entries_.push_back(std::move(e));
  return entries_.back().id;
}

// Call with mu_ held: std::mutex cannot be locked twice by one thread, so this takes no lock. The
// pointer lasts only until the next add(), whose push_back may move the entries.
FakePool::entry* FakePool::find(loadbalancer::proxyid id) {
  for (auto& e : entries_) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

// Leaves `alive` as it is; the result shows after the next testEndpoint().
void FakePool::setTestResult(loadbalancer::proxyid id, bool alive) {
  std::lock_guard l(mu_);
  if (auto* e = find(id)) e->testPasses = alive;
}

void FakePool::setAlive(loadbalancer::proxyid id, bool alive) {
  std::lock_guard l(mu_);
  if (auto* e = find(id)) e->alive = alive;
}

bool FakePool::alive(loadbalancer::proxyid id) {
  std::lock_guard l(mu_);
  auto* e = find(id);
  return e && e->alive;
}

int FakePool::trips(loadbalancer::proxyid id) {
  std::lock_guard l(mu_);
  auto* e = find(id);
  return e ? e->rt->trips.load() : 0;
}

int FakePool::tests(loadbalancer::proxyid id) {
  std::lock_guard l(mu_);
  auto* e = find(id);
  return e ? e->tests : 0;
}

std::vector<loadbalancer::endpointProbe> FakePool::activeEndpoints() {
  std::lock_guard l(mu_);
  std::vector<loadbalancer::endpointProbe> out;
  for (const auto& e : entries_) {
    if (e.alive) out.push_back(loadbalancer::endpointProbe{{true, platform::Time()}, e.id, e.name});
  }
  return out;
}

// A dead endpoint is still found; false means an unknown id.
std::pair<std::shared_ptr<http::ReverseProxy>, bool> FakePool::lookupReverseProxy(loadbalancer::proxyid id) {
  std::lock_guard l(mu_);
  auto* e = find(id);
  if (!e) return {nullptr, false};
  return {e->rp, true};
}

http::Task<std::pair<bool, platform::Error>> FakePool::testEndpoint(loadbalancer::proxyid id) {
  std::lock_guard l(mu_);
  auto* e = find(id);
  if (!e) co_return std::pair<bool, platform::Error>{false, loadbalancer::ErrEndpointNotFound};
  ++e->tests;
  e->alive = e->testPasses;
  co_return std::pair<bool, platform::Error>{e->alive, platform::Error{}};
}

std::pair<bool, platform::Error> FakePool::markEndpoint(loadbalancer::proxyid id, bool alive) {
  std::lock_guard l(mu_);
  auto* e = find(id);
  if (!e) return {false, loadbalancer::ErrEndpointNotFound};
  // Compared before the write: marking a live endpoint dead gives true, repeating it false.
  bool changed = e->alive != alive;
  e->alive = alive;
  return {changed, {}};
}

// Runs no tests and ignores the time: three endpoints, one dead, give {2, 1}.
std::pair<int, int> FakePool::testStale(const platform::Time&) {
  std::lock_guard l(mu_);
  int alive = 0;
  for (const auto& e : entries_) alive += e.alive ? 1 : 0;
  return {alive, static_cast<int>(entries_.size()) - alive};
}

platform::Error FakePool::pushLogs(std::span<const utils::StringTagEntry>) { return {}; }

}  // namespace tarnisol::testing
