/*
 * Adapts the datastore client to the interface the endpoint pool calls, forwarding each call
 * unchanged with the caller's timeout.
 */
#include "loadbalancer/datastore_rpc.hpp"

namespace tarnisol::loadbalancer {

namespace {

class clientRPC final : public DatastoreRPC {
 public:
  explicit clientRPC(std::shared_ptr<datastore::RPCDatastoreClient> c) : c_(std::move(c)) {}
  platform::Result<std::vector<std::string>> GetWebserverList(platform::Duration timeout) override {
    return c_->GetWebserverList(timeout);
  }
  platform::Error AddLogs(std::span<const utils::StringTagEntry> entries, platform::Duration timeout) override {
    return c_->AddLogs(entries, timeout);
  }

 private:
  std::shared_ptr<datastore::RPCDatastoreClient> c_;
};

}  // namespace

std::shared_ptr<DatastoreRPC> wrapDatastoreClient(std::shared_ptr<datastore::RPCDatastoreClient> client) {
  // Null stays null: the pool tests its pointer to learn whether there is a datastore, and an
  // empty wrapper would pass.
  if (!client) return nullptr;
  return std::make_shared<clientRPC>(std::move(client));
}

}  // namespace tarnisol::loadbalancer
