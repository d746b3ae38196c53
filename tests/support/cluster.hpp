// Several service processes sharing one Redis server, for the tests of that set-up: a
// redis-server on a Unix socket in a temporary folder, and service processes each in a network
// namespace of its own (so that each binds port 3000), reaching the server through the file
// system. Namespaces need root.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "support/service_process.hpp"

namespace testing_support {

// True when this process may make network namespaces (it runs as root).
bool CanMakeNamespaces();

// A redis-server of its own, in a fresh temporary folder, with an append-only file so that what
// it holds survives Stop and Start.
class RedisServer {
 public:
  RedisServer();  // starts it and waits until it answers
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  bool Running() const { return pid_ > 0; }
  const std::string& SocketPath() const { return socket_; }
  std::string Url() const { return "unix://" + socket_; }
  // Ends it (SIGTERM) and waits until it has gone.
  void Stop();
  // Starts it again on the same socket and folder and waits until it answers.
  bool Start();
  // Runs one command through redis-cli and gives its output.
  std::string Cli(const std::string& command) const;

 private:
  std::string dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

// The service binary in a network namespace of its own, with PARLEY_REDIS_URL set to `url`.
class NamespacedService {
 public:
  explicit NamespacedService(const std::string& url);
  ServiceProcess& Process() { return *process_; }
  // Waits until the service accepts connections on port 3000 in its namespace.
  bool WaitUntilListening(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Runs `fn` on a thread that has entered the service's namespace: sockets made there reach
  // the service's 127.0.0.1 and keep doing so on any thread afterwards. False (and `fn` not
  // run) until the service is in a namespace of its own.
  bool InNamespace(const std::function<void()>& fn);

 private:
  std::unique_ptr<ServiceProcess> process_;
};

}  // namespace testing_support
