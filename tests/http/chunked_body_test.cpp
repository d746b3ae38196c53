#include "http/chunked_body.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace http {
namespace {

struct Outcome {
  ChunkedDecoder::Status status;
  std::string body;
  std::size_t consumed = 0;  // of the whole input
  std::string reason;
};

// Feeds `input` in the pieces given by `cuts` (positions), stopping at the first final outcome.
Outcome Decode(std::string_view input, const std::vector<std::size_t>& cuts,
               std::size_t limit = kMaxBodyBytes) {
  ChunkedDecoder decoder(limit);
  Outcome out{ChunkedDecoder::Status::kNeedMore, {}, 0, {}};
  std::size_t from = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(input.size());
  for (std::size_t to : ends) {
    ChunkedDecoder::Result r = decoder.Feed(input.substr(from, to - from), out.body);
    out.status = r.status;
    out.consumed = from + r.consumed;
    out.reason = std::string(r.reason);
    if (r.status != ChunkedDecoder::Status::kNeedMore) break;
    EXPECT_EQ(r.consumed, to - from);  // "need more" uses every byte
    from = to;
  }
  return out;
}

// Every split in two and the byte-by-byte feed give the outcome of the whole input.
Outcome DecodeGrind(std::string_view input, std::size_t limit = kMaxBodyBytes) {
  Outcome whole = Decode(input, {}, limit);
  std::vector<std::size_t> each;
  for (std::size_t i = 1; i < input.size(); ++i) {
    Outcome split = Decode(input, {i}, limit);
    EXPECT_EQ(split.status, whole.status) << "cut at " << i;
    EXPECT_EQ(split.body, whole.body) << "cut at " << i;
    EXPECT_EQ(split.consumed, whole.consumed) << "cut at " << i;
    EXPECT_EQ(split.reason, whole.reason) << "cut at " << i;
    each.push_back(i);
  }
  Outcome bytes = Decode(input, each, limit);
  EXPECT_EQ(bytes.status, whole.status);
  EXPECT_EQ(bytes.body, whole.body);
  EXPECT_EQ(bytes.consumed, whole.consumed);
  return whole;
}

TEST(ChunkedDecoder, JoinsChunksSkipsExtensionsAndTrailersAndStopsAtTheEnd) {
  const std::string body =
      "5\r\nhello\r\n1;name=\"v\"\r\n \r\nA \r\n0123456789\r\n0\r\nX-Trailer: 1\r\nY: 2\r\n\r\n";
  Outcome out = DecodeGrind(body + "GET / HTTP/1.1\r\n");
  EXPECT_EQ(out.status, ChunkedDecoder::Status::kDone);
  EXPECT_EQ(out.body, "hello 0123456789");
  EXPECT_EQ(out.consumed, body.size());  // the next request is left alone

  out = DecodeGrind("0\r\n\r\n");
  EXPECT_EQ(out.status, ChunkedDecoder::Status::kDone);
  EXPECT_EQ(out.body, "");
}

TEST(ChunkedDecoder, RefusesMalformedCoding) {
  struct Row {
    const char* name;
    std::string input;
    const char* reason;
  };
  const Row rows[] = {
      {"no size", "\r\nabc\r\n0\r\n\r\n", "empty hex number for chunk length"},
      {"bad size char", "5x\r\nhello\r\n0\r\n\r\n", "cannot parse chunk size: unexpected char"},
      {"data longer than size", "3\r\nhello\r\n0\r\n\r\n", "cannot find crlf at the end of chunk"},
      {"LF only after data", "5\r\nhello\n0\r\n\r\n", "cannot find crlf at the end of chunk"},
      {"LF only after size", "5\nhello\r\n0\r\n\r\n", "cannot parse chunk size: unexpected char"},
      {"CR without LF after size", "5\rhello\r\n0\r\n\r\n",
       "cannot find crlf at the end of chunk size"},
      {"bare LF in trailer", "0\r\nX: 1\n\r\n", "cannot find crlf at the end of trailer"},
      {"end without LF", "0\r\n\rX", "cannot find crlf at the end of trailers"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Outcome out = DecodeGrind(row.input);
    EXPECT_EQ(out.status, ChunkedDecoder::Status::kFailed);
    EXPECT_EQ(out.reason, row.reason);
  }
}

TEST(ChunkedDecoder, IncompleteInputNeedsMore) {
  Outcome out = DecodeGrind("5\r\nhel");
  EXPECT_EQ(out.status, ChunkedDecoder::Status::kNeedMore);
  EXPECT_EQ(out.body, "hel");
  EXPECT_EQ(Decode("0\r\nX: 1\r\n", {}).status, ChunkedDecoder::Status::kNeedMore);
}

TEST(ChunkedDecoder, TotalIsBoundedByTheLimit) {
  // Exactly at the limit is fine; one byte more is too large, however it is split.
  EXPECT_EQ(DecodeGrind("4\r\nabcd\r\n6\r\nefghij\r\n0\r\n\r\n", 10).status,
            ChunkedDecoder::Status::kDone);
  EXPECT_EQ(DecodeGrind("4\r\nabcd\r\n7\r\nefghijk\r\n0\r\n\r\n", 10).status,
            ChunkedDecoder::Status::kTooLarge);
  // A size far past the limit is refused before its data arrives, without overflowing.
  Outcome huge = Decode("fffffffffffffffffffffff\r\n", {});
  EXPECT_EQ(huge.status, ChunkedDecoder::Status::kTooLarge);
  EXPECT_TRUE(huge.body.empty());
  EXPECT_EQ(Decode("400001\r\n", {}).status, ChunkedDecoder::Status::kTooLarge);
  EXPECT_EQ(Decode("400000\r\n", {}).status, ChunkedDecoder::Status::kNeedMore);
  // An extension after the size counts before the chunk's data does: the size that fitted when
  // its digits were read no longer fits (a case the fuzzer found).
  Outcome extended = Decode("8;ext\r\nabcdefgh\r\n0\r\n\r\n", {}, 10);
  EXPECT_EQ(extended.status, ChunkedDecoder::Status::kTooLarge);
  EXPECT_TRUE(extended.body.empty());
  // Trailers count too, so they cannot grow without end.
  EXPECT_EQ(Decode("0\r\n" + std::string(20, 'x'), {}, 10).status,
            ChunkedDecoder::Status::kTooLarge);
}

TEST(ChunkedDecoder, OutcomeSticksAfterTheEnd) {
  ChunkedDecoder decoder;
  std::string body;
  EXPECT_EQ(decoder.Feed("0\r\n\r\n", body).status, ChunkedDecoder::Status::kDone);
  ChunkedDecoder::Result again = decoder.Feed("1\r\na\r\n", body);
  EXPECT_EQ(again.status, ChunkedDecoder::Status::kDone);
  EXPECT_EQ(again.consumed, 0u);
  EXPECT_EQ(body, "");
}

}  // namespace
}  // namespace http
