/*
 * Checks that pool jobs run on another thread with lowered scheduling, by having a job report its
 * own placement back through a coroutine.
 */
#include "work/worker_pool.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

namespace {

namespace asio = boost::asio;

// The defaults are values no job reports, so a job that never ran fails the policy and niceness
// checks.
struct Placement {
  int policy = -1;
  int niceness = -100;
  std::thread::id thread;
};

// Where and how a job runs, seen from inside the job.
Placement RunOnPool(work::WorkerPool& pool) {
  asio::io_context io;
  Placement seen;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        seen = co_await pool.Run([] {
          // On Linux both calls describe the calling thread here, not the whole process.
          return Placement{::sched_getscheduler(0), ::getpriority(PRIO_PROCESS, ::gettid()),
                           std::this_thread::get_id()};
        });
      },
      asio::detached);
  // Returns once the coroutine has ended, so its references to the locals stay valid and the
  // result is in place.
  io.run();
  return seen;
}

TEST(WorkerPool, JobsRunOffTheCallerAtTheLowerPriorityAsked) {
  struct Row {
    work::WorkerPool::Priority priority;
    int policy;
  };
  const Row rows[] = {
      {work::WorkerPool::Priority::kLow, SCHED_OTHER},
      {work::WorkerPool::Priority::kIdle, SCHED_IDLE},
  };
  for (const Row& row : rows) {
    work::WorkerPool pool(1, row.priority);
    const Placement seen = RunOnPool(pool);
    EXPECT_EQ(seen.policy, row.policy);
    // At least +10: a process that already runs nicer keeps its own niceness.
    EXPECT_GE(seen.niceness, 10);
    EXPECT_NE(seen.thread, std::this_thread::get_id());
  }
}

}  // namespace
