/*
 * Passes a request along its route walk and keeps per-request values in short lists, one entry per
 * key.
 */
#include "web/context.hpp"

#include "http/reason_phrases.hpp"
#include "web/route_table.hpp"

namespace web {

// The next handler is called at once, before the caller awaits anything.
asio::awaitable<Error> Ctx::Next() { return PassOn(); }

Outcome Ctx::PassOn() { return RouteTable::Next(walk_, *this); }

void Ctx::SendStatus(int code) {
  response_.status = code;
  if (response_.BodyLength() == 0) response_.body = http::StatusOnlyBody(code);
}

void Ctx::SetLocal(std::string key, std::any value) {
  for (auto& [name, existing] : locals_) {
    if (name == key) {
      existing = std::move(value);
      return;
    }
  }
  locals_.emplace_back(std::move(key), std::move(value));
}

const std::any* Ctx::Local(std::string_view key) const {
  for (const auto& [name, value] : locals_) {
    // Points into the list, so it holds only until a new key is added.
    if (name == key) return &value;
  }
  return nullptr;
}

void Ctx::SetPointer(const void* key, const void* value) {
  // Null is stored too: a cleared key keeps its entry.
  for (auto& [existing_key, existing] : pointers_) {
    if (existing_key == key) {
      existing = value;
      return;
    }
  }
  pointers_.emplace_back(key, value);
}

const void* Ctx::Pointer(const void* key) const {
  for (const auto& [existing_key, value] : pointers_) {
    if (existing_key == key) return value;
  }
  return nullptr;
}

}  // namespace web
