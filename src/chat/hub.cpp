#include "chat/hub.hpp"

#include <array>
#include <mutex>
#include <thread>
#include <utility>

#include "server/console.hpp"

namespace chat {

Hub::Hub()
    : register_(signal_),
      broadcast_(signal_),
      unregister_(signal_),
      random_(std::random_device{}()) {}

void Hub::RunOnce() {
  console::Write(".");
  enum Queue { kRegister, kBroadcast, kUnregister };
  Queue picked;
  Rendezvous<ConnectionHandle>::Pending connection_item;
  Rendezvous<std::string>::Pending text_item;
  {
    std::unique_lock lock(signal_.mutex);
    signal_.ready.wait(lock, [&] {
      return register_.ReadyLocked() || broadcast_.ReadyLocked() || unregister_.ReadyLocked();
    });
    std::array<Queue, 3> ready;
    int count = 0;
    if (register_.ReadyLocked()) ready[count++] = kRegister;
    if (broadcast_.ReadyLocked()) ready[count++] = kBroadcast;
    if (unregister_.ReadyLocked()) ready[count++] = kUnregister;
    picked = ready[std::uniform_int_distribution<int>(0, count - 1)(random_)];
    switch (picked) {
      case kRegister:
        connection_item = register_.TakeLocked();
        break;
      case kBroadcast:
        text_item = broadcast_.TakeLocked();
        break;
      case kUnregister:
        connection_item = unregister_.TakeLocked();
        break;
    }
  }
  // The post completes the moment its item is taken, before the item is handled.
  switch (picked) {
    case kRegister:
      connection_item.on_taken();
      HandleRegister(std::move(connection_item.item));
      break;
    case kBroadcast:
      text_item.on_taken();
      BroadcastText(text_item.item);
      break;
    case kUnregister:
      connection_item.on_taken();
      HandleUnregister(connection_item.item);
      break;
  }
}

void Hub::Run() {
  for (;;) RunOnce();
}

void Hub::HandleRegister(ConnectionHandle connection) {
  console::Line("ASFASDFASDFASDf");
  clients_.emplace(std::move(connection), Client{});
  BroadcastText(kJoinNotice);
  console::Line("Connection registered");
}

void Hub::HandleUnregister(const ConnectionHandle& connection) {
  clients_.erase(connection);
  console::Line("Unregistered Connection");
}

void Hub::BroadcastText(std::string_view text) {
  std::string line;
  line.reserve(21 + text.size());
  line.append("Recieved BC request: ");
  line.append(text);
  console::Line(line);
  // Erasing the current element leaves the iterators to the others valid, so a removal does not
  // disturb the walk: every other connection is written to exactly once.
  for (auto it = clients_.begin(); it != clients_.end();) {
    std::error_code error = it->first->WriteText(text);
    if (!error) {
      ++it;
      continue;
    }
    console::Line({"Write error: ", error.message()});
    ConnectionHandle failed = it->first;
    it = clients_.erase(it);
    console::Line("Unregistered Connection");
    (void)failed->WriteClose({});
    failed->Close();
  }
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
