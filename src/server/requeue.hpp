// Sending a connection's task to the back of its thread's queue of ready work.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <utility>

namespace server {

// `co_await Requeue(executor)` in a task of that executor suspends the task and resumes it from
// the back of the executor's queue, after every handler that was ready before: what awaiting
// asio::post(executor, use_awaitable) does, without what that adds to each call, a coroutine
// frame for the initiation and a dispatch through the type-erased executor (work counting and a
// second allocation). The task goes into the queue as one plain handler holding its stack.
// Holds the executor by reference (each co_await copies the Requeue): it must outlive the Requeue.
class Requeue {
 public:
  using Executor = boost::asio::any_io_executor;

  explicit Requeue(const Executor& executor)
      : any_(&executor), context_(executor.target<boost::asio::io_context::executor_type>()) {}

  // Asio's awaitable frames run a function object of this shape once the coroutine is
  // suspended; it takes the task off this thread and queues it.
  boost::asio::detail::awaitable_thread<Executor>* operator()(
      boost::asio::detail::awaitable_frame_base<Executor>* frame) const {
    Task::result_type none;
    Resume resume{Task(frame->detach_thread(), none)};
    // Sockets here belong to an io_context; its own executor type skips the property queries of
    // the type-erased one.
    if (context_ != nullptr) {
      boost::asio::post(*context_, std::move(resume));
    } else {
      boost::asio::post(*any_, std::move(resume));
    }
    return nullptr;  // the task is suspended until the handler runs
  }

 private:
  // The task's stack, resumed when called (Asio's own handler for a completion without values).
  using Task = boost::asio::detail::awaitable_async_op_handler<void(), Executor>;
  struct Resume {
    Task task;
    void operator()() { task(); }
  };

  const Executor* any_;
  const boost::asio::io_context::executor_type* context_;
};

}  // namespace server
