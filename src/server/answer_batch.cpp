/*
 * Gathers sends into numbered slots and submits them together, each slot's number travelling as
 * the tag that leads its outcome back to the caller's result pointer.
 */
#include "server/answer_batch.hpp"

#include <boost/asio/post.hpp>

namespace server {

void AnswerBatch::Add(int fd, std::string_view data, ssize_t* result) {
  // The ring may have failed since the caller looked.
  if (!sends_.Usable()) {
    *result = base::SendBatch::kNotSent;
    return;
  }
  if (!submit_posted_) {
    submit_posted_ = true;
    boost::asio::post(context_, [this] {
      submit_posted_ = false;
      Submit();
    });
  }
  results_[count_] = result;
  sends_.Add(fd, data.data(), data.size(), count_);
  if (++count_ == kRoundAnswers) Submit();
}

void AnswerBatch::Submit() {
  // The posted submit still runs after Add has sent a full round: of 20 answers it sends the last
  // 4, of 16 it finds none.
  if (count_ == 0) return;
  count_ = 0;
  sends_.Submit([this](std::uint32_t tag, ssize_t sent) { *results_[tag] = sent; });
}

}  // namespace server
