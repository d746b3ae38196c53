// Writing every byte to a descriptor, for the console, standard error and files.
#pragma once

#include <string_view>

namespace base {

// Writes all of `bytes` to `fd` with write(2), retrying after interruptions and short writes;
// false when a write fails or writes nothing, with some of the bytes perhaps written. Blocks
// while `fd` blocks: not for sockets served by an I/O thread.
[[nodiscard]] bool WriteAll(int fd, std::string_view bytes);

}  // namespace base
