// The texts on their way to the connections of one I/O thread (one per I/O context, an Asio
// service made when the context's first connection asks for it).
//
// The hub's thread hands over deliveries (the batch's texts, and the connections with the index
// of the first text each is to get); the I/O thread takes every delivery that came in meanwhile
// at once. Deliveries that go to the same connections in the same order (the usual case: the
// client set did not change between batches) are joined, so that each connection gets all of
// their texts in one write: the busier the room, the more texts go out per system call.
//
// Threads: Post() from any thread; everything else on the context's own thread. `mutex_` guards
// only the hand-over (`pending_`, `scheduled_`, `executor_`).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "websocket/shared_text.hpp"

namespace websocket {

class Connection;
class FailureListener;

struct Delivery {
  struct Target {
    Connection* connection;
    std::size_t first;  // the first of `texts` it is to get
  };
  std::vector<SharedText> texts;
  std::vector<Target> targets;
  FailureListener* listener = nullptr;
};

// Joined texts up to this many bytes of frames are copied into one piece for writing.
inline constexpr std::size_t kMaxCopiedFrames = 16 * 1024;

class Outbox final : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit Outbox(boost::asio::execution_context& context);

  // Hands `delivery` to the I/O thread, whose connections its targets are; `executor` is that
  // thread's. It runs after every delivery posted before it. Any thread.
  void Post(std::unique_ptr<Delivery> delivery, const boost::asio::any_io_executor& executor);

 private:
  void shutdown() override;
  void Run();
  // Gives the targets of running_[from, to) (the same connections in the same order) their
  // texts, each connection all of them in one call.
  void DeliverJoined(std::size_t from, std::size_t to);

  std::mutex mutex_;
  std::vector<std::unique_ptr<Delivery>> pending_;
  bool scheduled_ = false;
  boost::asio::any_io_executor executor_;

  // The I/O thread's: the deliveries being run, the texts of the ones being joined, and, when
  // they are small, a copy of their frames in one piece with each text's offset in it.
  std::vector<std::unique_ptr<Delivery>> running_;
  std::vector<const SharedText*> texts_;
  std::string frames_;
  std::vector<std::size_t> offsets_;
};

}  // namespace websocket
