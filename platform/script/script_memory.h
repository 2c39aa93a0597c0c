#pragma once
// Memory of the script engine's heaps (internal to platform/script).
//
// Every block a heap takes from the system is counted against the heap's limit and linked into the
// heap's own list, so the total is capped and a heap left broken by a fatal error can still be freed
// block by block. Two kinds of reuse keep the engine away from the system allocator:
// - Small blocks are carved from slabs the heap holds and go to per-size free lists when freed: an
//   engine makes and drops thousands of small objects, and a heap that holds one engine after another
//   hands the last one's to the next. The slabs count against the limit whether in use or not.
// - Big blocks a heap gives back go to a cache shared by the heaps of one thread and are handed out
//   again: a big answer passes through several engines in a row, and memory the system has to fault
//   in afresh each time costs more than the work done in it. Kept blocks count for no heap.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tessaly::script_detail {

// Blocks from this size on are kept for reuse when freed.
inline constexpr std::size_t kBigBlock = std::size_t{128} << 10;

// Freed big blocks, waiting to be handed out again. Heaps may be freed on another thread than the one
// whose cache they use, so every use locks; only big blocks come here, so that stays rare.
class BlockCache {
 public:
  // Keeps at most `byteLimit` bytes in at most `countLimit` blocks.
  BlockCache(std::size_t byteLimit, std::size_t countLimit);
  ~BlockCache();
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  // The smallest kept block with room for `least` to `most` bytes, taken out of the cache; null when
  // there is none.
  void* Take(std::size_t least, std::size_t most);
  // The largest kept block with room for `least` to `most` bytes, for a block that is growing.
  void* TakeLargest(std::size_t least, std::size_t most);
  // Keeps `block` (from malloc) for later, or frees it when the cache is full or closed.
  void Keep(void* block);
  // Frees every kept block and keeps none from now on.
  void Close();

 private:
  struct Kept {
    void* block;
    std::size_t size;
  };

  // Takes the block at `at` out (none at the end); the lock is held.
  void* TakeOut(std::vector<Kept>::iterator at);

  std::mutex mutex_;
  std::vector<Kept> kept_;
  std::size_t keptBytes_ = 0;
  std::size_t byteLimit_;
  std::size_t countLimit_;
  bool closed_ = false;
};

// The header in front of every block.
struct alignas(16) BlockHeader {
  // A block from the system: the address of the previous block in its heap's list (0 for the first).
  // A small block: its size class times two, plus one, which no address is.
  std::uintptr_t link;
  // A block from the system: the next block in its heap's list. A free small block: the next free
  // block of its size class.
  BlockHeader* next;
};

// Small blocks, header included, come in steps of 16 bytes up to this size.
inline constexpr std::size_t kSmallBlock = 1024;
inline constexpr std::size_t kSmallClasses = kSmallBlock / sizeof(BlockHeader);

// One heap's account: its limit, what it holds, and every block it holds.
struct HeapMemory {
  std::size_t limit = 0;
  std::size_t used = 0;
  BlockHeader* blocks = nullptr;
  // Where freed big blocks go; none means straight back to the system.
  std::shared_ptr<BlockCache> cache;
  // Free small blocks by size class, the part of the newest slab not yet carved, and the bytes of all
  // slabs.
  std::array<BlockHeader*, kSmallClasses> freeSmall{};
  char* carveAt = nullptr;
  char* carveEnd = nullptr;
  std::size_t slabBytes = 0;
};

// The engine's allocator hooks; `udata` is the HeapMemory. A request that would take the heap past its
// limit fails like an exhausted system.
void* HeapAllocate(void* udata, std::size_t size);
void* HeapReallocate(void* udata, void* pointer, std::size_t size);
void HeapFree(void* udata, void* pointer);

// Frees every block the heap still holds, whatever state the engine left it in.
void FreeAllBlocks(HeapMemory& memory);

}  // namespace tessaly::script_detail
