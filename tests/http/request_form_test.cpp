/*
 * Covers the step that parses a multipart form while the request is still being read.
 * ParseFormWhileReading answers kNone when the request does not qualify, kParsed with request.form
 * set, or kFailed with the reason left in the caller's MultipartResult. UnreadableFormText then
 * turns that reason into the text for the client.
 */
#include "http/request_form.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Well formed for boundary B, so a row that sends it and is not parsed was turned down for its
// headers or framing, not for its bytes.
const char kBody[] =
    "--B\r\nContent-Disposition: form-data; name=\"loginname\"\r\n\r\nann\r\n--B--\r\n";

TEST(ParseFormWhileReading, ParsesOnlyLengthFramedUncodedMultipartBodiesWithABoundary) {
  struct Row {
    const char* name;
    std::vector<http::HeaderField> headers;
    bool length_framed;
    const char* body;
    bool parsed;
  };
  // An empty Content-Encoding counts as no coding, while gzip rules the early parse out.
  const Row rows[] = {
      {"multipart", {{"Content-Type", "multipart/form-data; boundary=B"}}, true, kBody, true},
      {"type in capitals",
       {{"content-type", "MULTIPART/FORM-DATA; BOUNDARY=B"}},
       true,
       kBody,
       true},
      {"empty Content-Encoding",
       {{"Content-Type", "multipart/form-data; boundary=B"}, {"Content-Encoding", ""}},
       true,
       kBody,
       true},
      {"chunked", {{"Content-Type", "multipart/form-data; boundary=B"}}, false, kBody, false},
      {"empty body", {{"Content-Type", "multipart/form-data; boundary=B"}}, true, "", false},
      {"Content-Encoding",
       {{"Content-Type", "multipart/form-data; boundary=B"}, {"Content-Encoding", "gzip"}},
       true,
       kBody,
       false},
      {"no boundary", {{"Content-Type", "multipart/form-data"}}, true, kBody, false},
      {"other type", {{"Content-Type", "multipart/mixed; boundary=B"}}, true, kBody, false},
      {"no type", {}, true, kBody, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    http::Request request;
    request.headers = row.headers;
    request.body = row.body;
    http::MultipartResult storage;
    EXPECT_EQ(http::ParseFormWhileReading(request, row.length_framed, storage),
              row.parsed ? http::FormStatus::kParsed : http::FormStatus::kNone);
    // Must stop here on a mismatch, since the lines below dereference the form.
    ASSERT_EQ(request.form != nullptr, row.parsed);
    if (row.parsed) {
      ASSERT_EQ(request.form->fields.size(), 1u);
      EXPECT_EQ(request.form->fields[0].value, "ann");
    }
  }
}

TEST(ParseFormWhileReading, ABodyThatIsNotAFormGivesThe400Text) {
  http::Request request;
  request.headers = {{"Content-Type", "multipart/form-data; boundary=B"}};
  // The part starts correctly but no closing delimiter follows, so the parse is attempted and
  // fails instead of being skipped as kNone.
  request.body = "--B\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nnever closed";
  http::MultipartResult storage;
  ASSERT_EQ(http::ParseFormWhileReading(request, true, storage), http::FormStatus::kFailed);
  const std::string text = http::UnreadableFormText(storage.reason);
  EXPECT_TRUE(text.starts_with("cannot read multipart/form-data body: ")) << text;
  // Longer than the bare prefix, which shows that a reason follows it.
  EXPECT_GT(text.size(), std::string("cannot read multipart/form-data body: ").size());
  EXPECT_EQ(request.form, nullptr);
}

}  // namespace
