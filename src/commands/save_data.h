// Save data: pending records, memory saves, and the commands SAVE_WRITE (86),
// SAVE_LOAD (54) and SAVE_FORGET (87). Formats in commands/save_format.h.
// Main thread only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kavro::commands {

int8_t Cmd_SAVE_WRITE();   // 86
int8_t Cmd_SAVE_LOAD();    // 54
int8_t Cmd_SAVE_FORGET();  // 87

// A memory save: a complete save image in `data` (capacity data.size()),
// `length` bytes written, and its read position.
struct MemorySave {
  std::vector<uint8_t> data;
  size_t length = 0;
  size_t read_position = 0;
};

// ---- for tests, the fuzz target and the benchmark ----
// Bytes of pending slot dno (1..1024); empty when the slot is empty.
std::vector<uint8_t> PendingRecord(int dno);
// Fills pending slot dno with a record body as is (fuzz, tests).
void SetPendingRecord(int dno, const uint8_t* body, size_t size);
const MemorySave& MemorySaveAt(int m);
// Replaces memory save m with an image (fuzz, tests).
void SetMemorySave(int m, const uint8_t* image, size_t size);
// Empties every pending slot and memory save and drops the kept buffers.
void ResetSaveData();
// SAVE_LOAD without the argument record: record dno of save file
// `file_name` (nullptr: memory save `memory`) into variable `var` (whole or
// one element; var < 0: the record's own variable) or, when `layer` is
// given, into that layer. 0, or -1 after a report or a message.
int LoadSaveRecord(const char* file_name, int memory, int dno, int32_t var, bool whole, int64_t element,
                   const char* layer);
// The records of SAVE_WRITE without the argument record, into pending slot
// dno (which must be empty). 0 or -1.
int ComposeVariableRecord(int dno, uint32_t var, bool whole, int64_t element);
int ComposeGroupRecord(int dno, int group, int type);
int ComposeLayerRecord(int dno, const char* layer);
int ComposeBundleRecord();  // slot 1024
// The commits of SAVE_WRITE without the argument record. 0 or -1.
int CommitPendingToFile(const char* file_name);
int CommitPendingToMemory(int m);
// The native (UTF-8, "/") folder save files go to: the engine's save folder.
std::string NativeSaveFolder();

}  // namespace kavro::commands
