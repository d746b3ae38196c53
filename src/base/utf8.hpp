// UTF-8 decoding: one sequence at a time, and the check of a whole text.
#pragma once

#include <cstddef>
#include <string_view>

namespace base {

// The length (1 to 4) of the well-formed UTF-8 sequence at the start of `text`, its code point
// stored in `code_point`; 0 when `text` is empty or does not start with one. Overlong forms,
// surrogates and code points past U+10FFFF are not well formed. `code_point` is left as it was
// when 0 is returned.
std::size_t DecodeUtf8(std::string_view text, char32_t& code_point);

// True when the whole of `text` is well-formed UTF-8.
bool IsValidUtf8(std::string_view text);

}  // namespace base
