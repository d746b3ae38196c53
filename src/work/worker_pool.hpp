// A pool of threads for slow, CPU-bound work (password hashing) that must never run on an I/O
// thread.
//
// A coroutine running on an I/O thread calls `co_await pool.Run(fn)`: `fn` runs on one of the
// pool's threads while the coroutine is suspended, and the coroutine then resumes on its own
// executor with `fn`'s result. The I/O thread serves other connections meanwhile.
//
// Thread safety: any number of coroutines on any threads may call Run at once. The pool must
// outlive every Run in flight; its destructor waits for the work already handed to it. Whoever
// destroys a caller's context first waits for the hand-backs to it (work/hand_backs.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace work {

namespace asio = boost::asio;

class WorkerPool {
 public:
  // How the pool's threads yield to the I/O threads when both want a core.
  enum class Priority {
    // Niceness +10: about a tenth of the share of an I/O thread, so short jobs (a file opened,
    // a page compressed) still finish soon while the I/O threads are busy.
    kLow,
    // SCHED_IDLE: the scheduler lets an I/O thread that wakes up take the core at once, instead
    // of after the running job's time slice (milliseconds). For long jobs such as password
    // hashing, which would otherwise delay every request that waits behind them on that core.
    kIdle,
  };

  // `threads` == 0: one thread per CPU this process may run on.
  explicit WorkerPool(std::size_t threads = 0, Priority priority = Priority::kLow);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `fn()` on a pool thread and resumes the caller on its own executor with the result.
  // `fn` and whatever it refers to must stay valid until the co_await completes (they do when
  // they live in the awaiting coroutine). An exception thrown by `fn` is rethrown in the caller.
  // With GCC 12, a closure that owns non-trivial captures (`[s = std::string()] {...}`) must be
  // named before the co_await: that compiler destroys aggregate temporaries made inside a
  // co_await expression twice. Closures that capture by reference are safe either way.
  template <typename Fn>
  asio::awaitable<std::invoke_result_t<Fn&>> Run(Fn fn) {
    using Result = std::invoke_result_t<Fn&>;
    if constexpr (std::is_void_v<Result>) {
      co_await Execute([&fn] { fn(); });
    } else {
      std::optional<Result> result;
      co_await Execute([&fn, &result] { result.emplace(fn()); });
      co_return std::move(*result);
    }
  }

 private:
  // Runs `job` on a pool thread; completes on the awaiting coroutine's executor.
  asio::awaitable<void> Execute(std::function<void()> job);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace work
