/*
 * Opens an IPv4 listening socket and reads back the port it got. Failing system calls share one
 * exit, which closes the descriptor and builds the error from the call's name and errno.
 */
#include "server/listen_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <utility>

#include "http/limits.hpp"

namespace server {

ListenResult ListenTcp4(std::string_view host, std::uint16_t port, std::string_view display) {
  const std::string operation = "listen tcp4 " + std::string(display);
  ListenResult result;
  // `err` is passed by value, so errno is read before Reset closes the descriptor and could
  // overwrite it.
  auto fail = [&](std::string_view call, int err) {
    result.socket.Reset();
    result.error = NetError::System(operation, call, err);
    return std::move(result);
  };
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // The copy supplies the terminating null that inet_pton needs; host names are not resolved, so
  // "localhost" ends here.
  if (::inet_pton(AF_INET, std::string(host).c_str(), &addr.sin_addr) != 1) {
    result.error = NetError(operation, {}, Errc::kInvalidAddress);
    return result;
  }
  result.socket = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = result.socket.Get();
  if (fd < 0) return fail("socket", errno);
  int on = 1;
  // Has to precede bind, which is where the option takes effect.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return fail("setsockopt", errno);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("bind", errno);
  if (::listen(fd, http::kListenBacklog) != 0) return fail("listen", errno);
  return result;
}

// Returns 0 when the query fails.
std::uint16_t BoundPort(int listen_fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

}  // namespace server
