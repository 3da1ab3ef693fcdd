// An arena for a large JSON tree that is built, handed on and dropped over and over, such as
// the state snapshot of every action: each allocation takes the next bytes of the arena's
// current block and every block goes at once, with the last value that holds the arena. Its
// blocks come from, and go back to, one store of freed blocks that the whole process shares,
// so once a few such trees have come and gone, building the next takes no new large block
// from the heap and touches no page it has not touched before. The store keeps at most
// kKeptBytes of free blocks and hands the rest back to the heap. Thread-safe: a tree may be
// built on one thread and dropped on another.
//
//   boost::json::object snapshot(morvel_base::json::recycled_arena());
#pragma once

#include <boost/json/storage_ptr.hpp>
#include <cstddef>

namespace morvel_base::json {

// The most free block bytes the store keeps: a few snapshots of the largest library.
inline constexpr std::size_t kKeptBytes = 96u << 20;

// A new arena on the shared store of blocks.
boost::json::storage_ptr recycled_arena();

// The bytes of free blocks the store holds now, for tests.
std::size_t recycled_bytes();

}  // namespace morvel_base::json
