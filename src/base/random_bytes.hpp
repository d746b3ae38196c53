// Bytes from the kernel's cryptographic random source.
#pragma once

#include <cstdint>
#include <span>

namespace base {

// Fills all of `out` from getrandom(2), retrying after interruptions and short reads; false when
// the source fails, and `out` is then not to be used. Any thread may call it.
[[nodiscard]] bool FillRandom(std::span<std::uint8_t> out);

}  // namespace base
