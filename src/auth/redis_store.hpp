// The account and session store kept in a shared Redis server, for several processes serving
// one service.
//
// Keys: "parley:user:" + login name holds the account's record (auth/user_record);
// "parley:session:" + the token's 32 hexadecimal digits holds a copy of the record of the
// account that logged in (records never change, so the copy stays true, and a session check is
// one GET). Nothing expires, as in the in-memory store.
//
// Each operation behaves as one indivisible step across every process: a registration is one
// SET ... NX of the account key (after a first look, which spares the hash for a taken name),
// so exactly one account exists for a name however many processes register it at once; a login
// reads the record, verifies on the worker pool, and stores its session with SET ... NX (a token
// clash fails the login rather than share a session). Hashing runs on the worker pool, never
// inside a round trip; each operation costs at most two round trips.
//
// Failures: the in-memory store's texts. When the server cannot be reached or does not answer
// within the link's bound, registrations and logins fail with their usual texts (500), and a
// session check fails with the status error 500 "session store unavailable": the session may be
// sound, and a 401 would tell the client to forget it.
#pragma once

#include <memory>

#include "redis/link.hpp"
#include "repository/repository.hpp"
#include "work/worker_pool.hpp"

namespace auth {

inline constexpr char kSessionStoreUnavailable[] = "session store unavailable";

// A store over `link`; `pool` runs the password hashing. Both must outlive the store.
std::unique_ptr<repository::AuthRepository> NewRedisStore(redis::Link& link,
                                                          work::WorkerPool& pool);

}  // namespace auth
