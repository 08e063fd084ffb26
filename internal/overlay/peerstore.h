// The overlay peer manager's records kept in the daemon's database, table overlay_peers: one
// row per peer address, times as Unix milliseconds. A save replaces the whole table in one
// transaction, so the rows on disk are always one complete hand-off of the manager.
//
// Thread-safety: safe for concurrent use; it borrows the Store, which must outlive it.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "internal/overlay/peermgr.h"

namespace velk::store {
class Store;
}

namespace velk::overlay {

// Creates the table when it is missing; throws the database's error.
std::shared_ptr<PeerStore> NewSQLPeerStore(store::Store& st);

}  // namespace velk::overlay
