#include "server/worker_pool.hpp"

#include <sched.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace server {
namespace {

std::size_t CpusOfThisProcess() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  return 1;
}

}  // namespace

struct WorkerPool::Impl {
  explicit Impl(std::size_t threads) : pool(threads) {}
  asio::thread_pool pool;
};

WorkerPool::WorkerPool(std::size_t threads)
    : thread_count_(threads == 0 ? CpusOfThisProcess() : threads) {
  impl_ = std::make_unique<Impl>(thread_count_);
}

WorkerPool::~WorkerPool() {
  // Finish what was handed over: each job holds a suspended coroutine that must be resumed.
  impl_->pool.join();
}

asio::awaitable<void> WorkerPool::Execute(std::function<void()> job) {
  std::exception_ptr failure;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this, &job, &failure](auto handler) {
        asio::post(impl_->pool, [&job, &failure, handler = std::move(handler)]() mutable {
          try {
            job();
          } catch (...) {
            failure = std::current_exception();
          }
          // Back to the caller's executor: the coroutine resumes on its own I/O thread.
          auto executor = asio::get_associated_executor(handler);
          asio::post(executor, std::move(handler));
        });
      },
      asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace server
