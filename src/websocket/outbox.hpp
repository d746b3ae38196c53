// The texts on their way to the connections of one I/O thread (one per I/O context, an Asio
// service made when the context's first connection asks for it).
//
// The hub's thread hands over deliveries (the batch's texts, and the connections with the index
// of the first text each is to get); the I/O thread takes every delivery that came in meanwhile
// at once. A connection's texts from all the deliveries taken together go out in one call, so
// that the busier the room, the more texts go out per system call: when the deliveries go to the
// same connections in the same order (the client set did not change between batches) that is a
// walk over their targets; when the set changed (a join storm: every batch has one newcomer more)
// each connection's texts are gathered first.
//
// When the texts are small (copied into one piece), the sends to the connections that can take
// them at once go out together, many in one system call (SendBatch), where the system allows.
//
// A run waits a few turns of the thread's queue before it writes, for as long as deliveries keep
// coming in (at least kMinDeferrals, at most kMaxDeferrals): the thread may be taking a round of
// texts in (its connections' reads one after another, or the hub's batches from other threads),
// and what is read meanwhile goes out in the same writes instead of a round of its own. A turn
// of a nearly idle thread takes a microsecond or two. Whatever must not overtake the texts handed
// over before it (a close frame, the end of a connection that the deliveries name by address)
// goes through PostAction and so waits too.
//
// Threads: Post() and PostAction() from any thread; everything else on the context's own
// thread. `mutex_` guards only the hand-over (`pending_`, `actions_`, `scheduled_`, `deferrals_`, `seen_`,
// `executor_`).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/send_batch.hpp"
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

// Turns of its thread's queue that a run waits at least, and at most while deliveries keep
// coming in.
inline constexpr int kMinDeferrals = 2;
inline constexpr int kMaxDeferrals = 8;

// Joined texts up to this many bytes of frames are copied into one piece for writing.
inline constexpr std::size_t kMaxCopiedFrames = 16 * 1024;

class Outbox final : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit Outbox(boost::asio::execution_context& context);

  // Hands `delivery` to the I/O thread, whose connections its targets are; `executor` is that
  // thread's. It runs after every delivery posted before it. Any thread.
  void Post(std::unique_ptr<Delivery> delivery, const boost::asio::any_io_executor& executor);
  // Runs `action` on the I/O thread once every delivery posted before it has been given out (it
  // may also come after some posted later). Any thread.
  void PostAction(std::function<void()> action, const boost::asio::any_io_executor& executor);

 private:
  void shutdown() override;
  // Asks for Run on `executor` unless it is asked for already, and lets go of `lock` (on
  // mutex_) before it posts.
  void ScheduleAndUnlock(std::unique_lock<std::mutex>& lock,
                         const boost::asio::any_io_executor& executor);
  void Run();
  // Gives the targets of running_ their texts.
  void Deliver();
  // Gives the targets of running_[from, to) (the same connections in the same order) their
  // texts, each connection all of them in one call.
  void DeliverJoined(std::size_t from, std::size_t to);
  // Gives every target of running_ its texts from all of them, each connection those it is to get
  // in one call as long as they follow each other in the run (they do for a connection that stays
  // in the set, a newcomer included).
  void DeliverGathered();
  // Collects the texts of running_[from, to) in texts_ (and their frames in frames_, when small).
  void CollectTexts(std::size_t from, std::size_t to);
  // Texts_[begin, end) to `connection`: at once, or into sends_ when it can take them now.
  void DeliverStretch(Connection& connection, std::size_t begin, std::size_t end,
                      FailureListener* listener);
  // Sends what waits in sends_ and gives each connection its result.
  void SubmitSends();

  std::mutex mutex_;
  std::vector<std::unique_ptr<Delivery>> pending_;
  std::vector<std::function<void()>> actions_;
  bool scheduled_ = false;
  // The turns the run asked for has waited, and the deliveries it found at its last look.
  int deferrals_ = 0;
  std::size_t seen_ = 0;
  boost::asio::any_io_executor executor_;

  // The I/O thread's: the deliveries being run, the texts of the ones being joined, and, when
  // they are small, a copy of their frames in one piece with each text's offset in it.
  std::vector<std::unique_ptr<Delivery>> running_;
  std::vector<std::function<void()>> running_actions_;
  std::vector<const SharedText*> texts_;
  std::string frames_;
  std::vector<std::size_t> offsets_;  // one more than texts_ when copied: the end of the frames

  // The sends of a run made together, and to whom each went (by its tag, the index here); made
  // on the first run with more than one target. batching_: the run has more than one.
  std::unique_ptr<base::SendBatch> sends_;
  bool batching_ = false;
  struct BatchedSend {
    Connection* connection;
    std::size_t begin;
    std::size_t end;
    FailureListener* listener;
  };
  std::vector<BatchedSend> batched_;

  // DeliverGathered's: each connection's stretch of texts_, and where it is in `stretches_`.
  struct Stretch {
    Connection* connection;
    std::size_t begin;
    std::size_t end;
    FailureListener* listener;
  };
  std::vector<Stretch> stretches_;
  std::unordered_map<Connection*, std::size_t> stretch_of_;
};

}  // namespace websocket
