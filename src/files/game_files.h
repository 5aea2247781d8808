// Game file access: every engine data file, script, image, sound and movie is
// asked for by a CP932 name relative to the game folder ("kvbin\kvcfg.kbn")
// and found, in this order, as
//   1. a loose file on disk (matched without regard to ASCII case, "\" = "/"),
//   2. a compiler memory file (handed over by the script compiler link),
//   3. an entry of a mounted ".kpf" pack (zlib or stored, checked, repaired).
// Script memory files (registered by the FILE command) are never probed by
// the lookup; a FileLookup naming one (source 4) is loaded through the
// provider that the commands install.
//
// Typical use:
//   uint8_t* data; int32_t size;
//   if (files::ReadGameFile("bg\\forest.png", &data, &size) != 0) return -1;  // reported
//   ...; std::free(data);
//
// State: one record, created by StartGameFiles and destroyed by
// StopGameFiles, so tests can start a fresh subsystem in-process. Every
// function below works on a default record (game folder ".") when
// StartGameFiles was never called. The pack index is built once by
// MountPacks on the main thread; afterwards lookups and loads take no engine
// lock and may run on any thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::files {

// File type codes, stored in pack entries and derived from the extension of
// other names.
enum FileType : uint8_t {
  kFileOther = 0,
  kFileBmp = 1,
  kFilePng = 2,
  kFileJpg = 3,
  kFileGif = 4,
  kFileWav = 5,
  kFileOgg = 6,
  kFilePsd = 7,
  kFileKcg = 8,
  kFilePsb = 9,
  kFileWebp = 10,
};

// Type code from the end of a name, ASCII case ignored, tried in the order
// bmp, png, jpg, gif, psd, kcg, psb, webp, wav, ogg (e.g. "a.PNG" -> 2).
uint8_t FileTypeFromName(std::string_view name);

// ASCII A-Z to lower case and "/" to "\"; both bytes of a CP932 double-byte
// character are kept as they are (a trail byte 0x5C or 0x41..0x5A stays).
std::string NormaliseGameFileName(std::string_view name);

// Sources of a found file (FileLookup::source).
enum FileSource : uint8_t {
  kSourceNone = 0,
  kSourceLoose = 1,
  kSourcePack = 2,
  kSourceCompilerMemory = 3,
  kSourceScriptMemory = 4,
};

// Filled by FindGameFile, consumed by LoadGameFile. Clear it (= {}) before a
// lookup. After a successful load, `data` is a block from std::malloc of
// exactly `size` bytes that the caller owns and releases with std::free.
struct FileLookup {
  int32_t size = 0;
  uint8_t* data = nullptr;
  uint8_t source = kSourceNone;  // FileSource
  uint8_t type = kFileOther;     // a pack entry's own code; 0 for other sources
  int32_t entry = -1;            // pack entry: index in the pack index
  int32_t pack = -1;             // pack entry: pack number
  int64_t position = 0;          // pack entry: position of the entry's storage byte, relative to the pack base
  int32_t memory_index = -1;     // compiler memory file: its number
  int32_t group = -1, slot = -1; // script memory file: group 0..3 and slot
};

// ---- subsystem state -------------------------------------------------------

// Creates a fresh state: game folder (UTF-8 path on disk; "" or "." = the
// current folder), empty pack index, no memory files. Replaces any earlier
// state. Returns 0.
int StartGameFiles(const std::string& game_folder_utf8 = ".");
// Releases the pack index, the folder index and the memory files.
void StopGameFiles();
// The game folder as given to StartGameFiles.
const std::string& GameFolder();

// ---- appended pack and mounting -------------------------------------------

// Start-up check of the executable for an appended pack (see
// docs/pack-format.md): `exe_path` empty reads the running executable through
// /proc/self/exe. When one is found, sets AppendedPackMode and ConfigInPack
// and remembers the pack base and the mode word. Returns 0 (found or not);
// nothing is reported.
int PrepareAppendedPack(const std::string& exe_path = "");
// Mode word of the appended block (non-zero: screen-saver start); 0 without one.
uint32_t AppendedPackModeWord();

// Finds and indexes the packs (the appended pack, or "*.kpf" in the game
// folder and its "pac" subfolder, "update1.kpf".."update9.kpf" last).
// Returns 0, or -1 after the error has been reported; the start-up ends then.
int MountPacks();

// Set when a mounted entry is "kvbin\kvcfg.kbn", and always in appended mode:
// the game runs from packs (release layout).
bool ConfigInPack();
// Set when the pack appended to the executable is in use.
bool AppendedPackMode();

// Read-only views for tools, tests and the system report.
int32_t MountedPackCount();
int32_t MountedEntryCount();
// Path of pack `pack` as registered (folder "\" file name, lower case; "."
// for the game folder); "" for a bad number.
std::string MountedPackPath(int32_t pack);

// ---- lookup and load ---------------------------------------------------------

// Looks a normalised name up in the probe order. Returns the source 1..3
// (record filled), 0 when no source has the name, -2 when a pack cannot be
// opened while a candidate entry is examined. Reports nothing.
int FindGameFile(std::string_view normalised_name, FileLookup& file);

// Reads the file FindGameFile found into a new buffer (file.data/file.size);
// `name` is used in messages. Returns 0, -2 when the stored data is corrupt
// or cannot be decoded, -3 on any other failure; every failure is reported
// (104010, 104030, 104100, 106010, 900040, 901040) and leaves no buffer.
int LoadGameFile(FileLookup& file, std::string_view name);

// Normalise + FindGameFile + LoadGameFile. Returns 0 with *data (std::malloc,
// caller frees) and *size set; -1 not found (104060 with the name reported);
// -2 a pack could not be opened during the lookup (901040 with the pack
// path reported) or the data is corrupt; -3 any other failure (reported).
int ReadGameFile(std::string_view name, uint8_t** data, int32_t* size);
// The same, filling a FileLookup (source, type and so on stay available).
int ReadGameFile(std::string_view name, FileLookup& file);

// Forgets the cached folder listings of the game folder, so that files that
// the engine wrote since the first lookup in a folder are seen. Callers that
// create or delete files below the game folder call this afterwards.
void ForgetLooseFileIndex();

// ---- memory files --------------------------------------------------------------

// Compiler memory files (filled by the compiler link before MountPacks).
// Names are normalised on registration; the bytes are copied. The memory
// index is the registration order. Returns the memory index (-1: no memory).
int32_t RegisterCompilerMemoryFile(std::string_view name, const uint8_t* data, size_t size);
void ClearCompilerMemoryFiles();
// After a compiler link the files it delivered are the fresh compile: they
// win over loose files of the same name (a stale kvbin/ left by an earlier
// offline compile), not only over packs. Off by default.
void SetCompilerMemoryFirst(bool first);
int32_t CompilerMemoryFileCount();

// Script memory files live in the commands' own record. LoadGameFile of a
// source 4 lookup asks this provider for the bytes of (group, slot); it
// returns nullptr when there is no such file. nullptr uninstalls.
using ScriptMemoryFileProvider = const uint8_t* (*)(int32_t group, int32_t slot, int32_t* size);
void SetScriptMemoryFileProvider(ScriptMemoryFileProvider provider);

// ---- zlib one-shot inflate --------------------------------------------------------

// zlib's uncompress result meanings (values as zlib's Z_OK, Z_MEM_ERROR,
// Z_BUF_ERROR, Z_DATA_ERROR), for callers that inflate their own data (image
// halves, save data).
enum InflateResult : int { kInflateOk = 0, kInflateMemError = -4, kInflateBufError = -5, kInflateDataError = -3 };
// Inflates the zlib stream `in` into `out` (capacity *out_size); on kInflateOk
// *out_size is the number of bytes written. An output larger than the
// capacity gives kInflateBufError, a damaged or truncated stream
// kInflateDataError. Thread-safe.
int InflateZlib(const uint8_t* in, size_t in_size, uint8_t* out, size_t* out_size);

}  // namespace kavro::files
