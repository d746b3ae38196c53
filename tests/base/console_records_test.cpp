/*
 * Checks the byte format in which console records are kept and the merging of several runs of them
 * by stamp. RunOf packs pairs into a run through AddRecord and PutBytes, and Records unpacks a run
 * with its own reading of the layout: stamp, text length, then the text. The merge tests build
 * their input with the first and read back the records held over with the second.
 */
#include "base/console_records.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using console::records::AddRecord;
using console::records::Bytes;
using console::records::Merger;
using console::records::PutBytes;

// A run of records from (stamp, text) pairs.
Bytes RunOf(const std::vector<std::pair<std::uint64_t, std::string>>& records) {
  Bytes bytes;
  for (const auto& [stamp, text] : records) {
    // AddRecord writes the head and returns where the text belongs; PutBytes then fills exactly
    // the length announced there.
    PutBytes(AddRecord(bytes, stamp, static_cast<std::uint32_t>(text.size())), text);
  }
  return bytes;
}

// The (stamp, text) pairs of a run.
std::vector<std::pair<std::uint64_t, std::string>> Records(const Bytes& bytes) {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  std::string_view rest = bytes.view();
  while (!rest.empty()) {
    std::uint64_t stamp;
    std::uint32_t length;
    // Copied out and not read through a pointer, because records follow each other without
    // padding: after a one-character text the next stamp starts at an odd distance from the
    // previous text.
    std::memcpy(&stamp, rest.data(), sizeof stamp);
    std::memcpy(&length, rest.data() + sizeof stamp, sizeof length);
    out.emplace_back(stamp, std::string(rest.substr(console::records::kHeadBytes, length)));
    // Even a record with an empty text takes up its head, so the loop always advances.
    rest.remove_prefix(console::records::kHeadBytes + length);
  }
  return out;
}

TEST(ConsoleRecords, PutBytesCopiesEveryLengthExactly) {
  const std::string source = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ";
  for (std::size_t n = 0; n <= source.size(); ++n) {
    // One guard character before the copy and at least one after it show any write outside the n
    // bytes. For n = 3 the result is ".abc" and 44 more dots.
    std::string target(source.size() + 2, '.');
    char* end = PutBytes(target.data() + 1, std::string_view(source).substr(0, n));
    EXPECT_EQ(end, target.data() + 1 + n) << n;
    std::string expected(1, '.');
    expected.append(source, 0, n).append(source.size() + 1 - n, '.');
    EXPECT_EQ(target, expected) << n;
  }
}

TEST(ConsoleRecords, BytesKeepTheirContentAsTheyGrow) {
  std::vector<std::pair<std::uint64_t, std::string>> records;
  // Lengths run from 0 to 39, empty texts included, and add up to 58,500 bytes of text, so the
  // buffer has to grow while it already holds records.
  for (std::uint64_t i = 0; i < 3000; ++i)
    records.emplace_back(i, std::string(i % 40, 'a' + i % 26));
  Bytes bytes = RunOf(records);
  EXPECT_EQ(Records(bytes), records);
  bytes.Clear();
  EXPECT_TRUE(bytes.empty());
  const std::vector<std::pair<std::uint64_t, std::string>> one = {{7, "again"}};
  EXPECT_EQ(Records(RunOf(one)), one);
}

// Runs merged in stamp order, equal stamps in the order of the runs; the texts stamped before the
// bound written out, the rest kept whole and in order.
TEST(ConsoleRecords, MergePutsRunsInStampOrder) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::pair<std::uint64_t, std::string>>> runs;
    // Exclusive: with a bound of 5, stamp 5 itself goes to `later`. There records keep their
    // heads, while `out` receives bare text.
    std::uint64_t before;
    std::string out;
    std::vector<std::pair<std::uint64_t, std::string>> later;
  };
  const std::vector<Case> cases = {
      {"one run", {{{1, "a\n"}, {2, "b\n"}}}, 10, "a\nb\n", {}},
      {"empty runs are skipped", {{}, {{1, "a"}}, {}}, 10, "a", {}},
      {"interleaved",
       {{{1, "a"}, {4, "d"}, {5, "e"}}, {{2, "b"}, {3, "c"}, {6, "f"}}},
       10,
       "abcdef",
       {}},
      {"equal stamps follow the runs' order",
       {{{1, "a"}, {2, "c"}}, {{1, "b"}, {2, "d"}}, {{2, "e"}}},
       10,
       "abcde",
       {}},
      {"equal stamps when a later run comes first",
       {{{3, "c"}}, {{1, "a"}, {3, "d"}}, {{2, "b"}, {3, "e"}}},
       10,
       "abcde",
       {}},
      {"records from the bound on are kept",
       {{{1, "a"}, {5, "e"}, {7, "g"}}, {{2, "b"}, {6, "f"}}},
       5,
       "ab",
       {{5, "e"}, {6, "f"}, {7, "g"}}},
      {"a run wholly past the bound", {{{8, "h"}}, {{1, "a"}}}, 5, "a", {{8, "h"}}},
      {"nothing at all", {{}, {}}, 5, "", {}},
  };
  Merger merger;  // one merger for all: its scratch room must not carry anything over
  for (const Case& c : cases) {
    std::vector<Bytes> runs;
    for (const auto& run : c.runs) runs.push_back(RunOf(run));
    // Taken only once all runs are in place, as push_back may relocate the Bytes objects that the
    // views refer to.
    std::vector<std::string_view> views;
    for (const Bytes& run : runs) views.push_back(run.view());
    Bytes out;
    Bytes later;
    merger.Merge(views, c.before, out, later);
    EXPECT_EQ(out.view(), c.out) << c.name;
    EXPECT_EQ(Records(later), c.later) << c.name;
  }
}

}  // namespace
