#include "base/src/recycled_arena.h"

#include <algorithm>
#include <boost/json/memory_resource.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

namespace morvel_base::json {
namespace {

namespace bj = boost::json;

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

bj::storage_ptr recycled_arena() { return bj::make_shared_resource<BumpArena>(); }

std::size_t recycled_bytes() { return store().kept(); }

}  // namespace morvel_base::json
