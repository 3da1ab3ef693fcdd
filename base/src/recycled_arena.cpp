#include "base/src/recycled_arena.h"

#include <boost/json/memory_resource.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <cstddef>
#include <map>
#include <mutex>
#include <new>
#include <vector>

namespace morvel_base::json {
namespace {

namespace bj = boost::json;

// The first block of an arena; each next one is twice the last, as the monotonic resource
// grows, so the sizes asked for repeat from one tree to the next and a freed block fits the
// next tree's request of its size.
constexpr std::size_t kFirstBlock = 64 * 1024;

// The free blocks, by size. Each block carries its size in a header of its own in front of
// what the arena sees: a monotonic resource does not hand back the size it asked for.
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

}  // namespace

bj::storage_ptr recycled_arena() {
  return bj::make_shared_resource<bj::monotonic_resource>(kFirstBlock, bj::storage_ptr(&store()));
}

std::size_t recycled_bytes() { return store().kept(); }

}  // namespace morvel_base::json
