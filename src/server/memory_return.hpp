// How the memory that requests free goes back to the system.
#pragma once

namespace server {

// Sets the allocator so that large blocks go back to the system when they are freed, instead of
// staying with the process after a burst. glibc raises its mmap threshold (up to 32 MiB) each
// time a mapped block is freed, and its trim threshold with it: after one 4 MiB body, later ones
// come from the thread arenas, whose tops then keep megabytes resident per thread for good. With
// both thresholds fixed, blocks of 128 KiB and more (bodies, decoded texts, messages) are mapped
// and unmapped, grow by remapping rather than copying, and an arena top above 128 KiB is given
// back; arenas grow without extra room. The free room a burst leaves between blocks still in use
// goes back too: a thread of its own (SCHED_IDLE) looks four times a second and trims the arenas when
// they hold more than 1 MiB free. Idempotent; call before serving.
void ReturnFreedMemoryPromptly();

}  // namespace server
