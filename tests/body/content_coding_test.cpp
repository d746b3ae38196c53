/*
 * Packs known texts with the real encoders, has the decoders undo them, and compares the result
 * with the original, for one coding at a time (Decompress) and for a whole list of them
 * (UndoContentEncoding). The two report trouble differently: Decompress gives an outcome with a
 * reason, while UndoContentEncoding sets an error when output passes a bound and otherwise puts a
 * decoder's failure into the text itself. Inputs are built by small helpers from fixed seeds or
 * repeated bytes, so runs are repeatable. Sizes are taken from the limits in http, so the tests
 * move with them.
 */
#include "body/content_coding.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "body/body_forms.hpp"
#include "body/compress_fixtures.hpp"
#include "http/limits.hpp"

namespace {

using body::Coding;
using body::Decompress;
using testing_support::Brotli;
using testing_support::Deflate;
using testing_support::Gzip;
using testing_support::StoredGzip;
using Outcome = body::DecompressResult::Outcome;

// Packs `text` with the encoder that matches `coding`, so one test body can serve several codings.
// The return after the switch is reached only by a value that matches no case, and gives an empty
// string, which is no valid stream in these tests.
std::string Compress(Coding coding, std::string_view text) {
  switch (coding) {
    case Coding::kGzip:
      return Gzip(text);
    case Coding::kDeflate:
      return Deflate(text);
    case Coding::kBrotli:
      return Brotli(text);
  }
  return {};
}

// Text that compresses only somewhat, so the decoders run through many output refills.
std::string MixedText(std::size_t size) {
  std::string text;
  text.reserve(size);
  // A fixed seed makes every call with the same size return the same text, so a failure can be
  // repeated. The state is unsigned because the multiplication overflows on purpose and must wrap.
  unsigned state = 12345;
  while (text.size() < size) {
    state = state * 1103515245 + 12345;
    // The letter comes from the high bits, since the low bits of such a generator repeat after
    // short periods. The first step gives state 3554416254; shifted by 16 that is 54236, and 54236
    // % 26 is 0, so the text starts with 'a'.
    text.push_back(static_cast<char>('a' + (state >> 16) % 26));
  }
  return text;
}

// A gzip or zlib stream of `size` zero bytes, made from a small buffer fed repeatedly so the test
// never holds the inflated size itself.
std::string ZeroBomb(std::size_t size, bool gzip) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, gzip ? 16 + MAX_WBITS : MAX_WBITS, 9,
               Z_DEFAULT_STRATEGY);
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char chunk[1 << 16];
  for (std::size_t fed = 0; fed < size; fed += zeros.size()) {
    // Only the final piece may carry Z_FINISH, which writes the trailer. For 64 MiB that is the
    // 64th piece, when `fed` is 63 MiB. A size of 0 would skip the loop and return no stream at
    // all.
    bool last = fed + zeros.size() >= size;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(std::min(zeros.size(), size - fed));
    // A full chunk means deflate may still hold output, so it is called again with the same flush
    // value until it leaves room. Moving on to the next piece earlier could overwrite input that
    // has not been consumed.
    do {
      z.next_out = reinterpret_cast<Bytef*>(chunk);
      z.avail_out = sizeof chunk;
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      out.append(chunk, sizeof chunk - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

const Coding kCodings[] = {Coding::kGzip, Coding::kDeflate, Coding::kBrotli};

TEST(Decompress, RoundTripsEveryCodingAtSeveralSizes) {
  for (Coding coding : kCodings) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{300'000}}) {
      SCOPED_TRACE(testing::Message() << "coding " << static_cast<int>(coding) << ", " << size);
      const std::string text = MixedText(size);
      body::DecompressResult result =
          Decompress(coding, Compress(coding, text), http::kMaxBodyBytes);
      ASSERT_EQ(result.outcome, Outcome::kDone) << result.reason;
      // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of 300,000
      // characters.
      EXPECT_TRUE(result.data == text);
    }
  }
}

TEST(Decompress, StopsAtTheLimitWithoutGrowingPastIt) {
  for (Coding coding : kCodings) {
    SCOPED_TRACE(static_cast<int>(coding));
    const std::string text = MixedText(1000);
    const std::string packed = Compress(coding, text);
    // The limit is inclusive: 1000 bytes of output fit a limit of 1000, and the same stream fails
    // at 999 with the first 999 bytes left in the result.
    EXPECT_EQ(Decompress(coding, packed, 1000).outcome, Outcome::kDone);
    body::DecompressResult over = Decompress(coding, packed, 999);
    EXPECT_EQ(over.outcome, Outcome::kTooLarge);
    EXPECT_EQ(over.data.size(), 999u);
    // Capacity is checked as well as size, because a string that grows by doubling could reserve
    // far more than the limit while its size stays within it.
    EXPECT_LE(over.data.capacity(), 999u);
  }
}

TEST(Decompress, ZipBombsStopAtTheBodyLimit) {
  // 64 MiB of zeros (16 MiB for Brotli), packed into some tens of kilobytes.
  struct Row {
    Coding coding;
    std::string packed;
  };
  const Row rows[] = {
      {Coding::kGzip, ZeroBomb(std::size_t{64} << 20, true)},
      {Coding::kDeflate, ZeroBomb(std::size_t{64} << 20, false)},
      {Coding::kBrotli, Brotli(std::string(std::size_t{16} << 20, 0), 1)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.coding));
    // Guards the fixture: the input must be small, so that the size refused below comes from
    // decoding. The rows also need the body limit to be under 16 MiB, the smallest decoded size
    // here.
    ASSERT_LT(row.packed.size(), std::size_t{256} << 10);
    body::DecompressResult result = Decompress(row.coding, row.packed, http::kMaxBodyBytes);
    EXPECT_EQ(result.outcome, Outcome::kTooLarge);
    EXPECT_LE(result.data.capacity(), http::kMaxBodyBytes);
  }
}

TEST(Decompress, BrokenStreamsFailWithAReason) {
  const std::string gz = Gzip("hello, world");
  const std::string zl = Deflate("hello, world");
  const std::string br = Brotli(MixedText(5000));
  struct Row {
    const char* name;
    Coding coding;
    std::string input;
    const char* reason;  // empty: any
  };
  // The cuts aim at the trailers. A gzip member ends in a 4-byte checksum and a 4-byte length, so
  // dropping 4 bytes loses the length, and replacing the last 5 spoils one checksum byte and the
  // length. A zlib stream ends in a 4-byte checksum, so dropping 2 leaves the compressed data
  // whole, and it must still count as cut short.
  const Row rows[] = {
      {"empty gzip", Coding::kGzip, "", "unexpected EOF"},
      {"truncated gzip", Coding::kGzip, gz.substr(0, gz.size() - 4), "unexpected EOF"},
      {"not gzip", Coding::kGzip, "{\"loginname\":\"x\"}", ""},
      {"zlib stream read as gzip", Coding::kGzip, zl, ""},
      {"gzip with garbage after the member", Coding::kGzip, gz + "junk", ""},
      {"corrupt gzip checksum", Coding::kGzip, gz.substr(0, gz.size() - 5) + "XXXXX", ""},
      {"empty zlib", Coding::kDeflate, "", "unexpected EOF"},
      {"gzip read as zlib", Coding::kDeflate, gz, ""},
      {"truncated zlib", Coding::kDeflate, zl.substr(0, zl.size() - 2), "unexpected EOF"},
      {"empty brotli", Coding::kBrotli, "", "unexpected EOF"},
      {"truncated brotli", Coding::kBrotli, br.substr(0, br.size() / 2), "unexpected EOF"},
      {"gzip read as brotli", Coding::kBrotli, gz, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    body::DecompressResult result = Decompress(row.coding, row.input, http::kMaxBodyBytes);
    EXPECT_EQ(result.outcome, Outcome::kFailed);
    EXPECT_FALSE(result.reason.empty());
    // An empty expected reason leaves the wording open; the check above still demands that there
    // is one.
    if (*row.reason != '\0') {
      EXPECT_EQ(result.reason, row.reason);
    }
  }
}

// Bytes after a gzip member are accepted when they form another member, unlike the "junk" row
// above, and the outputs are joined without a separator.
TEST(Decompress, ConcatenatedGzipMembersAreReadInTurn) {
  body::DecompressResult result =
      Decompress(Coding::kGzip, Gzip("first ") + Gzip("second"), http::kMaxBodyBytes);
  ASSERT_EQ(result.outcome, Outcome::kDone) << result.reason;
  EXPECT_EQ(result.data, "first second");
}

TEST(UndoContentEncoding, UndoesTheListedCodingsInOrderAndStopsAtAnUnknownOne) {
  const std::string text = R"({"loginname":"ann"})";
  struct Row {
    const char* encoding;
    std::string body;
    std::string expected;
  };
  // Names are case-sensitive, and spaces are skipped after a comma but not at the end. An empty
  // name counts as unknown: "gzip," undoes gzip and stops there, while ",gzip" stops at once. Rows
  // that expect Gzip(text) back rely on the encoder giving the same bytes on both calls.
  const Row rows[] = {
      {"", text, text},
      {"gzip", Gzip(text), text},
      {"deflate", Deflate(text), text},
      {"br", Brotli(text), text},
      {"brotli", Brotli(text), text},
      // Undone in the order listed: the first name is the outermost layer.
      {"gzip, br", Gzip(Brotli(text)), text},
      {"br,deflate", Brotli(Deflate(text)), text},
      {"gzip,   deflate,br", Gzip(Deflate(Brotli(text))), text},
      // An unknown name alone: the body as received.
      {"identity", text, text},
      {"GZIP", Gzip(text), Gzip(text)},
      {"x-gzip", Gzip(text), Gzip(text)},
      {"gzip ", Gzip(text), Gzip(text)},  // trailing spaces are kept, so the name is unknown
      // After known ones: what they gave; in first place of several: nothing.
      {"gzip, identity", Gzip(text), text},
      {"gzip, identity, br", Gzip(text), text},
      {"identity, gzip", Gzip(text), ""},
      {"gzip,", Gzip(text), text},
      {",gzip", Gzip(text), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.encoding);
    body::UndoneBody undone = body::UndoContentEncoding(row.encoding, row.body);
    EXPECT_FALSE(undone.error);
    EXPECT_EQ(undone.text, row.expected);
  }
}

TEST(UndoContentEncoding, AFailingCodingLeavesItsFailureAsTheBody) {
  struct Row {
    const char* encoding;
    std::string body;
    const char* prefix;
  };
  // The prefix names the layer that failed, with "brotli" standing for the listed name "br". In
  // the last row gzip is undone first, and its output then fails as Brotli.
  const Row rows[] = {
      {"gzip", "plain text", "gzip: "},
      {"deflate", Gzip("x"), "deflate: "},
      {"br", "", "brotli: unexpected EOF"},
      {"gzip, br", Gzip("not brotli at all"), "brotli: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.encoding);
    body::UndoneBody undone = body::UndoContentEncoding(row.encoding, row.body);
    EXPECT_FALSE(undone.error);
    EXPECT_TRUE(undone.text.starts_with(row.prefix)) << undone.text;
  }
}

TEST(UndoContentEncoding, AnUndoneBodyPastTheLimitIs413) {
  const std::string bomb = ZeroBomb(std::size_t{64} << 20, true);
  const web::Error too_large = web::Error::Status(413, "Request Entity Too Large");
  EXPECT_EQ(body::UndoContentEncoding("gzip", bomb).error, too_large);
  // Undoing Brotli gives only the small gzip stream, so the limit is passed in the second step. It
  // has to be applied to every layer, not just the first.
  EXPECT_EQ(body::UndoContentEncoding("br, gzip", Brotli(bomb)).error, too_large);
  // One byte past the limit is refused; exactly the limit is accepted.
  EXPECT_EQ(body::UndoContentEncoding("gzip", ZeroBomb(http::kMaxBodyBytes + 1, true)).error,
            too_large);
  body::UndoneBody at_limit =
      body::UndoContentEncoding("gzip", ZeroBomb(http::kMaxBodyBytes, true));
  EXPECT_FALSE(at_limit.error);
  EXPECT_EQ(at_limit.text.size(), http::kMaxBodyBytes);
}

TEST(UndoContentEncoding, CodingsWhoseOutputsAddUpPastTheBoundAre413) {
  // Layers of stored gzip around an eighth of the bound: each layer undone yields about that much.
  const std::string text(http::kMaxDecodedBytesAllCodings / 8, 'a');
  struct Row {
    int layers;
    std::size_t inner_bytes;
    bool too_large;
  };
  // Seven layers yield about 7/8 of the bound and nine about 9/8. Eight would sit on the edge,
  // since stored gzip adds some bytes per layer. With 700 layers around 16 bytes, each adding
  // about 23, the outputs sum to roughly 5.6 million bytes, which must stay under the bound.
  const Row rows[] = {
      {7, text.size(), false},
      {9, text.size(), true},
      // Many layers of little output cost little: only the bytes count.
      {700, 16, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.layers);
    const std::string inner = text.substr(0, row.inner_bytes);
    std::string encoded = inner;
    std::string encoding = "gzip";
    for (int i = 0; i < row.layers; ++i) encoded = StoredGzip(encoded);
    // Starts at 1 because `encoding` already holds one name; the list needs exactly one name per
    // layer.
    for (int i = 1; i < row.layers; ++i) encoding += ",gzip";
    body::UndoneBody undone = body::UndoContentEncoding(encoding, encoded);
    if (row.too_large) {
      EXPECT_EQ(undone.error, web::Error::Status(413, "Request Entity Too Large"));
      EXPECT_TRUE(undone.text.empty());
    } else {
      EXPECT_FALSE(undone.error);
      EXPECT_TRUE(undone.text == inner);
    }
  }
}

// `text` points into `storage` instead of owning its bytes. A string as short as this one is
// usually kept inside the string object, so moving it changes its address, and a `text` carried
// over unchanged would point into the old object. The last check demands that it follows the new
// one.
TEST(UndoContentEncoding, TheUndoneTextSurvivesAMove) {
  body::UndoneBody undone = body::UndoContentEncoding("gzip", Gzip("short"));
  body::UndoneBody moved = std::move(undone);
  EXPECT_EQ(moved.text, "short");
  EXPECT_EQ(moved.text.data(), moved.storage.data());
}

}  // namespace
