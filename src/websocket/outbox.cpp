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
  bool schedule;
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(delivery));
    schedule = !scheduled_;
    scheduled_ = true;
    if (schedule && !executor_) executor_ = executor;
  }
  if (schedule) boost::asio::post(executor, [this] { Run(); });
}

void Outbox::shutdown() {
  // The context goes away: the deliveries not yet run only let go of their texts.
  std::lock_guard lock(mutex_);
  pending_.clear();
  executor_ = {};
}

void Outbox::Run() {
  {
    std::lock_guard lock(mutex_);
    running_.swap(pending_);
    scheduled_ = false;
  }
  for (std::size_t from = 0; from < running_.size();) {
    std::size_t to = from + 1;
    while (to < running_.size() && Joinable(*running_[from], *running_[to])) ++to;
    DeliverJoined(from, to);
    from = to;
  }
  running_.clear();
}

void Outbox::DeliverJoined(std::size_t from, std::size_t to) {
  // Every target gets the lead's texts from its first one on, then all texts of the later
  // deliveries (joined ones start at their first text for every target).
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
  const bool copied = total <= kMaxCopiedFrames;
  if (copied) {
    for (const SharedText* text : texts_) {
      offsets_.push_back(frames_.size());
      frames_.append(text->Header()).append(text->Payload());
    }
  }
  const Delivery& lead = *running_[from];
  const std::span<const SharedText* const> all(texts_);
  for (const Delivery::Target& target : lead.targets) {
    if (target.first >= all.size()) continue;
    const std::string_view frames =
        copied ? std::string_view(frames_).substr(offsets_[target.first]) : std::string_view();
    target.connection->Deliver(all.subspan(target.first), frames, lead.listener);
  }
}

}  // namespace websocket
