// Evaluator throughput: a typical condition, a text join and a LET, with the
// heap allocations counted per evaluation after warm-up (operator new is
// replaced in this program). With Lua 5.4 found, the same condition runs in
// a Lua loop for comparison. Prints figures; never fails.
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/report.h"
#include "vm/command_contract.h"
#include "vm/evaluator.h"
#include "vm/variable_commands.h"
#include "vm/variables.h"

#if KAVRO_HAVE_LUA
extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}
#endif

namespace {
// Both allocating forms of operator new below bump this counter, so it sees C++ allocations from
// the whole program but not direct malloc calls. Relaxed order is enough because nothing else is
// published through it.
std::atomic<uint64_t> g_allocations{0};
}

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc may answer a zero-byte request with null, which would look like exhaustion here and
  // throw; asking for one byte keeps the operator's promise of a non-null result.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Forwards to the single-object form, so an array allocation is counted once and not twice.
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
// Every form of delete must end in free, because each replaced new takes its memory from malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

using namespace kavro::vm;
using Bytes = std::vector<uint8_t>;

namespace {

// Encodes one token: the opcode byte, the payload length as two bytes with the low one first, then
// the payload. T(')') gives ')' 0 0, and I(3) gives 'I' 4 0 3 0 0 0. A payload must stay below
// 65,536 bytes for its length to fit.
Bytes T(uint8_t op, const Bytes& p = {}) {
  Bytes b{op, static_cast<uint8_t>(p.size()), static_cast<uint8_t>(p.size() >> 8)};
  b.insert(b.end(), p.begin(), p.end());
  return b;
}
// Joining tokens with + lets main spell expressions in postfix order: operands first, then the
// operator that takes them.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes I(int32_t v) { return T('I', {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); }
// The number follows '$' with its low byte first: 1001 is 0x3E9, so H(1001) is 'H' 3 0 '$' E9 03.
// V differs only in its opcode, and in the expressions below it is followed by index tokens and a
// closing ')'.
Bytes H(uint16_t v) { return T('H', {'$', uint8_t(v), uint8_t(v >> 8)}); }
Bytes V(uint16_t v) { return T('V', {'$', uint8_t(v), uint8_t(v >> 8)}); }
// The quotes are part of the payload, so M("x") carries three bytes. The text goes in as it is,
// without escaping.
Bytes M(const std::string& s) {
  Bytes p{'\''};
  p.insert(p.end(), s.begin(), s.end());
  p.push_back('\'');
  return T('M', p);
}
Bytes Op(char c) { return T(static_cast<uint8_t>(c)); }

// Takes the body as a template parameter, so no std::function call or allocation is mixed into the
// figures. The allocation counter is read outside the two clock readings. Iterations must be above
// zero, as both averages divide by it; 50 ns per call prints as 20,000,000 evals/s.
template <typename F>
void Measure(const char* what, int64_t iterations, F&& body) {
  for (int k = 0; k < 1000; ++k) body();  // warm-up: string buffers allocated
  const uint64_t before = g_allocations.load();
  const auto t0 = std::chrono::steady_clock::now();
  for (int64_t k = 0; k < iterations; ++k) body();
  const auto t1 = std::chrono::steady_clock::now();
  const uint64_t allocs = g_allocations.load() - before;
  const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(iterations);
  std::printf("%-34s %8.2f ns/eval  %12.0f evals/s  %.4f allocations/eval\n", what, ns, 1e9 / ns,
              static_cast<double>(allocs) / static_cast<double>(iterations));
}

void Quiet(int32_t, uint8_t, bool, va_list) {}

}  // namespace

int main() {
  kavro::ReportHandlers h;
  h.report = Quiet;
  kavro::SetReportHandlers(h);
  CreateVariableTable(1100);
  VariableRecord* a = FindVariable(1000);
  a->dim_count = 1;
  a->dims[0] = 16;
  CreateIntVariable(1000, 5);  // a[16]
  CreateIntVariable(1001, 3);  // i
  CreateDoubleVariable(1002, 2.5);  // b
  CreateTextVariable(1003, "x", 1);  // s
  CreateIntVariable(1004, 0);  // counter

  // a[i] + 3 > b && s == 'x'
  const Bytes cond = V(1000) + H(1001) + T(')') + I(3) + Op('+') + H(1002) + Op('>') + H(1003) + M("x") + Op('=') +
                     Op('&');
  // 'name: ' + s + ' (' + s + ')'
  const Bytes join = M("name: ") + H(1003) + Op('+') + M(" (") + Op('+') + H(1003) + Op('+') + M(")") + Op('+');
  const int64_t n = 5'000'000;
  // Results are added to a volatile, so the compiler has to produce each one and cannot drop the
  // evaluator calls.
  volatile int64_t sink = 0;
  Measure("condition, integer family", n, [&] { sink = sink + kIntEvaluators[1](cond.data(), cond.size()); });
  Measure("condition, double family", n, [&] { sink = sink + static_cast<int64_t>(kDoubleEvaluators[2](cond.data(), cond.size())); });
  char text[kStringBufferSize];
  Measure("text join (4 joins)", n, [&] { sink = sink + kTextEvaluators[3](text, join.data(), join.size()); });

  // A CompiledArg holds a bare pointer into the token bytes, so the vectors assigned to expr must
  // outlive every Measure call that uses them.
  CompiledArg target, value;
  const Bytes tgt = H(1004), one = I(1);
  target.selector = 1;
  target.op = 1;  // +=
  target.expr = tgt.data();
  target.length = static_cast<uint32_t>(tgt.size());
  value.selector = 1;
  value.expr = one.data();
  value.length = static_cast<uint32_t>(one.size());
  Measure("LET counter += 1 (no dispatch)", n, [&] { ExecuteLet(target, value); });
  // The same pointer is passed by address on every call, which lets the decoded form last from one
  // iteration to the next. It starts null for a LET that has not been decoded yet.
  void* cache = nullptr;
  Measure("LET counter += 1, decoded form", n, [&] { ExecuteLetCached(target, value, &cache); });
  ReleaseLetForm(cache);

  // t[i % 16] = i, as the loop benchmark of the executor does it.
  CompiledArg elem_target = target, elem_value = value;
  const Bytes etgt = V(1000) + H(1001) + I(16) + Op('%') + T(')'), eval = H(1001);
  // The copy inherited the += of the counter LET; 0 turns it into the plain store that the label
  // names.
  elem_target.op = 0;
  elem_target.expr = etgt.data();
  elem_target.length = static_cast<uint32_t>(etgt.size());
  elem_value.expr = eval.data();
  elem_value.length = static_cast<uint32_t>(eval.size());
  Measure("LET t[i % 16] = i (general)", n, [&] { ExecuteLet(elem_target, elem_value); });
  // A decoded form belongs to one target and value pair, so the pointer released above must not be
  // carried into this LET.
  cache = nullptr;
  Measure("LET t[i % 16] = i, decoded form", n, [&] { ExecuteLetCached(elem_target, elem_value, &cache); });
  ReleaseLetForm(cache);

  // These stores change s from 'x' to 'yz', so they too have to follow the condition, which
  // compares s with 'x'.
  CompiledArg text_target = target, text_value = value;
  const Bytes stgt = H(1003), sval = M("yz");
  text_target.op = 0;
  text_target.expr = stgt.data();
  text_target.length = static_cast<uint32_t>(stgt.size());
  text_value.expr = sval.data();
  text_value.length = static_cast<uint32_t>(sval.size());
  Measure("LET s = 'yz' (text store)", n, [&] { ExecuteLet(text_target, text_value); });
  // The two counter loops each run 1,000 warm-up and 5,000,000 timed calls, so the counter reads
  // 10,002,000 when every += 1 has taken effect.
  std::printf("(sink %lld, counter %lld)\n", static_cast<long long>(sink),
              static_cast<long long>(ReadIntElement(1004, 0)));

#if KAVRO_HAVE_LUA
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  const char* script =
      "local a = {} for k = 0, 15 do a[k] = 5 end\n"
      "local i, b, s = 3, 2.5, 'x'\n"
      "local n = ...\n"
      "local c = 0\n"
      "local t0 = os.clock()\n"
      "for k = 1, n do if a[i] + 3 > b and s == 'x' then c = c + 1 end end\n"
      "return (os.clock() - t0) * 1e9 / n, c\n";
  if (luaL_loadstring(L, script) == LUA_OK) {
    // n reaches the chunk as its "..." argument.
    lua_pushinteger(L, n);
    if (lua_pcall(L, 1, 2, 0) == LUA_OK) {
      // The chunk returns the nanoseconds per iteration and then the hit count, so the time lies
      // second from the top of the stack. It comes from os.clock, which is processor time, and
      // includes Lua's own loop.
      const double ns = lua_tonumber(L, -2);
      std::printf("%-34s %8.2f ns/iter  %12.0f iters/s  (Lua 5.4, same condition in a loop)\n", "Lua 5.4 condition", ns,
                  1e9 / ns);
    }
  }
  lua_close(L);
#endif
  DestroyVariableTable();
  return 0;
}
