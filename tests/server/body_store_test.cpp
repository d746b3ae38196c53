/*
 * Checks how the body store takes in a request body: it is started with the announced length,
 * given the bytes that came with the head, and then filled through the free room it hands out
 * until none is left. The tests watch its capacity along the way, so that memory follows the bytes
 * received and a large room is given back between bodies.
 */
#include "server/body_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

using server::BodyStore;

// Reads `body` into the store in reads of at most `read_size` bytes, as the connection does.
void ReadInPieces(BodyStore& store, const std::string& body, std::size_t read_size) {
  // The loop ends when the store offers no more room, not when the body runs out. The body must
  // therefore hold all the bytes still missing, or n becomes 0 and the loop stops advancing.
  std::size_t at = 0;
  for (std::span<char> room = store.Room(); !room.empty(); room = store.Room()) {
    const std::size_t n = std::min({room.size(), read_size, body.size() - at});
    std::memcpy(room.data(), body.data() + at, n);
    store.Filled(n);
    at += n;
  }
}

TEST(BodyStore, RoomFollowsTheBytesReceivedNotTheLengthAnnounced) {
  BodyStore store;
  // Four megabytes are announced but only four bytes arrive, and the room may not exceed 16384
  // bytes.
  store.Start(4 * 1024 * 1024);
  store.Append("{\"lo");
  EXPECT_LE(store.Capacity(), 16u * 1024);
  // Each full room at most doubles it.
  std::size_t received = store.View().size();
  // Stopping at one megabyte stays well under the announced four, so an empty room here would be
  // an error.
  while (received < 1024 * 1024) {
    std::span<char> room = store.Room();
    ASSERT_FALSE(room.empty());
    std::memset(room.data(), 'x', room.size());
    store.Filled(room.size());
    received += room.size();
    EXPECT_LE(store.Capacity(), 2 * received + 16 * 1024);
  }
}

TEST(BodyStore, BodiesArriveWholeWhateverTheReadSizes) {
  struct Case {
    const char* name;
    std::size_t length;
    std::size_t first;  // bytes that came with the head
    std::size_t read_size;
  };
  const Case cases[] = {
      {"one byte", 1, 0, 1},
      {"all with the head", 100, 100, 1},
      {"byte by byte", 5000, 10, 1},
      {"larger than the first room", 40'000, 3000, 7000},
      {"four megabytes in large reads", 4 * 1024 * 1024, 4000, 1 << 20},
  };
  BodyStore store;  // one store for all, as on a kept-alive connection
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body(c.length, '\0');
    // A repeating run of 23 letters does not line up with power-of-two block sizes, so a piece
    // copied to the wrong place changes the text.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
    store.Start(c.length);
    store.Append(std::string_view(body).substr(0, c.first));
    ReadInPieces(store, body.substr(c.first), c.read_size);
    // The room never passes the announced length.
    EXPECT_EQ(store.Missing(), 0u);
    EXPECT_TRUE(store.Room().empty());
    EXPECT_TRUE(store.View() == body);
    EXPECT_LE(store.Capacity(), std::max<std::size_t>(c.length, 16 * 1024));
    // Starting the next body replaces this one without a separate clearing step, which the View
    // comparison of the following case confirms.
    store.Shrink(64 * 1024);
  }
}

TEST(BodyStore, ShrinkGivesBackOnlyALargeRoom) {
  BodyStore store;
  store.Start(1000);
  store.Append(std::string(1000, 'a'));
  store.Shrink(64 * 1024);
  // 1000 bytes are below the 65536 limit, so the room is kept for the next body; the 200000 below
  // exceed it and are released entirely, contents included.
  EXPECT_EQ(store.Capacity(), 1000u);
  store.Start(200'000);
  store.Append(std::string(200'000, 'b'));
  store.Shrink(64 * 1024);
  EXPECT_EQ(store.Capacity(), 0u);
  EXPECT_TRUE(store.View().empty());
}

}  // namespace
