// kavroc: the script compiler. Game sources (*.kvs scripts and game.cfg) in,
// every compiled engine file of kvbin/ out. The library kavro_compiler holds
// everything; tools/kavroc/main.cpp is only the command line.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <optional>

#include "common/bytes.h"
#include "engine/script_key.h"

namespace kavro::kavroc {

// Key used when neither --script-key nor the game's kavro.cfg names one; the
// engine starts with the same value.
using kavro::kDefaultScriptKey;
constexpr std::string_view kKeyConfigName = "kavro.cfg";  // "script_key = HEX", shared with the engine

// Extension of script sources and the name of the game configuration file.
constexpr std::string_view kScriptExtension = ".kvs";
constexpr std::string_view kGameConfigName = "game.cfg";

struct CompileOptions {
  // Unset: CompileGame takes "script_key" from the game's kavro.cfg, else the default.
  std::optional<uint32_t> script_key;
};

// One error: where it is and what is wrong. Format() gives "file:line:col: message".
struct Diagnostic {
  std::string file;  // source name relative to the game folder, '/' separated
  int line = 0;      // 1-based; 0 when the error concerns the whole file
  int col = 0;       // 1-based byte column
  std::string message;
  std::string Format() const;
};

// One compiled engine file; name as the engine asks for it ("kvbin\\kvl.kbn").
struct OutputFile {
  std::string name;
  Bytes data;
};

struct CompileResult {
  bool ok = false;
  std::vector<OutputFile> files;    // empty unless ok
  std::vector<Diagnostic> errors;
  uint32_t script_key = kDefaultScriptKey;  // the key the scripts were scrambled with
  // The text of the source folder's kavro.cfg when the key came from it
  // (CompileGame only): the engine reads the key from the game folder, so
  // the file goes along when the game is written to another folder.
  std::string key_config;
};

// A script source held in memory: name relative to the game folder ('/'
// separated, UTF-8) and its UTF-8 text.
struct SourceFile {
  std::string name;
  std::string text;
};

// Compiles scripts given in memory. Script numbers follow the order of the
// names sorted bytewise. `game_cfg` is the text of game.cfg ("" = defaults).
CompileResult CompileSources(std::vector<SourceFile> scripts, std::string_view game_cfg,
                             const CompileOptions& options);

// Reads every *.kvs below `source_dir` (sub-folders included, kvbin and hidden
// folders skipped) and game.cfg, then compiles them.
CompileResult CompileGame(const std::filesystem::path& source_dir, const CompileOptions& options);

// Writes the files into out_dir/kvbin: first into a temporary folder beside
// it, then renamed into place, so a failure never leaves a partial kvbin.
// Returns 0, or -1 with `error` set.
int WriteKvbin(const std::filesystem::path& out_dir, const std::vector<OutputFile>& files, std::string* error);

// Writes a compiled game into out_dir: kvbin/ as WriteKvbin does, then, when
// the key came from source_dir's kavro.cfg and out_dir is another folder, a
// copy of that kavro.cfg (written beside and renamed into place). An
// existing out_dir/kavro.cfg that names another key is never replaced: the
// call then writes nothing and fails naming it. Returns 0, or -1 with `error`.
int WriteCompiledGame(const std::filesystem::path& source_dir, const std::filesystem::path& out_dir,
                      const CompileResult& result, std::string* error);

// A readable listing of the compiled scripts among `files` (kavroc --list):
// one line per command with its line, name, value counts and arguments
// (name, operator, postfix expression, selector; jump targets as ->N).
std::string ListCompiled(const std::vector<OutputFile>& files, uint32_t script_key);

// The compiler side of the engine's compiler link (shared memory). Names of
// the two blocks; tests pass their own so that runs do not meet.
struct LinkNames {
  std::string control = "/KAVROCompilerFileMapObject";
  std::string result = "/KAVROCompilerFileMapObject2";
};
constexpr uint32_t kLinkMarker = 0x4B41564C;   // at offset 128 of the control block, written by the engine
constexpr int kLinkTimeoutMs = 60000;          // how long to wait for the engine's result block

// Opens the control block, compiles the game folder the engine wrote at
// offset 132, announces the results, waits for the result block and fills it.
// Returns the process exit code (0 when the compile succeeded and was handed over).
int ServeCompilerLink(const LinkNames& names, const CompileOptions& options);

}  // namespace kavro::kavroc
