// The broadcast hub: the one task that owns the set of connected chat clients and writes every
// chat text to all of them.
//
// Threads: the hub runs on a thread of its own (StartHub, or a test's thread calling RunOnce).
// Only that thread reads or changes the client set, so the set has no lock. Connection handlers
// on any thread reach the hub only through the three rendezvous queues; a post completes when the
// hub takes the item. The hub writes to connections through websocket::Writer, one write after
// the other, each waited for (the connection bounds a data write to 10 s).
#pragma once

#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>

#include "chat/rendezvous.hpp"
#include "websocket/writer.hpp"

namespace chat {

// A connected client's record: its presence in the set is all that is stored.
struct Client {};

// A connection, held by the identity of its handle.
using ConnectionHandle = std::shared_ptr<websocket::Writer>;
using ClientSet = std::unordered_map<ConnectionHandle, Client>;

inline constexpr std::string_view kJoinNotice = "New User joined the chat";

class Hub {
 public:
  Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  Rendezvous<ConnectionHandle>& Register() { return register_; }
  Rendezvous<std::string>& Broadcast() { return broadcast_; }
  Rendezvous<ConnectionHandle>& Unregister() { return unregister_; }
  // The registered connections. The hub's thread only.
  ClientSet& Clients() { return clients_; }

  // One cycle of the loop: writes "." (no newline), waits until a queue offers an item, takes one
  // item from a queue picked uniformly at random among the ready ones, and handles it. The hub's
  // thread only.
  void RunOnce();
  // RunOnce() without end.
  [[noreturn]] void Run();

 private:
  void HandleRegister(ConnectionHandle connection);
  void HandleUnregister(const ConnectionHandle& connection);
  void BroadcastText(std::string_view text);

  TakerSignal signal_;
  Rendezvous<ConnectionHandle> register_;
  Rendezvous<std::string> broadcast_;
  Rendezvous<ConnectionHandle> unregister_;
  ClientSet clients_;
  std::mt19937 random_;
};

// The process-wide hub. It and its parts exist before main runs and are never freed.
Hub& ProcessHub();
extern ClientSet& Clients;
extern Rendezvous<ConnectionHandle>& Register;
extern Rendezvous<std::string>& Broadcast;
extern Rendezvous<ConnectionHandle>& Unregister;

// The process hub's loop; never returns.
[[noreturn]] void RunHub();
// Starts RunHub on a thread of its own. Only the first call starts it.
void StartHub();

}  // namespace chat
