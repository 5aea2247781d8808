// Engine tables: command definitions, totals, script list, variable
// definitions and labels, read from kvbin at start-up.
#include "vm/engine_tables.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/hash.h"
#include "common/engine_state.h"
#include "common/report.h"
#include "files/game_files.h"
#include "vm/error_messages.h"
#include "vm/executor.h"
#include "vm/script_loader.h"
#include "vm/variables.h"

namespace kavro::vm {
namespace {

// The three vectors run in parallel, one element per parameter. The name pointers lead into
// Tables::kvc and are valid only while that buffer is unchanged.
struct CommandDefinition {
  const char* name = "";
  std::vector<const char*> param_names;
  std::vector<uint8_t> kinds;
  std::vector<uint8_t> ranges;
};

struct Tables {
  // kvc.kbn: the image stays allocated, names point into it.
  std::vector<uint8_t> kvc;
  std::vector<CommandDefinition> commands;
  // Also pointers into kvc; null until the definitions are loaded and again after a release, which
  // CLibErrorText turns into "".
  const char* clib_texts[37] = {};
  uint8_t key_table[256] = {};
  CommandHandler command_table[kCommandTableSize] = {};
  // kvt.kbn
  int32_t highest_variable = 0;
  int32_t kept_number = 0;
  // kvt_list.kbn
  std::vector<std::string> script_names;
  // Indexed by the entry's place in the file, unlike script_names, which is indexed by script
  // number. entry_scripts links the two.
  std::vector<int32_t> entry_numbers;
  std::vector<int32_t> entry_scripts;  // script number of each entry position
  // kvv.kbn
  std::vector<uint8_t> kvv;
  // kvl.kbn
  std::vector<std::string> label_names;
  std::vector<LabelRecord> labels;
  // Index of the label where a search starts, by the top byte of the name's hash.
  uint32_t buckets[256] = {};
};

// Built on first use, so the accessors can be called before loading and find empty tables.
Tables& T() {
  static Tables t;
  return t;
}

// Not owned and not copied here. FillCommandTable reads the array on each call, also during a
// release, so it has to stay alive as long as the engine may do either.
const CommandHandler* g_installed_table = nullptr;

// Reads one engine file whole. Not found: 104060; unreadable pack: 901040;
// read failure: 104010 (all with the file name, severity 1). Returns 0 or -1.
int ReadEngineFile(const char* name, std::vector<uint8_t>* out) {
  files::FileLookup lookup{};
  std::string norm = files::NormaliseGameFileName(name);
  int found = files::FindGameFile(norm, lookup);
  if (found == 0) {
    ReportError(kErrEngineFileMissing, 1, name);
    return -1;
  }
  if (found == -2) {
    ReportError(kErrPackUnreadable, 1, name);
    return -1;
  }
  if (found < 0) return -1;
  int rc = files::LoadGameFile(lookup, name);
  // An empty file may come with a null pointer and is accepted as an empty image. The buffer
  // belongs to this function once the load has run and is freed on both paths.
  if (rc != 0 || (lookup.size > 0 && !lookup.data)) {  // reported by the load
    std::free(lookup.data);
    return -1;
  }
  out->assign(lookup.data, lookup.data + lookup.size);
  std::free(lookup.data);
  return 0;
}

// A NUL-terminated text at p inside [p, end); returns the byte after the
// terminator, or nullptr when the text runs past the end.
const uint8_t* SkipText(const uint8_t* p, const uint8_t* end) {
  const void* z = std::memchr(p, 0, end - p);
  return z ? static_cast<const uint8_t*>(z) + 1 : nullptr;
}

// Takes the image by value and moves it into the table before parsing, because the names are
// stored as pointers and must point into the final buffer. The layout is a 16-byte header with the
// count at offset 8, the commands, 37 texts and a 256-byte key table.
int LoadCommandDefinitions(const char* name, std::vector<uint8_t> image) {
  Tables& t = T();
  t.kvc = std::move(image);
  t.commands.clear();
  const uint8_t* p = t.kvc.data();
  const uint8_t* end = p + t.kvc.size();
  if (t.kvc.size() < 16) {
    ReportError(kErrEngineFileRead, 1, name);
    return -1;
  }
  int32_t d = static_cast<int32_t>(ReadLE32(p + 8));
  if (d < 0 || d > 65536) {
    ReportError(kErrEngineFileRead, 1, name);
    return -1;
  }
  p += 16;
  t.commands.resize(d);
  for (int32_t c = 0; c < d; ++c) {
    CommandDefinition& def = t.commands[c];
    const uint8_t* next = p < end ? SkipText(p, end) : nullptr;
    // Reaching the end right after the name is an error too, since the parameter count byte must
    // follow.
    if (!next || next >= end) {
      ReportError(kErrEngineFileRead, 1, name);
      return -1;
    }
    def.name = reinterpret_cast<const char*>(p);
    int count = *next++;
    p = next;
    for (int i = 0; i < count; ++i) {
      next = p < end ? SkipText(p, end) : nullptr;
      // Two bytes, kind and range code, follow each parameter name. A parameter named "LABEL" thus
      // takes 6 + 2 = 8 bytes.
      if (!next || end - next < 2) {
        ReportError(kErrEngineFileRead, 1, name);
        return -1;
      }
      def.param_names.push_back(reinterpret_cast<const char*>(p));
      def.kinds.push_back(next[0]);
      def.ranges.push_back(next[1]);
      p = next + 2;
    }
  }
  for (int i = 0; i < 37; ++i) {
    const uint8_t* next = p < end ? SkipText(p, end) : nullptr;
    if (!next) {
      ReportError(kErrEngineFileRead, 1, name);
      return -1;
    }
    t.clib_texts[i] = reinterpret_cast<const char*>(p);
    p = next;
  }
  if (end - p < 256) {
    ReportError(kErrEngineFileRead, 1, name);
    return -1;
  }
  std::memcpy(t.key_table, p, 256);
  // Handlers are taken from the installed table at this moment, so InstallCommandTable has to run
  // before the definitions are loaded.
  FillCommandTable();
  return 0;
}

int LoadTotals(const char* name, const std::vector<uint8_t>& image) {
  Tables& t = T();
  if (image.size() < 16) {
    ReportError(kErrEngineFileRead, 1, name);
    return -1;
  }
  // The version is checked before any value is taken over, so a file of another version leaves the
  // stored totals as they were.
  if (static_cast<int32_t>(ReadLE32(image.data() + 4)) != kTotalsVersion) {
    ReportError(kErrTotalsVersion, 1);
    return -1;
  }
  t.highest_variable = static_cast<int32_t>(ReadLE32(image.data() + 8));
  t.kept_number = static_cast<int32_t>(ReadLE32(image.data() + 12));
  if (t.highest_variable < 0) {
    ReportScriptError(kErrOutOfMemory, 1);
    return -1;
  }
  return CreateVariableTable(t.highest_variable) == 0 ? 0 : -1;
}

// Fills script_names by script number and the two entry vectors by file position. If two entries
// carry the same number, the later name replaces the earlier one and both positions lead to it.
int LoadScriptList(const char* name, const uint8_t* data, size_t size) {
  Tables& t = T();
  t.script_names.clear();
  t.entry_numbers.clear();
  t.entry_scripts.clear();
  if (size < 12) {
    ReportError(kErrEngineFileRead, 1, name);
    return -1;
  }
  int32_t s = static_cast<int32_t>(ReadLE32(data + 8));
  // Each entry takes at least 28 bytes; a count the file cannot hold is damage.
  if (s < 0 || static_cast<size_t>(s) > (size - 12) / 28 || s > 65536) {
    ReportError(kErrEngineFileRead, 1, name);
    return -1;
  }
  // Done only once the count has passed its checks, so a damaged header leaves the loaded scripts
  // alone.
  ResetLoadedScripts(s);
  t.script_names.assign(s, std::string());
  t.entry_numbers.assign(s, 0);
  t.entry_scripts.assign(s, 0);
  size_t pos = 12;
  for (int32_t e = 0; e < s; ++e) {
    // pos never passes size, because it advances only after the whole entry was checked; the
    // unsigned subtraction therefore cannot wrap.
    if (size - pos < 28) {
      ReportError(kErrEngineFileRead, 1, name);
      return -1;
    }
    int32_t number = static_cast<int32_t>(ReadLE32(data + pos));
    uint32_t len = ReadLE32(data + pos + 4);
    // Compared by subtraction rather than by adding len to pos, so a huge length cannot overflow
    // the test.
    if (len > size - pos - 28) {
      ReportError(kErrEngineFileRead, 1, name);
      return -1;
    }
    // The number is used as an index into script_names, which has s elements.
    if (number < 0 || number >= s) {
      ReportError(kErrScriptNumberOutside, 1);
      return -1;
    }
    t.script_names[number].assign(reinterpret_cast<const char*>(data + pos + 8), len);
    // An entry is number, length, name, 16 bytes that are skipped, and this value. With an 8-byte
    // name it lies at pos + 32 and the entry takes 36 bytes.
    t.entry_numbers[e] = static_cast<int32_t>(ReadLE32(data + pos + 24 + len));
    t.entry_scripts[e] = number;
    pos += 28 + len;
  }
  return 0;
}

int LoadLabels(const char* name, const uint8_t* data, size_t size) {
  Tables& t = T();
  t.labels.clear();
  t.label_names.clear();
  // 1036 is the 12-byte header plus 256 bucket values of 4 bytes each.
  if (size < 1036) {
    ReportError(kErrEngineFileRead, 1, name);
    return -1;
  }
  int32_t n = static_cast<int32_t>(ReadLE32(data + 8));
  // 13 is the smallest label entry: a length byte, an empty name and 12 bytes of fixed fields. The
  // bound keeps a damaged count from causing a huge allocation.
  if (n < 0 || static_cast<size_t>(n) > (size - 1036) / 13) {
    ReportError(kErrEngineFileRead, 1, name);
    return -1;
  }
  for (int b = 0; b < 256; ++b) t.buckets[b] = ReadLE32(data + 12 + 4 * b);
  // Whatever the file holds here, hashes with top byte 0 are searched from the first label.
  t.buckets[0] = 0;
  t.labels.resize(n);
  t.label_names.resize(n);
  size_t pos = 1036;
  for (int32_t i = 0; i < n; ++i) {
    if (size - pos < 13) {
      ReportError(kErrEngineFileRead, 1, name);
      return -1;
    }
    uint8_t len = data[pos];
    if (size - pos < 13u + len) {
      ReportError(kErrEngineFileRead, 1, name);
      return -1;
    }
    t.label_names[i].assign(reinterpret_cast<const char*>(data + pos + 1), len);
    const uint8_t* f = data + pos + 1 + len;
    LabelRecord& r = t.labels[i];
    r.hash = ReadLE32(f);
    r.command = static_cast<int32_t>(ReadLE32(f + 4));
    r.script = ReadLE16(f + 8);
    r.block_depth = f[10];
    r.loop_depth = f[11];
    pos += 13u + len;
  }
  // Names are linked only after every string has its final place and content. Short texts may be
  // stored inside the string object, so resizing label_names or assigning to an element later
  // would leave these pointers dangling.
  for (int32_t i = 0; i < n; ++i) t.labels[i].name = t.label_names[i].c_str();
  return 0;
}

// Places the task "SYSTEM" at the label SYSTEM_START.
int StartMainTask() {
  int l = FindLabel("SYSTEM_START", 12);
  if (l < 0) {
    ReportError(kErrLabelNotFound, 1, "SYSTEM_START");
    return -1;
  }
  ExecutorState& ex = Executor();
  if (!ex.system_node || !ex.system_node->record) return -1;
  ScriptTask* task = ex.system_node->As<ScriptTask>();
  const LabelRecord* label = Label(l);
  // The task is positioned only after the bind has succeeded. The depths come from the label
  // because execution may begin inside blocks or loops.
  if (BindScript(task, label->script) != 0) return -1;
  task->position = label->command;
  task->block_depth = static_cast<int8_t>(label->block_depth);
  task->loop_depth = static_cast<int8_t>(label->loop_depth);
  return 0;
}

}  // namespace

void InstallCommandTable(const CommandHandler* table) { g_installed_table = table; }

// Can be called repeatedly: every entry is rewritten, and codes without an installed handler, or
// all of them when nothing is installed, get Cmd_UNDEFINED.
void FillCommandTable() {
  Tables& t = T();
  for (int c = 0; c < kCommandTableSize; ++c) {
    CommandHandler h = g_installed_table ? g_installed_table[c] : nullptr;
    t.command_table[c] = h ? h : &Cmd_UNDEFINED;
  }
}

CommandHandler CommandTableEntry(int code) {
  if (code < 0 || code >= kCommandTableSize) return &Cmd_UNDEFINED;
  CommandHandler h = T().command_table[code];
  // Entries are null until the first fill, so this fallback gives callers a handler to call even
  // then.
  return h ? h : &Cmd_UNDEFINED;
}

// Each step stops the sequence on failure and leaves the earlier tables loaded. Error messages
// come first because the later steps report errors, and the main task comes last because it looks
// up a label.
int LoadEngineTables() {
  Tables& t = T();
  if (LoadErrorMessages() != 0) return -1;

  std::vector<uint8_t> image;
  if (ReadEngineFile("kvbin\\kvc.kbn", &image) != 0) return -1;
  if (LoadCommandDefinitions("kvbin\\kvc.kbn", std::move(image)) != 0) return -1;

  // The vector was moved from, so its content is unspecified until it is cleared.
  image.clear();
  if (ReadEngineFile("kvbin\\kvt.kbn", &image) != 0) return -1;
  if (LoadTotals("kvbin\\kvt.kbn", image) != 0) return -1;

  image.clear();
  if (ReadEngineFile("kvbin\\kvt_list.kbn", &image) != 0) return -1;
  if (LoadScriptList("kvbin\\kvt_list.kbn", image.data(), image.size()) != 0) return -1;

  t.kvv.clear();
  // Read straight into the table instead of the temporary image, so the pointer handed to
  // SetVariableDefinitions stays valid until the next load or a release.
  if (ReadEngineFile("kvbin\\kvv.kbn", &t.kvv) != 0) return -1;
  SetVariableDefinitions(t.kvv.data(), t.kvv.size());
  // A failed initialisation ends start-up only if a stop has been requested as well; otherwise
  // loading goes on.
  if (InitVariables(-1) != 0 && StopRequested.load()) return -1;

  image.clear();
  if (ReadEngineFile("kvbin\\kvl.kbn", &image) != 0) return -1;
  if (LoadLabels("kvbin\\kvl.kbn", image.data(), image.size()) != 0) return -1;

  return StartMainTask();
}

void ReleaseEngineTables() {
  Tables& t = T();
  ResetLoadedScripts(0);
  // The definitions go before kvc, since their names point into it.
  t.commands.clear();
  t.kvc.clear();
  t.kvc.shrink_to_fit();
  for (auto& s : t.clib_texts) s = nullptr;
  std::memset(t.key_table, 0, sizeof t.key_table);
  t.highest_variable = t.kept_number = 0;
  t.script_names.clear();
  t.entry_numbers.clear();
  // The definitions are detached before the buffer behind them is cleared.
  SetVariableDefinitions(nullptr, 0);
  t.kvv.clear();
  t.labels.clear();
  t.label_names.clear();
  std::memset(t.buckets, 0, sizeof t.buckets);
  // The installed table is kept, so its handlers remain available after a release.
  FillCommandTable();
}

int CommandDefinitionCount() { return static_cast<int>(T().commands.size()); }

const char* CommandName(int code) {
  const Tables& t = T();
  if (code < 0 || code >= static_cast<int>(t.commands.size())) return "";
  return t.commands[code].name;
}

int ParamCount(int code) {
  const Tables& t = T();
  if (code < 0 || code >= static_cast<int>(t.commands.size())) return 0;
  return static_cast<int>(t.commands[code].param_names.size());
}

// ParamCount is 0 for an unknown code, so this one test covers both the code and the parameter
// index; the two functions below rely on the same.
const char* ParamName(int code, int param) {
  if (param < 0 || param >= ParamCount(code)) return "";
  return T().commands[code].param_names[param];
}

uint8_t ParamKindOf(int code, int param) {
  if (param < 0 || param >= ParamCount(code)) return kKindNumber;
  return T().commands[code].kinds[param];
}

uint8_t RangeCodeOf(int code, int param) {
  if (param < 0 || param >= ParamCount(code)) return 0;
  return T().commands[code].ranges[param];
}

const char* CLibErrorText(int errnum) {
  if (errnum < 0 || errnum >= 37 || !T().clib_texts[errnum]) return "";
  return T().clib_texts[errnum];
}

uint8_t KeyTableEntry(int k) { return (k < 0 || k > 255) ? 0 : T().key_table[k]; }

int32_t HighestVariableNumber() { return T().highest_variable; }
int32_t TotalsKeptNumber() { return T().kept_number; }

int ScriptCount() { return static_cast<int>(T().script_names.size()); }

const char* ScriptName(int script) {
  const Tables& t = T();
  if (script < 0 || script >= static_cast<int>(t.script_names.size())) return "";
  return t.script_names[script].c_str();
}

int32_t ScriptEntryNumber(int position0) {
  const Tables& t = T();
  if (position0 < 0 || position0 >= static_cast<int>(t.entry_numbers.size())) return 0;
  return t.entry_numbers[position0];
}

// Goes from position to script number to name; ScriptName checks the number again against the
// current list.
const char* ScriptEntryName(int position0) {
  const Tables& t = T();
  if (position0 < 0 || position0 >= static_cast<int>(t.entry_scripts.size())) return "";
  return ScriptName(t.entry_scripts[position0]);
}

// An empty vector may return a non-null data pointer, so the empty case is tested explicitly.
const uint8_t* VariableDefinitionsImage() { return T().kvv.empty() ? nullptr : T().kvv.data(); }
size_t VariableDefinitionsSize() { return T().kvv.size(); }

// The bucket gives only the starting point and the scan runs on to the end of the table. A label
// is thus found only if it lies at or after its bucket's index; a hash of 0x3A… starts at
// buckets[58]. A bucket value beyond the table simply finds nothing, and among equal names the
// first one reached wins.
int FindLabel(const char* name, size_t length) {
  const Tables& t = T();
  uint32_t h = MurmurHash2(name, length, 0);
  uint32_t n = static_cast<uint32_t>(t.labels.size());
  for (uint32_t i = t.buckets[h >> 24]; i < n; ++i) {
    const LabelRecord& r = t.labels[i];
    // Names are compared up to the terminator, as stored.
    if (r.hash == h && std::strlen(r.name) == length && std::memcmp(r.name, name, length) == 0)
      return static_cast<int>(i);
  }
  return -1;
}

int LabelCount() { return static_cast<int>(T().labels.size()); }

const LabelRecord* Label(int number) {
  const Tables& t = T();
  if (number < 0 || number >= static_cast<int>(t.labels.size())) return nullptr;
  return &t.labels[number];
}

// The bytes are copied, so the caller may free its buffer afterwards even though the command names
// are kept as pointers.
int LoadCommandDefinitionsImage(const uint8_t* data, size_t size) {
  return LoadCommandDefinitions("kvbin\\kvc.kbn", std::vector<uint8_t>(data, data + size));
}
// Like the file load, this also resets the loaded scripts to the new count.
int LoadScriptListImage(const uint8_t* data, size_t size) {
  return LoadScriptList("kvbin\\kvt_list.kbn", data, size);
}
int LoadLabelTableImage(const uint8_t* data, size_t size) { return LoadLabels("kvbin\\kvl.kbn", data, size); }

}  // namespace kavro::vm
