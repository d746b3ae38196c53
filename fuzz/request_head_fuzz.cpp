// Feeds arbitrary bytes to the request head reader.
//
// Beyond not crashing, it checks what the connection loop relies on: every view of a parsed head
// lies inside the input, a head is never longer than the input, a prefix of a good head is never
// refused (so reading in pieces cannot fail a request that whole reading serves), the text of a
// refusal can always be built, and the shortcut for the usual head reads as the full reader does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/http_message.hpp"
#include "http/request_head.hpp"
#include "require.hpp"

namespace {

bool Inside(std::string_view part, std::string_view whole) {
  if (part.empty()) return true;
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

bool SameView(std::string_view a, std::string_view b) {
  return a.data() == b.data() && a.size() == b.size();
}

bool SameOutcome(const http::HeadResult& a, const http::Request& request_a,
                 const http::HeadResult& b, const http::Request& request_b) {
  if (a.status != b.status || a.bytes != b.bytes || a.reason != b.reason ||
      a.framing.kind != b.framing.kind || a.framing.length != b.framing.length ||
      a.framing.expect_continue != b.framing.expect_continue) {
    return false;
  }
  if (a.status != http::HeadStatus::kDone) return true;  // partial views mean nothing
  if (!SameView(request_a.method, request_b.method) ||
      !SameView(request_a.target, request_b.target) ||
      !SameView(request_a.version, request_b.version) ||
      request_a.close_after != request_b.close_after ||
      request_a.headers.size() != request_b.headers.size()) {
    return false;
  }
  for (std::size_t i = 0; i < request_a.headers.size(); ++i) {
    if (!SameView(request_a.headers[i].name, request_b.headers[i].name) ||
        !SameView(request_a.headers[i].value, request_b.headers[i].value)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  http::Request request;
  http::HeadResult result = http::ParseRequestHead(input, request);
  http::Request full;
  FUZZ_REQUIRE(SameOutcome(result, request, http::ParseRequestHeadInFull(input, full), full));
  switch (result.status) {
    case http::HeadStatus::kDone: {
      FUZZ_REQUIRE(result.bytes > 0 && result.bytes <= input.size());
      std::string_view head = input.substr(0, result.bytes);
      FUZZ_REQUIRE(Inside(request.method, head) && Inside(request.target, head) &&
                   Inside(request.version, head));
      for (const http::HeaderField& field : request.headers) {
        FUZZ_REQUIRE(Inside(field.name, head) && Inside(field.value, head));
      }
      // The same head with nothing behind it is read the same way.
      http::Request again;
      http::HeadResult whole = http::ParseRequestHead(head, again);
      FUZZ_REQUIRE(whole.status == http::HeadStatus::kDone && whole.bytes == result.bytes);
      FUZZ_REQUIRE(again.headers.size() == request.headers.size());
      FUZZ_REQUIRE(whole.framing.kind == result.framing.kind &&
                   whole.framing.length == result.framing.length);
      // Any shorter piece of it is only incomplete.
      for (std::size_t cut : {result.bytes - 1, result.bytes / 2, std::size_t{1}}) {
        if (cut >= result.bytes) continue;
        http::Request partial;
        FUZZ_REQUIRE(http::ParseRequestHead(head.substr(0, cut), partial).status ==
                     http::HeadStatus::kNeedMore);
      }
      break;
    }
    case http::HeadStatus::kFailed: {
      FUZZ_REQUIRE(!result.reason.empty());
      std::string text = http::MalformedHeadText(result.reason, input);
      FUZZ_REQUIRE(text.size() > result.reason.size());
      break;
    }
    case http::HeadStatus::kNeedMore:
      break;
  }
  return 0;
}
