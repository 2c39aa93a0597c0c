#include "platform/script/script_engine.h"

#include <duktape.h>
#include <malloc.h>

#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/codec/codepage.h"

namespace tessaly {
namespace {

// ---------------------------------------------------------------------------------------------------
// Text at the engine's boundary: program text is GBK, the engine reads UTF-8 and writes CESU-8.

bool IsAscii(std::string_view text) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  const char* data = text.data();
  std::size_t at = 0;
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
// Memory, through the engine's C allocator interface: every block carries a header that links it into its
// engine's list, so that the engine's total is capped and an engine left broken by a fatal error can still be
// freed block by block.

struct alignas(16) BlockHeader {
  BlockHeader* previous;
  BlockHeader* next;
};

struct HeapState {
  std::size_t limit = 0;
  std::size_t used = 0;
  BlockHeader* blocks = nullptr;
  std::jmp_buf* fatalJump = nullptr;
  bool broken = false;
};

bool Fits(const HeapState& state, std::size_t more) {
  return state.used <= state.limit && more <= state.limit - state.used;
}

void Link(HeapState& state, BlockHeader* block) {
  block->previous = nullptr;
  block->next = state.blocks;
  if (state.blocks != nullptr) {
    state.blocks->previous = block;
  }
  state.blocks = block;
  state.used += malloc_usable_size(block);
}

void Unlink(HeapState& state, BlockHeader* block) {
  if (block->previous != nullptr) {
    block->previous->next = block->next;
  } else {
    state.blocks = block->next;
  }
  if (block->next != nullptr) {
    block->next->previous = block->previous;
  }
  state.used -= malloc_usable_size(block);
}

void* Allocate(void* udata, duk_size_t size) {
  auto& state = *static_cast<HeapState*>(udata);
  if (!Fits(state, size + sizeof(BlockHeader))) {
    return nullptr;
  }
  // The engine's allocator hooks hand out raw blocks by design.
  // NOLINTNEXTLINE(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)
  auto* block = static_cast<BlockHeader*>(std::malloc(size + sizeof(BlockHeader)));
  if (block == nullptr) {
    return nullptr;
  }
  Link(state, block);
  return block + 1;
}

void Free(void* udata, void* pointer) {
  if (pointer == nullptr) {
    return;
  }
  auto& state = *static_cast<HeapState*>(udata);
  BlockHeader* block = static_cast<BlockHeader*>(pointer) - 1;
  Unlink(state, block);
  std::free(block);  // NOLINT(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)
}

void* Reallocate(void* udata, void* pointer, duk_size_t size) {
  if (pointer == nullptr) {
    return Allocate(udata, size);
  }
  if (size == 0) {
    Free(udata, pointer);
    return nullptr;
  }
  auto& state = *static_cast<HeapState*>(udata);
  BlockHeader* block = static_cast<BlockHeader*>(pointer) - 1;
  const std::size_t oldSize = malloc_usable_size(block);
  const std::size_t newSize = size + sizeof(BlockHeader);
  if (newSize > oldSize && !Fits(state, newSize - oldSize)) {
    return nullptr;
  }
  // The block may move: take it out of the list first and put it back wherever it lands.
  Unlink(state, block);
  // NOLINTNEXTLINE(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)
  auto* moved = static_cast<BlockHeader*>(std::realloc(block, newSize));
  if (moved == nullptr) {
    Link(state, block);
    return nullptr;
  }
  Link(state, moved);
  return moved + 1;
}

void FreeAllBlocks(HeapState& state) {
  while (state.blocks != nullptr) {
    BlockHeader* block = state.blocks;
    state.blocks = block->next;
    std::free(block);  // NOLINT(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)
  }
  state.used = 0;
}

// The engine calls this for an error it cannot recover from and never expects it to return. It jumps
// back to the call into the engine that is running, which gives up the engine; outside such a call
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
  if (setjmp(jump) != 0) {  // NOLINT(cert-err52-cpp)
    state.fatalJump = nullptr;
    return false;
  }
  step(data);
  state.fatalJump = nullptr;
  return true;
}

// ---------------------------------------------------------------------------------------------------
// One call into the engine.

enum class Action { AddCode, Eval, ParseJson, Fatal };
enum class Want { None, Text, Number, Boolean, Variant };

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
    case DUK_TYPE_OBJECT:
    case DUK_TYPE_BUFFER:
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
// The heap behind a handle. It stays where it was made: the engine keeps a pointer to its state.

class ScriptEngine::Heap {
 public:
  explicit Heap(std::size_t memoryLimit) {
    state_.limit = memoryLimit;
    CreateStep step{&state_, nullptr};
    if (RunGuarded(state_, RunCreateStep, &step)) {
      context_ = step.context;
    }
  }

  ~Heap() {
    if (context_ != nullptr && !state_.broken) {
      RunGuarded(state_, RunDestroyStep, context_);
    }
    // Whatever a broken engine, or one whose destruction failed, still held.
    FreeAllBlocks(state_);
  }

  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;
  Heap(Heap&&) = delete;
  Heap& operator=(Heap&&) = delete;

  bool Valid() const { return context_ != nullptr; }

  // Runs one call; false when the engine is broken, the call failed or its answer did not convert.
  bool Run(const Call& call, ScriptValue& answer) {
    answer = ScriptValue{};
    if (context_ == nullptr || state_.broken) {
      return false;
    }
    CallStep step{context_, &call, &answer, false};
    if (!RunGuarded(state_, RunCallStep, &step)) {
      answer = ScriptValue{};
      return false;
    }
    return step.succeeded;
  }

 private:
  HeapState state_;
  duk_context* context_ = nullptr;
};

// ---------------------------------------------------------------------------------------------------
// ScriptEngine

ScriptEngine::ScriptEngine() noexcept = default;
ScriptEngine::~ScriptEngine() = default;
ScriptEngine::ScriptEngine(ScriptEngine&& other) noexcept = default;
ScriptEngine& ScriptEngine::operator=(ScriptEngine&& other) noexcept = default;
ScriptEngine::ScriptEngine(std::shared_ptr<Heap> heap) noexcept : heap_(std::move(heap)) {}

ScriptEngine ScriptEngine::Create(std::size_t memoryLimit) {
  auto heap = std::make_shared<Heap>(memoryLimit);
  if (!heap->Valid()) {
    return ScriptEngine();
  }
  return ScriptEngine(std::move(heap));
}

ScriptEngine ScriptEngine::Clone() const { return ScriptEngine(heap_); }

void ScriptEngine::Release() { heap_.reset(); }

bool ScriptEngine::Empty() const { return heap_ == nullptr; }

bool ScriptEngine::AddCode(const ScriptSource& code) const {
  ScriptValue answer;
  return heap_ != nullptr && heap_->Run(Call{Action::AddCode, Want::None, code.Utf8(), {}}, answer);
}

void ScriptEngine::EvalNone(const ScriptSource& script) const {
  ScriptValue answer;
  if (heap_ != nullptr) {
    heap_->Run(Call{Action::Eval, Want::None, script.Utf8(), {}}, answer);
  }
}

Text ScriptEngine::EvalText(const ScriptSource& script) const {
  ScriptValue answer;
  if (heap_ == nullptr || !heap_->Run(Call{Action::Eval, Want::Text, script.Utf8(), {}}, answer)) {
    return {};
  }
  return std::move(answer.text);
}

double ScriptEngine::EvalNumber(const ScriptSource& script) const {
  ScriptValue answer;
  if (heap_ == nullptr || !heap_->Run(Call{Action::Eval, Want::Number, script.Utf8(), {}}, answer)) {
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
  if (heap_ == nullptr || !heap_->Run(Call{Action::Eval, Want::Boolean, script.Utf8(), {}}, answer)) {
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
  if (heap_ == nullptr || !heap_->Run(Call{Action::Eval, Want::Variant, script.Utf8(), {}}, answer)) {
    return ScriptValue{};
  }
  return answer;
}

bool ScriptEngine::ParseJsonInto(const Text& variableName, const Text& jsonText) const {
  if (heap_ == nullptr) {
    return false;
  }
  std::string nameStorage;
  std::string textStorage;
  const Call call{Action::ParseJson, Want::None, Utf8View(jsonText, textStorage),
                  Utf8View(variableName, nameStorage)};
  ScriptValue answer;
  return heap_->Run(call, answer);
}

void ScriptEngine::SimulateFatalError() const {
  ScriptValue answer;
  if (heap_ != nullptr) {
    heap_->Run(Call{Action::Fatal, Want::None, {}, {}}, answer);
  }
}

}  // namespace tessaly
