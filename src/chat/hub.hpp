// The broadcast hub: the one task that owns the set of connected chat clients and decides the
// one order in which every chat text reaches all of them.
//
// Threads: the hub runs on a thread of its own (StartHub, or a test's thread calling RunOnce).
// Connection handlers on any thread reach the hub only through the three rendezvous queues; a
// post completes when the hub takes the item. With AllowCombining (the service's hub), a
// handler's post that finds the hub idle runs the hub's cycles itself, on its own I/O thread, so
// that a text costs no thread switch: it owns the hub until no item waits (or for at most
// kMaxCombinedCycles cycles, after which the hub's thread goes on), and posts that come in
// meanwhile only queue their items for it. Whoever runs the hub, one owner at a time, in turns
// handed over under the rendezvous mutex, reads and changes the client set, so the set has no
// lock; the cycles, their order and what they write are the same whoever runs them. The hub never waits for a client: it hands each batch of texts (each made
// once and shared, never copied per client) to the connections through websocket::Writer and a
// websocket::Fanout, which gives each I/O thread its connections' shares in one post; each
// connection writes them as its socket takes them, from a send queue of its own. A client that
// stops reading delays nobody else; its unsent output is bounded (8 MiB, or a text unsent for
// 10 s), past which its writing fails.
//
// Batching. While items wait, the hub keeps cycling as its loop would (each cycle picks uniformly
// at random among the ready queues) and collects what it takes from Broadcast and Register into
// a batch of steps: a text, or a registration (the connection joins the set at once, and its
// join notice is the step's text). The batch ends when nothing but Unregister waits after a
// take, when a pick falls on Unregister, or when it holds kMaxBatchTexts texts or kMaxBatchBytes
// bytes. Then the hub hands it on: each client gets all the batch's texts from its own join
// notice on (all of them for a client that was in the set before), one frame per text, in the
// order taken. An Unregister item that ended the batch is handled only after that. What a client
// or the console can observe is exactly what handling the items one by one in the order taken
// shows:
// - every client receives every text taken while it is in the set exactly once, in the hub's
//   order, and no other: a newcomer's first text is its own join notice; a client unregistered
//   after a text was taken still receives it, and nothing is handed to it once its Unregister
//   post has completed;
// - a post completes when the hub takes its item: a sender does not wait for its batch;
// - the console shows, per cycle, "." and the lines of its item in order: for a text T
//   "Recieved BC request: " + T; for a registration "ASFASDFASDFASDf", "Recieved BC request: "
//   + the join notice, and "Connection registered". The first step's lines go out before the
//   texts are handed on; the "." and lines of each later cycle come out after that.
// Failed writes are narrated when the failure is found, as one "Write error: " line (the kept
// error) and one "Unregistered Connection", and the client is dropped: when the hub next hands
// the client a text (right after that text's "Recieved BC request: " line, before "Connection
// registered" when the text is a join notice), or, for a failure its I/O thread finds first,
// as soon as the hub waits for items (outside a batch).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "chat/relay.hpp"
#include "chat/rendezvous.hpp"
#include "websocket/fanout.hpp"
#include "websocket/shared_text.hpp"
#include "websocket/writer.hpp"

namespace chat {

// A connected client's record: its presence in the set is all that is stored.
struct Client {};

// A connection, held by the identity of its handle.
using ConnectionHandle = std::shared_ptr<websocket::Writer>;
using ClientSet = std::unordered_map<ConnectionHandle, Client>;

inline constexpr std::string_view kJoinNotice = "New User joined the chat";

// Bounds of one batch of texts written to each client together.
inline constexpr std::size_t kMaxBatchTexts = 64;
inline constexpr std::size_t kMaxBatchBytes = 256 * 1024;
// Cycles a poster runs for the hub at most before it leaves the rest to the hub's thread, so
// that one connection's post holds its I/O thread only briefly.
inline constexpr std::size_t kMaxCombinedCycles = kMaxBatchTexts;

class Hub final : public websocket::FailureListener, private Combiner {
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
  // item from a queue picked uniformly at random among the ready ones, and handles it. A text
  // joins the batch (see above); the cycle writes the batch out unless another text is waiting
  // to be taken, so a batch is never left behind while the hub waits. After AllowCombining it
  // also returns, having taken nothing, when posters ran the cycle it waited in (the next cycle's
  // "." is then out already). The hub's thread only.
  void RunOnce();
  // From now on a coroutine's post (Rendezvous::Post awaited) that finds the hub idle runs its
  // cycles on the posting thread (see above). Not for a relayed hub. Before items are posted.
  void AllowCombining();
  // AllowCombining() unless relayed, then RunOnce() without end.
  [[noreturn]] void Run();

  // For a stopping service: asks the hub to send every registered client a close frame with
  // `code` and an empty reason (after the texts it has already taken), then waits until every
  // client has unregistered (its handler saw the peer's answer, or the link end) or `bound` has
  // passed. The hub handles the request while it waits for items, without starting a cycle;
  // afterwards it goes on as before. Returns false when the bound passed first. Any thread but
  // the hub's; one call at a time.
  bool CloseAll(int code, std::chrono::milliseconds bound);

  // FailureListener: queues the report for the hub's thread, which drops the connection (if it
  // is still in the set) with its "Write error: " and "Unregistered Connection" lines while it
  // waits for items, outside a batch. Any thread.
  void WriteFailed(std::shared_ptr<websocket::Writer> connection, std::error_code error) override;

  // Relayed hub (chat/relay.hpp): from now on every text and join notice taken goes to `relay`,
  // and only what comes back through Deliver is written. Before the hub's thread starts.
  // Console: the "." when an item is taken; a step's lines when it comes back, for this hub's own
  // steps only (the lines the hub prints for them unrelayed); nothing for other processes' steps.
  void UseRelay(Relay& relay) { relay_ = &relay; }
  // The next step of the shared order: `text`, which is this hub's own step when `own` (then
  // `join` names the newcomer whose notice it is, or is 0 for a chat text). Queued for the hub's
  // thread, never blocks. Any thread; the order of calls is the order delivered.
  void Deliver(std::string text, std::uint64_t join, bool own);

 private:
  enum class Taken { kNothing, kRegister, kBroadcast, kUnregister, kDeliveries };
  // With signal_.mutex held by `lock`: waits until a queue offers an item (or, relayed, a
  // delivery waits), handling CloseAll requests and reported failures meanwhile, and takes what
  // is next: every waiting delivery into delivering_ (relayed), else one item from a queue picked
  // uniformly at random among the ready ones, into the item of its kind. Without `wait` (a
  // poster running the hub) it returns kNothing instead of waiting; the hub's thread waits while
  // a poster runs the hub, and gets kNothing when posters ran the cycle it waited in.
  Taken TakeLocked(std::unique_lock<std::mutex>& lock,
                   Rendezvous<ConnectionHandle>::Pending& connection_item,
                   Rendezvous<std::string>::Pending& text_item, bool wait);
  // Writes the cycle's "." (or holds it inside a batch).
  void BeginCycle();
  // Handles what TakeLocked took; `more`: another Register or Broadcast item waited at the take.
  void HandleTaken(Taken picked, Rendezvous<ConnectionHandle>::Pending& connection_item,
                   Rendezvous<std::string>::Pending& text_item, bool more);
  // Combiner: runs the hub on the posting thread when it is idle.
  bool OfferLocked(std::unique_lock<std::mutex>& lock) override;
  // With `lock` held and combining_ set: runs cycles while items wait, then gives the hub back.
  void Combine(std::unique_lock<std::mutex>& lock);
  // RunOnce for a relayed hub.
  void RunRelayedOnce();
  struct Delivery {
    std::string text;
    std::uint64_t join;
    bool own;
  };
  void HandleDelivery(Delivery& delivery);
  void HandleRegister(ConnectionHandle connection);
  void HandleUnregister(const ConnectionHandle& connection);
  // Writes the close frames of a CloseAll request. The hub's thread, without the signal's mutex.
  void CloseClients(int code);
  // Tells a waiting CloseAll that the set is empty, once closing has begun.
  void ReportIfAllClosed();
  struct Report {
    ConnectionHandle connection;
    std::error_code error;
  };
  // Drops each reported connection still in the set, with its lines.
  void HandleReports(std::vector<Report>& reports);
  // Takes the reports that came in, with signal_.mutex held by `lock`, and handles them with it
  // let go of.
  void TakeReports(std::unique_lock<std::mutex>& lock);
  void AddToBatch(std::string text);
  // Writes the batch to every client and its console lines (and a "." held back for the cycle
  // that ended it), then empties it.
  void FlushBatch();
  void AppendStepStart(std::size_t step);
  bool IsJoin(std::size_t step) const;

  struct Newcomer {
    const websocket::Writer* connection;
    std::size_t first_text;  // index of its join notice in the batch: the step of its join
  };

  struct Failure {
    std::size_t text;  // index in the batch of the text at which the failure was found
    std::error_code error;
  };

  TakerSignal signal_;
  Rendezvous<ConnectionHandle> register_;
  Rendezvous<std::string> broadcast_;
  Rendezvous<ConnectionHandle> unregister_;
  ClientSet clients_;
  std::mt19937 random_;
  std::vector<Report> reported_;  // guarded by signal_.mutex
  std::vector<Report> reports_;   // the hub's thread: those being handled

  // Who runs the hub, guarded by signal_.mutex: the hub's thread waits for items in a cycle it
  // has begun (idle_), a poster runs the hub (combining_), the cycles posters have run
  // (combined_), and whether the hub's thread was woken while a poster ran it (owed_wake_).
  bool idle_ = false;
  bool combining_ = false;
  std::uint64_t combined_ = 0;
  bool owed_wake_ = false;
  bool begun_ = false;  // the current cycle's "." is out or held; the hub's owner only

  // CloseAll: the code asked for and whether the set has emptied since, guarded by
  // signal_.mutex; `closing_` (the hub's thread only) is set once the close frames are out.
  std::optional<int> close_code_;
  bool all_closed_ = false;
  std::condition_variable all_closed_signal_;
  bool closing_ = false;

  // The batch: steps taken and not yet written, their total size, and whether the "." of the
  // current cycle waits to be written after them. Buffers are kept for reuse.
  std::vector<std::string> batch_;   // the steps' texts, in the order taken
  std::vector<Newcomer> newcomers_;  // connections registered in this batch
  std::size_t batch_bytes_ = 0;
  bool dot_held_ = false;
  std::vector<websocket::SharedText> texts_;  // the batch's texts while it is handed on
  websocket::Fanout fanout_{this};
  std::vector<bool> quiet_;  // relayed: per step, whether it is another process's (no lines)

  // Relayed hub: the relay, the newcomers whose join notices have not come back yet (by join
  // id), and the deliveries waiting (guarded by signal_.mutex) and being handled.
  Relay* relay_ = nullptr;
  std::unordered_map<std::uint64_t, ConnectionHandle> joining_;
  std::uint64_t last_join_ = 0;
  std::vector<Delivery> delivered_;
  std::vector<Delivery> delivering_;
  std::vector<Failure> failures_;
  std::string console_text_;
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
