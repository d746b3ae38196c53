// One batch of shared texts on its way to many connections, sorted by the I/O thread that owns
// each connection, so that each thread gets its share in one hand-over and writes it itself.
//
// Threads: a Fanout is filled and handed off on one thread (the hub's): Start(), then
// Writer::Send() for each connection (a real connection calls Add()), then HandOff(). Each
// thread's group then goes to that thread's Outbox, where every connection sends its part of the
// texts at once or queues it (Connection::Deliver). The groups hold one reference per text,
// released on the I/O thread once all its connections have taken their part.
//
// Lifetime: a group holds its connections by address. That is sound because a connection is
// released only after its handler has ended, which happens on the same I/O thread after its
// Unregister post completed and then Connection::DeliveriesDone(): the hub hands off every batch
// it took before that item before completing the post, so the group reached the outbox first
// and has been given out. A group whose I/O context is destroyed unrun only releases its texts.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "websocket/shared_text.hpp"

namespace websocket {

class Connection;
class FailureListener;
class Outbox;

class Fanout {
 public:
  // `listener`, when given, hears of the failures that the batches' connections find later; it
  // must outlive them.
  explicit Fanout(FailureListener* listener = nullptr);
  ~Fanout();
  Fanout(const Fanout&) = delete;
  Fanout& operator=(const Fanout&) = delete;

  // Starts a batch with `texts`, in the order they go out; the previous batch must have been
  // handed off.
  void Start(std::span<const SharedText> texts);
  std::span<const SharedText> Texts() const { return texts_; }

  // `connection` is to get Texts()[first..]. Called by Connection::Send().
  void Add(Connection& connection, std::size_t first);
  // Posts each I/O thread's group to it and empties the batch.
  void HandOff();

  struct Group;

 private:
  // The index in groups_ of the group of `connection`'s thread, made if there is none yet.
  std::size_t GroupOf(Connection& connection);

  FailureListener* listener_;
  std::span<const SharedText> texts_;
  std::vector<Group> groups_;  // one per I/O thread reached
  std::size_t last_ = 0;       // the group Add() filled last
  std::vector<std::pair<Outbox*, std::size_t>> last_counts_;  // targets per thread, last batch
};

}  // namespace websocket
