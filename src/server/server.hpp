// The HTTP/1.1 server: accept loop and I/O threads over a listening socket (listen_socket.hpp).
// Failures are NetErrors (net_error.hpp, which states this layer's error shapes).
#pragma once

#include <cstddef>
#include <memory>

#include "base/unique_fd.hpp"
#include "http/limits.hpp"
#include "server/handlers.hpp"
#include "server/net_error.hpp"
#include "server/thread_balance.hpp"

namespace server {

struct ServerOptions {
  std::size_t io_threads = 0;                           // 0: one per usable CPU
  std::size_t max_connections = http::kMaxConnections;  // lowered by tests only
  // Whether idle keep-alive connections move from busier I/O threads to less busy ones
  // (thread_balance.hpp); tests may make every idle connection move.
  ThreadBalance::Mode moves = ThreadBalance::Mode::kBalanced;
};

class Server {
 public:
  // Takes over the listening socket. `handler` is called once per request on the connection's
  // I/O thread; several connections call it at once.
  Server(base::UniqueFd listen_socket, RequestHandler handler, ServerOptions options = {});
  ~Server();  // stops and joins every thread
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs the accept loop on the calling thread and the connections on the I/O threads. Returns
  // only when accepting fails with an error that is not a time-out or a lack of resources, with
  // that error ("accept tcp 0.0.0.0:3000: accept4: ..."), or with no error after Stop().
  NetError Run();
  // Ends Run() and closes every connection. Any thread may call it.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace server
