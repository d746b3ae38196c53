// The entry module: the start-up sequence and the route table.
#pragma once

namespace parley {

// Runs the service: creates the store, starts the hub, registers the route table, listens on
// port 3000 and serves. Returns only when serving stops (the caller exits with status 1).
int RunService();

}  // namespace parley
