/*
 * Runs a private Redis server and service processes for tests, each as a child process.
 * RedisServer makes a folder, spawns the server on a socket inside it and polls through redis-cli
 * until it answers; Stop reaps the child, and the folder stays until destruction so that Start can
 * reuse its data. NamespacedService launches the service through unshare, and InNamespace lends a
 * short-lived thread to that namespace, which WaitUntilListening uses to probe the port.
 */
#include "support/cluster.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "support/raw_client.hpp"

extern char** environ;

namespace testing_support {

bool CanMakeNamespaces() { return ::geteuid() == 0; }

RedisServer::RedisServer() {
  char dir[] = "/tmp/parley-redis-XXXXXX";
  // On failure dir_ stays empty, which makes Start refuse and keeps the destructor from removing
  // anything.
  if (::mkdtemp(dir) == nullptr) return;
  dir_ = dir;
  socket_ = dir_ + "/redis.sock";
  Start();
}

RedisServer::~RedisServer() {
  Stop();
  if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
}

bool RedisServer::Start() {
  // A second start while a child is held would overwrite pid_, and Stop could then no longer reap
  // the first one.
  if (dir_.empty() || pid_ > 0) return false;
  const std::string log = dir_ + "/redis.log";
  std::vector<std::string> args = {"/usr/bin/redis-server",
                                   "--port",
                                   "0",
                                   "--unixsocket",
                                   socket_,
                                   "--dir",
                                   dir_,
                                   "--save",
                                   "",
                                   "--appendonly",
                                   "yes",
                                   "--appendfsync",
                                   "always",
                                   "--logfile",
                                   log};
  // These pointers refer into the strings of args, so args must not change or go away before the
  // spawn.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
    return false;
  }
  // Up to 200 tries with 25 ms between them, so about 5 seconds plus the time redis-cli takes. On
  // giving up pid_ is kept, so Stop still ends the child.
  for (int i = 0; i < 200; ++i) {
    if (Cli("PING").find("PONG") != std::string::npos) return true;
    ::usleep(25'000);
  }
  return false;
}

void RedisServer::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// The command goes into the shell line unquoted, so callers do their own shell quoting. Error
// output is merged in, which lets Start simply look for PONG.
std::string RedisServer::Cli(const std::string& command) const {
  std::string line = "redis-cli -s '" + socket_ + "' " + command + " 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(line.c_str(), "r")) {
    std::array<char, 4096> buf;
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
    ::pclose(pipe);
  }
  return out;
}

// The shell receives the binary's path as $0. Both unshare and the shell replace themselves by
// exec, so the pid stays that of the process started here, and InNamespace can look it up under
// /proc. A new namespace begins with its loopback interface down, hence the ip command first.
NamespacedService::NamespacedService(const std::string& url)
    : process_(std::make_unique<ServiceProcess>(
          std::vector<std::string>{"/usr/bin/unshare", "-n", "--", "/bin/sh", "-c",
                                   "ip link set lo up && exec \"$0\"", PARLEY_BINARY_PATH},
          std::vector<std::string>{"PARLEY_REDIS_URL=" + url})) {}

bool NamespacedService::InNamespace(const std::function<void()>& fn) {
  const std::string path = "/proc/" + std::to_string(process_->Pid()) + "/ns/net";
  // Until unshare has made the new namespace the process is still in ours, where port 3000 may
  // be somebody else's.
  struct stat theirs {
  }, ours{};
  if (::stat(path.c_str(), &theirs) != 0 || ::stat("/proc/self/ns/net", &ours) != 0 ||
      theirs.st_ino == ours.st_ino) {
    return false;
  }
  bool ran = false;
  // setns moves only the calling thread, so a throwaway thread keeps the test's own threads where
  // they are. Joining it at once keeps the captured references valid.
  std::thread([&] {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    fn();
    ran = true;
  }).join();
  return ran;
}

bool NamespacedService::WaitUntilListening(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    bool up = false;
    if (InNamespace([&] { up = RawClient(3000).Connected(); }) && up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace testing_support
