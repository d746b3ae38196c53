#include "chat/hub.hpp"

#include <array>
#include <mutex>
#include <thread>
#include <utility>

#include "base/console.hpp"
#include "websocket/close.hpp"

namespace chat {

Hub::Hub()
    : register_(signal_),
      broadcast_(signal_),
      unregister_(signal_),
      random_(std::random_device{}()) {}

void Hub::RunOnce() {
  if (relay_) {
    RunRelayedOnce();
    return;
  }
  if (!begun_) BeginCycle();
  Taken picked;
  bool more = false;  // another Register or Broadcast item waits: the batch may go on
  Rendezvous<ConnectionHandle>::Pending connection_item;
  Rendezvous<std::string>::Pending text_item;
  {
    std::unique_lock lock(signal_.mutex);
    picked = TakeLocked(lock, connection_item, text_item, true);
    more = register_.ReadyLocked() || broadcast_.ReadyLocked();
  }
  HandleTaken(picked, connection_item, text_item, more);
}

void Hub::BeginCycle() {
  // Inside a batch the "." waits for the batch's lines, which belong before it.
  if (batch_.empty()) {
    console::Write(".");
  } else {
    dot_held_ = true;
  }
  begun_ = true;
}

void Hub::HandleTaken(Taken picked, Rendezvous<ConnectionHandle>::Pending& connection_item,
                      Rendezvous<std::string>::Pending& text_item, bool more) {
  // The post completes the moment its item is taken, before the item is handled. A batch ended
  // by an unregistration is written out first: the texts in it were taken before that item, and
  // once the Unregister post completes its handler may end and shut its link.
  switch (picked) {
    case Taken::kNothing:
    case Taken::kDeliveries:  // never unrelayed
      return;
    case Taken::kRegister:
      connection_item.on_taken();
      HandleRegister(std::move(connection_item.item));
      break;
    case Taken::kBroadcast:
      text_item.on_taken();
      AddToBatch(std::move(text_item.item));
      break;
    case Taken::kUnregister:
      FlushBatch();
      connection_item.on_taken();
      HandleUnregister(connection_item.item);
      return;
  }
  if (!more || batch_.size() >= kMaxBatchTexts || batch_bytes_ >= kMaxBatchBytes) FlushBatch();
}

void Hub::AllowCombining() {
  std::lock_guard lock(signal_.mutex);
  signal_.combiner = this;
}

bool Hub::OfferLocked(std::unique_lock<std::mutex>& lock) {
  if (combining_) return true;  // the poster running the hub looks again before it leaves
  if (!idle_) return false;     // the hub's thread is under way: it finds the item itself
  combining_ = true;
  Combine(lock);
  return true;
}

void Hub::Combine(std::unique_lock<std::mutex>& lock) {
  // The hub's thread waits to take the item of a cycle already begun: this thread goes on with
  // that cycle, and with the next ones while items wait, as the hub's thread would.
  for (std::size_t cycle = 0; cycle < kMaxCombinedCycles; ++cycle) {
    {
      Rendezvous<ConnectionHandle>::Pending connection_item;
      Rendezvous<std::string>::Pending text_item;
      const Taken picked = TakeLocked(lock, connection_item, text_item, false);
      if (picked == Taken::kNothing) break;
      ++combined_;
      const bool more = register_.ReadyLocked() || broadcast_.ReadyLocked();
      lock.unlock();
      HandleTaken(picked, connection_item, text_item, more);
      BeginCycle();
    }  // the items are let go of without the mutex
    lock.lock();
  }
  combining_ = false;
  // Items left past the bound, or a wake-up that came meanwhile, are the hub's thread's.
  if (owed_wake_ || register_.ReadyLocked() || broadcast_.ReadyLocked() ||
      unregister_.ReadyLocked() || !reported_.empty() || close_code_) {
    owed_wake_ = false;
    signal_.ready.notify_one();
  }
}

Hub::Taken Hub::TakeLocked(std::unique_lock<std::mutex>& lock,
                           Rendezvous<ConnectionHandle>::Pending& connection_item,
                           Rendezvous<std::string>::Pending& text_item, bool wait) {
  // A close request, and failures reported meanwhile, are handled while the hub waits; the
  // reports never inside a batch.
  const std::uint64_t combined_before = combined_;
  for (;;) {
    if (wait && combining_) {
      // A poster runs the hub: this thread stays out until it has left.
      owed_wake_ = true;
      idle_ = true;
      signal_.ready.wait(lock);
      idle_ = false;
      continue;
    }
    if (close_code_) {
      const int code = *close_code_;
      close_code_.reset();
      lock.unlock();
      CloseClients(code);
      lock.lock();
      continue;
    }
    if (batch_.empty() && !reported_.empty()) {
      TakeReports(lock);
      continue;
    }
    // What came back is written first: it was taken (by some process) before what waits here.
    if (relay_ && !delivered_.empty()) {
      delivering_.swap(delivered_);
      return Taken::kDeliveries;
    }
    if (register_.ReadyLocked() || broadcast_.ReadyLocked() || unregister_.ReadyLocked()) break;
    // Posters ran the cycle this thread waited in (and began the next one): it is done.
    if (!wait || combined_ != combined_before) return Taken::kNothing;
    idle_ = true;
    signal_.ready.wait(lock);
    idle_ = false;
  }
  begun_ = false;
  std::array<Taken, 3> ready;
  int count = 0;
  if (register_.ReadyLocked()) ready[count++] = Taken::kRegister;
  if (broadcast_.ReadyLocked()) ready[count++] = Taken::kBroadcast;
  if (unregister_.ReadyLocked()) ready[count++] = Taken::kUnregister;
  const Taken picked = ready[std::uniform_int_distribution<int>(0, count - 1)(random_)];
  if (picked == Taken::kBroadcast) {
    text_item = broadcast_.TakeLocked();
  } else {
    connection_item =
        picked == Taken::kRegister ? register_.TakeLocked() : unregister_.TakeLocked();
  }
  return picked;
}

void Hub::RunRelayedOnce() {
  Taken picked;
  Rendezvous<ConnectionHandle>::Pending connection_item;
  Rendezvous<std::string>::Pending text_item;
  {
    std::unique_lock lock(signal_.mutex);
    picked = TakeLocked(lock, connection_item, text_item, true);
  }
  if (picked == Taken::kDeliveries) {
    for (Delivery& delivery : delivering_) {
      HandleDelivery(delivery);
      if (batch_.size() >= kMaxBatchTexts || batch_bytes_ >= kMaxBatchBytes) FlushBatch();
    }
    FlushBatch();
    delivering_.clear();
    return;
  }
  console::Write(".");
  switch (picked) {
    case Taken::kNothing:     // never while waiting, uncombined
    case Taken::kDeliveries:  // handled above
      break;
    case Taken::kRegister:
      connection_item.on_taken();
      joining_.emplace(++last_join_, std::move(connection_item.item));
      relay_->Publish(std::string(kJoinNotice), last_join_);
      break;
    case Taken::kBroadcast:
      text_item.on_taken();
      relay_->Publish(std::move(text_item.item), 0);
      break;
    case Taken::kUnregister:
      connection_item.on_taken();
      // A newcomer that leaves before its notice is back never joins the set.
      for (auto it = joining_.begin(); it != joining_.end(); ++it) {
        if (it->second == connection_item.item) {
          joining_.erase(it);
          break;
        }
      }
      HandleUnregister(connection_item.item);
      break;
  }
}

void Hub::HandleDelivery(Delivery& delivery) {
  if (delivery.own && delivery.join != 0) {
    if (auto it = joining_.find(delivery.join); it != joining_.end()) {
      ConnectionHandle connection = std::move(it->second);
      joining_.erase(it);
      HandleRegister(std::move(connection));
      return;
    }
  }
  AddToBatch(std::move(delivery.text));
  quiet_.back() = !delivery.own;
}

void Hub::Deliver(std::string text, std::uint64_t join, bool own) {
  {
    std::lock_guard lock(signal_.mutex);
    delivered_.push_back(Delivery{std::move(text), join, own});
  }
  signal_.ready.notify_all();
}

void Hub::Run() {
  if (!relay_) AllowCombining();
  for (;;) RunOnce();
}

void Hub::HandleRegister(ConnectionHandle connection) {
  // Its join notice is its first text: the texts of the batch before it are not its own.
  newcomers_.push_back(Newcomer{connection.get(), batch_.size()});
  clients_.emplace(std::move(connection), Client{});
  AddToBatch(std::string(kJoinNotice));
}

void Hub::WriteFailed(std::shared_ptr<websocket::Writer> connection, std::error_code error) {
  bool wake;
  {
    std::lock_guard lock(signal_.mutex);
    reported_.push_back(Report{std::move(connection), error});
    wake = !combining_;  // else the poster running the hub handles it before it leaves
  }
  if (wake) signal_.ready.notify_one();
}

void Hub::TakeReports(std::unique_lock<std::mutex>& lock) {
  reports_.swap(reported_);
  lock.unlock();
  HandleReports(reports_);
  reports_.clear();
  lock.lock();
}

void Hub::HandleReports(std::vector<Report>& reports) {
  for (Report& report : reports) {
    auto it = clients_.find(report.connection);
    if (it == clients_.end()) continue;  // gone already, its failure narrated or unregistered
    console_text_.assign("Write error:  ").append(report.error.message()) += '\n';
    console_text_.append("Unregistered Connection\n");
    console::Write(console_text_);
    clients_.erase(it);
    (void)report.connection->WriteClose({});
    report.connection->Close();
  }
  ReportIfAllClosed();
}

void Hub::HandleUnregister(const ConnectionHandle& connection) {
  clients_.erase(connection);
  console::Line("Unregistered Connection");
  ReportIfAllClosed();
}

bool Hub::CloseAll(int code, std::chrono::milliseconds bound) {
  std::unique_lock lock(signal_.mutex);
  close_code_ = code;
  all_closed_ = false;
  signal_.ready.notify_all();
  return all_closed_signal_.wait_for(lock, bound, [&] { return all_closed_; });
}

void Hub::CloseClients(int code) {
  // Texts taken before the request go out first; a client that fails on them is dropped there.
  FlushBatch();
  const std::string payload = websocket::ClosePayload(code, {});
  for (const auto& [connection, client] : clients_) (void)connection->WriteClose(payload);
  for (const auto& [join, connection] : joining_) (void)connection->WriteClose(payload);
  closing_ = true;
  ReportIfAllClosed();
}

void Hub::ReportIfAllClosed() {
  if (!closing_ || !clients_.empty() || !joining_.empty()) return;
  {
    std::lock_guard lock(signal_.mutex);
    all_closed_ = true;
  }
  all_closed_signal_.notify_all();
}

Hub& ProcessHub() {
  // Never freed: the hub thread may still be waiting while the process exits.
  static Hub* const hub = new Hub();
  return *hub;
}

ClientSet& Clients = ProcessHub().Clients();
Rendezvous<ConnectionHandle>& Register = ProcessHub().Register();
Rendezvous<std::string>& Broadcast = ProcessHub().Broadcast();
Rendezvous<ConnectionHandle>& Unregister = ProcessHub().Unregister();

void RunHub() { ProcessHub().Run(); }

void StartHub() {
  static std::once_flag started;
  std::call_once(started, [] { std::thread([] { RunHub(); }).detach(); });
}

}  // namespace chat
