#include "server/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include "base/cpu_count.hpp"
#include "http/http_date.hpp"
#include "server/answer_batch.hpp"
#include "server/awaited.hpp"
#include "server/connection.hpp"
#include "server/connection_spread.hpp"
#include "server/memory_return.hpp"
#include "server/read_blocks.hpp"
#include "server/response_writer.hpp"
#include "server/thread_balance.hpp"
#include "work/hand_backs.hpp"

namespace server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// At most this many waiting connections are taken and shared out together.
constexpr std::size_t kAcceptBatch = 256;

// Refreshes `clock` once a second, just after each second of the wall clock begins, and lets the
// thread give back the pages of read blocks it did not use in that second.
asio::awaitable<void> TickDate(http::DateClock& clock) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    clock.Refresh();
    TrimReadBlocks();
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto into_second = now - std::chrono::duration_cast<std::chrono::seconds>(now);
    timer.expires_after(std::chrono::seconds(1) - into_second + std::chrono::milliseconds(1));
    auto [ec] = co_await timer.async_wait(kTuple);
    if (ec) co_return;
  }
}

// Ends the thread's load windows (thread_balance.hpp) while the thread runs. A thread that has
// had nothing to do for a while rests: then only once a second, or at once when the next request
// has been served, so that a load that comes back is balanced from its first window on.
asio::awaitable<void> EndLoadWindows(ThreadBalance& balance) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    balance.EndWindow(std::chrono::steady_clock::now());
    if (balance.Quiet()) {
      balance.Rest([](void* t) { static_cast<asio::steady_timer*>(t)->cancel(); }, &timer);
      timer.expires_after(std::chrono::seconds(1));
    } else {
      timer.expires_after(kLoadWindow);
    }
    auto [ec] = co_await timer.async_wait(kTuple);
    if (ec && ec != asio::error::operation_aborted) {
      balance.Unrest();  // the timer goes with this task
      co_return;
    }
  }
}

// Accept failures that come from a lack of resources, a time-out or a connection that died in
// the queue: the listener itself is fine, so accepting goes on after a pause (see accept(2)).
bool IsPassingAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) {
    return ec == asio::error::timed_out || ec == asio::error::connection_aborted ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
  }
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ETIMEDOUT:
    case EAGAIN:
    case EINTR:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

void SetConnectionOptions(tcp::socket& socket) {
  int fd = socket.native_handle();
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  int idle = http::kKeepAliveIdleSeconds, interval = http::kKeepAliveIntervalSeconds,
      probes = http::kKeepAliveProbes;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

std::string SocketAddressText(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "?";
  char ip[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
}

}  // namespace

// Threads and ownership: Run() owns the accept context (its calling thread) and starts one thread
// per I/O context. Each connection lives on one I/O context at a time and touches only that
// context's clock and balance; an idle one may move to another context (connection_move.hpp).
// `active_` is the one counter shared by all threads. Stop() may come from any thread: it only
// stops contexts, under `mu_`. Members are declared so that the contexts (and the connection
// tasks they still hold) are destroyed before what those tasks point to.
struct Server::Impl {
  struct IoThread {
    http::DateClock clock;
    // Connections this thread serves: raised by the accept loop and by threads moving one here,
    // lowered by the connection's task on this thread. On a line of its own, so that the owners
    // of other threads' counters do not write it.
    alignas(64) std::atomic<std::size_t> live{0};
    PublishedLoad load;  // a line of its own
    // This thread's own counts, written per request; null with a single thread or no moves.
    std::unique_ptr<ThreadBalance> balance;
    ConnectionEnv env;  // what this thread's connections are served with
    // This thread's answers sent together; it posts its submits to `context` (only the address
    // is taken here).
    AnswerBatch answers{context};
    // Last, so that the tasks it still holds go before everything above that they point to.
    asio::io_context context{1};
  };

  Impl(base::UniqueFd fd, RequestHandler h, ServerOptions o)
      : listen_socket(std::move(fd)), handler(std::move(h)), options(o) {
    std::size_t count = options.io_threads != 0 ? options.io_threads : base::UsableCpuCount();
    for (std::size_t i = 0; i < count; ++i) io_threads.push_back(std::make_unique<IoThread>());
    for (auto& io : io_threads) {
      loads.push_back(&io->load);
      lanes.push_back(IoLane{&io->context, &io->env});
    }
    const bool moves = count > 1 && options.moves != ThreadBalance::Mode::kNever;
    for (std::size_t i = 0; i < count; ++i) {
      IoThread& io = *io_threads[i];
      if (moves) io.balance = std::make_unique<ThreadBalance>(loads, i, options.moves);
      io.env = ConnectionEnv{&handler,    &io.clock,        &active, &io.live,
                             &taken_over, io.balance.get(), lanes,   &io.answers};
    }
  }

  // Accepts connections and spreads them over the I/O threads. The accept loop waits until
  // connections are waiting, takes all of them (up to kAcceptBatch) and shares them out by the
  // threads' live connection counts (see ShareOut): a burst or a proxy's pool ends up level
  // whatever its arrival pattern, and each thread's share of a burst is one run, so that most of
  // a client's connections that arrive together still share a thread (their answers are then
  // not written into its sockets from several threads at once, which costs lock contention in
  // the kernel on both sides).
  asio::awaitable<void> AcceptLoop(tcp::acceptor& acceptor) {
    auto pause = std::chrono::milliseconds(0);
    asio::steady_timer timer(accept_context);
    std::string over_limit_answer;
    std::vector<int> arrived;
    arrived.reserve(kAcceptBatch);
    std::vector<std::size_t> live(io_threads.size());
    std::vector<std::size_t> share(io_threads.size());
    std::size_t cursor = 0;
    const int fd = acceptor.native_handle();
    error_code nb_ec;
    acceptor.non_blocking(true, nb_ec);  // accept4 below must not block
    for (;;) {
      auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kTuple);
      if (ec) {
        if (ec == asio::error::operation_aborted && Stopping()) co_return;
        error =
            NetError::System("accept tcp " + SocketAddressText(address_fd), "accept4", ec.value());
        accept_context.stop();
        co_return;
      }
      int failure = 0;
      while (arrived.size() < kAcceptBatch) {
        int accepted = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted >= 0) {
          arrived.push_back(accepted);
          continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) failure = errno;
        break;
      }
      Spread(arrived, live, share, cursor, over_limit_answer);
      if (failure == 0) {
        pause = std::chrono::milliseconds(0);
        continue;
      }
      if (!IsPassingAcceptError(error_code(failure, boost::system::system_category()))) {
        error = NetError::System("accept tcp " + SocketAddressText(address_fd), "accept4", failure);
        accept_context.stop();
        co_return;
      }
      // Existing connections go on being served; new ones wait until resources free up.
      pause = std::clamp(pause * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
      timer.expires_after(pause);
      co_await timer.async_wait(kTuple);
    }
  }

  // Hands the accepted descriptors in `arrived` to the I/O threads, each thread's share as one
  // run, and empties `arrived`.
  void Spread(std::vector<int>& arrived, std::vector<std::size_t>& live,
              std::vector<std::size_t>& share, std::size_t& cursor,
              std::string& over_limit_answer) {
    if (arrived.empty()) return;
    for (std::size_t i = 0; i < io_threads.size(); ++i) {
      live[i] = io_threads[i]->live.load(std::memory_order_relaxed);
    }
    ShareOut(live, arrived.size(), cursor, share);
    std::size_t next = 0;
    for (std::size_t i = 0; i < io_threads.size(); ++i) {
      for (std::size_t k = 0; k < share[i]; ++k) {
        tcp::socket socket(io_threads[i]->context);
        error_code ec;
        socket.assign(tcp::v4(), arrived[next++], ec);
        if (ec) {
          ::close(arrived[next - 1]);
          continue;
        }
        Admit(std::move(socket), *io_threads[i], over_limit_answer);
      }
    }
    arrived.clear();
  }

  // Serves a newly accepted connection on `target`, or refuses it over the connection limit.
  void Admit(tcp::socket socket, IoThread& target, std::string& over_limit_answer) {
    SetConnectionOptions(socket);
    if (active.load(std::memory_order_relaxed) >= options.max_connections) {
      // Answered at once without reading; the send buffer of a new socket has room for it.
      WriteOverLimitAnswer(accept_clock.Text(), over_limit_answer);
      error_code ignored;
      socket.non_blocking(true, ignored);
      socket.send(asio::buffer(over_limit_answer), 0, ignored);
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      socket.close(ignored);
      return;
    }
    active.fetch_add(1, std::memory_order_relaxed);
    target.live.fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(target.context, ServeConnection(std::move(socket), target.env), asio::detached);
  }

  // Waits until no worker thread is still handing a finished job back to a context that is
  // about to be destroyed. The I/O threads have ended, so no new hand-back can begin.
  static void WaitForHandBacks(const std::vector<std::unique_ptr<IoThread>>& threads) {
    for (const auto& io : threads) work::WaitForHandBacks(io->context);
  }

  bool Stopping() {
    std::lock_guard lock(mu);
    return stopped;
  }

  base::UniqueFd listen_socket;  // until Run() hands it to the acceptor
  int address_fd = -1;           // the acceptor's socket while Run() accepts, for error texts
  RequestHandler handler;
  ServerOptions options;
  std::atomic<std::size_t> active{0};
  std::atomic<std::size_t> taken_over{0};  // handed-over connections whose owner still runs
  http::DateClock accept_clock;
  NetError error;
  // Every I/O thread's published load and lane, by index; filled once, before any thread runs.
  std::vector<PublishedLoad*> loads;
  std::vector<IoLane> lanes;

  std::mutex mu;
  bool stopped = false;  // guarded by mu

  std::vector<std::unique_ptr<IoThread>> io_threads;
  std::vector<std::thread> threads;  // one per I/O context, started by Run()
  // Destroyed first: the accept task may hold a socket of an I/O context.
  asio::io_context accept_context{1};
};

Server::Server(base::UniqueFd listen_socket, RequestHandler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(listen_socket), std::move(handler), options)) {
  // A peer that has gone makes sendfile(2) raise SIGPIPE, which would end the process; socket
  // writes already pass MSG_NOSIGNAL. With the signal ignored the call fails with EPIPE, which
  // ends that connection only.
  std::signal(SIGPIPE, SIG_IGN);
  ReturnFreedMemoryPromptly();
}

Server::~Server() {
  Stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  Impl::WaitForHandBacks(impl_->io_threads);
  // Destroying the contexts (with impl_) ends the tasks they still hold and closes their
  // sockets, once no job handed out from them is still coming back; the listening socket is closed
  // with the acceptor in Run(), or with impl_ when Run() never ran.
}

NetError Server::Run() {
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.mu);
    if (impl.stopped || !impl.listen_socket.Valid()) return impl.error;
  }
  error_code ec;
  tcp::acceptor acceptor(impl.accept_context);
  // Owned by the acceptor from here on, also when assign fails.
  const int listen_fd = impl.listen_socket.Release();
  acceptor.assign(tcp::v4(), listen_fd, ec);
  if (ec) {
    ::close(listen_fd);
    return NetError::System("accept tcp", {}, ec.value());
  }

  for (std::size_t i = 0; i < impl.io_threads.size(); ++i) {
    Impl::IoThread& io = *impl.io_threads[i];
    asio::co_spawn(io.context, TickDate(io.clock), asio::detached);
    if (io.balance) asio::co_spawn(io.context, EndLoadWindows(*io.balance), asio::detached);
    impl.threads.emplace_back([context = &io.context, i] {
      // Named so that per-thread figures (CPU time in /proc/PID/task) can be told apart.
      std::string name = "parley-io-" + std::to_string(i);
      name.resize(std::min<std::size_t>(name.size(), 15));
      ::pthread_setname_np(::pthread_self(), name.c_str());
      context->run();
    });
  }
  asio::co_spawn(impl.accept_context, TickDate(impl.accept_clock), asio::detached);
  asio::co_spawn(impl.accept_context, impl.AcceptLoop(acceptor), asio::detached);
  impl.address_fd = acceptor.native_handle();
  impl.accept_context.run();
  impl.address_fd = -1;

  if (!impl.Stopping()) {
    // Accepting failed for good. The connections being served go on until the process ends
    // (the caller reports the failure and exits) or until the server is destroyed.
    return impl.error;
  }
  for (auto& t : impl.threads) t.join();
  impl.threads.clear();
  // Let the accept task see its cancelled accept and end, then end every connection task by
  // destroying the contexts that hold them: their sockets close.
  acceptor.close(ec);
  impl.accept_context.restart();
  impl.accept_context.poll();
  std::vector<std::unique_ptr<Impl::IoThread>> finished;
  {
    std::lock_guard lock(impl.mu);
    finished.swap(impl.io_threads);
  }
  Impl::WaitForHandBacks(finished);
  finished.clear();
  return impl.error;
}

void Server::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->accept_context.stop();
  }
  // Handed-over connections whose peers have gone end by themselves (a WebSocket handler still
  // unregisters from the hub, whose answer resumes it on its I/O context): give them a moment
  // while the contexts still run, so that nothing resumes on a context already torn down.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (impl_->taken_over.load(std::memory_order_acquire) != 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::lock_guard lock(impl_->mu);
  for (auto& io : impl_->io_threads) io->context.stop();
}

}  // namespace server
