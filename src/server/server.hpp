// The HTTP/1.1 server: listening socket, accept loop, I/O threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/handlers.hpp"
#include "http/http_message.hpp"
#include "http/limits.hpp"

namespace server {

struct ServerOptions {
  std::size_t io_threads = 0;                           // 0: one per usable CPU
  std::size_t max_connections = http::kMaxConnections;  // lowered by tests only
};

// A listening IPv4 socket, or the system's description of why it could not be opened, in the form
// "listen tcp4 :3000: bind: address already in use".
struct [[nodiscard]] ListenResult {
  int fd = -1;
  std::string error;  // empty on success
};
// Opens a TCP listening socket on `host` (an IPv4 address; "0.0.0.0" for all interfaces) and
// `port` (0 picks a free one) with SO_REUSEADDR on. `display` names the address in the error
// text (":3000").
ListenResult ListenTcp4(std::string_view host, std::uint16_t port, std::string_view display);

// The port a listening socket is bound to.
std::uint16_t BoundPort(int listen_fd);

class Server {
 public:
  // Takes ownership of `listen_fd`. `handler` is called once per request on the connection's
  // I/O thread; several connections call it at once.
  Server(int listen_fd, http::RequestHandler handler, ServerOptions options = {});
  ~Server();  // stops and joins every thread
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs the accept loop on the calling thread and the connections on the I/O threads. Returns
  // only when accepting fails with an error that is not a time-out or a lack of resources, with
  // the error's text, or with an empty text after Stop().
  std::string Run();
  // Ends Run() and closes every connection. Any thread may call it.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace server
