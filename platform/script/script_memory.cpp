#include "platform/script/script_memory.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace tessaly::script_detail {
namespace {

constexpr std::size_t kHeader = sizeof(BlockHeader);
constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// The engine's allocator hooks hand out raw blocks by design.
// NOLINTBEGIN(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)
BlockHeader* SystemAllocate(std::size_t size) { return static_cast<BlockHeader*>(std::malloc(size)); }
void SystemFree(void* block) { std::free(block); }
BlockHeader* SystemReallocate(BlockHeader* block, std::size_t size) {
  return static_cast<BlockHeader*>(std::realloc(block, size));
}
// NOLINTEND(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)

std::size_t SizeOf(const void* block) { return malloc_usable_size(const_cast<void*>(block)); }

bool Fits(const HeapMemory& memory, std::size_t more) {
  return memory.used <= memory.limit && more <= memory.limit - memory.used;
}

void Link(HeapMemory& memory, BlockHeader* block) {
  block->previous = nullptr;
  block->next = memory.blocks;
  if (memory.blocks != nullptr) {
    memory.blocks->previous = block;
  }
  memory.blocks = block;
  memory.used += SizeOf(block);
}

void Unlink(HeapMemory& memory, BlockHeader* block) {
  if (block->previous != nullptr) {
    block->previous->next = block->next;
  } else {
    memory.blocks = block->next;
  }
  if (block->next != nullptr) {
    block->next->previous = block->previous;
  }
  memory.used -= SizeOf(block);
}

// Whether the heap can hold a block of `size` bytes in place of `replacing` bytes it is giving up.
bool Affords(const HeapMemory& memory, std::size_t size, std::size_t replacing) {
  return size <= replacing || Fits(memory, size - replacing);
}

// Gives a block that is not linked back: big ones to the cache, the rest to the system.
void GiveBack(const HeapMemory& memory, BlockHeader* block) {
  if (memory.cache != nullptr && SizeOf(block) >= kBigBlock) {
    memory.cache->Keep(block);
  } else {
    SystemFree(block);
  }
}

// A kept block for `least` bytes that the heap can afford on top of `replacing` bytes it is about to
// give up; null when there is none. A kept block may be bigger than asked for as long as the excess
// leaves most of the heap's room to the rest, so that its limit goes as far as without the cache: the
// smallest one, up to twice the size asked for, or with `growing` (a block the engine enlarges step by
// step, such as a long string being built) the largest one, so that it need not move again.
BlockHeader* TakeKept(const HeapMemory& memory, std::size_t least, std::size_t replacing, bool growing) {
  if (memory.cache == nullptr || least < kBigBlock) {
    return nullptr;
  }
  const std::size_t room = memory.limit - std::min(memory.limit, memory.used) + replacing;
  const std::size_t most = std::max(least, std::min(growing ? kUnbounded : 2 * least, room / 4));
  auto* block = static_cast<BlockHeader*>(growing ? memory.cache->TakeLargest(least, most)
                                                  : memory.cache->Take(least, most));
  if (block != nullptr && !Affords(memory, SizeOf(block), replacing)) {
    memory.cache->Keep(block);
    return nullptr;
  }
  return block;
}

// A new block of `size` bytes (header included) from the system, when the heap can afford it.
BlockHeader* NewBlock(const HeapMemory& memory, std::size_t size) {
  if (!Affords(memory, size, 0)) {
    return nullptr;
  }
  BlockHeader* block = SystemAllocate(size);
  if (block != nullptr && !Affords(memory, SizeOf(block), 0)) {
    SystemFree(block);
    return nullptr;
  }
  return block;
}

// Resizes the block to `size` bytes (header included), or gives null and leaves it as it was.
BlockHeader* Resize(HeapMemory& memory, BlockHeader* block, std::size_t size) {
  const std::size_t oldSize = SizeOf(block);
  if (oldSize >= kBigBlock || size >= kBigBlock) {
    // A big block stays where it is while it fits and is not mostly empty.
    if (size <= oldSize && size >= oldSize / 4) {
      return block;
    }
    // A kept block takes its place when there is one.
    BlockHeader* kept = TakeKept(memory, size, oldSize, size > oldSize);
    if (kept != nullptr) {
      std::memcpy(kept + 1, block + 1, std::min(oldSize, size) - kHeader);
      Unlink(memory, block);
      GiveBack(memory, block);
      Link(memory, kept);
      return kept;
    }
  }
  if (!Affords(memory, size, oldSize)) {
    return nullptr;
  }
  // The block may move: take it out of the list first and put it back wherever it lands.
  Unlink(memory, block);
  BlockHeader* moved = SystemReallocate(block, size);
  if (moved == nullptr) {
    Link(memory, block);
    return nullptr;
  }
  Link(memory, moved);
  return moved;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// BlockCache

BlockCache::BlockCache(std::size_t byteLimit, std::size_t countLimit)
    : byteLimit_(byteLimit), countLimit_(countLimit) {}

BlockCache::~BlockCache() { Close(); }

void* BlockCache::Take(std::size_t least, std::size_t most) {
  const std::lock_guard lock(mutex_);
  auto best = kept_.end();
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->size >= least && it->size <= most && (best == kept_.end() || it->size < best->size)) {
      best = it;
    }
  }
  return TakeOut(best);
}

void* BlockCache::TakeLargest(std::size_t least, std::size_t most) {
  const std::lock_guard lock(mutex_);
  auto best = kept_.end();
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->size >= least && it->size <= most && (best == kept_.end() || it->size > best->size)) {
      best = it;
    }
  }
  return TakeOut(best);
}

void* BlockCache::TakeOut(std::vector<Kept>::iterator at) {
  if (at == kept_.end()) {
    return nullptr;
  }
  void* block = at->block;
  keptBytes_ -= at->size;
  kept_.erase(at);
  return block;
}

void BlockCache::Keep(void* block) {
  const std::size_t size = SizeOf(block);
  std::vector<void*> dropped;
  {
    const std::lock_guard lock(mutex_);
    if (closed_ || size > byteLimit_ || countLimit_ == 0) {
      dropped.push_back(block);
    } else {
      // The longest kept make room first.
      std::size_t drop = 0;
      while (drop < kept_.size() &&
             (kept_.size() - drop >= countLimit_ || keptBytes_ + size > byteLimit_)) {
        keptBytes_ -= kept_[drop].size;
        dropped.push_back(kept_[drop].block);
        ++drop;
      }
      kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(drop));
      kept_.push_back(Kept{block, size});
      keptBytes_ += size;
    }
  }
  for (void* old : dropped) {
    SystemFree(old);
  }
}

void BlockCache::Close() {
  std::vector<Kept> dropped;
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(kept_);
    keptBytes_ = 0;
  }
  for (const Kept& kept : dropped) {
    SystemFree(kept.block);
  }
}

std::size_t BlockCache::KeptBytes() {
  const std::lock_guard lock(mutex_);
  return keptBytes_;
}

// ---------------------------------------------------------------------------------------------------
// The hooks

void* HeapAllocate(void* udata, std::size_t size) {
  auto& memory = *static_cast<HeapMemory*>(udata);
  if (size > kUnbounded - kHeader) {
    return nullptr;
  }
  const std::size_t total = size + kHeader;
  BlockHeader* block = TakeKept(memory, total, 0, false);
  if (block == nullptr) {
    block = NewBlock(memory, total);
  }
  if (block == nullptr) {
    return nullptr;
  }
  Link(memory, block);
  return block + 1;
}

void HeapFree(void* udata, void* pointer) {
  if (pointer == nullptr) {
    return;
  }
  auto& memory = *static_cast<HeapMemory*>(udata);
  BlockHeader* block = static_cast<BlockHeader*>(pointer) - 1;
  Unlink(memory, block);
  GiveBack(memory, block);
}

void* HeapReallocate(void* udata, void* pointer, std::size_t size) {
  if (pointer == nullptr) {
    return HeapAllocate(udata, size);
  }
  if (size == 0) {
    HeapFree(udata, pointer);
    return nullptr;
  }
  auto& memory = *static_cast<HeapMemory*>(udata);
  if (size > kUnbounded - kHeader) {
    return nullptr;
  }
  BlockHeader* moved = Resize(memory, static_cast<BlockHeader*>(pointer) - 1, size + kHeader);
  return moved == nullptr ? nullptr : moved + 1;
}

void FreeAllBlocks(HeapMemory& memory) {
  while (memory.blocks != nullptr) {
    BlockHeader* block = memory.blocks;
    memory.blocks = block->next;
    GiveBack(memory, block);
  }
  memory.used = 0;
}

}  // namespace tessaly::script_detail
