// Writing and reading ".kpf" packs outside the engine's index: the pack tool
// and the benchmarks use these. The layout and name coding come from
// files/pack_format.h, the same definitions the engine reads with.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "files/pack_format.h"

namespace kavro::files {

// One file to pack. `name` is the game name (CP932, normalised by the writer).
// The bytes come from `data`, or, when `disk_path` is set, are read from that
// file by the worker that compresses them.
struct PackInput {
  std::string name;
  Bytes data;
  std::string disk_path;
};

struct PackWriteOptions {
  int level = 9;         // zlib level; 0 stores every entry as is
  unsigned threads = 0;  // compression workers; 0 = one per processor
  bool repair = true;    // write repair records (else P = 0)
};

// Writes a pack of `inputs` to `path`. Each entry is a zlib stream when that
// is smaller than the file, else stored; its type code comes from its name.
// Entries are compressed on `threads` workers, a window at a time, and
// written in input order. Returns false with a message in *error.
bool WritePack(const std::string& path, std::vector<PackInput> inputs, const PackWriteOptions& options,
               std::string* error);

// The entry directory of a pack file: header fields and every record.
struct PackDirectory {
  uint64_t base = 0;       // where the pack starts in the file (appended packs)
  uint64_t size = 0;       // bytes from base to the end of the file
  int32_t version = 0;
  bool appended = false;   // found behind an executable
  uint32_t mode_word = 0;  // the appended block's mode word
  std::vector<PackRecord> records;
};

// Reads the directory of a pack, or of the pack appended to an executable.
// Every record is checked against the file. Returns false with *error.
bool ReadPackDirectory(const std::string& path, PackDirectory& dir, std::string* error);

// Reads and decodes one entry. *repair_outcome gets 0 intact, 1 repaired in
// memory, -1 damaged beyond repair (then false is returned). *stored, when
// given, receives the (possibly repaired) stored bytes.
bool ReadPackEntry(const std::string& path, const PackDirectory& dir, const PackRecord& record, Bytes& out,
                   int* repair_outcome, std::string* error, Bytes* stored = nullptr);

// Copies an executable (up to its built size, so an earlier appended pack is
// dropped) and appends `pack_path` in the appended layout with `mode_word`.
bool AppendPackToExecutable(const std::string& exe_path, const std::string& pack_path, const std::string& out_path,
                            uint32_t mode_word, std::string* error);

}  // namespace kavro::files
