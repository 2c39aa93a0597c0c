#include "platform/script/script_memory.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__SANITIZE_ADDRESS__)
#define TESSALY_SCRIPT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSALY_SCRIPT_ASAN 1
#endif
#endif
#if defined(TESSALY_SCRIPT_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace tessaly::script_detail {
namespace {

constexpr std::size_t kHeader = sizeof(BlockHeader);
constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();
constexpr std::size_t kSlab = std::size_t{64} << 10;

// Memory that is free but kept is marked unaddressable for the address sanitizer, so that a use after
// free is still caught where the sanitizer sees it.
void MarkFree([[maybe_unused]] void* start, [[maybe_unused]] std::size_t size) {
#if defined(TESSALY_SCRIPT_ASAN)
  ASAN_POISON_MEMORY_REGION(start, size);
#endif
}

void MarkInUse([[maybe_unused]] void* start, [[maybe_unused]] std::size_t size) {
#if defined(TESSALY_SCRIPT_ASAN)
  ASAN_UNPOISON_MEMORY_REGION(start, size);
#endif
}

#ifdef _WIN32
std::size_t SizeOf(const void* block) { return _msize(const_cast<void*>(block)); }
#else
std::size_t SizeOf(const void* block) { return malloc_usable_size(const_cast<void*>(block)); }
#endif

// The engine's allocator hooks hand out raw blocks by design.
// NOLINTBEGIN(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)
BlockHeader* SystemAllocate(std::size_t size) { return static_cast<BlockHeader*>(std::malloc(size)); }
void SystemFree(void* block) {
  if (block != nullptr) {
    MarkInUse(block, SizeOf(block));
  }
  std::free(block);
}
BlockHeader* SystemReallocate(BlockHeader* block, std::size_t size) {
  return static_cast<BlockHeader*>(std::realloc(block, size));
}
// NOLINTEND(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)

// --- Blocks from the system -------------------------------------------------------------------------

BlockHeader* Previous(const BlockHeader* block) {
  return reinterpret_cast<BlockHeader*>(block->link);  // NOLINT(performance-no-int-to-ptr)
}

void SetPrevious(BlockHeader* block, BlockHeader* previous) {
  block->link = reinterpret_cast<std::uintptr_t>(previous);
}

bool Fits(const HeapMemory& memory, std::size_t more) {
  return memory.used <= memory.limit && more <= memory.limit - memory.used;
}

// Whether the heap can hold a block of `size` bytes in place of `replacing` bytes it is giving up.
bool Affords(const HeapMemory& memory, std::size_t size, std::size_t replacing) {
  return size <= replacing || Fits(memory, size - replacing);
}

void Link(HeapMemory& memory, BlockHeader* block) {
  SetPrevious(block, nullptr);
  block->next = memory.blocks;
  if (memory.blocks != nullptr) {
    SetPrevious(memory.blocks, block);
  }
  memory.blocks = block;
  memory.used += SizeOf(block);
}

void Unlink(HeapMemory& memory, BlockHeader* block) {
  BlockHeader* previous = Previous(block);
  if (previous != nullptr) {
    previous->next = block->next;
  } else {
    memory.blocks = block->next;
  }
  if (block->next != nullptr) {
    SetPrevious(block->next, previous);
  }
  memory.used -= SizeOf(block);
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

// A linked block from the cache or the system for `size` bytes (header included).
BlockHeader* AllocateLinked(HeapMemory& memory, std::size_t size) {
  BlockHeader* block = TakeKept(memory, size, 0, false);
  if (block == nullptr) {
    block = NewBlock(memory, size);
  }
  if (block != nullptr) {
    Link(memory, block);
  }
  return block;
}

// Resizes a linked block to `size` bytes (header included), or gives null and leaves it as it was.
BlockHeader* ResizeLinked(HeapMemory& memory, BlockHeader* block, std::size_t size) {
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

// --- Small blocks -----------------------------------------------------------------------------------

bool IsSmall(const BlockHeader* block) { return (block->link & 1U) != 0; }

std::size_t ClassOf(std::size_t size) { return (size - 1) / kHeader; }
std::size_t ClassSize(std::size_t sizeClass) { return (sizeClass + 1) * kHeader; }
std::size_t ClassOf(const BlockHeader* block) { return block->link >> 1U; }

// Starts a new slab to carve small blocks from; what was left of the last one is dropped.
bool NewSlab(HeapMemory& memory) {
  BlockHeader* slab = NewBlock(memory, kSlab);
  if (slab == nullptr) {
    return false;
  }
  Link(memory, slab);
  memory.slabBytes += SizeOf(slab);
  memory.carveAt = reinterpret_cast<char*>(slab + 1);
  memory.carveEnd = reinterpret_cast<char*>(slab) + SizeOf(slab);
  MarkFree(memory.carveAt, static_cast<std::size_t>(memory.carveEnd - memory.carveAt));
  return true;
}

// A small block of the class for `size` bytes (header included): a freed one, or a new one from the
// slab. When the heap cannot afford another slab, it tries a block of its own from the system.
BlockHeader* AllocateSmall(HeapMemory& memory, std::size_t size) {
  const std::size_t sizeClass = ClassOf(size);
  const std::size_t classSize = ClassSize(sizeClass);
  BlockHeader* block = memory.freeSmall[sizeClass];
  if (block != nullptr) {
    memory.freeSmall[sizeClass] = block->next;
  } else {
    if (static_cast<std::size_t>(memory.carveEnd - memory.carveAt) < classSize && !NewSlab(memory)) {
      return AllocateLinked(memory, size);
    }
    block = reinterpret_cast<BlockHeader*>(memory.carveAt);
    memory.carveAt += classSize;
  }
  MarkInUse(block, classSize);
  block->link = sizeClass * 2 + 1;
  block->next = nullptr;
  return block;
}

void FreeSmall(HeapMemory& memory, BlockHeader* block) {
  const std::size_t sizeClass = ClassOf(block);
  MarkFree(block + 1, ClassSize(sizeClass) - kHeader);
  block->next = memory.freeSmall[sizeClass];
  memory.freeSmall[sizeClass] = block;
}

BlockHeader* Allocate(HeapMemory& memory, std::size_t size) {
  return size <= kSmallBlock ? AllocateSmall(memory, size) : AllocateLinked(memory, size);
}

void Free(HeapMemory& memory, BlockHeader* block) {
  if (IsSmall(block)) {
    FreeSmall(memory, block);
  } else {
    Unlink(memory, block);
    GiveBack(memory, block);
  }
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
  MarkInUse(block, at->size);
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
      while (drop < kept_.size() && (kept_.size() - drop >= countLimit_ || keptBytes_ + size > byteLimit_)) {
        keptBytes_ -= kept_[drop].size;
        dropped.push_back(kept_[drop].block);
        ++drop;
      }
      kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(drop));
      kept_.push_back(Kept{block, size});
      keptBytes_ += size;
      MarkFree(block, size);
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

// ---------------------------------------------------------------------------------------------------
// The hooks

void* HeapAllocate(void* udata, std::size_t size) {
  if (size > kUnbounded - kHeader) {
    return nullptr;
  }
  BlockHeader* block = Allocate(*static_cast<HeapMemory*>(udata), size + kHeader);
  return block == nullptr ? nullptr : block + 1;
}

void HeapFree(void* udata, void* pointer) {
  if (pointer != nullptr) {
    Free(*static_cast<HeapMemory*>(udata), static_cast<BlockHeader*>(pointer) - 1);
  }
}

void* HeapReallocate(void* udata, void* pointer, std::size_t size) {
  if (pointer == nullptr) {
    return HeapAllocate(udata, size);
  }
  if (size == 0) {
    HeapFree(udata, pointer);
    return nullptr;
  }
  if (size > kUnbounded - kHeader) {
    return nullptr;
  }
  auto& memory = *static_cast<HeapMemory*>(udata);
  BlockHeader* block = static_cast<BlockHeader*>(pointer) - 1;
  const std::size_t newSize = size + kHeader;
  if (!IsSmall(block)) {
    BlockHeader* moved = ResizeLinked(memory, block, newSize);
    return moved == nullptr ? nullptr : moved + 1;
  }
  const std::size_t oldSize = ClassSize(ClassOf(block));
  if (newSize <= oldSize) {
    return pointer;
  }
  BlockHeader* moved = Allocate(memory, newSize);
  if (moved == nullptr) {
    return nullptr;
  }
  std::memcpy(moved + 1, pointer, oldSize - kHeader);
  FreeSmall(memory, block);
  return moved + 1;
}

void FreeAllBlocks(HeapMemory& memory) {
  while (memory.blocks != nullptr) {
    BlockHeader* block = memory.blocks;
    memory.blocks = block->next;
    GiveBack(memory, block);
  }
  memory.used = 0;
  memory.freeSmall.fill(nullptr);
  memory.carveAt = nullptr;
  memory.carveEnd = nullptr;
  memory.slabBytes = 0;
}

}  // namespace tessaly::script_detail
