// The engine side of the compiler link: in the development layout the engine
// starts the script compiler at every start, exchanges a control block with
// it through named shared memory and takes the compiled files from it in
// memory (the compiler memory files of the game-file lookup).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kavro::devtools {

constexpr size_t kControlBlockSize = 512;
constexpr uint32_t kCompilerLinkMarker = 0x4B41564C;  // agreed with kavroc (offset 128)
constexpr size_t kLinkFolderOffset = 132;
constexpr size_t kLinkFolderMax = 260;

struct CompilerLinkRequest {
  std::string game_folder;   // native, with a trailing "/"
  std::string compiler;      // program path, or a name searched on PATH
  bool pass_script_key = false;
  uint32_t script_key = 0;
  // Base names of the two blocks; ".PID.N" is appended so that engines
  // starting at once never meet in one block.
  std::string control_name = "/KAVROCompilerFileMapObject";
  std::string result_name = "/KAVROCompilerFileMapObject2";
  void (*one_time_init)() = nullptr;  // run while the compiler works
  // A failed compile's "kavroc\\errors.tsv" (UTF-8 lines: file, line,
  // column, message, tab-separated) goes here, for the error dialog.
  void (*compile_errors)(const std::string& tsv) = nullptr;
  int poll_ms = 10;
};

struct CompilerLinkOutcome {
  std::string game_folder;  // the folder the compiler names (the request's when unusable)
  int32_t files = 0;        // compiler memory files registered
  int exit_status = -1;     // the compiler's
  std::string suffix;       // the block-name suffix used
};

// Runs the link. Returns 0 (files registered), 1 (the compiler could not be
// started, ended without completing, or reported failure) or -1 (a block
// could not be made, or the result block is malformed; the communication
// message has been shown). Both blocks are unlinked on every path.
int CompilerLink(const CompilerLinkRequest& request, CompilerLinkOutcome* outcome);

// The compiler for a game folder: `compiler` of its kavro.cfg (relative to
// the game folder), else "kavroc" beside the engine, else "kavroc" on PATH.
std::string FindCompiler(const std::string& game_folder, const std::string& configured,
                         const std::string& engine_path);

// True when the folder holds script sources (game.cfg or a *.kvs file at its
// top level or below): only then is there something for the compiler to do.
bool HasScriptSources(const std::string& game_folder);

// Walks a result block: count entries of (32-bit name length, name with a NUL
// inside it, 32-bit size, data). Returns false when an entry does not fit or
// a name has no NUL; on success calls add for each entry in order.
bool WalkResultBlock(const uint8_t* block, size_t size, uint32_t count,
                     void (*add)(void* user, const char* name, const uint8_t* data, size_t size), void* user);

}  // namespace kavro::devtools
