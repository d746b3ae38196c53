// ws_load: load generator for WebSocket chat relays and for idle HTTP keep-alive connections.
//
// Our own client on plain non-blocking sockets and epoll, one event loop per thread, no WebSocket
// library, so that every server is driven by exactly the same code.
//
// Modes (the first argument):
//   fanout     N clients complete the opening handshake (RFC 6455 section 4); M of them send
//              masked text frames, each carrying "#<sender>:<sequence>:<send time ns>:" and
//              padding. Every client counts the texts it receives; texts that do not start with
//              '#' (join notices) are ignored. Senders either keep a window of W own texts in
//              flight (a sender is in the room, so it receives its own texts back: each one frees
//              a slot), or send at a fixed rate. Prints deliveries per second summed over the
//              clients and send-to-receipt latency percentiles. Given --pid, also the server's
//              resident memory per connection once all are connected and idle, before sending.
//   ws-idle    K clients complete the handshake, read whatever the server sends (join notices)
//              until it is quiet, then hold. Reads VmRSS of the given server pids before and
//              after and prints the resident memory per connection.
//              With --no-read, the clients read nothing once their handshake is answered (a
//              small --rcvbuf makes their links fill at once): stalled readers, held for --hold
//              seconds while another load runs against the same server.
//   http-idle  K keep-alive connections each send one GET and read the whole answer, then hold;
//              memory as for ws-idle.
// Output: one JSON object on one line on standard output; progress goes to standard error.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t kReadChunk = 64 * 1024;
// A sender in fixed-rate mode stops adding frames while this much output is still unsent.
constexpr size_t kMaxPendingOutput = 256 * 1024;
// A sender whose window has not moved for this long gives its in-flight texts up as lost.
constexpr int64_t kStallNs = 2'000'000'000;

enum class Mode { kFanout, kWsIdle, kHttpIdle };

// Phases the main thread moves the workers through, in this order.
enum Phase : int { kConnect, kSettle, kWarmup, kMeasure, kDrain, kStop };

struct Options {
  Mode mode = Mode::kFanout;
  std::string host = "127.0.0.1";
  int port = 3000;
  std::string path = "/api/web/ws";
  std::string label;
  int clients = 100;
  int senders = 10;
  int sender_base = 0;  // the first sender's id: generators sharing one room use disjoint ids
  double duration = 5;
  double warmup = 1;
  int window = 8;
  double rate = 0;  // texts per second per sender; 0 selects window mode
  int size = 64;    // bytes per text
  int threads = 2;
  int max_pending = 256;  // connects and handshakes in flight, over all threads
  double connect_timeout = 60;
  double settle_max = 30;
  double quiet = 0.5;  // seconds without any received byte that count as settled
  double hold = 0;
  bool no_read = false;  // ws-idle: stop reading once the handshake is answered
  int rcvbuf = 0;        // SO_RCVBUF of every client socket; 0 keeps the system's size
  int source_addrs = 16;  // client sockets are spread over 127.0.0.1 .. 127.0.0.N
  // Poll without sleeping: on virtual machines a sleeping thread's wake-up can cost a
  // millisecond, which the generator must not add to the server's latency.
  bool busy = true;
  std::vector<int> pids;
};

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void SleepSeconds(double s) {
  if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

std::string Base64(const unsigned char* data, size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = uint32_t{data[i]} << 16;
    if (i + 1 < n) v |= uint32_t{data[i + 1]} << 8;
    if (i + 2 < n) v |= data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < n ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// Small fast generator for masking keys and handshake nonces; a benchmark needs no better.
struct XorShift {
  uint64_t s;
  uint64_t Next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

// Value of the first header named `name` in an HTTP head, trimmed; empty if absent.
std::string_view HeaderValue(std::string_view head, std::string_view name) {
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(start, end - start);
    if (line.size() > name.size() && line[name.size()] == ':' && StartsWithNoCase(line, name)) {
      std::string_view v = line.substr(name.size() + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      return v;
    }
    pos = end;
  }
  return {};
}

// Log-linear latency histogram: 32 sub-buckets per power of two, about 3 % resolution.
class Histogram {
 public:
  Histogram() : counts_(32 + 59 * 32, 0) {}
  void Add(int64_t v) {
    if (v < 0) v = 0;
    ++counts_[Index(static_cast<uint64_t>(v))];
    ++total_;
    max_ = std::max(max_, v);
  }
  void Merge(const Histogram& o) {
    for (size_t i = 0; i < counts_.size(); ++i) counts_[i] += o.counts_[i];
    total_ += o.total_;
    max_ = std::max(max_, o.max_);
  }
  uint64_t Total() const { return total_; }
  int64_t Max() const { return max_; }
  // Midpoint of the bucket that holds the q-quantile.
  double Quantile(double q) const {
    if (total_ == 0) return 0;
    uint64_t rank = static_cast<uint64_t>(std::ceil(q * static_cast<double>(total_)));
    rank = std::max<uint64_t>(rank, 1);
    uint64_t seen = 0;
    for (size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen >= rank) return (Lower(i) + Lower(i + 1)) / 2.0;
    }
    return static_cast<double>(max_);
  }

 private:
  static size_t Index(uint64_t v) {
    if (v < 32) return v;
    int e = 63 - __builtin_clzll(v);
    return 32 + static_cast<size_t>(e - 5) * 32 + ((v >> (e - 5)) & 31);
  }
  static double Lower(size_t i) {
    if (i < 32) return static_cast<double>(i);
    size_t e = (i - 32) / 32 + 5;
    size_t sub = (i - 32) % 32;
    return std::ldexp(static_cast<double>(32 + sub), static_cast<int>(e) - 5);
  }
  std::vector<uint64_t> counts_;
  uint64_t total_ = 0;
  int64_t max_ = 0;
};

struct Conn {
  enum State { kWaiting, kConnecting, kHandshake, kOpen, kFailed, kClosed };
  int fd = -1;
  int index = 0;
  int sender_id = -1;
  State state = kWaiting;
  bool want_out = false;
  std::string out;
  size_t out_off = 0;
  std::string in;
  size_t in_off = 0;
  std::string expected_accept;
  std::string fragments;
  bool in_fragments = false;
  uint64_t seq = 0;
  int outstanding = 0;
  int64_t last_progress_ns = 0;
};

struct alignas(64) WorkerStats {
  std::atomic<int> connected{0};
  std::atomic<int> failed{0};
  std::atomic<int64_t> last_rx_ns{0};
  std::atomic<uint64_t> notices{0};
  // Written by the worker only, read after it has joined.
  uint64_t deliveries = 0;
  uint64_t sent_measured = 0;
  uint64_t sent_total = 0;
  uint64_t stalls = 0;
  uint64_t closed_by_server = 0;
  uint64_t foreign_texts = 0;
  std::string first_error;
  Histogram latency;
};

std::atomic<int> g_phase{kConnect};

class Worker {
 public:
  Worker(const Options& opt, std::vector<int> indices, int worker_id, int pending_cap)
      : opt_(opt), pending_cap_(std::max(1, pending_cap)) {
    rng_.s = 0x9E3779B97F4A7C15ull ^ (static_cast<uint64_t>(worker_id + 1) * 0xD1B54A32D192ED03ull) ^
             static_cast<uint64_t>(NowNs());
    conns_.resize(indices.size());
    for (size_t i = 0; i < indices.size(); ++i) {
      conns_[i].index = indices[i];
      if (opt.mode == Mode::kFanout && indices[i] < opt.senders) conns_[i].sender_id = opt.sender_base + indices[i];
    }
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    inet_pton(AF_INET, opt.host.c_str(), &server_.sin_addr);
    server_.sin_family = AF_INET;
    server_.sin_port = htons(static_cast<uint16_t>(opt.port));
    if (opt.mode == Mode::kHttpIdle) {
      request_ = "GET " + opt.path + " HTTP/1.1\r\nHost: " + opt.host + ":" +
                 std::to_string(opt.port) + "\r\nUser-Agent: ws_load\r\n\r\n";
    }
  }
  ~Worker() {
    for (Conn& c : conns_) {
      if (c.fd >= 0) close(c.fd);
    }
    close(epoll_);
  }

  WorkerStats& stats() { return stats_; }

  void Run() {
    std::vector<epoll_event> events(1024);
    int phase = kConnect;
    while (true) {
      int now_phase = g_phase.load(std::memory_order_acquire);
      if (now_phase == kStop) break;
      if (now_phase != phase) {
        phase = now_phase;
        phase_ = phase;
        if (phase == kWarmup) StartSending();
      }
      StartConnects();
      int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), opt_.busy ? 0 : 1);
      int64_t now = NowNs();
      for (int i = 0; i < n; ++i) {
        Conn& c = *static_cast<Conn*>(events[i].data.ptr);
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
          if (c.state == Conn::kConnecting) {
            OnConnected(c);
          } else {
            OnReadable(c, now);
          }
        }
        if ((events[i].events & EPOLLOUT) && c.fd >= 0) {
          if (c.state == Conn::kConnecting) {
            OnConnected(c);
          } else {
            Flush(c);
          }
        }
      }
      if (phase == kWarmup || phase == kMeasure) Tick(now);
    }
  }

 private:
  void Fail(Conn& c, const std::string& why) {
    bool was_pending = c.state == Conn::kConnecting || c.state == Conn::kHandshake;
    if (stats_.first_error.empty()) stats_.first_error = why;
    if (c.fd >= 0) {
      close(c.fd);
      c.fd = -1;
    }
    if (was_pending) {
      --pending_;
      c.state = Conn::kFailed;
      stats_.failed.fetch_add(1, std::memory_order_relaxed);
    } else {
      c.state = Conn::kClosed;
      ++stats_.closed_by_server;
    }
  }

  void StartConnects() {
    while (pending_ < pending_cap_ && next_ < conns_.size()) {
      Conn& c = conns_[next_++];
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        c.state = Conn::kFailed;
        stats_.failed.fetch_add(1, std::memory_order_relaxed);
        if (stats_.first_error.empty()) stats_.first_error = std::string("socket: ") + strerror(errno);
        continue;
      }
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (opt_.rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &opt_.rcvbuf, sizeof opt_.rcvbuf);
      // Close with a reset: the run opens tens of thousands of connections to a few ports, and
      // TIME_WAIT would otherwise use up the ephemeral ports between loads.
      linger lg{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      if (opt_.source_addrs > 1) {
        setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(0x7F000001u + static_cast<uint32_t>(c.index % opt_.source_addrs));
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
      }
      c.fd = fd;
      c.state = Conn::kConnecting;
      ++pending_;
      epoll_event ev{};
      ev.events = EPOLLOUT | EPOLLIN;
      ev.data.ptr = &c;
      epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
      int rc = connect(fd, reinterpret_cast<sockaddr*>(&server_), sizeof server_);
      if (rc < 0 && errno != EINPROGRESS) {
        Fail(c, std::string("connect: ") + strerror(errno));
      }
    }
  }

  void OnConnected(Conn& c) {
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      Fail(c, std::string("connect: ") + strerror(err));
      return;
    }
    c.state = Conn::kHandshake;
    if (opt_.mode == Mode::kHttpIdle) {
      c.out = request_;
    } else {
      unsigned char nonce[16];
      for (int i = 0; i < 16; i += 8) {
        uint64_t r = rng_.Next();
        std::memcpy(nonce + i, &r, 8);
      }
      std::string key = Base64(nonce, sizeof nonce);
      std::string concat = key + std::string(kAcceptGuid);
      unsigned char digest[SHA_DIGEST_LENGTH];
      SHA1(reinterpret_cast<const unsigned char*>(concat.data()), concat.size(), digest);
      c.expected_accept = Base64(digest, sizeof digest);
      c.out = "GET " + opt_.path + " HTTP/1.1\r\nHost: " + opt_.host + ":" +
              std::to_string(opt_.port) +
              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
              "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    }
    c.out_off = 0;
    SetWantOut(c, true);  // flushes below; stays armed only while output remains
    Flush(c);
  }

  void SetWantOut(Conn& c, bool want) {
    if (c.fd < 0 || c.want_out == want) return;
    c.want_out = want;
    epoll_event ev{};
    ev.events = EPOLLIN | (want ? EPOLLOUT : 0u);
    ev.data.ptr = &c;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
  }

  void Flush(Conn& c) {
    while (c.out_off < c.out.size()) {
      ssize_t n = send(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off, MSG_NOSIGNAL);
      if (n > 0) {
        c.out_off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        SetWantOut(c, true);
        return;
      }
      if (n < 0 && errno == EINTR) continue;
      Fail(c, std::string("send: ") + strerror(errno));
      return;
    }
    c.out.clear();
    c.out_off = 0;
    SetWantOut(c, false);
  }

  void OnReadable(Conn& c, int64_t now) {
    if (opt_.no_read && c.state == Conn::kOpen) {
      // A stalled reader: its socket is no longer watched for input.
      epoll_event ev{};
      ev.data.ptr = &c;
      epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
      return;
    }
    while (c.fd >= 0) {
      ssize_t n = recv(c.fd, scratch_.data(), scratch_.size(), 0);
      if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0 && errno == EINTR) continue;
        Fail(c, n == 0 ? std::string("closed by server") : std::string("recv: ") + strerror(errno));
        return;
      }
      auto got = static_cast<size_t>(n);
      stats_.last_rx_ns.store(now, std::memory_order_relaxed);
      if (c.state == Conn::kHandshake) {
        c.in.append(scratch_.data(), got);
        if (ParseHandshake(c) && opt_.mode != Mode::kHttpIdle) {
          // Bytes behind the handshake answer are already frames.
          c.in.erase(0, c.in_off);
          c.in_off = 0;
          size_t used = ParseFrames(c, c.in.data(), c.in.size(), now);
          if (c.fd >= 0) c.in.erase(0, used);
        }
      } else if (c.state == Conn::kOpen && opt_.mode != Mode::kHttpIdle) {
        if (c.in.empty()) {
          // Common case: whole frames straight from the scratch buffer, no copy.
          size_t used = ParseFrames(c, scratch_.data(), got, now);
          if (c.fd >= 0 && used < got) c.in.assign(scratch_.data() + used, got - used);
        } else {
          c.in.append(scratch_.data(), got);
          size_t used = ParseFrames(c, c.in.data(), c.in.size(), now);
          if (c.fd >= 0) c.in.erase(0, used);
        }
      }
      if (got < scratch_.size()) break;
    }
  }

  bool ParseHandshake(Conn& c) {
    std::string_view data(c.in);
    size_t end = data.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      if (data.size() > 65536) Fail(c, "oversized answer head");
      return false;
    }
    std::string_view head = data.substr(0, end + 2);
    if (opt_.mode == Mode::kHttpIdle) {
      // Keep-alive answer: wait for its whole body, then the connection is idle.
      if (!head.starts_with("HTTP/1.1 ")) {
        Fail(c, "not an HTTP/1.1 answer");
        return false;
      }
      std::string_view cl = HeaderValue(head, "Content-Length");
      size_t body = 0;
      if (!cl.empty()) std::from_chars(cl.data(), cl.data() + cl.size(), body);
      bool chunked = HeaderValue(head, "Transfer-Encoding") == "chunked";
      if (chunked) {
        if (data.find("0\r\n\r\n", end + 4) == std::string_view::npos) return false;
      } else if (data.size() < end + 4 + body) {
        return false;
      }
      c.in.clear();
      c.in_off = 0;
      c.state = Conn::kOpen;
      --pending_;
      stats_.connected.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    if (!head.starts_with("HTTP/1.1 101")) {
      Fail(c, "handshake refused: " + std::string(head.substr(0, head.find("\r\n"))));
      return false;
    }
    if (HeaderValue(head, "Sec-WebSocket-Accept") != c.expected_accept) {
      Fail(c, "handshake: wrong Sec-WebSocket-Accept");
      return false;
    }
    c.in_off = end + 4;
    c.state = Conn::kOpen;
    --pending_;
    stats_.connected.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  void AppendFrame(Conn& c, uint8_t opcode, std::string_view payload) {
    uint64_t mask_bits = rng_.Next();
    unsigned char mask[4];
    std::memcpy(mask, &mask_bits, 4);
    size_t n = payload.size();
    c.out += static_cast<char>(0x80 | opcode);
    if (n < 126) {
      c.out += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
      c.out += static_cast<char>(0x80 | 126);
      c.out += static_cast<char>(n >> 8);
      c.out += static_cast<char>(n & 0xFF);
    } else {
      c.out += static_cast<char>(0x80 | 127);
      for (int s = 56; s >= 0; s -= 8) c.out += static_cast<char>((n >> s) & 0xFF);
    }
    c.out.append(reinterpret_cast<char*>(mask), 4);
    size_t at = c.out.size();
    c.out.append(payload);
    for (size_t i = 0; i < n; ++i) c.out[at + i] = static_cast<char>(c.out[at + i] ^ mask[i & 3]);
  }

  void AppendText(Conn& c, int64_t now) {
    char buf[96];
    int len = std::snprintf(buf, sizeof buf, "#%d:%" PRIu64 ":%" PRId64 ":", c.sender_id, c.seq, now);
    text_.assign(buf, static_cast<size_t>(len));
    if (static_cast<int>(text_.size()) < opt_.size) text_.resize(static_cast<size_t>(opt_.size), 'x');
    AppendFrame(c, 0x1, text_);
    ++c.seq;
    ++stats_.sent_total;
    if (phase_ == kMeasure) ++stats_.sent_measured;
  }

  void StartSending() {
    send_start_ns_ = NowNs();
    for (Conn& c : conns_) {
      if (c.sender_id < 0 || c.state != Conn::kOpen) continue;
      c.last_progress_ns = send_start_ns_;
      if (opt_.rate <= 0) Pump(c, send_start_ns_);
    }
  }

  // Window mode: top the sender's in-flight texts up to the window.
  void Pump(Conn& c, int64_t now) {
    if (c.state != Conn::kOpen || phase_ < kWarmup || phase_ >= kDrain) return;
    bool added = false;
    while (c.outstanding < opt_.window) {
      AppendText(c, now);
      ++c.outstanding;
      added = true;
    }
    if (added) Flush(c);
  }

  void Tick(int64_t now) {
    if (now - last_tick_ns_ < 1'000'000) return;
    last_tick_ns_ = now;
    for (Conn& c : conns_) {
      if (c.sender_id < 0 || c.state != Conn::kOpen) continue;
      if (opt_.rate > 0) {
        auto target = static_cast<uint64_t>(static_cast<double>(now - send_start_ns_) * 1e-9 * opt_.rate);
        bool added = false;
        while (c.seq < target && c.out.size() - c.out_off < kMaxPendingOutput) {
          AppendText(c, now);
          added = true;
        }
        if (added) Flush(c);
      } else if (c.outstanding > 0 && now - c.last_progress_ns > kStallNs) {
        ++stats_.stalls;
        c.outstanding = 0;
        c.last_progress_ns = now;
        Pump(c, now);
      }
    }
  }

  void OnText(Conn& c, std::string_view text, int64_t now) {
    if (text.empty() || text[0] != '#') {
      stats_.notices.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    const char* p = text.data() + 1;
    const char* end = text.data() + text.size();
    int sender = -1;
    uint64_t seq = 0;
    int64_t stamp = 0;
    auto r1 = std::from_chars(p, end, sender);
    if (r1.ec != std::errc() || r1.ptr == end || *r1.ptr != ':') {
      ++stats_.foreign_texts;
      return;
    }
    auto r2 = std::from_chars(r1.ptr + 1, end, seq);
    if (r2.ec != std::errc() || r2.ptr == end || *r2.ptr != ':') {
      ++stats_.foreign_texts;
      return;
    }
    auto r3 = std::from_chars(r2.ptr + 1, end, stamp);
    if (r3.ec != std::errc()) {
      ++stats_.foreign_texts;
      return;
    }
    if (phase_ == kMeasure) {
      ++stats_.deliveries;
      stats_.latency.Add(now - stamp);
    }
    if (sender == c.sender_id && opt_.rate <= 0) {
      if (c.outstanding > 0) --c.outstanding;
      c.last_progress_ns = now;
      Pump(c, now);
    }
  }

  // Handles the whole frames at the start of data[0, size); returns the bytes they took.
  size_t ParseFrames(Conn& c, char* data, size_t size, int64_t now) {
    size_t off = 0;
    while (c.fd >= 0) {
      const auto* d = reinterpret_cast<const unsigned char*>(data) + off;
      size_t avail = size - off;
      if (avail < 2) break;
      bool fin = d[0] & 0x80;
      uint8_t opcode = d[0] & 0x0F;
      bool masked = d[1] & 0x80;
      uint64_t len = d[1] & 0x7F;
      size_t header = 2;
      if (len == 126) {
        if (avail < 4) break;
        len = (uint64_t{d[2]} << 8) | d[3];
        header = 4;
      } else if (len == 127) {
        if (avail < 10) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | d[2 + i];
        header = 10;
      }
      size_t mask_at = header;
      if (masked) header += 4;
      if (avail < header + len) break;
      char* payload_ptr = data + off + header;
      if (masked) {
        for (uint64_t i = 0; i < len; ++i) payload_ptr[i] ^= static_cast<char>(d[mask_at + (i & 3)]);
      }
      std::string_view payload(payload_ptr, static_cast<size_t>(len));
      off += header + static_cast<size_t>(len);
      switch (opcode) {
        case 0x1:
        case 0x2:
          if (fin) {
            OnText(c, payload, now);
          } else {
            c.fragments.assign(payload);
            c.in_fragments = true;
          }
          break;
        case 0x0:
          if (c.in_fragments) {
            c.fragments.append(payload);
            if (fin) {
              c.in_fragments = false;
              std::string whole;
              whole.swap(c.fragments);
              OnText(c, whole, now);
            }
          }
          break;
        case 0x8:
          AppendFrame(c, 0x8, payload.substr(0, std::min<size_t>(payload.size(), 2)));
          Flush(c);
          Fail(c, "close frame from server");
          return off;
        case 0x9:
          AppendFrame(c, 0xA, payload);
          Flush(c);
          break;
        default:
          break;
      }
    }
    return off;
  }

  const Options& opt_;
  int pending_cap_;
  int pending_ = 0;
  size_t next_ = 0;
  int epoll_ = -1;
  int phase_ = kConnect;
  int64_t send_start_ns_ = 0;
  int64_t last_tick_ns_ = 0;
  sockaddr_in server_{};
  std::string request_;
  std::string text_;
  std::vector<char> scratch_ = std::vector<char>(kReadChunk);
  XorShift rng_{};
  std::vector<Conn> conns_;
  WorkerStats stats_;
};

// Sum of VmRSS over the given processes, in KiB; -1 if one cannot be read.
long ResidentKib(const std::vector<int>& pids) {
  long total = 0;
  for (int pid : pids) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    long kib = -1;
    while (std::getline(f, line)) {
      if (line.rfind("VmRSS:", 0) == 0) {
        kib = std::strtol(line.c_str() + 6, nullptr, 10);
        break;
      }
    }
    if (kib < 0) return -1;
    total += kib;
  }
  return total;
}

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "ws_load: %s\n"
               "usage: ws_load fanout|ws-idle|http-idle [--host A] [--port P] [--path /p]\n"
               "       [--clients N] [--senders M] [--sender-base B] [--duration S] [--warmup S] [--window W]\n"
               "       [--rate R] [--size B] [--threads T] [--max-pending N]\n"
               "       [--connect-timeout S] [--settle-max S] [--quiet S] [--hold S]\n"
               "       [--no-read 1] [--rcvbuf BYTES]\n"
               "       [--source-addrs N] [--busy 0|1] [--pid PID]... [--label TEXT]\n",
               why);
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  if (argc < 2) Usage("missing mode");
  std::string_view mode = argv[1];
  if (mode == "fanout") {
    o.mode = Mode::kFanout;
  } else if (mode == "ws-idle") {
    o.mode = Mode::kWsIdle;
  } else if (mode == "http-idle") {
    o.mode = Mode::kHttpIdle;
    o.path = "/";
  } else {
    Usage("unknown mode");
  }
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) Usage("option without value");
    const char* v = argv[++i];
    if (a == "--host") o.host = v;
    else if (a == "--port") o.port = std::atoi(v);
    else if (a == "--path") o.path = v;
    else if (a == "--label") o.label = v;
    else if (a == "--clients") o.clients = std::atoi(v);
    else if (a == "--senders") o.senders = std::atoi(v);
    else if (a == "--sender-base") o.sender_base = std::atoi(v);
    else if (a == "--duration") o.duration = std::atof(v);
    else if (a == "--warmup") o.warmup = std::atof(v);
    else if (a == "--window") o.window = std::atoi(v);
    else if (a == "--rate") o.rate = std::atof(v);
    else if (a == "--size") o.size = std::atoi(v);
    else if (a == "--threads") o.threads = std::atoi(v);
    else if (a == "--max-pending") o.max_pending = std::atoi(v);
    else if (a == "--connect-timeout") o.connect_timeout = std::atof(v);
    else if (a == "--settle-max") o.settle_max = std::atof(v);
    else if (a == "--quiet") o.quiet = std::atof(v);
    else if (a == "--hold") o.hold = std::atof(v);
    else if (a == "--source-addrs") o.source_addrs = std::atoi(v);
    else if (a == "--pid") o.pids.push_back(std::atoi(v));
    else if (a == "--busy") o.busy = std::atoi(v) != 0;
    else if (a == "--no-read") o.no_read = std::atoi(v) != 0;
    else if (a == "--rcvbuf") o.rcvbuf = std::atoi(v);
    else Usage("unknown option");
  }
  if (o.clients < 1 || o.threads < 1 || o.size < 1 || o.window < 1) Usage("bad value");
  o.senders = std::clamp(o.senders, 0, o.clients);
  o.threads = std::min(o.threads, o.clients);
  return o;
}

std::string JsonEscape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (static_cast<unsigned char>(ch) < 0x20) {
      out += ' ';
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = ParseOptions(argc, argv);

  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }

  long rss_before = opt.pids.empty() ? -1 : ResidentKib(opt.pids);

  std::vector<std::vector<int>> split(static_cast<size_t>(opt.threads));
  for (int i = 0; i < opt.clients; ++i) split[static_cast<size_t>(i % opt.threads)].push_back(i);
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < opt.threads; ++t) {
    workers.push_back(std::make_unique<Worker>(opt, std::move(split[static_cast<size_t>(t)]), t,
                                               opt.max_pending / opt.threads));
  }
  std::vector<std::thread> threads;
  for (auto& w : workers) threads.emplace_back([&w] { w->Run(); });

  auto sum_connected = [&] {
    int c = 0;
    for (auto& w : workers) c += w->stats().connected.load(std::memory_order_relaxed);
    return c;
  };
  auto sum_failed = [&] {
    int c = 0;
    for (auto& w : workers) c += w->stats().failed.load(std::memory_order_relaxed);
    return c;
  };
  auto sum_notices = [&] {
    uint64_t c = 0;
    for (auto& w : workers) c += w->stats().notices.load(std::memory_order_relaxed);
    return c;
  };
  auto last_rx = [&] {
    int64_t t = 0;
    for (auto& w : workers) t = std::max(t, w->stats().last_rx_ns.load(std::memory_order_relaxed));
    return t;
  };

  // Connect phase: every client handshaken or failed, within the time-out.
  int64_t t_start = NowNs();
  int64_t deadline = t_start + static_cast<int64_t>(opt.connect_timeout * 1e9);
  while (sum_connected() + sum_failed() < opt.clients && NowNs() < deadline) SleepSeconds(0.01);
  double connect_s = static_cast<double>(NowNs() - t_start) * 1e-9;
  int connected = sum_connected();
  std::fprintf(stderr, "ws_load %s: %d of %d connected in %.2f s\n", opt.label.c_str(), connected,
               opt.clients, connect_s);

  // Settle: wait until the server has sent everything it has to say about the newcomers (join
  // notices to every client: K(K+1)/2 of them if it announces each one to all), or is quiet.
  g_phase.store(kSettle, std::memory_order_release);
  int64_t settle_start = NowNs();
  int64_t settle_deadline = settle_start + static_cast<int64_t>(opt.settle_max * 1e9);
  const uint64_t all_notices = static_cast<uint64_t>(connected) * (connected + 1) / 2;
  bool settled = false;
  while (connected > 0 && NowNs() < settle_deadline) {
    int64_t now = NowNs();
    if (opt.mode != Mode::kHttpIdle && sum_notices() >= all_notices) {
      settled = true;
      break;
    }
    if (now - std::max(last_rx(), settle_start) > static_cast<int64_t>(opt.quiet * 1e9)) {
      settled = true;
      break;
    }
    SleepSeconds(0.01);
  }
  double settle_s = static_cast<double>(NowNs() - settle_start) * 1e-9;

  std::string json = "{\"label\":\"" + JsonEscape(opt.label) + "\"";
  char buf[512];
  auto add = [&](const char* fmt, auto... args) {
    std::snprintf(buf, sizeof buf, fmt, args...);
    json += buf;
  };
  add(",\"clients\":%d,\"connected\":%d,\"failed\":%d,\"connect_s\":%.3f,\"settle_s\":%.3f",
      opt.clients, connected, sum_failed(), connect_s, settle_s);
  add(",\"settled\":%s,\"notices\":%" PRIu64, settled ? "true" : "false", sum_notices());

  // Resident memory of the server with every client connected and idle. Give it a moment to
  // finish what it does after the last answer first.
  if (!opt.pids.empty()) {
    SleepSeconds(0.5);
    long rss_after = ResidentKib(opt.pids);
    add(",\"rss_before_kib\":%ld,\"rss_idle_kib\":%ld", rss_before, rss_after);
    if (rss_before >= 0 && rss_after >= 0 && connected > 0) {
      add(",\"kib_per_conn\":%.3f",
          static_cast<double>(rss_after - rss_before) / static_cast<double>(connected));
    }
  }

  int rc = connected == opt.clients ? 0 : 1;
  if (opt.mode == Mode::kFanout) {
    add(",\"mode\":\"fanout\",\"senders\":%d,\"window\":%d,\"rate\":%.1f,\"size\":%d", opt.senders,
        opt.window, opt.rate, opt.size);
    double measured_s = 0;
    if (connected > 0) {
      g_phase.store(kWarmup, std::memory_order_release);
      SleepSeconds(opt.warmup);
      int64_t t0 = NowNs();
      g_phase.store(kMeasure, std::memory_order_release);
      SleepSeconds(opt.duration);
      g_phase.store(kDrain, std::memory_order_release);
      measured_s = static_cast<double>(NowNs() - t0) * 1e-9;
    }
    g_phase.store(kStop, std::memory_order_release);
    for (auto& t : threads) t.join();
    Histogram latency;
    uint64_t deliveries = 0, sent = 0, stalls = 0, closed = 0, foreign = 0;
    for (auto& w : workers) {
      WorkerStats& s = w->stats();
      latency.Merge(s.latency);
      deliveries += s.deliveries;
      sent += s.sent_measured;
      stalls += s.stalls;
      closed += s.closed_by_server;
      foreign += s.foreign_texts;
    }
    double secs = measured_s > 0 ? measured_s : 1;
    add(",\"seconds\":%.3f,\"deliveries\":%" PRIu64 ",\"deliveries_per_s\":%.0f", measured_s,
        deliveries, static_cast<double>(deliveries) / secs);
    add(",\"sent\":%" PRIu64 ",\"sent_per_s\":%.0f", sent, static_cast<double>(sent) / secs);
    add(",\"p50_us\":%.1f,\"p90_us\":%.1f,\"p99_us\":%.1f,\"max_us\":%.1f",
        latency.Quantile(0.50) / 1e3, latency.Quantile(0.90) / 1e3, latency.Quantile(0.99) / 1e3,
        static_cast<double>(latency.Max()) / 1e3);
    add(",\"stalls\":%" PRIu64 ",\"closed_by_server\":%" PRIu64 ",\"foreign_texts\":%" PRIu64,
        stalls, closed, foreign);
    if (deliveries == 0) rc = 1;
  } else {
    add(",\"mode\":\"%s\"", opt.mode == Mode::kWsIdle ? "ws-idle" : "http-idle");
    SleepSeconds(opt.hold);
    uint64_t closed = 0;
    g_phase.store(kStop, std::memory_order_release);
    for (auto& t : threads) t.join();
    for (auto& w : workers) closed += w->stats().closed_by_server;
    add(",\"closed_by_server\":%" PRIu64, closed);
  }
  std::string first_error;
  for (auto& w : workers) {
    if (first_error.empty()) first_error = w->stats().first_error;
  }
  json += ",\"first_error\":\"" + JsonEscape(first_error) + "\"}";
  std::printf("%s\n", json.c_str());
  std::fflush(stdout);
  workers.clear();
  return rc;
}
