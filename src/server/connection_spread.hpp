// How newly accepted connections are shared out among the I/O threads.
#pragma once

#include <cstddef>
#include <span>

namespace server {

// Shares `arrived` connections out among threads that serve `live[i]` connections each, so that
// the counts come out as level as they can: every new connection goes to a thread with the fewest
// (the threads' counts included those already given in this call). Ties go to the first such
// thread at or after `cursor`, which moves past each thread chosen, so that equal threads take
// turns from one call to the next. Writes how many each thread gets into `share` (same size as
// `live`); the caller gives each thread its share as one run, so that connections that arrived
// together stay together as far as balance allows.
void ShareOut(std::span<const std::size_t> live, std::size_t arrived, std::size_t& cursor,
              std::span<std::size_t> share);

}  // namespace server
