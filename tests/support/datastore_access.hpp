// What the datastore client's tests look at inside it, in one place that
// RPCDatastoreClient names as its friend. Tests write
// `datastore::datastoreTestAccess::ListSeeingDeadline(*c, limit, &dl)`.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "pkg/datastore/datastore.hpp"

namespace tarnisol::datastore {

struct datastoreTestAccess {
  // "Datastore.GetWebserverList" as GetWebserverList calls it (the reply is
  // thrown away), storing the deadline the call hands the RPC layer in *seen.
  static Error ListSeeingDeadline(RPCDatastoreClient& c, Duration limit, platform::net::Deadline* seen) {
    auto holder = std::make_shared<ClientList>();
    return c.doRPC(
        limit, "Datastore.GetWebserverList", "int", "*datastore.ClientList",
        [&](platform::rpc::Client& rc, platform::rpc::CallQueue done, platform::net::Deadline dl) {
          *seen = dl;
          rc.Go("Datastore.GetWebserverList", int64_t{0}, holder, std::move(done), dl);
        },
        [] {});
  }
};

}  // namespace tarnisol::datastore
