/*
 * Starts the script compiler as a child process and takes its output through two named shared
 * memory blocks. The control block carries the marker, the folder and the handshake: when the word
 * at 0 turns 1, the engine creates a result block of the announced size, sets the word at 4 and
 * waits for the child to end. Only then is the result checked, walked and registered as memory
 * files, or searched for the error list. The other functions pick the compiler program and tell
 * whether a folder holds sources.
 */
#include "devtools/compiler_link.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "common/report.h"
#include "files/game_files.h"
#include "platform/platform.h"

namespace kavro::devtools {

namespace {

namespace fs = std::filesystem;

// "KAVROコンパイラを起動できませんでした。"
constexpr const char* kCannotStart =
    "KAVRO\x83\x52\x83\x93\x83\x70\x83\x43\x83\x89\x82\xF0\x8B\x4E\x93\xAE\x82\xC5\x82\xAB\x82\xDC\x82\xB9\x82\xF1"
    "\x82\xC5\x82\xB5\x82\xBD\x81\x42";
// "KAVROコンパイラとデータ通信が出来ませんでした。"
constexpr const char* kCannotTalk =
    "KAVRO\x83\x52\x83\x93\x83\x70\x83\x43\x83\x89\x82\xC6\x83\x66\x81\x5B\x83\x5E\x92\xCA\x90\x4D\x82\xAA\x8F\x6F"
    "\x97\x88\x82\xDC\x82\xB9\x82\xF1\x82\xC5\x82\xB5\x82\xBD\x81\x42";

// The acquire load pairs with a release store in the other process: once the flag is seen, the
// values written before it can be read plainly.
uint32_t Load(const uint8_t* p) {
  return std::atomic_ref<const uint32_t>(*reinterpret_cast<const uint32_t*>(p)).load(std::memory_order_acquire);
}
void Store(uint8_t* p, uint32_t v) {
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(p)).store(v, std::memory_order_release);
}
// Names have any length, so the fields after them may be unaligned; memcpy reads them regardless.
uint32_t Read32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Polls sleep in real time: in the headless backend the platform's sleep only
// advances a virtual clock, and the compiler is a real process.
void RealSleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Owns a mapping and its name, so each early return of CompilerLink also closes and unlinks the
// block. An empty name means there is nothing to unlink.
struct Block {
  std::string name;
  platform::SharedBlock mem;
  ~Block() { Release(); }
  void Release() {
    if (mem.data) platform::CloseSharedBlock(mem);
    if (!name.empty()) platform::UnlinkSharedBlock(name);
    name.clear();
  }
  uint8_t* bytes() const { return static_cast<uint8_t*>(mem.data); }
};

// Creates a block that did not exist before under base + suffix.
bool CreateExclusive(const std::string& name, size_t size, Block* b) {
  platform::SharedBlock m = platform::OpenSharedBlock(name, size, true);
  if (!m.data) return false;
  if (!m.created) {  // somebody else's: leave it alone
    platform::CloseSharedBlock(m);
    return false;
  }
  // The name is stored only for a block made here, so Release does not unlink one that belongs to
  // another process.
  b->name = name;
  b->mem = m;
  std::memset(m.data, 0, size);
  return true;
}

// Files the lookup refuses (a negative result) are not counted, and the walk goes on.
void AddFile(void* user, const char* name, const uint8_t* data, size_t size) {
  int32_t* count = static_cast<int32_t*>(user);
  if (files::RegisterCompilerMemoryFile(name, data, size) >= 0) ++*count;
}

}  // namespace

// Pass 0 only checks, pass 1 hands out. An entry with a 2-byte name ("a" and its NUL) and 3 data
// bytes takes 4 + 2 + 4 + 3 = 13 bytes. Bytes after the last entry are ignored, and a count of 0
// succeeds without a call.
bool WalkResultBlock(const uint8_t* block, size_t size, uint32_t count,
                     void (*add)(void* user, const char* name, const uint8_t* data, size_t size), void* user) {
  // Checked whole before anything is handed out: a bad block adds nothing.
  for (int pass = 0; pass < 2; ++pass) {
    size_t at = 0;
    for (uint32_t i = 0; i < count; ++i) {
      // "at" never passes size, so the subtraction cannot wrap. Lengths are compared with what is
      // left rather than added to "at", so a huge length cannot overflow either.
      if (size - at < 4) return false;
      uint32_t name_len = Read32(block + at);
      at += 4;
      if (name_len == 0 || name_len > size - at) return false;
      const char* name = reinterpret_cast<const char*>(block + at);
      if (!std::memchr(name, 0, name_len)) return false;
      at += name_len;
      if (size - at < 4) return false;
      uint32_t data_len = Read32(block + at);
      at += 4;
      if (data_len > size - at) return false;
      if (pass == 1) add(user, name, block + at, data_len);
      at += data_len;
    }
  }
  return true;
}

bool HasScriptSources(const std::string& game_folder) {
  std::error_code ec;
  const fs::path root = game_folder.empty() ? fs::path(".") : fs::path(game_folder);
  if (fs::exists(root / "game.cfg", ec)) return true;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    // Entries directly in the root have depth 0. Those at depth 9 are skipped and not entered,
    // which bounds the search in deep trees.
    if (it.depth() > 8) {
      it.disable_recursion_pending();
      continue;
    }
    const fs::path& p = it->path();
    std::string ext = p.extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The extension was lowered above, so "A.KVS" counts too. An error while iterating ends the
    // search with false.
    if (ext == ".kvs" && it->is_regular_file(ec)) return true;
  }
  return false;
}

std::string FindCompiler(const std::string& game_folder, const std::string& configured,
                         const std::string& engine_path) {
  std::error_code ec;
  if (!configured.empty()) {
    fs::path p(configured);
    // Only a relative path with a slash is joined to the game folder: "tools/kavroc" is, while a
    // bare "kavroc" stays as it is for the PATH search.
    if (p.is_relative() && configured.find('/') != std::string::npos) p = fs::path(game_folder) / p;
    return p.string();
  }
  if (!engine_path.empty()) {
    fs::path beside = fs::path(engine_path).parent_path() / "kavroc";
    if (fs::exists(beside, ec) && access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  return "kavroc";
}

int CompilerLink(const CompilerLinkRequest& request, CompilerLinkOutcome* outcome) {
  CompilerLinkOutcome local;
  CompilerLinkOutcome& out = outcome ? *outcome : local;
  out = CompilerLinkOutcome{};
  out.game_folder = request.game_folder;

  // The control block, under a name of this start's own.
  Block control;
  // Tells apart several starts in one process. A name already taken moves on to the next number:
  // process 42 tries ".42.0", then ".42.1", up to 100 names.
  static std::atomic<int> serial{0};
  for (int tries = 0; tries < 100 && !control.mem.data; ++tries) {
    std::string suffix = "." + std::to_string(getpid()) + "." + std::to_string(serial++);
    if (CreateExclusive(request.control_name + suffix, kControlBlockSize, &control)) out.suffix = suffix;
  }
  if (!control.mem.data) {
    ShowMessageBox("", "%s", kCannotTalk);
    return -1;
  }
  uint8_t* c = control.bytes();
  // Marker and folder are written before the child starts, so it finds them in place. The zeroed
  // block supplies the folder's NUL, as at most 259 of the 260 bytes are filled.
  std::memcpy(c + 128, &kCompilerLinkMarker, 4);
  // The folder goes in only when it fits whole; an empty folder makes the
  // compiler use its current folder (the game folder: it is started there).
  if (request.game_folder.size() < kLinkFolderMax)
    std::memcpy(c + kLinkFolderOffset, request.game_folder.data(), request.game_folder.size());

  std::vector<std::string> argv{request.compiler, "--serve", "--link", out.suffix};
  if (request.pass_script_key) {
    char key[16];
    // Eight digits with leading zeros: 0x1A2B becomes "00001A2B".
    std::snprintf(key, sizeof key, "%08X", request.script_key);
    argv.push_back("--script-key");
    argv.push_back(key);
  }
  int child = platform::StartChild(argv, request.game_folder);
  if (child < 0) {
    control.Release();
    ShowMessageBox("", "%s", kCannotStart);
    return 1;
  }

  RealSleep(request.poll_ms);
  if (request.one_time_init) request.one_time_init();
  int status = -1;
  // Set when the child's end was already seen and its status taken, so the later waits are
  // skipped.
  bool ended = false;
  while (Load(c + 0) != 1) {
    if (platform::ChildEnded(child, &status)) {
      // One more look: the flag may have been set just before the exit.
      if (Load(c + 0) == 1) {
        ended = true;
        break;
      }
      out.exit_status = status;
      std::fprintf(stderr, "kavro: the script compiler ended (status %d) without handing over its files\n", status);
      return 1;
    }
    RealSleep(request.poll_ms);
  }

  const uint32_t count = Read32(c + 16);
  uint32_t size = Read32(c + 20);
  // A mapping cannot have length 0, so a compiler with nothing to hand over still gets a small
  // block.
  if (size == 0) size = 16;
  Block result;
  if (!CreateExclusive(request.result_name + out.suffix, size, &result)) {
    // The child is waited for here too, so the control block is not unlinked while it still runs.
    if (!ended) {
      while (!platform::ChildEnded(child, &status)) RealSleep(request.poll_ms);
    }
    ShowMessageBox("", "%s", kCannotTalk);
    return -1;
  }
  // The release store comes after the block is made and zeroed; set earlier, the compiler could
  // look for a block that does not exist yet.
  Store(c + 4, 1);
  while (!ended && !platform::ChildEnded(child, &status)) RealSleep(request.poll_ms);
  out.exit_status = status;

  // Read after the child has ended, when it can no longer change its verdict or the files.
  const uint32_t ok = Read32(c + 12);
  if (ok == 1 && count > 0) {
    // The walk reads a private copy, so the bytes checked in the first pass are the ones handed
    // out in the second.
    std::vector<uint8_t> copy(result.bytes(), result.bytes() + size);
    if (!WalkResultBlock(copy.data(), copy.size(), count, AddFile, &out.files)) {
      files::ClearCompilerMemoryFiles();
      out.files = 0;
      ShowMessageBox("", "%s", kCannotTalk);
      return -1;
    }
  }
  // The folder the game runs in: read back only when it is terminated inside
  // its field and names an existing folder.
  const char* folder = reinterpret_cast<const char*>(c + kLinkFolderOffset);
  const void* nul = std::memchr(folder, 0, kLinkFolderMax);
  if (nul && folder[0]) {
    std::string f(folder, static_cast<const char*>(nul) - folder);
    std::error_code ec;
    // The result ends in a slash like the request's folder: "/games/a" becomes "/games/a/". back()
    // is valid because the first byte is not NUL.
    if (fs::is_directory(f, ec)) out.game_folder = f.back() == '/' ? f : f + "/";
  }
  if (ok != 1) {
    if (count > 0 && request.compile_errors) {
      std::vector<uint8_t> copy(result.bytes(), result.bytes() + size);
      std::string tsv;
      bool found = false;
      struct Pick {
        std::string* tsv;
        bool* found;
      } pick{&tsv, &found};
      // Captures nothing, so that it converts to the plain function pointer of WalkResultBlock;
      // its state travels through "user". The first entry with exactly this name wins.
      auto take = [](void* user, const char* name, const uint8_t* data, size_t n) {
        Pick* p = static_cast<Pick*>(user);
        if (*p->found || std::strcmp(name, "kavroc\\errors.tsv") != 0) return;
        p->tsv->assign(reinterpret_cast<const char*>(data), n);
        *p->found = true;
      };
      if (WalkResultBlock(copy.data(), copy.size(), count, take, &pick) && found) request.compile_errors(tsv);
    }
    return 1;
  }
  return 0;
}

}  // namespace kavro::devtools
