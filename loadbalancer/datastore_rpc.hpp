// The datastore client as the endpoint pool's DatastoreRPC.
#pragma once

#include <memory>

#include "loadbalancer/endpoints.hpp"
#include "pkg/datastore/datastore.hpp"

namespace tarnisol::loadbalancer {

// The pool's calls through the client (none for none).
std::shared_ptr<DatastoreRPC> wrapDatastoreClient(std::shared_ptr<datastore::RPCDatastoreClient> client);

}  // namespace tarnisol::loadbalancer
