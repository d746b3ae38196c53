/*
 * Drives one HeadBuffer through a table of small changes to a single response and its options, and
 * after each change compares the buffer's text with a head that WriteResponseHead builds from the
 * same inputs. The response, options and buffer live through the whole run, so each step starts
 * from what the earlier ones left and the order of the table matters.
 */
#include "server/head_buffer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace server {
namespace {

// A run of answers as a connection may send them, each differing from the one before in one part
// of its head (or in none): every head must be what WriteResponseHead writes, whether the buffer
// wrote it anew or kept it.
TEST(HeadBuffer, EveryHeadIsTheOneWrittenAnew) {
  // The changes are plain function pointers, so their lambdas can capture nothing; whatever they
  // use must come in as a parameter or have static storage.
  struct Step {
    const char* name;
    void (*change)(http::Response&, HeadOptions&);
  };
  // Static so that the captureless lambdas below can name them. The two dates have equal length
  // and differ only in the last digit of the seconds.
  static std::string date_a = "Sun, 06 Nov 1994 08:49:37 GMT";
  static std::string date_b = "Sun, 06 Nov 1994 08:49:38 GMT";
  const Step steps[] = {
      {"first", [](http::Response& r, HeadOptions&) { r.body = "Unauthorized"; }},
      {"the same again", [](http::Response&, HeadOptions&) {}},
      {"the same again, once more", [](http::Response&, HeadOptions&) {}},
      {"status", [](http::Response& r, HeadOptions&) { r.status = 403; }},
      {"length", [](http::Response& r, HeadOptions&) { r.body = "Forbidden"; }},
      {"same length, other body", [](http::Response& r, HeadOptions&) { r.body = "forbidden"; }},
      {"date", [](http::Response&, HeadOptions& o) { o.date = date_b; }},
      {"type set", [](http::Response& r, HeadOptions&) { r.content_type = "text/html"; }},
      {"type again", [](http::Response&, HeadOptions&) {}},
      {"type text", [](http::Response& r, HeadOptions&) { r.content_type = "text/htm1"; }},
      {"type empty", [](http::Response& r, HeadOptions&) { r.content_type = ""; }},
      {"type too long to keep",
       [](http::Response& r, HeadOptions&) { r.content_type = std::string(100, 'a'); }},
      {"long type again", [](http::Response&, HeadOptions&) {}},
      {"long type text",
       [](http::Response& r, HeadOptions&) { r.content_type = std::string(100, 'b'); }},
      {"type unset", [](http::Response& r, HeadOptions&) { r.content_type.reset(); }},
      {"head request", [](http::Response&, HeadOptions& o) { o.head_request = true; }},
      {"close", [](http::Response&, HeadOptions& o) { o.close = true; }},
      {"keep-alive",
       [](http::Response&, HeadOptions& o) {
         // The step before set close; it is cleared here so that keep_alive is tried without it.
         o.close = false;
         o.keep_alive = true;
       }},
      {"header", [](http::Response& r, HeadOptions&) { r.AddHeader("Allow", "GET"); }},
      {"header text", [](http::Response& r, HeadOptions&) { r.SetHeader("Allow", "PUT"); }},
      {"no header", [](http::Response& r, HeadOptions&) { r.headers.clear(); }},
      {"cookie", [](http::Response& r, HeadOptions&) { r.cookies.push_back("a=1"); }},
      {"cookie text", [](http::Response& r, HeadOptions&) { r.cookies = {"a=2"}; }},
      {"no cookie", [](http::Response& r, HeadOptions&) { r.cookies.clear(); }},
      {"coding", [](http::Response& r, HeadOptions&) { r.content_encoding = "gzip"; }},
      {"coding text", [](http::Response& r, HeadOptions&) { r.content_encoding = "br"; }},
      {"no coding", [](http::Response& r, HeadOptions&) { r.content_encoding.clear(); }},
      {"the same as before the header",
       [](http::Response&, HeadOptions& o) { o.keep_alive = false, o.head_request = false; }},
      {"date back", [](http::Response&, HeadOptions& o) { o.date = date_a; }},
      {"file body",
       [](http::Response& r, HeadOptions&) {
         r.file.emplace();
         // The body is still the 9 bytes of "forbidden", so moving to a file keeps the length; the
         // next step's 10 then changes it alone.
         r.file->length = 9;
       }},
      {"file length", [](http::Response& r, HeadOptions&) { r.file->length = 10; }},
      {"no file", [](http::Response& r, HeadOptions&) { r.file.reset(); }},
      {"no body",
       [](http::Response& r, HeadOptions&) {
         r.status = 204;
         r.body.clear();
       }},
  };
  HeadBuffer buffer;
  http::Response response;
  HeadOptions options;
  options.date = date_a;
  for (const Step& step : steps) {
    // A mismatch does not end the loop, so the trace tells which step each failure belongs to.
    SCOPED_TRACE(step.name);
    step.change(response, options);
    buffer.Write(response, options);
    // Starts non-empty: the comparison holds only if WriteResponseHead replaces what the string
    // held instead of appending.
    std::string expected = "old bytes";
    WriteResponseHead(response, options, expected);
    EXPECT_EQ(buffer.text(), expected);
    // The next Write must drop these bytes even when the head is unchanged: after "first" the text
    // ends in "Unauthorized", and "the same again" expects the head alone.
    buffer.text() += response.body;  // as a sender puts a small body behind its head
  }
}

}  // namespace
}  // namespace server
