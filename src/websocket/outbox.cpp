#include "websocket/outbox.hpp"

#include <boost/asio/post.hpp>
#include <utility>

#include "websocket/connection.hpp"

namespace websocket {
namespace {

// Whether `next` goes to the same connections as `first`, in the same order, each from its first
// text on: then a connection's texts of both can go out together.
bool Joinable(const Delivery& first, const Delivery& next) {
  if (first.targets.size() != next.targets.size() || first.listener != next.listener) return false;
  for (std::size_t i = 0; i < first.targets.size(); ++i) {
    if (first.targets[i].connection != next.targets[i].connection || next.targets[i].first != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

boost::asio::execution_context::id Outbox::id;

Outbox::Outbox(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context) {}

void Outbox::Post(std::unique_ptr<Delivery> delivery,
                  const boost::asio::any_io_executor& executor) {
  std::unique_lock lock(mutex_);
  pending_.push_back(std::move(delivery));
  ScheduleAndUnlock(lock, executor);
}

void Outbox::PostAction(std::function<void()> action,
                        const boost::asio::any_io_executor& executor) {
  std::unique_lock lock(mutex_);
  actions_.push_back(std::move(action));
  ScheduleAndUnlock(lock, executor);
}

void Outbox::ScheduleAndUnlock(std::unique_lock<std::mutex>& lock,
                               const boost::asio::any_io_executor& executor) {
  const bool schedule = !scheduled_;
  scheduled_ = true;
  if (!executor_) executor_ = executor;
  lock.unlock();
  if (schedule) boost::asio::post(executor, [this] { Run(); });
}

void Outbox::shutdown() {
  // The context goes away: the deliveries not yet run only let go of their texts, and the
  // actions are dropped unrun, as the context drops its handlers.
  std::lock_guard lock(mutex_);
  pending_.clear();
  actions_.clear();
  executor_ = {};
}

void Outbox::Run() {
  {
    std::lock_guard lock(mutex_);
    // Each turn of the thread's queue polls its sockets once, and what that poll finds is read in
    // the next turn: past the first two turns, one in which no delivery came in means that the
    // round is all in.
    const bool grew = pending_.size() > seen_;
    if (!pending_.empty() &&
        (deferrals_ < kMinDeferrals || (grew && deferrals_ < kMaxDeferrals))) {
      ++deferrals_;
      seen_ = pending_.size();
      boost::asio::post(executor_, [this] { Run(); });
      return;
    }
    deferrals_ = 0;
    seen_ = 0;
    running_.swap(pending_);
    running_actions_.swap(actions_);
    scheduled_ = false;
  }
  if (!running_.empty()) Deliver();
  running_.clear();
  for (std::function<void()>& action : running_actions_) action();
  running_actions_.clear();
}

void Outbox::Deliver() {
  bool all_joinable = true;
  std::size_t targets = running_[0]->targets.size();
  for (std::size_t d = 1; d < running_.size() && all_joinable; ++d) {
    all_joinable = Joinable(*running_[0], *running_[d]);
    targets += running_[d]->targets.size();
  }
  // One send alone gains nothing from going through the ring.
  batching_ = targets > 1;
  if (batching_ && !sends_) sends_ = std::make_unique<base::SendBatch>();
  if (all_joinable) {
    DeliverJoined(0, running_.size());
  } else {
    DeliverGathered();
  }
  SubmitSends();
}

void Outbox::CollectTexts(std::size_t from, std::size_t to) {
  texts_.clear();
  std::size_t total = 0;
  for (std::size_t d = from; d < to; ++d) {
    for (const SharedText& text : running_[d]->texts) {
      texts_.push_back(&text);
      total += text.FrameSize();
    }
  }
  // Small texts go out from one copy of their frames, made once for all the thread's targets:
  // the kernel takes one run of bytes much faster than many small pieces of it.
  frames_.clear();
  offsets_.clear();
  if (total > kMaxCopiedFrames) return;
  for (const SharedText* text : texts_) {
    offsets_.push_back(frames_.size());
    frames_.append(text->Header()).append(text->Payload());
  }
  offsets_.push_back(frames_.size());
}

void Outbox::DeliverStretch(Connection& connection, std::size_t begin, std::size_t end,
                            FailureListener* listener) {
  if (begin >= end) return;
  const std::string_view frames =
      offsets_.empty() ? std::string_view()
                       : std::string_view(frames_).substr(offsets_[begin],
                                                          offsets_[end] - offsets_[begin]);
  const std::span<const SharedText* const> all(texts_);
  if (batching_ && !frames.empty() && sends_->Usable() && connection.WritesNow()) {
    sends_->Add(connection.Descriptor(), frames.data(), frames.size(),
                static_cast<std::uint32_t>(batched_.size()));
    batched_.push_back(BatchedSend{&connection, begin, end, listener});
    if (sends_->Full()) SubmitSends();
    return;
  }
  connection.Deliver(all.subspan(begin, end - begin), frames, listener);
}

void Outbox::SubmitSends() {
  if (batched_.empty()) return;
  const std::span<const SharedText* const> all(texts_);
  sends_->Submit([&](std::uint32_t tag, ssize_t result) {
    const BatchedSend& send = batched_[tag];
    const auto texts = all.subspan(send.begin, send.end - send.begin);
    if (result == base::SendBatch::kNotSent) {
      // The ring failed: this connection's texts go out as they would without it.
      const std::string_view frames = std::string_view(frames_).substr(
          offsets_[send.begin], offsets_[send.end] - offsets_[send.begin]);
      return send.connection->Deliver(texts, frames, send.listener);
    }
    send.connection->Delivered(texts, offsets_[send.end] - offsets_[send.begin], result,
                               send.listener);
  });
  batched_.clear();
}

void Outbox::DeliverJoined(std::size_t from, std::size_t to) {
  // Every target gets the lead's texts from its first one on, then all texts of the later
  // deliveries (joined ones start at their first text for every target).
  CollectTexts(from, to);
  const Delivery& lead = *running_[from];
  for (const Delivery::Target& target : lead.targets) {
    DeliverStretch(*target.connection, target.first, texts_.size(), lead.listener);
  }
}

void Outbox::DeliverGathered() {
  CollectTexts(0, running_.size());
  stretches_.clear();
  stretch_of_.clear();
  std::size_t offset = 0;  // of the delivery's first text in texts_
  for (const std::unique_ptr<Delivery>& delivery : running_) {
    const std::size_t end = offset + delivery->texts.size();
    for (const Delivery::Target& target : delivery->targets) {
      const std::size_t begin = offset + target.first;
      if (begin >= end) continue;
      auto [at, fresh] = stretch_of_.try_emplace(target.connection, stretches_.size());
      if (fresh) {
        stretches_.push_back(Stretch{target.connection, begin, end, delivery->listener});
        continue;
      }
      Stretch& stretch = stretches_[at->second];
      if (stretch.end == begin && stretch.listener == delivery->listener) {
        stretch.end = end;
        continue;
      }
      // Not next to what it has gathered: that goes first, so its texts keep their order (and
      // the sends already batched go before it, lest one of the connection's overtake it).
      SubmitSends();
      DeliverStretch(*stretch.connection, stretch.begin, stretch.end, stretch.listener);
      SubmitSends();
      stretch = Stretch{target.connection, begin, end, delivery->listener};
    }
    offset = end;
  }
  for (const Stretch& stretch : stretches_) {
    DeliverStretch(*stretch.connection, stretch.begin, stretch.end, stretch.listener);
  }
  // A join storm's large set gives its room back once the storm is over.
  if (stretches_.size() > 4096) {
    std::vector<Stretch>().swap(stretches_);
    std::unordered_map<Connection*, std::size_t>().swap(stretch_of_);
  }
}

}  // namespace websocket
