// attack_load: what hostile requests cost a Parley process, measured from outside it.
//
// Modes (the first argument):
//   attack    A victim (a few keep-alive clients asking GET /api/auth/username without a cookie,
//             one request at a time) is timed alone for --seconds, then again while --attackers
//             clients send, each in a loop, the heaviest bodies the limits admit: JSON, XML and
//             URL-encoded bodies of 4 MiB, a multipart form of 4 MiB in tiny parts, a gzip body
//             that expands to 4 MiB, and a body of 700 stored gzip layers. Prints the victim's
//             p99 latency in both phases, and the server's resident memory (VmRSS of --pid)
//             before the attack, at its peak, and once it has settled after the attack.
//   accounts  Registers --count accounts with short fields, then logs each in once, and 16
//             accounts with a 1 MiB user name; prints the resident memory each account and
//             each session costs (VmRSS of --pid before and after, divided by the count).
// Output: one JSON object on one line on standard output; progress goes to standard error.
// Talks to 127.0.0.1 only; every phase is bounded in time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kBodyLimit = 4 * 1024 * 1024;

struct Options {
  std::string mode;
  int port = 3000;
  int pid = 0;
  int seconds = 2;
  int attackers = 8;
  int victims = 4;
  int count = 2000;
  int clients = 16;
};

// ---- Memory of the server process ----

long StatusKib(int pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string word;
  while (status >> word) {
    if (word == key) {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 20, '\n');
  }
  return -1;
}

// VmRSS once two samples 200 ms apart agree within 64 KiB (at most 10 s).
long SettledKib(int pid) {
  long last = StatusKib(pid, "VmRSS:");
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long now = StatusKib(pid, "VmRSS:");
    if (std::labs(now - last) < 64) return now;
    last = now;
  }
  return last;
}

// ---- One blocking keep-alive HTTP connection ----

class Connection {
 public:
  explicit Connection(int port) : port_(port) {}
  ~Connection() { Close(); }

  // Sends `request` and reads one answer; reconnects when the server had closed. The status, or
  // 0 when there was no answer.
  int Exchange(std::string_view request) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && !Connect()) return 0;
      if (SendAll(request)) {
        if (int status = ReadAnswer(); status != 0) return status;
      }
      Close();
    }
    return 0;
  }

 private:
  bool Connect() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval timeout{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      Close();
      return false;
    }
    buffer_.clear();
    return true;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool SendAll(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool Fill() {
    char chunk[64 * 1024];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  int ReadAnswer() {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return 0;
    }
    const int status = buffer_.size() > 12 ? std::atoi(buffer_.c_str() + 9) : 0;
    std::size_t length = 0;
    const std::string head = buffer_.substr(0, end);
    for (std::string_view name : {"Content-Length: ", "content-length: "}) {
      if (std::size_t at = head.find(name); at != std::string::npos) {
        length = std::strtoul(head.c_str() + at + name.size(), nullptr, 10);
      }
    }
    while (buffer_.size() < end + 4 + length) {
      if (!Fill()) return 0;
    }
    const bool close = head.find("Connection: close") != std::string::npos;
    buffer_.erase(0, end + 4 + length);
    if (close) Close();
    return status;
  }

  int port_;
  int fd_ = -1;
  std::string buffer_;
};

// ---- Bodies ----

std::string Gzip(std::string_view in, int level) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string Repeat(std::string_view unit, std::size_t size) {
  std::string out;
  out.reserve(size);
  while (out.size() + unit.size() <= size) out += unit;
  return out;
}

std::string Post(std::string_view type, std::string_view body, std::string_view extra = "") {
  std::string request = "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: ";
  request += type;
  request += "\r\n";
  request += extra;
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  request += body;
  return request;
}

std::vector<std::string> AttackRequests() {
  std::vector<std::string> out;
  const std::string json = "{\"loginname\":\"" + std::string(kBodyLimit - 64, 'n') + "\"}";
  out.push_back(Post("application/json", json));
  out.push_back(Post("application/json", Gzip(json, 9), "Content-Encoding: gzip\r\n"));
  out.push_back(Post("application/xml",
                     "<r>" + Repeat("<a x=\"1\">t</a>", kBodyLimit - 64) + "</r>"));
  out.push_back(Post(
      "multipart/form-data; boundary=B",
      Repeat("--B\r\nContent-Disposition: form-data; name=\"loginname\"\r\n\r\nx\r\n",
             kBodyLimit - 64) +
          "--B--\r\n"));
  out.push_back(Post("application/x-www-form-urlencoded", Repeat("a[b][c]=1&", kBodyLimit)));
  // 700 layers of stored gzip around about 3.7 MiB: each layer undone yields about as much.
  constexpr int kLayers = 700;
  std::string layered = "{\"loginname\":\"" + std::string(kBodyLimit - kLayers * 400, 'l') + "\"}";
  std::string encoding = "Content-Encoding: gzip";
  for (int i = 0; i < kLayers; ++i) layered = Gzip(layered, 0);
  for (int i = 1; i < kLayers; ++i) encoding += ",gzip";
  out.push_back(Post("application/json", layered, encoding + "\r\n"));
  return out;
}

// ---- Modes ----

double P99Ms(std::vector<double>& ms) {
  if (ms.empty()) return -1;
  std::sort(ms.begin(), ms.end());
  return ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

// The victim's latencies for `seconds`.
std::vector<double> TimeVictim(const Options& opt) {
  std::vector<std::vector<double>> each(static_cast<std::size_t>(opt.victims));
  std::vector<std::thread> threads;
  const auto end = Clock::now() + std::chrono::seconds(opt.seconds);
  for (auto& latencies : each) {
    threads.emplace_back([&opt, &latencies, end] {
      Connection connection(opt.port);
      const std::string request = "GET /api/auth/username HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      while (Clock::now() < end) {
        const auto start = Clock::now();
        if (connection.Exchange(request) == 0) continue;
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<double> all;
  for (auto& latencies : each) all.insert(all.end(), latencies.begin(), latencies.end());
  return all;
}

int Attack(const Options& opt) {
  std::fprintf(stderr, "attack_load: building the attack bodies\n");
  const std::vector<std::string> requests = AttackRequests();
  (void)TimeVictim(Options{opt.mode, opt.port, opt.pid, 1, 0, opt.victims});  // warm-up
  std::vector<double> alone = TimeVictim(opt);
  const long before = SettledKib(opt.pid);
  std::ofstream("/proc/" + std::to_string(opt.pid) + "/clear_refs") << "5";

  std::atomic<bool> stop{false};
  std::atomic<long> attacks{0};
  std::vector<std::thread> attackers;
  for (int i = 0; i < opt.attackers; ++i) {
    attackers.emplace_back([&, i] {
      Connection connection(opt.port);
      for (std::size_t k = static_cast<std::size_t>(i); !stop.load(); ++k) {
        if (connection.Exchange(requests[k % requests.size()]) != 0) attacks.fetch_add(1);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the attack is under way
  std::vector<double> during = TimeVictim(opt);
  stop.store(true);
  for (std::thread& thread : attackers) thread.join();
  const long peak = StatusKib(opt.pid, "VmHWM:");
  const long after = SettledKib(opt.pid);
  std::printf(
      "{\"victim_requests_alone\":%zu,\"victim_p99_alone_ms\":%.3f,\"victim_requests_attacked\":%zu,"
      "\"victim_p99_attacked_ms\":%.3f,\"attack_requests\":%ld,\"rss_before_kib\":%ld,"
      "\"rss_peak_kib\":%ld,\"rss_after_kib\":%ld}\n",
      alone.size(), P99Ms(alone), during.size(), P99Ms(during), attacks.load(), before, peak,
      after);
  return 0;
}

// Sends `count` requests made by `make(i)` over `clients` connections; how many got `wanted`.
template <typename Make>
int SendAll(const Options& opt, int count, int clients, int wanted, Make make) {
  std::atomic<int> next{0};
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      Connection connection(opt.port);
      for (int i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
        if (connection.Exchange(make(i)) == wanted) good.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  return good.load();
}

std::string Account(int i, std::string_view user_name) {
  const std::string login = "bench-account-" + std::to_string(i);
  return Post("application/json", "{\"username\":\"" + std::string(user_name) +
                                      "\",\"loginname\":\"" + login + "\",\"password\":\"pw\"}");
}

int Accounts(const Options& opt) {
  const std::string big_name(1 << 20, 'u');
  const std::string register_head = "POST /api/auth/register";
  auto registering = [&](std::string request) {
    return request.replace(0, std::strlen("POST /api/auth/login"), register_head);
  };
  // Warm-up: one of each, so that the process has met both paths.
  (void)SendAll(opt, 1, 1, 200, [&](int) { return registering(Account(-1, "warm")); });
  (void)SendAll(opt, 1, 1, 200, [&](int) { return Account(-1, "warm"); });

  long before = SettledKib(opt.pid);
  const int registered = SendAll(opt, opt.count, opt.clients, 200,
                                 [&](int i) { return registering(Account(i, "Ada Lovelace")); });
  long after = SettledKib(opt.pid);
  const double account_bytes = registered > 0 ? 1024.0 * (after - before) / registered : -1;

  before = after;
  const int sessions = SendAll(opt, opt.count, opt.clients, 200,
                               [&](int i) { return Account(i, "Ada Lovelace"); });
  after = SettledKib(opt.pid);
  const double session_bytes = sessions > 0 ? 1024.0 * (after - before) / sessions : -1;

  constexpr int kBig = 16;
  before = after;
  const int big = SendAll(opt, kBig, 4, 200, [&](int i) {
    return registering(Account(opt.count + i, big_name));
  });
  after = SettledKib(opt.pid);
  const double big_account_kib = big > 0 ? static_cast<double>(after - before) / big : -1;
  std::printf(
      "{\"accounts\":%d,\"bytes_per_account\":%.0f,\"sessions\":%d,\"bytes_per_session\":%.0f,"
      "\"big_accounts\":%d,\"kib_per_big_account\":%.1f}\n",
      registered, account_bytes, sessions, session_bytes, big, big_account_kib);
  return 0;
}

bool Parse(int argc, char** argv, Options& o) {
  if (argc < 2) return false;
  o.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (a == "--port") o.port = v;
    else if (a == "--pid") o.pid = v;
    else if (a == "--seconds") o.seconds = v;
    else if (a == "--attackers") o.attackers = v;
    else if (a == "--victims") o.victims = v;
    else if (a == "--count") o.count = v;
    else if (a == "--clients") o.clients = v;
    else return false;
  }
  return o.pid > 0 && (o.mode == "attack" || o.mode == "accounts");
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!Parse(argc, argv, opt)) {
    std::fprintf(stderr,
                 "usage: attack_load attack|accounts --pid PID [--port 3000] [--seconds 2]\n"
                 "       [--attackers 8] [--victims 4] [--count 2000] [--clients 16]\n");
    return 2;
  }
  return opt.mode == "attack" ? Attack(opt) : Accounts(opt);
}
