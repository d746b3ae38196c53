// Feeds arbitrary text to the session token parser, as it comes from a cookie.
//
// A token that is read must print to the canonical form, and that form must read back as the same
// token; the canonical form of any 16 bytes must read back too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "auth/uuid.hpp"
#include "require.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<auth::SessionToken> token = auth::ParseToken(text);
  if (token) {
    std::string canonical = auth::TokenText(*token);
    FUZZ_REQUIRE(canonical.size() == auth::kTokenTextBytes);
    std::optional<auth::SessionToken> again = auth::ParseToken(canonical);
    FUZZ_REQUIRE(again && *again == *token);
  }
  if (size >= 16) {
    auth::SessionToken bytes;
    std::memcpy(bytes.data(), data, bytes.size());
    std::optional<auth::SessionToken> back = auth::ParseToken(auth::TokenText(bytes));
    FUZZ_REQUIRE(back && *back == bytes);
  }
  return 0;
}
