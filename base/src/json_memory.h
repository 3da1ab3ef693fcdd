// The process's JSON memory: the arenas in which the readers of json.h and the state snapshot
// build their large trees, and the two stores those arenas share across the process (the pool
// of released held arenas and the store of freed blocks). Both stores live as long as the
// process and are never destroyed: a value copied from a document may still point at its
// arena, and a tree may still be dropped, while the process ends. Everything here is
// thread-safe unless a member says otherwise.
//
//   boost::json::object snapshot(morvel_base::json::recycled_arena());
#pragma once

#include <cstddef>
#include <memory>

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

namespace morvel_base::json {

class DocumentArena;
class HeldArena;

// The arena of one tree that each of its values holds (json::parse_document's): it goes with
// the last value built in it. While the tree is built, on one thread, it hands out memory from
// a few large blocks and frees none of it; sealed, it passes every request on to the default
// resource, so its values may be copied, kept and destroyed on any thread.
class CountedArena {
 public:
  // A new arena whose first block holds `first_block` bytes (touched only as far as used).
  explicit CountedArena(std::size_t first_block);
  CountedArena(const CountedArena&) = delete;
  CountedArena& operator=(const CountedArena&) = delete;

  // What the tree is built with.
  const boost::json::storage_ptr& storage() const { return storage_; }
  // Ends the building. Only on the building thread, before any value of the arena reaches
  // another one.
  void seal();

 private:
  boost::json::storage_ptr storage_;
  DocumentArena* arena_;  // Kept alive by storage_ and by every value built in it.
};

// Whether `value` lives in a CountedArena.
bool in_document_arena(const boost::json::value& value);

// An arena held by the owner of one tree instead of by each value
// (json::read_document_uncounted's), taken from the process's pool of released arenas. The
// tree's values do not keep it alive: owner() does, and every copy of it; when the last copy
// goes, the blocks are freed and the arena goes back to the pool for a later tree. On any
// other thread than the building one, and once sealed, it passes every request on to the
// default resource, so a copy of one of its values is the copy's own.
class HeldArenaLease {
 public:
  // Starts building a tree on this thread, with a first block of `first_block` bytes.
  // Precondition: no other held arena builds a tree on this thread now.
  explicit HeldArenaLease(std::size_t first_block);
  // Seals the arena (see seal()), on the thread that built in it.
  ~HeldArenaLease();
  HeldArenaLease(const HeldArenaLease&) = delete;
  HeldArenaLease& operator=(const HeldArenaLease&) = delete;

  // What the tree is built with; it counts no holder.
  boost::json::storage_ptr storage() const;
  // The arena's owner. Precondition: by the time its last copy goes, no value moved out of
  // the tree still lives in the arena.
  const std::shared_ptr<const void>& owner() const { return owner_; }

 private:
  HeldArena* arena_;                   // Never destroyed; back in the pool after owner_.
  std::shared_ptr<const void> owner_;  // Releases the arena with its last copy.
};

// Whether `value` lives in a held arena, which it does not keep alive.
bool in_held_arena(const boost::json::value& value);

// The most free block bytes the store of recycled arenas keeps: a few snapshots of the
// largest library; the rest goes back to the heap.
inline constexpr std::size_t kKeptBytes = 96u << 20;

// A new arena for a large tree that is built, handed on and dropped over and over, such as
// the state snapshot of every action: each allocation takes the next bytes of its current
// block, and every block goes at once, with the last value that holds the arena, back to the
// process's store of freed blocks. Once a few such trees have come and gone, building the next
// takes no new large block from the heap and touches no page it has not touched before. A
// tree may be built on one thread and dropped on another.
boost::json::storage_ptr recycled_arena();

// The bytes of free blocks the store holds now, for tests.
std::size_t recycled_bytes();

}  // namespace morvel_base::json
