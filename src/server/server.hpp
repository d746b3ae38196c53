// The HTTP/1.1 server: listening socket, accept loop, I/O threads. Failures are NetErrors
// (net_error.hpp, which states this layer's error shapes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"
#include "http/handlers.hpp"
#include "http/http_message.hpp"
#include "http/limits.hpp"
#include "server/net_error.hpp"

namespace server {

struct ServerOptions {
  std::size_t io_threads = 0;                           // 0: one per usable CPU
  std::size_t max_connections = http::kMaxConnections;  // lowered by tests only
};

// A listening IPv4 socket, or why it could not be opened ("listen tcp4 :3000: bind: address
// already in use"): `socket` is valid exactly when `error` is absent.
struct [[nodiscard]] ListenResult {
  base::UniqueFd socket;
  NetError error;
};
// Opens a TCP listening socket on `host` (an IPv4 address; "0.0.0.0" for all interfaces) and
// `port` (0 picks a free one) with SO_REUSEADDR on. `display` names the address in the error
// text (":3000").
ListenResult ListenTcp4(std::string_view host, std::uint16_t port, std::string_view display);

// The port a listening socket is bound to.
std::uint16_t BoundPort(int listen_fd);

class Server {
 public:
  // Takes over the listening socket. `handler` is called once per request on the connection's
  // I/O thread; several connections call it at once.
  Server(base::UniqueFd listen_socket, http::RequestHandler handler, ServerOptions options = {});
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
