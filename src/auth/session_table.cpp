#include "auth/session_table.hpp"

#include <cstdint>
#include <cstring>

namespace auth {
namespace {

constexpr std::size_t kFirstCapacity = 1024;

// Tokens are UUIDs whose low timestamp bytes change with every login; mixing both halves spreads
// them over the slots without hashing all 16 bytes byte by byte.
std::size_t TokenHash(const repository::SessionToken& token) {
  std::uint64_t a;
  std::uint64_t b;
  std::memcpy(&a, token.data(), 8);
  std::memcpy(&b, token.data() + 8, 8);
  std::uint64_t h = (a ^ (b * 0x9e3779b97f4a7c15ULL)) * 0xff51afd7ed558ccdULL;
  return static_cast<std::size_t>(h ^ (h >> 32));
}

}  // namespace

SessionTable::Slots::Slots(std::size_t capacity)
    : mask(capacity - 1), slot(std::make_unique<std::atomic<const Entry*>[]>(capacity)) {}

SessionTable::SessionTable() {
  generations_.push_back(std::make_unique<Slots>(kFirstCapacity));
  current_.store(generations_.back().get(), std::memory_order_release);
}

SessionTable::~SessionTable() = default;

const repository::User* SessionTable::Find(const repository::SessionToken& token) const {
  const Slots* slots = current_.load(std::memory_order_acquire);
  for (std::size_t i = TokenHash(token) & slots->mask;; i = (i + 1) & slots->mask) {
    const Entry* entry = slots->slot[i].load(std::memory_order_acquire);
    if (entry == nullptr) return nullptr;
    if (entry->token == token) return entry->user;
  }
}

void SessionTable::Place(const Slots& slots, const Entry* entry) {
  std::size_t i = TokenHash(entry->token) & slots.mask;
  while (slots.slot[i].load(std::memory_order_relaxed) != nullptr) i = (i + 1) & slots.mask;
  // Release: a reader that sees the pointer sees the entry it points to.
  slots.slot[i].store(entry, std::memory_order_release);
}

bool SessionTable::Add(const repository::SessionToken& token, const repository::User* user) {
  if (Find(token) != nullptr) return false;
  const Slots* slots = current_.load(std::memory_order_relaxed);
  if (2 * (entries_.size() + 1) > slots->mask + 1) {
    auto bigger = std::make_unique<Slots>(2 * (slots->mask + 1));
    for (const Entry& entry : entries_) Place(*bigger, &entry);
    slots = bigger.get();
    generations_.push_back(std::move(bigger));
    // Readers switch over only to a table that holds every entry already.
    current_.store(slots, std::memory_order_release);
  }
  entries_.push_back(Entry{token, user});
  Place(*slots, &entries_.back());
  return true;
}

}  // namespace auth
