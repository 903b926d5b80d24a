/*
 * Runs user scripts in a Duktape heap whose memory and run time are both capped. New creates the
 * heap with the allocators below and the State as their user data, Install evaluates program text,
 * and Call looks up a global function, passes its arguments and brings the result back as JSON
 * text. The allocators keep the State's byte count in step with the live blocks, while Install and
 * Call set the deadline that the time check reads.
 */
#include "driver/mqtt/script_host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <duktape.h>

namespace corvane::driver::mqtt {

struct ScriptHost::State {
  Limits limits;
  duk_context* ctx = nullptr;
  // Sum of the sizes the interpreter asked for; the size headers are not counted.
  size_t used = 0;
  // max() stands for no limit, the state between runs.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

}  // namespace corvane::driver::mqtt

// The execution-time check compiled into our Duktape build: true ends the running script with a
// RangeError. Duktape calls it often from the bytecode executor.
extern "C" int corvane_duk_exec_timeout(void* udata) {
  auto* s = static_cast<corvane::driver::mqtt::ScriptHost::State*>(udata);
  return s && std::chrono::steady_clock::now() > s->deadline;
}

namespace corvane::driver::mqtt {

namespace {

using State = ScriptHost::State;

// Heap blocks carry their size in front, so the heap total is known and capped.
constexpr size_t kHead = alignof(std::max_align_t);

void* Alloc(void* udata, duk_size_t size) {
  auto* s = static_cast<State*>(udata);
  if (size == 0) return nullptr;
  // used never exceeds Heap, so this subtraction cannot wrap, whereas used + size could. With a
  // heap of 100 and 90 used, a request for 10 passes and one for 11 fails.
  if (size > s->limits.Heap - s->used) return nullptr;
  auto* p = static_cast<unsigned char*>(std::malloc(kHead + size));
  if (!p) return nullptr;
  std::memcpy(p, &size, sizeof size);
  s->used += size;
  // The header is as long as the strictest basic alignment, so the address behind it is aligned
  // like malloc's own.
  return p + kHead;
}

void Free(void* udata, void* ptr) {
  if (!ptr) return;
  auto* s = static_cast<State*>(udata);
  auto* p = static_cast<unsigned char*>(ptr) - kHead;
  size_t size;
  std::memcpy(&size, p, sizeof size);
  s->used -= size;
  std::free(p);
}

void* Realloc(void* udata, void* ptr, duk_size_t size) {
  auto* s = static_cast<State*>(udata);
  if (!ptr) return Alloc(udata, size);
  if (size == 0) {
    Free(udata, ptr);
    return nullptr;
  }
  auto* p = static_cast<unsigned char*>(ptr) - kHead;
  size_t old;
  std::memcpy(&old, p, sizeof old);
  // Only growth is held against the cap. On either failure the old block, its header and the count
  // stay as they were, so the interpreter can go on using it.
  if (size > old && size - old > s->limits.Heap - s->used) return nullptr;
  auto* q = static_cast<unsigned char*>(std::realloc(p, kHead + size));
  if (!q) return nullptr;
  std::memcpy(q, &size, sizeof size);
  s->used = s->used - old + size;
  return q + kHead;
}

// Reached only for an error outside every protected call, which this host never makes.
[[noreturn]] void Fatal(void*, const char* msg) {
  std::fprintf(stderr, "script interpreter fatal error: %s\n", msg ? msg : "");
  std::abort();
}

// Converts the top value in place without throwing and leaves it on the stack; the caller copies
// the text first and pops afterwards.
std::string TopText(duk_context* ctx) {
  const char* t = duk_safe_to_string(ctx, -1);
  return t ? t : "";
}

struct CallArgs {
  std::string_view name;
  std::span<const ScriptArg> args;
};

// [] -> [JSON text or undefined]
duk_ret_t CallSafe(duk_context* ctx, void* udata) {
  auto* a = static_cast<CallArgs*>(udata);
  duk_push_global_object(ctx);
  duk_get_prop_lstring(ctx, -1, a->name.data(), a->name.size());
  // Errors raised from here on, including bad JSON in an argument, unwind to duk_safe_call in Call
  // and become its error text.
  if (!duk_is_function(ctx, -1)) {
    return duk_error(ctx, DUK_ERR_REFERENCE_ERROR, "%s is not defined", std::string(a->name).c_str());
  }
  for (const auto& arg : a->args) {
    duk_push_lstring(ctx, arg.Text.data(), arg.Text.size());
    if (arg.Json) duk_json_decode(ctx, -1);
  }
  duk_call(ctx, static_cast<duk_idx_t>(a->args.size()));
  // undefined is left unencoded so that Call can tell "no result" from null, which becomes the
  // text "null".
  if (!duk_is_undefined(ctx, -1)) duk_json_encode(ctx, -1);  // a function or symbol encodes to undefined
  return 1;
}

// Arms the time limit for one scope and disarms it on every way out, so an early return leaves no
// stale deadline behind.
class Deadline {
 public:
  Deadline(State& s) : s_(s) { s_.deadline = std::chrono::steady_clock::now() + s_.limits.Run; }
  ~Deadline() { s_.deadline = std::chrono::steady_clock::time_point::max(); }

 private:
  State& s_;
};

}  // namespace

ScriptHost::ScriptHost(std::unique_ptr<State> s) : state_(std::move(s)) {}

ScriptHost::~ScriptHost() {
  // The heap goes first: destroying it calls Free, which still needs the State that the member
  // releases afterwards.
  if (state_ && state_->ctx) duk_destroy_heap(state_->ctx);
}

Result<std::unique_ptr<ScriptHost>> ScriptHost::New(Limits limits) {
  auto s = std::make_unique<State>();
  // Must precede heap creation, which already allocates through Alloc and is held to this cap.
  s->limits = limits;
  s->ctx = duk_create_heap(Alloc, Realloc, Free, s.get(), Fatal);
  if (!s->ctx) return Fail("script interpreter could not be created");
  return std::unique_ptr<ScriptHost>(new ScriptHost(std::move(s)));
}

Result<> ScriptHost::Install(std::string_view program) {
  duk_context* ctx = state_->ctx;
  Deadline d(*state_);
  if (duk_peval_lstring(ctx, program.data(), program.size()) != 0) {
    std::string e = TopText(ctx);
    duk_pop(ctx);
    return Fail(e);
  }
  // Only the program's completion value is popped; functions it declared remain on the global
  // object for Call.
  duk_pop(ctx);
  return {};
}

Result<std::optional<OrderedJson>> ScriptHost::Call(std::string_view name, std::span<const ScriptArg> args) {
  duk_context* ctx = state_->ctx;
  CallArgs a{name, args};
  std::string out;
  bool undefined = false;
  {
    Deadline d(*state_);
    // Zero arguments and one result: success or failure, exactly one value is left on the stack,
    // and each path pops it once.
    if (duk_safe_call(ctx, CallSafe, &a, 0, 1) != DUK_EXEC_SUCCESS) {
      std::string e = TopText(ctx);
      duk_pop(ctx);
      return Fail(e);
    }
    undefined = duk_is_undefined(ctx, -1);
    if (!undefined) {
      duk_size_t n = 0;
      const char* t = duk_get_lstring(ctx, -1, &n);
      // Copied before the pop, because the text belongs to the value on the stack.
      out.assign(t ? t : "", n);
    }
    duk_pop(ctx);
  }
  if (undefined) return std::optional<OrderedJson>();
  auto j = ParseJson(out);
  if (!j) return Fail(j.error());
  return std::optional<OrderedJson>(std::move(*j));
}

}  // namespace corvane::driver::mqtt
