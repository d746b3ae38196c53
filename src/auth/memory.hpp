// The in-memory account and session store.
//
// It keeps accounts by login name and sessions by token, both in memory for the life of the
// process. Password hashing and verification run on the worker pool, never under the store's lock
// and never on the calling (I/O) thread; each operation still behaves as one indivisible step:
// a registration checks the name, hashes, then checks again and inserts under the lock, so
// concurrent registrations of one name create exactly one account; a login reads the record under
// the lock, verifies outside it (records never change), and inserts the session under the lock.
// Session lookups take no lock and never wait for a hash or for a login.
//
// Failure texts: "couldn't register user", "couldn't log user in",
// "you have to be logged in to do that". The request context is not used.
#pragma once

#include <memory>

#include "repository/repository.hpp"
#include "work/worker_pool.hpp"

namespace auth {

// A new, empty store. `pool` runs the password hashing and must outlive the store.
std::unique_ptr<repository::AuthRepository> NewMemoryStore(work::WorkerPool& pool);

}  // namespace auth
