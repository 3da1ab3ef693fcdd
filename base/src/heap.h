// How the process's heap keeps memory that is freed. Large blocks (the library's text on every
// save, the state snapshot after every action, big band wire messages) are freed and taken
// again over and over; by default the C library hands such blocks back to the system and maps
// fresh pages for the next one, and the first touch of each fresh page is a page fault, which
// on a virtual machine costs more than the work done on the block.
#pragma once

namespace morvel_base::heap {

// Keeps freed blocks of up to 32 MiB in the heap for the allocations that follow, and up to
// 64 MiB of free memory at the heap's top before any is handed back, in at most two heaps for
// all threads, so that what is kept is kept once. Whether the C library took the settings.
// Call it once at start-up, before other threads run.
bool keep_freed_blocks();

}  // namespace morvel_base::heap
