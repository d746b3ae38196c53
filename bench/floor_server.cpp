// The floor: an HTTP server that parses nothing. One thread per usable CPU, each with its own
// epoll and its own listening socket on each port (SO_REUSEPORT), answers every "\r\n\r\n" it
// sees on a connection with the fixed answer of that port: a given status and size. Whatever a
// real server does on top of this is the cost of being a real server; bench/run shows Parley's
// small answers against it, each against an answer of its own size.
//
// Usage: floor_server PORT ANSWER_BYTES STATUS [PORT ANSWER_BYTES STATUS]...   (STATUS 404 or 401)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string MakeAnswer(std::size_t total, int status) {
  std::string head =
      std::string(status == 401 ? "HTTP/1.1 401 Unauthorized" : "HTTP/1.1 404 Not Found") +
      "\r\nContent-Type: text/plain\r\nContent-Length: ";
  // The body fills what the head leaves; its length's digits are part of the head.
  for (std::size_t body = 0; body <= total; ++body) {
    std::string answer = head + std::to_string(body) + "\r\n\r\n";
    if (answer.size() + body == total) return answer + std::string(body, 'x');
  }
  return head + "0\r\n\r\n";
}

int Listen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4096) != 0) {
    std::perror("floor_server: listen");
    std::exit(1);
  }
  return fd;
}

struct Port {
  int port;
  std::string answer;
};

// Per connection: the answer of its port, and how many bytes of "\r\n\r\n" the last read ended
// with.
struct Conn {
  int fd;
  const std::string* answer;
  int matched = 0;
};

// A listening socket of this thread and the answer its connections get.
struct Listener {
  int fd;
  const std::string* answer;
};

void Serve(const std::vector<Port>& ports) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<Listener> listeners;
  listeners.reserve(ports.size());
  for (const Port& port : ports) listeners.push_back({Listen(port.port), &port.answer});
  for (Listener& listener : listeners) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = reinterpret_cast<std::uintptr_t>(&listener) | 1;  // tagged: a listener
    ::epoll_ctl(ep, EPOLL_CTL_ADD, listener.fd, &ev);
  }
  std::vector<epoll_event> events(256);
  std::vector<char> in(64 * 1024);
  std::string out;
  for (;;) {
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    for (int i = 0; i < n; ++i) {
      const std::uint64_t tag = events[i].data.u64;
      if ((tag & 1) != 0) {
        const auto* listener = reinterpret_cast<const Listener*>(tag & ~std::uint64_t{1});
        for (;;) {
          int fd = ::accept4(listener->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;
          int on = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.ptr = new Conn{fd, listener->answer};
          ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &cev);
        }
        continue;
      }
      auto* conn = static_cast<Conn*>(events[i].data.ptr);
      ssize_t got = ::read(conn->fd, in.data(), in.size());
      if (got <= 0) {
        if (got < 0 && errno == EAGAIN) continue;
        ::close(conn->fd);
        delete conn;
        continue;
      }
      static constexpr char kEnd[] = "\r\n\r\n";
      std::size_t ends = 0;
      for (ssize_t k = 0; k < got; ++k) {
        char c = in[static_cast<std::size_t>(k)];
        if (c == kEnd[conn->matched]) {
          if (++conn->matched == 4) {
            ++ends;
            conn->matched = 0;
          }
        } else {
          conn->matched = c == '\r' ? 1 : 0;
        }
      }
      if (ends == 0) continue;
      out.clear();
      for (std::size_t k = 0; k < ends; ++k) out += *conn->answer;
      // Small answers fit in a fresh send buffer; a peer that stops reading loses the rest.
      if (::send(conn->fd, out.data(), out.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN) {
        ::close(conn->fd);
        delete conn;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || (argc - 1) % 3 != 0) {
    std::fprintf(stderr,
                 "usage: floor_server PORT ANSWER_BYTES STATUS [PORT ANSWER_BYTES STATUS]...\n");
    return 2;
  }
  std::vector<Port> ports;
  for (int i = 1; i + 2 < argc; i += 3) {
    ports.push_back(
        {std::atoi(argv[i]),
         MakeAnswer(static_cast<std::size_t>(std::atol(argv[i + 1])), std::atoi(argv[i + 2]))});
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  std::vector<std::thread> threads;
  for (int i = 1; i < cpus; ++i) threads.emplace_back(Serve, std::cref(ports));
  Serve(ports);
}
