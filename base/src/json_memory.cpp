#include "base/src/json_memory.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

#include <boost/json/memory_resource.hpp>

namespace morvel_base::json {

namespace bj = boost::json;

// The arena of a CountedArena. While the document is built, on the one thread that parses
// it, it hands out memory from a few large blocks and frees none of it; sealed, it passes
// every request on to the default resource (which any thread may use) and frees only what it
// did not hand out from its blocks. The blocks are immutable once sealed, so the ownership
// test needs no lock.
class DocumentArena final : public bj::memory_resource {
 public:
  // make_shared_resource keeps the arena inside a wrapper of its own: `self` is told where the
  // arena itself is, so that CountedArena can seal it.
  DocumentArena(std::size_t first_block, DocumentArena** self) : next_block_(first_block) {
    *self = this;
  }
  ~DocumentArena() override {
    for (const Block& block : blocks_) {
      ::operator delete(block.start);
    }
  }
  DocumentArena(const DocumentArena&) = delete;
  DocumentArena& operator=(const DocumentArena&) = delete;

  // Ends the building. Called before any value of the arena can reach another thread.
  void seal() { sealed_ = true; }

 private:
  struct Block {
    unsigned char* start;
    std::size_t size;
  };

  static bj::memory_resource* heap() { return bj::storage_ptr().get(); }

  void* do_allocate(std::size_t size, std::size_t alignment) override {
    if (sealed_) {
      return heap()->allocate(size, alignment);
    }
    // Alignments are powers of two.
    const auto aligned = [&] {
      return (reinterpret_cast<std::uintptr_t>(next_) + alignment - 1) & ~(alignment - 1);
    };
    if (next_ == nullptr || aligned() + size > reinterpret_cast<std::uintptr_t>(end_)) {
      grow(size + alignment);
    }
    unsigned char* const at = next_ + (aligned() - reinterpret_cast<std::uintptr_t>(next_));
    next_ = at + size;
    return at;
  }

  void do_deallocate(void* pointer, std::size_t size, std::size_t alignment) override {
    if (!owns(pointer)) {
      heap()->deallocate(pointer, size, alignment);
    }
  }

  bool do_is_equal(const bj::memory_resource& other) const noexcept override {
    return this == &other;
  }

  void grow(std::size_t at_least) {
    const std::size_t size = std::max(next_block_, at_least);
    auto* const start = static_cast<unsigned char*>(::operator new(size));
    blocks_.push_back({start, size});
    next_ = start;
    end_ = start + size;
    next_block_ = size * 2;
  }

  bool owns(const void* pointer) const {
    const auto* const byte = static_cast<const unsigned char*>(pointer);
    return std::any_of(blocks_.begin(), blocks_.end(), [&](const Block& block) {
      return std::less_equal<const unsigned char*>()(block.start, byte) &&
             std::less<const unsigned char*>()(byte, block.start + block.size);
    });
  }

  std::vector<Block> blocks_;
  unsigned char* next_ = nullptr;  // The free part of the last block, up to end_.
  unsigned char* end_ = nullptr;
  std::size_t next_block_;
  bool sealed_ = false;
};

// The arena of a HeldArenaLease. It builds one document at a time, on the thread that reads it,
// from a few large blocks, and frees nothing of what it handed out while its blocks last; on
// any other thread, and once sealed, it passes every request on to the default resource and
// frees only what does not lie in its blocks. Values copied from a document keep pointing at
// the arena that made them, and nothing counts when the last such copy goes, so an arena is
// never destroyed: a released one goes back to a pool that the whole process shares and builds
// a later document. The table of blocks is read under a sequence count, so a copy may be freed
// on any thread while its arena builds another document or releases one.
class HeldArena final : public bj::memory_resource {
 public:
  HeldArena() = default;
  HeldArena(const HeldArena&) = delete;
  HeldArena& operator=(const HeldArena&) = delete;

  // Starts building a document on this thread, with a first block of `first_block` bytes.
  // Precondition: released (or new), and no document being built on this thread.
  void begin(std::size_t first_block) {
    next_ = 0;
    end_ = 0;
    next_block_ = first_block;
    building_ = this;
  }
  // Ends the building, on the thread that began it.
  void seal() { building_ = nullptr; }
  // Frees the blocks. Precondition: sealed, and no value lives in them any more.
  void release() {
    const std::size_t count = count_.load(std::memory_order_relaxed);
    std::array<void*, kMaxBlocks> blocks;
    for (std::size_t i = 0; i < count; ++i) {
      blocks[i] = reinterpret_cast<void*>(starts_[i].load(std::memory_order_relaxed));
    }
    change_table([&] { count_.store(0, std::memory_order_relaxed); });
    for (std::size_t i = 0; i < count; ++i) {
      ::operator delete(blocks[i]);
    }
  }

 private:
  // Each block is twice the last, so a few are always enough; past the last, requests go to
  // the default resource, which frees them as it would any other piece.
  static constexpr std::size_t kMaxBlocks = 24;

  static bj::memory_resource* heap() { return bj::storage_ptr().get(); }

  void* do_allocate(std::size_t size, std::size_t alignment) override {
    if (building_ != this) {
      return heap()->allocate(size, alignment);
    }
    // Alignments are powers of two.
    const std::uintptr_t at = (next_ + alignment - 1) & ~(alignment - 1);
    if (next_ == 0 || at > end_ || end_ - at < size) [[unlikely]] {
      return allocate_in_new_block(size, alignment);
    }
    next_ = at + size;
    return reinterpret_cast<void*>(at);
  }

  void do_deallocate(void* pointer, std::size_t size, std::size_t alignment) override {
    if (!owns(reinterpret_cast<std::uintptr_t>(pointer))) {
      heap()->deallocate(pointer, size, alignment);
    }
  }

  bool do_is_equal(const bj::memory_resource& other) const noexcept override {
    return this == &other;
  }

  // Out of line, so that the common path of do_allocate stays a few instructions.
  [[gnu::noinline]] void* allocate_in_new_block(std::size_t size, std::size_t alignment) {
    const std::size_t count = count_.load(std::memory_order_relaxed);
    if (count == kMaxBlocks) {
      return heap()->allocate(size, alignment);
    }
    const std::size_t block_size = std::max(next_block_, size + alignment);
    const auto start = reinterpret_cast<std::uintptr_t>(::operator new(block_size));
    change_table([&] {
      starts_[count].store(start, std::memory_order_relaxed);
      ends_[count].store(start + block_size, std::memory_order_relaxed);
      count_.store(count + 1, std::memory_order_relaxed);
    });
    end_ = start + block_size;
    next_block_ = block_size * 2;
    const std::uintptr_t at = (start + alignment - 1) & ~(alignment - 1);
    next_ = at + size;
    return reinterpret_cast<void*>(at);
  }

  // A change of the table, by the one thread that builds or releases: the sequence count is
  // odd while it lasts.
  template <typename Change>
  void change_table(Change change) {
    const std::uint64_t sequence = sequence_.load(std::memory_order_relaxed);
    sequence_.store(sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    change();
    sequence_.store(sequence + 2, std::memory_order_release);
  }

  // Whether `address` lies in one of the blocks, read again until no change overlapped it.
  bool owns(std::uintptr_t address) const {
    for (;;) {
      const std::uint64_t before = sequence_.load(std::memory_order_acquire);
      const std::size_t count = std::min(count_.load(std::memory_order_relaxed), kMaxBlocks);
      bool inside = false;
      for (std::size_t i = 0; i < count && !inside; ++i) {
        inside = starts_[i].load(std::memory_order_relaxed) <= address &&
                 address < ends_[i].load(std::memory_order_relaxed);
      }
      std::atomic_thread_fence(std::memory_order_acquire);
      if ((before & 1) == 0 && sequence_.load(std::memory_order_relaxed) == before) {
        return inside;
      }
    }
  }

  // The arena whose document this thread builds now, if any.
  static inline thread_local const HeldArena* building_ = nullptr;

  // The building thread's own: the free part of the last block, up to end_.
  std::uintptr_t next_ = 0;
  std::uintptr_t end_ = 0;
  std::size_t next_block_ = 0;
  // The table of blocks.
  std::atomic<std::uint64_t> sequence_{0};
  std::atomic<std::size_t> count_{0};
  std::array<std::atomic<std::uintptr_t>, kMaxBlocks> starts_{};
  std::array<std::atomic<std::uintptr_t>, kMaxBlocks> ends_{};
};

namespace {

// The released arenas, for the next documents. Never destroyed: values copied from a document
// may still point at its arena while the process ends.
class HeldArenas {
 public:
  HeldArena* take() {
    {
      const std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        HeldArena* const arena = free_.back();
        free_.pop_back();
        return arena;
      }
    }
    return new HeldArena();
  }
  void give_back(HeldArena* arena) noexcept {
    const std::lock_guard lock(mutex_);
    try {
      free_.push_back(arena);
    } catch (const std::bad_alloc&) {
      // No room to note it: it stays out of the pool, as arenas are never destroyed anyway.
    }
  }

 private:
  std::mutex mutex_;
  std::vector<HeldArena*> free_;
};

HeldArenas& held_arenas() {
  static HeldArenas* const arenas = new HeldArenas();
  return *arenas;
}

// ---- Recycled arenas ----

// The first block of an arena; each next one is twice the last (or just large enough for a
// larger request), so the sizes asked for repeat from one tree to the next and a freed block
// fits the next tree's request of its size.
constexpr std::size_t kFirstBlock = 64 * 1024;

// The free blocks, by size. Each block carries its size in a header of its own in front of
// what the arena sees, so that a block is filed by the size it really has.
class BlockStore final : public bj::memory_resource {
 public:
  std::size_t kept() {
    const std::lock_guard lock(mutex_);
    return kept_;
  }

 private:
  static constexpr std::size_t kHeader = alignof(std::max_align_t);

  void* do_allocate(std::size_t size, std::size_t alignment) override {
    if (alignment > kHeader) {
      return ::operator new(size, std::align_val_t(alignment));
    }
    {
      const std::lock_guard lock(mutex_);
      const auto found = free_.find(size);
      if (found != free_.end() && !found->second.empty()) {
        unsigned char* const block = found->second.back();
        found->second.pop_back();
        kept_ -= size;
        return block + kHeader;
      }
    }
    auto* const block = static_cast<unsigned char*>(::operator new(kHeader + size));
    ::new (block) std::size_t(size);
    return block + kHeader;
  }

  void do_deallocate(void* pointer, std::size_t, std::size_t alignment) noexcept override {
    if (alignment > kHeader) {
      ::operator delete(pointer, std::align_val_t(alignment));
      return;
    }
    unsigned char* const block = static_cast<unsigned char*>(pointer) - kHeader;
    const std::size_t size = *std::launder(reinterpret_cast<std::size_t*>(block));
    {
      const std::lock_guard lock(mutex_);
      if (kept_ + size <= kKeptBytes) {
        try {
          free_[size].push_back(block);
          kept_ += size;
          return;
        } catch (const std::bad_alloc&) {
          // No room to note it: the block goes back to the heap.
        }
      }
    }
    ::operator delete(block);
  }

  bool do_is_equal(const bj::memory_resource& other) const noexcept override {
    return this == &other;
  }

  std::mutex mutex_;
  std::map<std::size_t, std::vector<unsigned char*>> free_;
  std::size_t kept_ = 0;
};

// Never destroyed: a tree may be dropped while the process ends.
BlockStore& store() {
  static BlockStore* const blocks = new BlockStore();
  return *blocks;
}

// The arena itself: each request takes the next bytes of the current block, a new block
// (twice the last) when they do not fit; nothing is freed before the arena goes, and then
// every block goes back to the store. A copy of a large tree asks for one small piece per
// value, so the common path is a few instructions: round up, compare, bump.
class BumpArena final : public bj::memory_resource {
 public:
  BumpArena() = default;
  ~BumpArena() override {
    while (last_ != nullptr) {
      Block* const previous = last_->previous;
      store().deallocate(last_, last_->size, alignof(std::max_align_t));
      last_ = previous;
    }
  }
  BumpArena(const BumpArena&) = delete;
  BumpArena& operator=(const BumpArena&) = delete;

 private:
  // In front of each block's bytes: the block before it, for the release.
  struct Block {
    Block* previous;
    std::size_t size;
  };

  void* do_allocate(std::size_t size, std::size_t alignment) override {
    // Alignments are powers of two.
    const std::uintptr_t at = (next_ + alignment - 1) & ~(alignment - 1);
    if (next_ == 0 || at > end_ || end_ - at < size) [[unlikely]] {
      return allocate_in_new_block(size, alignment);
    }
    next_ = at + size;
    return reinterpret_cast<void*>(at);
  }

  void do_deallocate(void*, std::size_t, std::size_t) noexcept override {}

  bool do_is_equal(const bj::memory_resource& other) const noexcept override {
    return this == &other;
  }

  // Out of line, so that the common path of do_allocate stays a few instructions.
  [[gnu::noinline]] void* allocate_in_new_block(std::size_t size, std::size_t alignment) {
    const std::size_t needed = sizeof(Block) + alignment + size;
    const std::size_t block_size = std::max(next_block_, needed);
    void* const bytes = store().allocate(block_size, alignof(std::max_align_t));
    last_ = ::new (bytes) Block{last_, block_size};
    next_ = reinterpret_cast<std::uintptr_t>(last_ + 1);
    end_ = reinterpret_cast<std::uintptr_t>(bytes) + block_size;
    next_block_ = block_size * 2;
    const std::uintptr_t at = (next_ + alignment - 1) & ~(alignment - 1);
    next_ = at + size;
    return reinterpret_cast<void*>(at);
  }

  Block* last_ = nullptr;
  std::uintptr_t next_ = 0;  // The free part of the last block, up to end_.
  std::uintptr_t end_ = 0;
  std::size_t next_block_ = kFirstBlock;
};

}  // namespace
}  // namespace morvel_base::json

// Values of the arena need not be freed one by one.
template <>
struct boost::json::is_deallocate_trivial<morvel_base::json::BumpArena> : std::true_type {};

namespace morvel_base::json {

CountedArena::CountedArena(std::size_t first_block)
    : storage_(bj::make_shared_resource<DocumentArena>(first_block, &arena_)) {}

void CountedArena::seal() { arena_->seal(); }

bool in_document_arena(const bj::value& value) {
  // What storage().get() gives for an arena of make_shared_resource: Boost's wrapper of it.
  using Shared = bj::detail::shared_resource_impl<DocumentArena>;
  return dynamic_cast<const Shared*>(value.storage().get()) != nullptr;
}

HeldArenaLease::HeldArenaLease(std::size_t first_block)
    : arena_(held_arenas().take()),
      // Made before the building begins: should it fail, the arena goes back at once.
      owner_(arena_, [](const void* held) {
        auto* const released = const_cast<HeldArena*>(static_cast<const HeldArena*>(held));
        released->release();
        held_arenas().give_back(released);
      }) {
  arena_->begin(first_block);
}

HeldArenaLease::~HeldArenaLease() { arena_->seal(); }

bj::storage_ptr HeldArenaLease::storage() const { return bj::storage_ptr(arena_); }

bool in_held_arena(const bj::value& value) {
  return dynamic_cast<const HeldArena*>(value.storage().get()) != nullptr;
}

bj::storage_ptr recycled_arena() { return bj::make_shared_resource<BumpArena>(); }

std::size_t recycled_bytes() { return store().kept(); }

}  // namespace morvel_base::json
