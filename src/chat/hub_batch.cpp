// Writing a batch out: the hub's console lines for its steps and the hand-over of its texts to
// every client, in the order and with the failure narration that hub.hpp states.
#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "base/console.hpp"
#include "chat/hub.hpp"

namespace chat {

void Hub::AddToBatch(std::string text) {
  dot_held_ = false;  // written with this step's lines
  batch_bytes_ += text.size();
  batch_.push_back(std::move(text));
  quiet_.push_back(false);
}

void Hub::AppendStepStart(std::size_t step) {
  if (quiet_[step]) return;
  // A relayed hub's "." belongs to the take, which came before.
  if (step > 0 && !relay_) console_text_ += '.';
  if (IsJoin(step)) console_text_.append("ASFASDFASDFASDf\n");
  console_text_.append("Recieved BC request: ").append(texts_[step].Payload()) += '\n';
}

bool Hub::IsJoin(std::size_t step) const {
  return std::any_of(newcomers_.begin(), newcomers_.end(),
                     [step](const Newcomer& newcomer) { return newcomer.first_text == step; });
}

void Hub::FlushBatch() {
  if (batch_.empty()) {
    if (dot_held_) console::Write(".");
    dot_held_ = false;
    return;
  }
  // The first step's lines go out before the texts are handed on, as the item-by-item walk
  // writes them: no failure can come before them. The lines of later steps wait for the failures
  // found at earlier ones.
  for (std::string& text : batch_) texts_.push_back(websocket::SharedText::Make(std::move(text)));
  console_text_.clear();
  AppendStepStart(0);
  if (!console_text_.empty()) console::Write(console_text_);
  fanout_.Start(texts_);
  failures_.clear();
  // Erasing the current element leaves the iterators to the others valid, so a removal does not
  // disturb the walk: every other connection is handed its texts exactly once.
  for (auto it = clients_.begin(); it != clients_.end();) {
    std::size_t first = 0;  // a newcomer's texts start at its join notice
    for (const Newcomer& newcomer : newcomers_) {
      if (newcomer.connection == it->first.get()) {
        first = newcomer.first_text;
        break;
      }
    }
    std::error_code error = it->first->Send(fanout_, first);
    if (!error) {
      ++it;
      continue;
    }
    // A failure is found when the connection is next given a text: narrated after that text.
    failures_.push_back(Failure{first, error});
    ConnectionHandle failed = it->first;
    it = clients_.erase(it);
    (void)failed->WriteClose({});
    failed->Close();
  }
  fanout_.HandOff();
  // The lines in the order the item-by-item walk writes them: a failure after the line of the
  // text it was found at, failures at one text in walk order.
  std::stable_sort(failures_.begin(), failures_.end(),
                   [](const Failure& a, const Failure& b) { return a.text < b.text; });
  console_text_.clear();
  auto failure = failures_.begin();
  for (std::size_t i = 0; i < texts_.size(); ++i) {
    if (i > 0) AppendStepStart(i);
    for (; failure != failures_.end() && failure->text == i; ++failure) {
      console_text_.append("Write error:  ").append(failure->error.message()) += '\n';
      console_text_.append("Unregistered Connection\n");
    }
    if (IsJoin(i)) console_text_.append("Connection registered\n");
  }
  if (dot_held_) console_text_ += '.';
  dot_held_ = false;
  if (!console_text_.empty()) console::Write(console_text_);
  batch_.clear();
  texts_.clear();
  quiet_.clear();
  batch_bytes_ = 0;
  newcomers_.clear();
  // A large batch gives its room back rather than holding it while the room is quiet.
  if (console_text_.capacity() > 2 * kMaxBatchBytes) std::string().swap(console_text_);
  ReportIfAllClosed();  // the writes may have dropped the last clients
}

}  // namespace chat
