// The script VM's command loop against Lua 5.4 and the LuaJIT interpreter on
// the same work: N = 10,000,000 iterations of `i += 1` and `t[i % 1024] = i`.
//
// The script is a compiled loop (LOOP_BEGIN, two LET, LOOP_END) written byte
// by byte into a temporary game folder and run in-process on the headless
// platform the way the frame routine runs it: StartScriptVm, then one frame
// of script passes, which runs the whole loop in the main task's turn.
// Lua 5.4 runs in-process (when linked); LuaJIT as `luajit -joff` (when found).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/command_table.h"
#include "common/bytes.h"
#include "common/engine_state.h"
#include "common/hash.h"
#include "files/game_files.h"
#include "platform/platform.h"
#include "vm/engine_tables.h"
#include "vm/error_messages.h"
#include "vm/executor.h"
#include "vm/variables.h"

#ifdef KAVRO_HAVE_LUA
extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}
#endif

namespace {

using kavro::Bytes;
// Iterations per loop; the first command-line argument may set a smaller N
// (for instruction counts under callgrind).
int64_t kIterations = 10000000;
constexpr uint16_t kVarI = 1000, kVarT = 1001;

Bytes Tok(uint8_t op, const Bytes& payload) {
  Bytes b{op};
  kavro::AppendLE16(b, static_cast<uint16_t>(payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
Bytes Int(int32_t v) {
  Bytes p;
  kavro::AppendLE32(p, static_cast<uint32_t>(v));
  return Tok('I', p);
}
Bytes Var(uint8_t op, uint16_t n) {
  Bytes p{0};
  kavro::AppendLE16(p, n);
  return Tok(op, p);
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

struct Arg { uint8_t param, selector, op; Bytes expr; uint32_t target = 0; bool is_target = false; };
struct Cmd { uint8_t code; std::vector<Arg> args; };

Bytes CompiledScript(const std::vector<Cmd>& cmds) {
  Bytes c, a, d, l;
  int line = 1;
  for (const Cmd& cmd : cmds) {
    c.push_back(cmd.code);
    c.push_back(static_cast<uint8_t>(cmd.args.size()));
    kavro::AppendLE16(c, 0);
    kavro::AppendLE32(l, static_cast<uint32_t>(line++));
    for (const Arg& x : cmd.args) {
      a.push_back(x.param);
      a.push_back(0);
      a.push_back(x.selector);
      a.push_back(x.op);
      kavro::AppendLE32(a, x.is_target ? x.target : static_cast<uint32_t>(x.expr.size()));
      kavro::AppendLE32(a, static_cast<uint32_t>(d.size()));
      d.insert(d.end(), x.expr.begin(), x.expr.end());
    }
  }
  Bytes out(8, 0);
  kavro::AppendLE32(out, static_cast<uint32_t>(cmds.size()));
  for (const Bytes* s : {&c, &a, &d, &l}) kavro::AppendLE32(out, static_cast<uint32_t>(s->size()));
  kavro::AppendLE32(out, 0);
  for (const Bytes* s : {&c, &a, &d, &l}) out.insert(out.end(), s->begin(), s->end());
  return out;
}

void Write(const std::filesystem::path& p, const Bytes& b) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Minimal engine tables: command names only (no parameters: every argument is
// a number with no range check, which is what the loop's commands read).
void WriteGame(const std::filesystem::path& dir, const Bytes& script) {
  auto kv = dir / "kvbin";
  Bytes kvc(8, 0);
  kavro::AppendLE32(kvc, 117);
  kavro::AppendLE32(kvc, 0);
  for (int code = 0; code < 117; ++code) {
    char name[8];
    std::snprintf(name, sizeof name, "C%d", code);
    kvc.insert(kvc.end(), name, name + std::strlen(name) + 1);
    // LOOP_BEGIN: parameter 1 (the end target) is raw.
    if (code == 55) {
      kvc.push_back(2);
      for (uint8_t kind : {0, 2}) {
        kvc.push_back('p');
        kvc.push_back(0);
        kvc.push_back(kind);
        kvc.push_back(0);
      }
    } else {
      kvc.push_back(0);
    }
  }
  for (int i = 0; i < 37; ++i) kvc.push_back(0);
  kvc.insert(kvc.end(), 256, 0);
  Write(kv / "kvc.kbn", kvc);
  Bytes kvt;
  kavro::AppendLE32(kvt, 0);
  kavro::AppendLE32(kvt, 555);
  kavro::AppendLE32(kvt, 1001);
  kavro::AppendLE32(kvt, 0);
  Write(kv / "kvt.kbn", kvt);
  Bytes list(8, 0);
  kavro::AppendLE32(list, 1);
  kavro::AppendLE32(list, 0);
  kavro::AppendLE32(list, 8);
  for (char ch : std::string("loop.txt")) list.push_back(static_cast<uint8_t>(ch));
  list.insert(list.end(), 20, 0);
  Write(kv / "kvt_list.kbn", list);
  Bytes kvv(8, 0);
  kavro::AppendLE16(kvv, 2);
  for (auto [number, dims] : {std::pair<uint16_t, uint32_t>{kVarI, 0}, {kVarT, 1024}}) {
    kvv.push_back(1);
    kvv.push_back(1);
    kavro::AppendLE16(kvv, 0);
    kavro::AppendLE16(kvv, number);
    kvv.push_back(1);
    kvv.push_back(dims ? 1 : 0);
    if (dims) kavro::AppendLE32(kvv, dims);
    kavro::AppendLE64(kvv, 0);
  }
  Write(kv / "kvv.kbn", kvv);
  Bytes kvl(8, 0);
  kavro::AppendLE32(kvl, 1);
  for (int b = 0; b < 256; ++b) kavro::AppendLE32(kvl, 0);
  const std::string name = "SYSTEM_START";
  kvl.push_back(static_cast<uint8_t>(name.size()));
  kvl.insert(kvl.end(), name.begin(), name.end());
  kavro::AppendLE32(kvl, kavro::MurmurHash2(name.data(), name.size(), 0));
  kavro::AppendLE32(kvl, 0);
  kavro::AppendLE16(kvl, 0);
  kvl.push_back(0);
  kvl.push_back(0);
  Write(kv / "kvl.kbn", kvl);
  Bytes kve(8, 0);
  kavro::AppendLE32(kve, 0);
  kavro::AppendLE32(kve, 0);
  Write(kv / "kve.kbn", kve);
  Write(kv / "kvt00000.kbn", script);
}

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

constexpr uint8_t kNop = 0, kLet = 53, kLoopBegin = 55, kLoopEnd = 58, kWait = 104;

// Runs one frame of script 0 in a fresh VM; returns ns per loop iteration,
// or a negative value when the run failed or `check` refuses the result.
double RunScript(const std::vector<Cmd>& s, bool (*check)()) {
  char tmpl[] = "/tmp/kavro-bench-vm-XXXXXX";
  if (!mkdtemp(tmpl)) return -1;
  std::filesystem::path dir = tmpl;
  WriteGame(dir, CompiledScript(s));
  kavro::platform::UseHeadless();
  kavro::vm::InstallErrorReporter();
  kavro::files::StartGameFiles(dir.string());
  kavro::commands::InstallCommandTable();
  double ns = -1;
  if (kavro::vm::StartScriptVm(0) == 0) {
    auto t0 = std::chrono::steady_clock::now();
    int stop = kavro::vm::RunScriptPasses();
    auto t1 = std::chrono::steady_clock::now();
    if (!stop && check()) ns = Seconds(t0, t1) * 1e9 / static_cast<double>(kIterations);
  }
  kavro::vm::ShutdownScriptVm();
  kavro::vm::DestroyVariableTable();
  kavro::files::StopGameFiles();
  std::filesystem::remove_all(dir);
  return ns;
}

Arg Count() { return {0, 1, 0, Int(static_cast<int32_t>(kIterations))}; }
Arg EndTarget(uint32_t index) { return {1, 0, 0, {}, index, true}; }
Cmd WaitFrame() { return {kWait, {{0, 1, 0, Int(1)}}}; }

// The measured loop: i += 1; t[i % 1024] = i.
double RunLetLoop() {
  std::vector<Cmd> s = {
      {kLet, {{0, 1, 0, Var('H', kVarI)}, {1, 1, 0, Int(0)}}},  // 0 i = 0
      {kLoopBegin, {Count(), EndTarget(4)}},                    // 1
      {kLet, {{0, 1, 1, Var('H', kVarI)}, {1, 1, 1, Int(1)}}},  // 2 i += 1
      {kLet, {{0, 1, 0, Cat({Var('V', kVarT), Var('H', kVarI), Int(1024), Tok('%', {}), Tok(')', {})})},
              {1, 1, 0, Var('H', kVarI)}}},  // 3 t[i % 1024] = i
      {kLoopEnd, {}},                        // 4
      WaitFrame(),
  };
  return RunScript(s, [] {
    return kavro::vm::ReadIntElement(kVarI, 0) == kIterations &&
           kavro::vm::ReadIntElement(kVarT, kIterations % 1024) == kIterations;
  });
}

// The executor's own share: the same loop shape with two no-op commands.
double RunDispatchLoop() {
  std::vector<Cmd> s = {
      {kLoopBegin, {Count(), EndTarget(3)}},
      {kNop, {}},
      {kNop, {}},
      {kLoopEnd, {}},
      WaitFrame(),
  };
  return RunScript(s, [] { return true; });
}

const char* kLuaLoop = "local i, n, t = 0, %lld, {}\n"
                       "while i < n do i = i + 1; t[i %% 1024 + 1] = i end\n";

double RunLua() {
#ifdef KAVRO_HAVE_LUA
  char code[256];
  std::snprintf(code, sizeof code, kLuaLoop, static_cast<long long>(kIterations));
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  if (luaL_loadstring(L, code) != LUA_OK) {
    lua_close(L);
    return -1;
  }
  auto t0 = std::chrono::steady_clock::now();
  int rc = lua_pcall(L, 0, 0, 0);
  auto t1 = std::chrono::steady_clock::now();
  lua_close(L);
  return rc == LUA_OK ? Seconds(t0, t1) * 1e9 / static_cast<double>(kIterations) : -1;
#else
  return -1;
#endif
}

double RunLuaJit() {
  char code[512];
  char loop[256];
  std::snprintf(loop, sizeof loop, kLuaLoop, static_cast<long long>(kIterations));
  std::snprintf(code, sizeof code, "local c0 = os.clock()\n%sio.write(string.format('%%.6f', os.clock() - c0))", loop);
  std::string out;
  if (kavro::platform::RunProcess({"luajit", "-joff", "-e", code}, &out) != 0 || out.empty()) return -1;
  return std::atof(out.c_str()) * 1e9 / static_cast<double>(kIterations);
}

// Five runs of each, interleaved so that a burst of load on the shared
// machine touches all of them alike; median and minimum are printed.
constexpr int kRuns = 5;

struct Figures {
  const char* what;
  double (*run)();
  std::vector<double> ns;
};

void Print(const Figures& f) {
  std::vector<double> v = f.ns;
  if (v.empty()) {
    std::printf("%-32s not available\n", f.what);
    return;
  }
  std::sort(v.begin(), v.end());
  std::printf("%-32s %7.2f ns/iteration (min %.2f)\n", f.what, v[v.size() / 2], v.front());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    long long n = std::atoll(argv[1]);
    if (n >= 1024 && n <= 2000000000) kIterations = n;
  }
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : kRuns;
  std::printf("loop of %lld iterations: i += 1; t[i %% 1024] = i\n", static_cast<long long>(kIterations));
  std::printf("(median of %d interleaved runs each)\n", runs);
  Figures all[] = {{"kavro script VM", RunLetLoop, {}},
                   {"kavro loop of 2 NOPs (dispatch)", RunDispatchLoop, {}},
                   {"Lua 5.4 (in-process)", RunLua, {}},
                   {"LuaJIT -joff (subprocess)", RunLuaJit, {}}};
  for (int i = 0; i < runs; ++i)
    for (Figures& f : all) {
      double ns = f.run();
      if (ns >= 0) f.ns.push_back(ns);
    }
  for (const Figures& f : all) Print(f);
  return 0;
}
