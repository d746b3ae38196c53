#include "work/worker_pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>
#include <vector>

#include "base/cpu_count.hpp"
#include "work/hand_backs.hpp"

namespace work {
namespace {

// How much lower than the I/O threads a kLow pool's threads run: the pool has every core to
// itself while the I/O threads are idle; when both want a core, the I/O threads get about ten
// times the share.
constexpr int kWorkerNiceness = 10;

// Lowers the calling thread's priority. Failing only costs latency.
void LowerPriority(WorkerPool::Priority priority) {
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kWorkerNiceness);
  if (priority == WorkerPool::Priority::kIdle) {
    sched_param param{};
    (void)::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &param);
  }
}

}  // namespace

struct WorkerPool::Impl {
  asio::io_context jobs;  // every job runs once, on whichever pool thread takes it
  asio::executor_work_guard<asio::io_context::executor_type> keep_running{jobs.get_executor()};
  std::vector<std::thread> threads;
};

WorkerPool::WorkerPool(std::size_t threads, Priority priority) : impl_(std::make_unique<Impl>()) {
  const std::size_t count = threads == 0 ? base::UsableCpuCount() : threads;
  impl_->threads.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    impl_->threads.emplace_back([impl = impl_.get(), priority] {
      LowerPriority(priority);
      impl->jobs.run();
    });
  }
}

WorkerPool::~WorkerPool() {
  // Finish what was handed over: each job holds a suspended coroutine that must be resumed.
  impl_->keep_running.reset();
  for (std::thread& thread : impl_->threads) thread.join();
}

asio::awaitable<void> WorkerPool::Execute(std::function<void()> job) {
  std::exception_ptr failure;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this, &job, &failure](auto handler) {
        // Counts as outstanding work of the caller's context until the hand-back is complete,
        // so that context does not run out of work meanwhile. That does not keep a stopped
        // context from being destroyed: the hand-back count does (work/hand_backs.hpp).
        auto home = asio::get_associated_executor(handler);
        HandBack hand_back(asio::query(home, asio::execution::context));
        auto caller_work = asio::make_work_guard(home);
        asio::post(impl_->jobs,
                   [&job, &failure, hand_back = std::move(hand_back), home,
                    handler = std::move(handler), caller_work = std::move(caller_work)]() mutable {
                     try {
                       job();
                     } catch (...) {
                       failure = std::current_exception();
                     }
                     {
                       // Back to the caller's executor: the coroutine resumes on its own I/O
                       // thread, where the work guard is released. A second guard spans the post
                       // itself: the post signals the caller's context after queueing the handler,
                       // and the caller may run that handler and let its context run out of work
                       // (and be destroyed, in tests) before the signal is done. Releasing it is
                       // this thread's last touch of the context, under the context's own lock;
                       // every capture that refers to the context ends in this block too, before
                       // the hand-back does.
                       auto posted_home = std::move(home);
                       auto posting = asio::make_work_guard(posted_home);
                       asio::post(posted_home, [handler = std::move(handler),
                                                caller_work = std::move(caller_work)]() mutable {
                         caller_work.reset();
                         std::move(handler)();
                       });
                       posting.reset();
                     }
                     hand_back.End();
                   });
      },
      asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace work
