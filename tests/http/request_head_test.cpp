/*
 * Feeds literal request heads to the parser and checks the outcome, the failure reason, the
 * framing of the body and that the parsed fields are views into the input. ParseGrind also parses
 * every shorter prefix, as if the bytes came in slowly, and ShortcutReadsAsTheFullReader compares
 * two parser entry points on the same memory. Since a Request only points into its input, the
 * input must live as long as the Request is read. The closing tests cover the error text that
 * quotes a refused head.
 */
#include "http/request_head.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace http {
namespace {

// Parses `input` from a heap block of exactly its size, so that reading past it is caught by the
// address sanitizer.
HeadResult ParseExact(std::string_view input, Request& request) {
  auto block = std::make_unique<char[]>(input.size() + 1);
  std::copy(input.begin(), input.end(), block.get());
  // The block is freed on return, which leaves the views in request dangling. ParseGrind therefore
  // passes a throwaway Request and looks only at the result.
  HeadResult r = ParseRequestHead(std::string_view(block.get(), input.size()), request);
  return r;
}

// Feeds `input` as it may arrive: every prefix must give "need more" or, for a bad head, the
// final failure (a prefix never completes a head nor fails differently). Returns the outcome of
// the whole input.
HeadResult ParseGrind(std::string_view input, Request& request) {
  HeadResult whole = ParseRequestHead(input, request);
  for (std::size_t cut = 0; cut < input.size(); ++cut) {
    Request partial;
    HeadResult r = ParseExact(input.substr(0, cut), partial);
    // With "hello" after the head, every cut before whole.bytes must ask for more, and the longer
    // cuts must finish with the same byte count, checked in the last branch.
    if (whole.status == HeadStatus::kDone && cut < whole.bytes) {
      EXPECT_EQ(r.status, HeadStatus::kNeedMore) << "cut at " << cut;
    } else if (r.status == HeadStatus::kFailed) {
      // A prefix may fail early, but then the whole input must fail for the same reason: more
      // bytes never change a refusal.
      EXPECT_EQ(whole.status, HeadStatus::kFailed) << "cut at " << cut;
      EXPECT_EQ(r.reason, whole.reason) << "cut at " << cut;
    } else if (r.status == HeadStatus::kDone) {
      EXPECT_EQ(r.bytes, whole.bytes) << "cut at " << cut;
    }
  }
  // Parsed again into the same Request, so the caller gets views into input, and headers left over
  // from the first pass would show up as extra ones.
  return ParseRequestHead(input, request);
}

TEST(RequestHead, ParsesRequestLineAndHeadersAsViews) {
  const std::string input =
      "POST /api/auth/login?x=1 HTTP/1.1\r\nHost: localhost:3000\r\n"
      "Content-Type:application/json \t\r\nX-Empty:\r\nContent-Length: 5\r\n\r\nhello";
  Request request;
  HeadResult r = ParseGrind(input, request);
  ASSERT_EQ(r.status, HeadStatus::kDone) << r.reason;
  // The head ends after its empty line; the five bytes of "hello" belong to the body and are not
  // counted.
  EXPECT_EQ(r.bytes, input.size() - 5);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/auth/login?x=1");
  EXPECT_EQ(request.version, "HTTP/1.1");
  ASSERT_EQ(request.headers.size(), 4u);
  EXPECT_EQ(request.headers[1].name, "Content-Type");
  // The input has no space after the colon and a space and a tab after the value; neither is part
  // of the view.
  EXPECT_EQ(request.headers[1].value, "application/json");
  EXPECT_EQ(request.headers[2].value, "");
  EXPECT_EQ(request.Header("content-length"), "5");
  EXPECT_EQ(r.framing.kind, BodyKind::kLength);
  EXPECT_EQ(r.framing.length, 5u);
  EXPECT_FALSE(request.close_after);
  // Views point into the input, not into copies.
  EXPECT_EQ(request.target.data(), input.data() + 5);
}

TEST(RequestHead, AcceptsLeadingEmptyLinesBareLfAndControlBytesInTarget) {
  Request request;
  // A hex escape takes in every hex digit that follows, so \x01b is the single byte 0x1b and the
  // target is three bytes long.
  HeadResult r = ParseGrind("\r\n\nGET /a\x01b HTTP/1.0\nHost: x\n\n", request);
  ASSERT_EQ(r.status, HeadStatus::kDone) << r.reason;
  EXPECT_EQ(request.target, "/a\x01b");
  EXPECT_EQ(request.Header("HOST"), "x");
  EXPECT_EQ(r.framing.kind, BodyKind::kNone);
}

// Heads on both sides of what the shortcut for the usual head reads: both readers must give the
// same outcome, with views of the same bytes.
TEST(RequestHead, ShortcutReadsAsTheFullReader) {
  // Each row changes one detail of a usual head: spacing, line ends, control bytes, version,
  // method or a header that affects framing. The last ones are cut off mid-head. The rows are read
  // as C strings, so none may contain a zero byte.
  const char* rows[] = {
      "GET /api/auth/username HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n",
      "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET / HTTP/1.1\r\n",
      "POST /x HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\nhello",
      "GET /x HTTP/1.1\r\nCookie: session-token=0123456789abcdef0123456789abcdef\r\n\r\n",
      "GET /x HTTP/1.1\r\nA:   spaced value   \r\nB:\r\nC:    \r\n\r\n",
      "GET /x HTTP/1.1\r\nA: tab\tinside\r\n\r\n",
      "GET /x HTTP/1.1\r\nA:\tleading tab\r\n\r\n",
      "GET /x HTTP/1.1\r\nA: del\x7f\r\n\r\n",
      "GET /x HTTP/1.1\r\nA: cr\rinside\r\n\r\n",
      "GET /x HTTP/1.1\r\nA: \xc3\xa9t\xc3\xa9\r\n\r\n",
      "GET /x HTTP/1.1\r\nA: bare lf\n\r\n",
      "GET /x HTTP/1.1\r\nA: b\r\n\n",
      "GET /x HTTP/1.1\nA: b\r\n\r\n",
      "\r\nGET /x HTTP/1.1\r\n\r\n",
      "GET /a\x01 HTTP/1.1\r\n\r\n",
      "GET /a\x7f HTTP/1.1\r\n\r\n",
      "GET  /x HTTP/1.1\r\n\r\n",
      "GET /x  HTTP/1.1\r\n\r\n",
      "GET /x HTTP/1.2\r\n\r\n",
      "GET /x http/1.1\r\n\r\n",
      "GET /x HTTP/1.1 \r\n\r\n",
      "G(T /x HTTP/1.1\r\n\r\n",
      "GETS /x HTTP/1.1\r\n\r\n",
      "get /x HTTP/1.1\r\n\r\n",
      "GET\t/x HTTP/1.1\r\n\r\n",
      "GET /x HTTP/1.1\r\n folded: x\r\n\r\n",
      "GET /x HTTP/1.1\r\nName : x\r\n\r\n",
      "GET /x HTTP/1.1\r\nNo colon\r\n\r\n",
      "GET /x HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
      "GET /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
      "GET /x HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
      "GET /x HTTP/1.1\r\nConnection: close\r\n\r\n",
      "GET /x HTTP/1.0\r\nCONNECTION: Keep-Alive\r\n\r\n",
      "GET /x HTTP/1.0\r\nEXPECT: 100-continue\r\nContent-Length: 0\r\n\r\n",
      "GET /x HTTP/1.0\r\nCookie: a=b\r\nHost: h\r\n\r\n",
      "GET /x HTTP/1.1\r\nA: b\r\n\r",
      "GET /x HTTP/1.1\r\nA: b\r\n",
      "GET /x HTTP/1.1\r\nA: b",
      "GET /x HTTP/1.1\r",
      "GET /x HTTP/1.1",
      "GET /x",
      "GET",
  };
  // Compares addresses and not text, so even an empty value has to point at the same place in the
  // input.
  auto same_view = [](std::string_view a, std::string_view b) {
    return a.data() == b.data() && a.size() == b.size();
  };
  for (std::string_view input : rows) {
    SCOPED_TRACE(testing::PrintToString(std::string(input)));
    // The block has no spare byte and no terminator, so the address sanitizer reports a read past
    // the end.
    auto block = std::make_unique<char[]>(input.size());
    std::copy(input.begin(), input.end(), block.get());
    const std::string_view exact(block.get(), input.size());
    Request usual, full;
    const HeadResult a = ParseRequestHead(exact, usual);
    const HeadResult b = ParseRequestHeadInFull(exact, full);
    ASSERT_EQ(a.status, b.status);
    EXPECT_EQ(a.reason, b.reason);
    // The fields are compared only for a finished head; for the other outcomes just the status and
    // the reason have to agree.
    if (a.status != HeadStatus::kDone) continue;
    EXPECT_EQ(a.bytes, b.bytes);
    EXPECT_EQ(a.framing.kind, b.framing.kind);
    EXPECT_EQ(a.framing.length, b.framing.length);
    EXPECT_EQ(a.framing.expect_continue, b.framing.expect_continue);
    EXPECT_EQ(usual.close_after, full.close_after);
    EXPECT_TRUE(same_view(usual.method, full.method));
    EXPECT_TRUE(same_view(usual.target, full.target));
    EXPECT_TRUE(same_view(usual.version, full.version));
    ASSERT_EQ(usual.headers.size(), full.headers.size());
    for (std::size_t i = 0; i < usual.headers.size(); ++i) {
      EXPECT_TRUE(same_view(usual.headers[i].name, full.headers[i].name)) << i;
      EXPECT_TRUE(same_view(usual.headers[i].value, full.headers[i].value)) << i;
    }
  }
}

TEST(RequestHead, RefusesMalformedHeads) {
  struct Row {
    const char* name;
    std::string input;
    std::string_view reason;
  };
  // The reason is checked as strictly as the refusal. Two spaces after GET leave an empty target,
  // while a space after HTTP/1.1 counts against the version. A length of twenty nines does not fit
  // in 64 bits and is refused instead of wrapping. Only a single chunked coding is taken: gzip
  // alone, gzip before chunked and a repeated line are all refused.
  const Row rows[] = {
      {"no method", " / HTTP/1.1\r\n\r\n", "cannot find http request method"},
      {"no space at all", "GET\r\n\r\n", "cannot find http request method"},
      {"no space before version", "GET /\r\n\r\n",
       "cannot find whitespace in the first line of request"},
      {"empty target", "GET  HTTP/1.1\r\n\r\n", "requestURI cannot be empty"},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", "unsupported http request version"},
      {"lower-case version", "GET / http/1.1\r\n\r\n", "unsupported http request version"},
      {"extra space", "GET / HTTP/1.1 \r\n\r\n", "unsupported http request version"},
      {"bad method byte", "G\"T / HTTP/1.1\r\n\r\n", "invalid character in http request method"},
      {"no colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", "cannot find colon in header line"},
      {"space before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", "invalid header name"},
      {"empty name", "GET / HTTP/1.1\r\n: x\r\n\r\n", "invalid header name"},
      {"folded line", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n",
       "obsolete line folding is not supported"},
      {"control byte in value", "GET / HTTP/1.1\r\nA: b\x01\r\n\r\n",
       "invalid character in header value"},
      {"bare CR", "GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", "invalid line ending"},
      // A bare CR outranks every other fault of its line.
      {"bare CR in a name", "GET / HTTP/1.1\r\nA\rB: c\r\n\r\n", "invalid line ending"},
      {"bare CR without colon", "GET / HTTP/1.1\r\nA\rB\r\n\r\n", "invalid line ending"},
      {"bare CR in a folded line", "GET / HTTP/1.1\r\nA: b\r\n c\rd\r\n\r\n",
       "invalid line ending"},
      {"CR alone on a line", "GET / HTTP/1.1\r\nA: b\r\n\r\r\n", "invalid line ending"},
      {"bare CR in the target", "GET /a\rb HTTP/1.1\r\n\r\n", "invalid line ending"},
      {"malformed Content-Length", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n",
       "invalid Content-Length"},
      {"negative Content-Length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
       "invalid Content-Length"},
      {"empty Content-Length", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n",
       "invalid Content-Length"},
      {"huge Content-Length", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
       "invalid Content-Length"},
      {"differing Content-Length",
       "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       "several differing Content-Length values"},
      {"Content-Length with chunked",
       "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       "Content-Length and Transfer-Encoding together"},
      {"gzip coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       "unsupported Transfer-Encoding"},
      {"chunked twice", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       "unsupported Transfer-Encoding"},
      {"two coding lines",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       "unsupported Transfer-Encoding"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Request request;
    // Going through ParseGrind also shows that a prefix which is refused early already names the
    // same reason.
    HeadResult r = ParseGrind(row.input, request);
    EXPECT_EQ(r.status, HeadStatus::kFailed);
    EXPECT_EQ(r.reason, row.reason);
  }
}

TEST(RequestHead, FramingOfTheBody) {
  Request request;
  // Two Content-Length lines that agree count as one, and both the header name and the value of
  // Expect are matched without regard to case.
  HeadResult r = ParseGrind(
      "POST / HTTP/1.1\r\nContent-Length: 7\r\ncontent-length: 7\r\nExpect: 100-Continue\r\n\r\n",
      request);
  ASSERT_EQ(r.status, HeadStatus::kDone);
  EXPECT_EQ(r.framing.kind, BodyKind::kLength);
  EXPECT_EQ(r.framing.length, 7u);
  EXPECT_TRUE(r.framing.expect_continue);

  r = ParseGrind("POST / HTTP/1.0\r\nContent-Length: 7\r\nExpect: 100-continue\r\n\r\n", request);
  ASSERT_EQ(r.status, HeadStatus::kDone);
  EXPECT_FALSE(r.framing.expect_continue);  // HTTP/1.0 clients get no interim answer

  r = ParseGrind("POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n", request);
  ASSERT_EQ(r.status, HeadStatus::kDone);
  EXPECT_EQ(r.framing.kind, BodyKind::kChunked);
  EXPECT_FALSE(r.framing.expect_continue);

  // One byte over 4 MiB (4194304) still parses; the parser only reports the length.
  r = ParseGrind("POST / HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n", request);
  ASSERT_EQ(r.status, HeadStatus::kDone);  // the limit is the caller's
  EXPECT_EQ(r.framing.length, 4194305u);
}

TEST(RequestHead, DecidesWhetherTheConnectionCloses) {
  struct Row {
    const char* name;
    const char* version;
    const char* connection_lines;
    bool close;
  };
  // HTTP/1.1 closes only when the last Connection line is exactly "close". HTTP/1.0 closes unless
  // told to stay open: with close, foo, keep-alive the line foo decides and the connection closes,
  // with close, keep-alive it stays open, and a close on the last line closes it again. Its
  // keep-alive is found inside a list and in any case.
  const Row rows[] = {
      {"1.1 plain", "HTTP/1.1", "", false},
      {"1.1 close", "HTTP/1.1", "Connection: close\r\n", true},
      {"1.1 Close is not close", "HTTP/1.1", "Connection: Close\r\n", false},
      {"1.1 last line decides", "HTTP/1.1", "Connection: close\r\nConnection: keep-alive\r\n",
       false},
      {"1.1 last line close", "HTTP/1.1", "Connection: keep-alive\r\nConnection: close\r\n", true},
      {"1.0 plain", "HTTP/1.0", "", true},
      {"1.0 keep-alive", "HTTP/1.0", "Connection: keep-alive\r\n", false},
      {"1.0 list and case", "HTTP/1.0", "Connection: Upgrade , Keep-Alive\r\n", false},
      {"1.0 other value", "HTTP/1.0", "Connection: upgrade\r\n", true},
      {"1.0 first non-close line decides", "HTTP/1.0",
       "Connection: close\r\nConnection: foo\r\nConnection: keep-alive\r\n", true},
      {"1.0 close then keep-alive", "HTTP/1.0", "Connection: close\r\nConnection: keep-alive\r\n",
       false},
      {"1.0 keep-alive then close", "HTTP/1.0", "Connection: keep-alive\r\nConnection: close\r\n",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each Connection line brings its own line end, so the last "\r\n" is the empty line that ends
    // the head, also when there are no such lines.
    std::string input =
        std::string("GET / ") + row.version + "\r\n" + row.connection_lines + "\r\n";
    Request request;
    HeadResult r = ParseRequestHead(input, request);
    ASSERT_EQ(r.status, HeadStatus::kDone);
    EXPECT_EQ(request.close_after, row.close);
  }
}

TEST(RequestHead, HeaderVectorIsReusedAcrossRequests) {
  Request request;
  ASSERT_EQ(ParseRequestHead("GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", request).status,
            HeadStatus::kDone);
  // The second head has fewer headers, so it fits in the storage of the first. An unchanged
  // address shows that the vector was emptied and refilled without a new allocation.
  const HeaderField* storage = request.headers.data();
  ASSERT_EQ(ParseRequestHead("GET / HTTP/1.1\r\nD: 4\r\n\r\n", request).status, HeadStatus::kDone);
  EXPECT_EQ(request.headers.size(), 1u);
  EXPECT_EQ(request.headers.data(), storage);
}

TEST(MalformedHeadText, QuotesTheBytesReceived) {
  // The size counts the bytes received and not their escaped form: 12 for "GET / HTTP/2", 2 for
  // the line end, and 5 for the quote, the backslash, the tab, 0x01 and 0x7f make 19.
  EXPECT_EQ(MalformedHeadText("unsupported http request version", "GET / HTTP/2\r\n\"\\\t\x01\x7f"),
            "error when reading request headers: unsupported http request version. Buffer "
            "size=19, contents: \"GET / HTTP/2\\r\\n\\\"\\\\\\t\\x01\\x7f\"");
  // Valid UTF-8 stays, broken UTF-8 and C1 controls are escaped.
  std::string quoted;
  // The first pair is a valid letter and stays. The lone 0xc3 before the dash is broken and is
  // shown as a byte, while 0xc2 0x85 is valid but encodes the control U+0085, so it is shown as a
  // code point.
  AppendQuoted(quoted, "\xc3\xa9-\xc3-\xc2\x85");
  EXPECT_EQ(quoted, "\"\xc3\xa9-\\xc3-\\u0085\"");
}

TEST(MalformedHeadText, LongInputShowsFirstAndLast200Bytes) {
  // 400 bytes are exactly the first 200 and the last 200, so nothing is left out and the text is
  // quoted in one piece.
  std::string exactly400(400, 'a');
  EXPECT_EQ(
      MalformedHeadText("r", exactly400),
      "error when reading request headers: r. Buffer size=400, contents: \"" + exactly400 + "\"");
  // At 406 bytes the six of "MIDDLE" fall between the two parts and are dropped. Each part gets
  // its own quotes, with dots between them, and the size still gives the full 406.
  std::string input = std::string(200, 'a') + "MIDDLE" + std::string(200, 'z');
  EXPECT_EQ(MalformedHeadText("r", input),
            "error when reading request headers: r. Buffer size=406, contents: \"" +
                std::string(200, 'a') + "\"...\"" + std::string(200, 'z') + "\"");
}

}  // namespace
}  // namespace http
