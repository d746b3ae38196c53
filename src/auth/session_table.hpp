// Sessions by token for a store that only ever adds them. Any number of threads look tokens up at
// once without writing memory of any kind (no lock, no counter, no reference count), so that the
// session check of every request scales with the cores; one writer at a time adds sessions.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include "repository/repository.hpp"

namespace auth {

class SessionTable {
 public:
  SessionTable();
  ~SessionTable();
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;

  // The user of `token`'s session, or null. Any thread, at any time, also while Add runs.
  const repository::User* Find(const repository::SessionToken& token) const;
  // Adds a session for `user`, which must outlive the table; false (and nothing added) when the
  // token has one already. Calls must not overlap: the caller holds its writers' lock.
  bool Add(const repository::SessionToken& token, const repository::User* user);

 private:
  struct Entry {
    repository::SessionToken token;
    const repository::User* user;
  };
  // An open-addressing table of entry pointers, at most half full, so that a probe always ends
  // at an empty slot. A full one is replaced by one twice its size; readers that still probe the
  // old one find every entry added before the switch.
  struct Slots {
    explicit Slots(std::size_t capacity);
    std::size_t mask;
    std::unique_ptr<std::atomic<const Entry*>[]> slot;
  };

  static void Place(const Slots& slots, const Entry* entry);

  std::atomic<const Slots*> current_;
  // Written by Add only. Every generation of slots lives as long as the table (a reader may be
  // probing any of them; together they take at most twice the room of the current one), and
  // entries never move.
  std::vector<std::unique_ptr<Slots>> generations_;
  std::deque<Entry> entries_;
};

}  // namespace auth
