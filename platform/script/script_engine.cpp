#include "platform/script/script_engine.h"

#include <duktape.h>

#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>
#if defined(_WIN32)
#include <pthread.h>
#endif

#include "platform/codec/codepage.h"
#include "platform/script/script_memory.h"

namespace tessaly {
namespace {

// ---------------------------------------------------------------------------------------------------
// Text at the engine's boundary: program text is GBK, the engine reads UTF-8 and writes CESU-8.

bool IsAscii(std::string_view text) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  const char* data = text.data();
  std::size_t at = 0;
  // Answers run to megabytes: 32 bytes a step, one test each.
  for (; at + 32 <= text.size(); at += 32) {
    std::uint64_t words[4];
    std::memcpy(words, data + at, sizeof words);
    if (((words[0] | words[1] | words[2] | words[3]) & kHighBits) != 0) {
      return false;
    }
  }
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, data + at, sizeof word);
    if ((word & kHighBits) != 0) {
      return false;
    }
  }
  for (; at < text.size(); ++at) {
    if (static_cast<unsigned char>(data[at]) >= 0x80) {
      return false;
    }
  }
  return true;
}

void AppendUtf8(std::string_view gbk, std::string& out) {
  if (IsAscii(gbk)) {
    out.append(gbk);
  } else {
    out.append(Cp936ToUtf8(gbk));
  }
}

// The UTF-8 form of `gbk`: a view of it when it is ASCII, else a view of `storage`, filled here.
std::string_view Utf8View(std::string_view gbk, std::string& storage) {
  if (IsAscii(gbk)) {
    return gbk;
  }
  storage = Cp936ToUtf8(gbk);
  return storage;
}

// The surrogate encoded in CESU-8 at `at` (ED A0..BF 80..BF), or 0.
unsigned EncodedSurrogateAt(std::string_view text, std::size_t at) {
  if (at + 2 >= text.size() || static_cast<unsigned char>(text[at]) != 0xED) {
    return 0;
  }
  const auto second = static_cast<unsigned char>(text[at + 1]);
  const auto third = static_cast<unsigned char>(text[at + 2]);
  if (second < 0xA0 || second > 0xBF || third < 0x80 || third > 0xBF) {
    return 0;
  }
  return 0xD000u | ((second & 0x3Fu) << 6) | (third & 0x3Fu);
}

// Rewrites CESU-8 as UTF-8: a surrogate pair becomes its four-byte character, a lone surrogate U+FFFD.
std::string JoinSurrogates(std::string_view cesu) {
  std::string out;
  out.reserve(cesu.size());
  std::size_t at = 0;
  while (at < cesu.size()) {
    const unsigned high = EncodedSurrogateAt(cesu, at);
    if (high == 0) {
      out.push_back(cesu[at]);
      ++at;
      continue;
    }
    const unsigned low = EncodedSurrogateAt(cesu, at + 3);
    if (high <= 0xDBFF && low >= 0xDC00) {
      const unsigned character = 0x10000u + ((high - 0xD800u) << 10) + (low - 0xDC00u);
      out.push_back(static_cast<char>(0xF0u | (character >> 18)));
      out.push_back(static_cast<char>(0x80u | ((character >> 12) & 0x3Fu)));
      out.push_back(static_cast<char>(0x80u | ((character >> 6) & 0x3Fu)));
      out.push_back(static_cast<char>(0x80u | (character & 0x3Fu)));
      at += 6;
    } else {
      out.append("\xEF\xBF\xBD");
      at += 3;
    }
  }
  return out;
}

// Program text of a string the engine gives back.
Text FromEngine(const char* data, std::size_t length) {
  const std::string_view text(data, length);
  if (IsAscii(text)) {
    return Text(text);
  }
  if (std::memchr(data, 0xED, length) == nullptr) {
    return Utf8ToCp936(text);
  }
  return Utf8ToCp936(JoinSurrogates(text));
}

// ---------------------------------------------------------------------------------------------------
// Memory and fatal errors. Every heap counts and lists its blocks (script_memory.h); a fatal error
// jumps back to the guarded call that is running and leaves the heap broken for good.

using script_detail::BlockCache;
using script_detail::HeapMemory;

struct HeapState {
  HeapMemory memory;
  std::jmp_buf* fatalJump = nullptr;
  bool broken = false;
};

void* Allocate(void* udata, duk_size_t size) {
  return script_detail::HeapAllocate(&static_cast<HeapState*>(udata)->memory, size);
}

void* Reallocate(void* udata, void* pointer, duk_size_t size) {
  return script_detail::HeapReallocate(&static_cast<HeapState*>(udata)->memory, pointer, size);
}

void Free(void* udata, void* pointer) {
  script_detail::HeapFree(&static_cast<HeapState*>(udata)->memory, pointer);
}

// The engine calls this for an error it cannot recover from and never expects it to return. It jumps
// back to the call into the engine that is running, which gives up the heap; outside such a call
// there is nowhere to go.
void OnFatal(void* udata, const char* /*message*/) {
  auto* state = static_cast<HeapState*>(udata);
  if (state != nullptr && state->fatalJump != nullptr) {
    state->broken = true;
    std::longjmp(*state->fatalJump, 1);
  }
  std::abort();
}

// Runs `step(data)` so that a fatal engine error inside it comes back here as false instead of ending
// the process. The jump back skips destructors, so no object with one may live in this frame, nor in
// `step` across its engine calls.
bool RunGuarded(HeapState& state, void (*step)(void*), void* data) {
  std::jmp_buf jump;
  state.fatalJump = &jump;
#ifdef _WIN32
  // Windows' longjmp unwinds frame by frame like an exception unless the buffer names no frame; this
  // jump skips destructors by design, so the plain jump is the one wanted (the unwinding one hangs
  // on the way through the engine's frames).
  if (_setjmp(jump, nullptr) != 0) {  // NOLINT(cert-err52-cpp)
#else
  if (setjmp(jump) != 0) {  // NOLINT(cert-err52-cpp)
#endif
    state.fatalJump = nullptr;
    return false;
  }
  step(data);
  state.fatalJump = nullptr;
  return true;
}

// ---------------------------------------------------------------------------------------------------
// One call into an engine.

enum class Action { AddCode, Compile, RunCompiled, Eval, ParseJson, Fatal };
enum class Want { None, Text, Number, Boolean, Variant, Bytes };

struct Call {
  Action action;
  Want want;
  std::string_view source;
  std::string_view name;
};

// Brings the answer on top of the stack into the form its kind reads. Runs protected: a conversion
// that throws (an object whose toString fails, a symbol) makes the whole call fail.
void PrepareAnswer(duk_context* context, Want want) {
  if (duk_is_symbol(context, -1) != 0) {
    duk_pop(context);
    duk_push_undefined(context);
    return;
  }
  const duk_int_t type = duk_get_type(context, -1);
  if (want == Want::Text && type != DUK_TYPE_STRING && type != DUK_TYPE_UNDEFINED && type != DUK_TYPE_NULL) {
    duk_to_string(context, -1);
  } else if (want == Want::Number && type == DUK_TYPE_STRING) {
    if (std::isnan(duk_to_number(context, -1))) {
      duk_pop(context);
      duk_push_number(context, 0);
    }
  }
}

// Runs inside duk_safe_call, so errors thrown here come back as its result; they leave by longjmp,
// so only trivially destructible objects live here.
duk_ret_t RunProtected(duk_context* context, void* udata) {
  const Call& call = *static_cast<const Call*>(udata);
  switch (call.action) {
    case Action::AddCode:
      duk_compile_lstring(context, 0, call.source.data(), call.source.size());
      duk_call(context, 0);
      duk_pop(context);
      duk_push_undefined(context);
      break;
    case Action::Compile:
      // Compiled as AddCode compiles, then written out as bytecode instead of run.
      duk_compile_lstring(context, 0, call.source.data(), call.source.size());
      duk_dump_function(context);
      break;
    case Action::RunCompiled: {
      // Bytecode this process wrote itself (see CompiledCode), so it is trusted as the engine requires.
      void* bytes = duk_push_buffer_raw(context, call.source.size(), DUK_BUF_FLAG_NOZERO);
      std::memcpy(bytes, call.source.data(), call.source.size());
      duk_load_function(context);
      duk_call(context, 0);
      duk_pop(context);
      duk_push_undefined(context);
      break;
    }
    case Action::Eval:
      if (call.want == Want::None) {
        duk_eval_lstring_noresult(context, call.source.data(), call.source.size());
        duk_push_undefined(context);
      } else {
        duk_eval_lstring(context, call.source.data(), call.source.size());
      }
      break;
    case Action::ParseJson:
      duk_get_global_string(context, "JSON");
      duk_get_prop_string(context, -1, "parse");
      duk_swap_top(context, -2);
      duk_push_lstring(context, call.source.data(), call.source.size());
      duk_call_method(context, 1);
      duk_put_global_lstring(context, call.name.data(), call.name.size());
      duk_push_undefined(context);
      break;
    case Action::Fatal:
      duk_fatal(context, "fatal error requested");
      break;
  }
  PrepareAnswer(context, call.want);
  return 1;
}

// Copies the answer on top of the stack out of the engine. Only reads: nothing here can throw inside
// the engine.
void ReadAnswer(duk_context* context, Want want, ScriptValue& answer) {
  answer = ScriptValue{};
  switch (duk_get_type(context, -1)) {
    case DUK_TYPE_NULL:
      answer.kind = ScriptValue::Kind::Null;
      break;
    case DUK_TYPE_BOOLEAN:
      answer.kind = ScriptValue::Kind::Boolean;
      answer.boolean = duk_get_boolean(context, -1) != 0;
      break;
    case DUK_TYPE_NUMBER:
      answer.kind = ScriptValue::Kind::Number;
      answer.number = duk_get_number(context, -1);
      break;
    case DUK_TYPE_STRING:
      answer.kind = ScriptValue::Kind::String;
      if (want == Want::Text || want == Want::Variant) {
        duk_size_t length = 0;
        const char* data = duk_get_lstring(context, -1, &length);
        answer.text = FromEngine(data, length);
      }
      break;
    case DUK_TYPE_BUFFER:
      answer.kind = ScriptValue::Kind::Object;
      if (want == Want::Bytes) {
        duk_size_t length = 0;
        const void* data = duk_get_buffer(context, -1, &length);
        answer.text.assign(static_cast<const char*>(data), length);
      }
      break;
    case DUK_TYPE_OBJECT:
    case DUK_TYPE_POINTER:
    case DUK_TYPE_LIGHTFUNC:
      answer.kind = ScriptValue::Kind::Object;
      break;
    default:
      break;
  }
}

struct CallStep {
  duk_context* context;
  const Call* call;
  ScriptValue* answer;
  bool succeeded;
};

void RunCallStep(void* data) {
  auto& step = *static_cast<CallStep*>(data);
  step.succeeded =
      duk_safe_call(step.context, RunProtected, const_cast<Call*>(step.call), 0, 1) == DUK_EXEC_SUCCESS;
  if (step.succeeded) {
    ReadAnswer(step.context, step.call->want, *step.answer);
  }
  duk_set_top(step.context, 0);
}

struct CreateStep {
  HeapState* state;
  duk_context* context;
};

void RunCreateStep(void* data) {
  auto& step = *static_cast<CreateStep*>(data);
  step.context = duk_create_heap(Allocate, Reallocate, Free, step.state, OnFatal);
}

void RunDestroyStep(void* data) { duk_destroy_heap(static_cast<duk_context*>(data)); }

duk_ret_t PushEngineThread(duk_context* context, void* /*udata*/) {
  duk_push_thread_new_globalenv(context);
  return 1;
}

struct StartStep {
  duk_context* heapContext;
  duk_context* engine;
};

// Puts a new engine, a thread with fresh built-ins and a global object of its own, at the bottom of
// the heap context's stack, which keeps it alive.
void RunStartStep(void* data) {
  auto& step = *static_cast<StartStep*>(data);
  if (duk_safe_call(step.heapContext, PushEngineThread, nullptr, 0, 1) == DUK_EXEC_SUCCESS &&
      duk_is_thread(step.heapContext, -1) != 0) {
    step.engine = duk_get_context(step.heapContext, -1);
  } else {
    duk_set_top(step.heapContext, 0);
  }
}

// Lets go of the engine and collects everything it held, cycles included, so that its memory is free
// for the next engine at once.
void RunEndStep(void* data) {
  auto* heapContext = static_cast<duk_context*>(data);
  duk_set_top(heapContext, 0);
  duk_gc(heapContext, 0);
}

// ---------------------------------------------------------------------------------------------------
// Compiled code, kept as bytecode per script text. Every engine of a JsonObject runs the same long
// script first; loading its bytecode costs a fraction of compiling it again. Bytecode depends on the
// text alone, so one copy serves every heap and thread.

class CompiledCode {
 public:
  // Shorter texts compile about as fast as their bytecode loads.
  static constexpr std::size_t kWorthKeeping = 512;
  static constexpr std::size_t kMostKept = 8;

  // Never destroyed, so that engines made while the program ends still find it.
  static CompiledCode& Instance() {
    static auto* instance = new CompiledCode();  // NOLINT(cppcoreguidelines-owning-memory)
    return *instance;
  }

  std::shared_ptr<const std::string> Find(std::string_view source) {
    const std::lock_guard lock(mutex_);
    for (const Entry& entry : entries_) {
      if (entry.source == source) {
        return entry.bytecode;
      }
    }
    return nullptr;
  }

  std::shared_ptr<const std::string> Add(std::string_view source, std::string bytecode) {
    auto kept = std::make_shared<const std::string>(std::move(bytecode));
    const std::lock_guard lock(mutex_);
    if (entries_.size() >= kMostKept) {
      entries_.erase(entries_.begin());
    }
    entries_.push_back(Entry{std::string(source), kept});
    return kept;
  }

 private:
  struct Entry {
    std::string source;
    std::shared_ptr<const std::string> bytecode;
  };

  std::mutex mutex_;
  std::vector<Entry> entries_;
};

// ---------------------------------------------------------------------------------------------------
// A Duktape heap that holds at most one engine at a time. Heaps are pooled per thread: a released
// engine's heap is collected and holds the next engine, with fresh built-ins and globals. Engines
// therefore never share a heap while they live, so a fatal error or an exhausted memory limit stays
// with the engine that had it. The heap stays where it was made: the engine keeps a pointer to its
// state.

class EngineHeap {
 public:
  EngineHeap(std::size_t memoryLimit, std::shared_ptr<BlockCache> cache) {
    state_.memory.limit = memoryLimit;
    state_.memory.cache = std::move(cache);
    CreateStep step{&state_, nullptr};
    if (RunGuarded(state_, RunCreateStep, &step)) {
      context_ = step.context;
    }
  }

  ~EngineHeap() {
    if (context_ != nullptr && !state_.broken) {
      RunGuarded(state_, RunDestroyStep, context_);
    }
    // Whatever a broken heap, or one whose destruction failed, still held.
    script_detail::FreeAllBlocks(state_.memory);
  }

  EngineHeap(const EngineHeap&) = delete;
  EngineHeap& operator=(const EngineHeap&) = delete;
  EngineHeap(EngineHeap&&) = delete;
  EngineHeap& operator=(EngineHeap&&) = delete;

  bool Usable() const { return context_ != nullptr && !state_.broken; }

  // What the heap holds for small blocks, in use or free.
  std::size_t SlabBytes() const { return state_.memory.slabBytes; }

  // Starts this heap's engine under `memoryLimit` (for the whole heap); false when it cannot start.
  bool StartEngine(std::size_t memoryLimit) {
    if (!Usable() || engine_ != nullptr) {
      return false;
    }
    state_.memory.limit = memoryLimit;
    StartStep step{context_, nullptr};
    if (!RunGuarded(state_, RunStartStep, &step)) {
      return false;
    }
    engine_ = step.engine;
    return engine_ != nullptr;
  }

  // Ends the engine and frees what it held; true when the heap can take another engine.
  bool EndEngine() {
    engine_ = nullptr;
    return Usable() && RunGuarded(state_, RunEndStep, context_) && Usable();
  }

  // Runs one call; false when the heap is broken, the call failed or its answer did not convert.
  bool Run(const Call& call, ScriptValue& answer) {
    answer = ScriptValue{};
    if (engine_ == nullptr || state_.broken) {
      return false;
    }
    CallStep step{engine_, &call, &answer, false};
    if (!RunGuarded(state_, RunCallStep, &step)) {
      answer = ScriptValue{};
      return false;
    }
    return step.succeeded;
  }

 private:
  HeapState state_;
  duk_context* context_ = nullptr;
  duk_context* engine_ = nullptr;
};

// The heaps waiting for an engine on one thread, and the big blocks they share.
class HeapPool {
 public:
  static constexpr std::size_t kIdleHeaps = 4;
  // A heap that held more small blocks than this (a document of many small members) goes back to the
  // system instead of waiting with all of them.
  static constexpr std::size_t kIdleSlabBytes = std::size_t{4} << 20;
  static constexpr std::size_t kCachedBytes = std::size_t{64} << 20;
  static constexpr std::size_t kCachedBlocks = 16;

  HeapPool() : cache_(std::make_shared<BlockCache>(kCachedBytes, kCachedBlocks)) {}
  HeapPool(const HeapPool&) = delete;
  HeapPool& operator=(const HeapPool&) = delete;
  ~HeapPool() { Close(); }

  // The calling thread's pool; none once the thread is ending.
  static std::shared_ptr<HeapPool> OfThisThread();

  // A heap for a new engine: an idle one whose free small blocks take at most an eighth of the
  // engine's limit, or a new one.
  std::unique_ptr<EngineHeap> Take(std::size_t memoryLimit) {
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->SlabBytes() <= memoryLimit / 8) {
        std::unique_ptr<EngineHeap> heap = std::move(*it);
        idle_.erase(std::next(it).base());
        return heap;
      }
    }
    return std::make_unique<EngineHeap>(memoryLimit, cache_);
  }

  // Takes back a heap whose engine ended; on the pool's own thread only.
  void GiveBack(std::unique_ptr<EngineHeap> heap) {
    if (heap->EndEngine() && !closed_ && idle_.size() < kIdleHeaps && heap->SlabBytes() <= kIdleSlabBytes) {
      idle_.push_back(std::move(heap));
    }
  }

  // Frees the idle heaps and the kept blocks; heaps still in use are freed when their engines end.
  void Close() {
    closed_ = true;
    idle_.clear();
    cache_->Close();
  }

 private:
  std::shared_ptr<BlockCache> cache_;
  std::vector<std::unique_ptr<EngineHeap>> idle_;
  bool closed_ = false;
};

#if defined(_WIN32)
// mingw-w64 runs the destructors of thread_local objects from a thread-end hook that may come after the
// thread's emulated thread-local storage has been freed, so a thread_local pool would be closed through
// freed memory. The pool is held by a thread key of its own instead, whose destructor is handed the
// pool itself.
// What the key holds once the thread's pool is gone, so that engines made or released during the rest
// of the thread's end do without one.
int poolGone = 0;

pthread_key_t& PoolKey() {
  static pthread_key_t key = [] {
    pthread_key_t made{};
    pthread_key_create(&made, [](void* value) {
      if (value != &poolGone) {
        auto* pool = static_cast<std::shared_ptr<HeapPool>*>(value);
        (*pool)->Close();
        delete pool;  // NOLINT(cppcoreguidelines-owning-memory)
        pthread_setspecific(PoolKey(), &poolGone);
      }
    });
    return made;
  }();
  return key;
}

std::shared_ptr<HeapPool> HeapPool::OfThisThread() {
  void* value = pthread_getspecific(PoolKey());
  if (value == &poolGone) {
    return nullptr;
  }
  if (value == nullptr) {
    value = new std::shared_ptr<HeapPool>(
        std::make_shared<HeapPool>());  // NOLINT(cppcoreguidelines-owning-memory)
    pthread_setspecific(PoolKey(), value);
  }
  return *static_cast<std::shared_ptr<HeapPool>*>(value);
}
#else
// Set once the thread's pool is gone, so that engines made or released during the rest of the
// thread's end do without one.
thread_local bool threadPoolGone = false;

struct ThreadPool {
  std::shared_ptr<HeapPool> pool = std::make_shared<HeapPool>();
  ThreadPool() = default;
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool() {
    pool->Close();
    threadPoolGone = true;
  }
};

std::shared_ptr<HeapPool> HeapPool::OfThisThread() {
  if (threadPoolGone) {
    return nullptr;
  }
  thread_local ThreadPool threadPool;
  return threadPool.pool;
}
#endif

}  // namespace

// ---------------------------------------------------------------------------------------------------
// ScriptSource

ScriptSource& ScriptSource::Append(std::string_view code) {
  AppendUtf8(code, utf8_);
  return *this;
}

ScriptSource& ScriptSource::AppendString(std::string_view value) {
  std::string storage;
  const std::string_view utf8 = Utf8View(value, storage);
  constexpr std::string_view kHex = "0123456789abcdef";
  utf8_.reserve(utf8_.size() + utf8.size() + 2);
  utf8_.push_back('"');
  std::size_t start = 0;
  const auto flush = [&](std::size_t end) { utf8_.append(utf8.substr(start, end - start)); };
  for (std::size_t at = 0; at < utf8.size(); ++at) {
    const auto byte = static_cast<unsigned char>(utf8[at]);
    std::string_view escape;
    char unicode[7] = {'\\', 'u', '0', '0', '0', '0', '\0'};
    std::size_t taken = 1;
    switch (byte) {
      case '"':
        escape = "\\\"";
        break;
      case '\\':
        escape = "\\\\";
        break;
      case '\b':
        escape = "\\b";
        break;
      case '\f':
        escape = "\\f";
        break;
      case '\n':
        escape = "\\n";
        break;
      case '\r':
        escape = "\\r";
        break;
      case '\t':
        escape = "\\t";
        break;
      default:
        if (byte < 0x20) {
          unicode[4] = kHex[byte >> 4];
          unicode[5] = kHex[byte & 0x0F];
          escape = std::string_view(unicode, 6);
        } else if (byte == 0xE2 && at + 2 < utf8.size() && static_cast<unsigned char>(utf8[at + 1]) == 0x80 &&
                   (static_cast<unsigned char>(utf8[at + 2]) == 0xA8 ||
                    static_cast<unsigned char>(utf8[at + 2]) == 0xA9)) {
          // U+2028 and U+2029 end a line inside a script even though JSON allows them in a string.
          escape = static_cast<unsigned char>(utf8[at + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          taken = 3;
        }
        break;
    }
    if (!escape.empty()) {
      flush(at);
      utf8_.append(escape);
      at += taken - 1;
      start = at + 1;
    }
  }
  flush(utf8.size());
  utf8_.push_back('"');
  return *this;
}

// ---------------------------------------------------------------------------------------------------
// The engine behind a handle and its clones: a heap of its own while it lives, used only on the thread
// that made it.

class ScriptEngine::Core {
 public:
  // A started engine, or null when none can be made.
  static std::shared_ptr<Core> Start(std::size_t memoryLimit) {
    std::shared_ptr<HeapPool> pool = HeapPool::OfThisThread();
    if (pool == nullptr) {
      auto heap = std::make_unique<EngineHeap>(memoryLimit, nullptr);
      return heap->StartEngine(memoryLimit) ? std::make_shared<Core>(nullptr, std::move(heap)) : nullptr;
    }
    std::unique_ptr<EngineHeap> heap = pool->Take(memoryLimit);
    if (heap->StartEngine(memoryLimit)) {
      return std::make_shared<Core>(std::move(pool), std::move(heap));
    }
    pool->GiveBack(std::move(heap));
    return nullptr;
  }

  Core(std::shared_ptr<HeapPool> pool, std::unique_ptr<EngineHeap> heap)
      : pool_(std::move(pool)), heap_(std::move(heap)), owner_(std::this_thread::get_id()) {}

  // The heap goes back to its thread's pool; released elsewhere, it is freed where it stands, which
  // touches nothing the owning thread uses.
  ~Core() {
    if (pool_ != nullptr && std::this_thread::get_id() == owner_) {
      pool_->GiveBack(std::move(heap_));
    }
  }

  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  Core(Core&&) = delete;
  Core& operator=(Core&&) = delete;

  // Runs one call; on another thread than the owner's it fails without touching the engine.
  bool Run(const Call& call, ScriptValue& answer) {
    if (std::this_thread::get_id() != owner_) {
      answer = ScriptValue{};
      return false;
    }
    return heap_->Run(call, answer);
  }

 private:
  std::shared_ptr<HeapPool> pool_;
  std::unique_ptr<EngineHeap> heap_;
  std::thread::id owner_;
};

// ---------------------------------------------------------------------------------------------------
// ScriptEngine

ScriptEngine::ScriptEngine() noexcept = default;
ScriptEngine::~ScriptEngine() = default;
ScriptEngine::ScriptEngine(ScriptEngine&& other) noexcept = default;
ScriptEngine& ScriptEngine::operator=(ScriptEngine&& other) noexcept = default;
ScriptEngine::ScriptEngine(std::shared_ptr<Core> core) noexcept : core_(std::move(core)) {}

ScriptEngine ScriptEngine::Create(std::size_t memoryLimit) { return ScriptEngine(Core::Start(memoryLimit)); }

ScriptEngine ScriptEngine::Clone() const { return ScriptEngine(core_); }

void ScriptEngine::Release() { core_.reset(); }

bool ScriptEngine::Empty() const { return core_ == nullptr; }

bool ScriptEngine::AddCode(const ScriptSource& code) const {
  if (core_ == nullptr) {
    return false;
  }
  ScriptValue answer;
  const std::string& source = code.Utf8();
  if (source.size() < CompiledCode::kWorthKeeping) {
    return core_->Run(Call{Action::AddCode, Want::None, source, {}}, answer);
  }
  std::shared_ptr<const std::string> bytecode = CompiledCode::Instance().Find(source);
  if (bytecode == nullptr) {
    // Code that does not compile fails here, before anything runs, as it would in one step.
    if (!core_->Run(Call{Action::Compile, Want::Bytes, source, {}}, answer) || answer.text.empty()) {
      return false;
    }
    bytecode = CompiledCode::Instance().Add(source, std::move(answer.text));
  }
  return core_->Run(Call{Action::RunCompiled, Want::None, *bytecode, {}}, answer);
}

void ScriptEngine::EvalNone(const ScriptSource& script) const {
  ScriptValue answer;
  if (core_ != nullptr) {
    core_->Run(Call{Action::Eval, Want::None, script.Utf8(), {}}, answer);
  }
}

Text ScriptEngine::EvalText(const ScriptSource& script) const {
  ScriptValue answer;
  if (core_ == nullptr || !core_->Run(Call{Action::Eval, Want::Text, script.Utf8(), {}}, answer)) {
    return {};
  }
  return std::move(answer.text);
}

double ScriptEngine::EvalNumber(const ScriptSource& script) const {
  ScriptValue answer;
  if (core_ == nullptr || !core_->Run(Call{Action::Eval, Want::Number, script.Utf8(), {}}, answer)) {
    return 0;
  }
  switch (answer.kind) {
    case ScriptValue::Kind::Number:
      return answer.number;
    case ScriptValue::Kind::Boolean:
      return answer.boolean ? 1 : 0;
    default:
      return 0;
  }
}

bool ScriptEngine::EvalBoolean(const ScriptSource& script) const {
  ScriptValue answer;
  if (core_ == nullptr || !core_->Run(Call{Action::Eval, Want::Boolean, script.Utf8(), {}}, answer)) {
    return false;
  }
  switch (answer.kind) {
    case ScriptValue::Kind::Boolean:
      return answer.boolean;
    case ScriptValue::Kind::Number:
      return answer.number != 0 && !std::isnan(answer.number);
    default:
      return false;
  }
}

ScriptValue ScriptEngine::EvalVariant(const ScriptSource& script) const {
  ScriptValue answer;
  if (core_ == nullptr || !core_->Run(Call{Action::Eval, Want::Variant, script.Utf8(), {}}, answer)) {
    return ScriptValue{};
  }
  return answer;
}

bool ScriptEngine::ParseJsonInto(const Text& variableName, const Text& jsonText) const {
  if (core_ == nullptr) {
    return false;
  }
  std::string nameStorage;
  std::string textStorage;
  const Call call{Action::ParseJson, Want::None, Utf8View(jsonText, textStorage),
                  Utf8View(variableName, nameStorage)};
  ScriptValue answer;
  return core_->Run(call, answer);
}

void ScriptEngine::SimulateFatalError() const {
  ScriptValue answer;
  if (core_ != nullptr) {
    core_->Run(Call{Action::Fatal, Want::None, {}, {}}, answer);
  }
}

}  // namespace tessaly
