// Feeds arbitrary bytes to the request head reader.
//
// Beyond not crashing, it checks what the connection loop relies on: every view of a parsed head
// lies inside the input, a head is never longer than the input, a prefix of a good head is never
// refused (so reading in pieces cannot fail a request that whole reading serves), and the text
// of a refusal can always be built.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  http::Request request;
  http::HeadResult result = http::ParseRequestHead(input, request);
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
