// Save data: composing pending records, committing them to a save file or a
// memory save, loading one record back, and the memory-save bundle.
//
// Loads check a record whole before the first variable or layer is touched:
// a damaged or hostile save changes nothing. Commits to a file build the
// new file beside the old one and rename it over (platform::CommitFile), so
// a failure or a kill at any instant keeps either the old file or the new.
#include "commands/save_data.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "command_ids.h"
#include "commands/save_format.h"
#include "common/bytes.h"
#include "common/cp932.h"
#include "common/report.h"
#include "components/snappy_codec.h"
#include "components/zlib_codec.h"
#include "error_ids.h"
#include "files/game_files.h"
#include "graphics/layer_commands.h"
#include "graphics/layers.h"
#include "platform/platform.h"
#include "vm/engine_tables.h"
#include "vm/system_variables.h"
#include "vm/task_state.h"
#include "vm/variables.h"

namespace kavro::commands {
namespace {

using namespace save;

// Turns variables, variable groups, layer images and the memory saves into compressed record
// bodies, and puts such records back. A composed body waits in the pending slot of its DNO until a
// commit writes the slots out as one image, a header with an offset table followed by the records,
// and empties them. A load runs the other way: it finds the record through the table, decompresses
// it into the shared work buffer, checks it and then stores it. The state behind S() lives between
// commands, so a script can compose several records before one commit.
constexpr size_t kInitialBuffer = 1u << 20;  // compression buffers start at 1 MB
// Counted before ".sd" is appended, so the finished file name can reach 35 bytes.
constexpr size_t kMaxNameBytes = 32;
constexpr size_t kMaxLoadedText = 65534;     // the variable store's bound

// The slot array has one element more than there are DNOs so that a DNO indexes it directly;
// element 0 stays empty. The raw buffer serves composing alone, while the work buffer holds either
// the old file during a commit or decompressed data during a load, so neither content may be
// expected to outlive its operation.
struct SaveDataState {
  std::vector<uint8_t> slots[kSlotCount + 1];  // by DNO; size() is the body length, 0 empty
  MemorySave memory[kMemorySaveCount];
  std::vector<uint8_t> raw;   // uncompressed variable or layer data
  std::vector<uint8_t> work;  // decompressed data, file images
};

SaveDataState& S() {
  static SaveDataState s;
  return s;
}

const std::string& Sjis(const char* utf8) {
  // Texts are converted once; the callers pass string literals.
  static std::vector<std::pair<const char*, std::string>> cache;
  // The lookup compares addresses, not characters, so a reused buffer would get the text of its
  // first use. The returned reference lasts until a new text makes the vector grow, which is why
  // callers use it within the same expression.
  for (auto& c : cache)
    if (c.first == utf8) return c.second;
  cache.emplace_back(utf8, Utf8ToCp932(utf8));
  return cache.back().second;
}

// Grows a kept buffer to at least n bytes (never shrinks). False: no memory.
bool Reserve(std::vector<uint8_t>& b, size_t n) {
  if (b.size() >= n) return true;
  try {
    // Doubling keeps repeated small increases from reallocating each time: a buffer of 1 MB asked
    // for 1.2 MB becomes 2 MB. Afterwards size() tells the room, not the amount of data, so
    // callers carry the data length separately.
    b.resize(std::max({n, b.size() * 2, kInitialBuffer}));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

const char* Cmd(int code) { return vm::CommandName(code); }
const char* Param(int code, int param) { return vm::ParamName(code, param); }
std::string ArgString(int param) { return std::string(vm::ArgText(param), vm::ArgTextLength(param)); }

// 101000 with the bounds unless lo <= value <= hi.
bool InRange(int code, int param, int64_t value, int lo, int hi) {
  // Both ends count as inside. The comparison is made in 64 bits before callers narrow the value,
  // so a DNO of 4294967297 is refused instead of turning into 1.
  if (value >= lo && value <= hi) return true;
  ReportScriptError(err::kErrValueOutOfRange, 1, Cmd(code), Param(code, param), static_cast<long long>(value), lo,
                    hi);
  return false;
}

// ---- names and paths ----

// The save folder as CP932 with "\" separators and a trailing "\".
std::string Cp932SaveFolder() {
  std::string f = vm::SystemVars().save_folder;
  if (f.empty()) {
    f = Utf8ToCp932(files::GameFolder());
    // Replacing single bytes is enough in this direction, because "/" (0x2F) cannot be the second
    // byte of a CP932 character.
    for (char& c : f)
      if (c == '/') c = '\\';
    if (!f.empty() && f.back() != '\\') f += '\\';
    f += "save\\";
  }
  if (f.back() != '\\' && f.back() != '/') f += '\\';
  return f;
}

// CP932 path with "\" to a native UTF-8 path with "/" (trail bytes kept).
std::string NativePath(const std::string& cp932) {
  std::string s = cp932;
  // The walk goes by characters because "\" (0x5C) can be the second byte of a CP932 character.
  // The pair 0x95 0x5C is one letter, and changing its second byte would spoil the name.
  for (size_t i = 0; i < s.size(); i += Cp932CharLength(s, i))
    if (s[i] == '\\') s[i] = '/';
  return Cp932ToUtf8(s);
}

struct SavePath {
  std::string name;       // normalised, with ".sd" (CP932)
  std::string cp932;      // folder + name, for messages
  // UTF-8 and without the folder, since the commit takes folder and name separately and the reader
  // joins them itself.
  std::string native_name;
};

// The file name of parameter `param`: lower case, "/" as "\", no "\" (102150),
// at most 32 bytes (102160), ".sd" appended unless present.
bool BuildSavePath(int code, const std::string& given_name, SavePath* out) {
  // Messages show the name as the script wrote it, not the normalised form.
  const char* given = given_name.c_str();
  std::string name = files::NormaliseGameFileName(given_name);
  // The search knows CP932 characters, so a second byte of 0x5C is not taken for a separator.
  // Names that pass lie directly in the save folder.
  if (Cp932Find(name, '\\') != std::string::npos) {
    ReportScriptError(err::kErrSaveNameHasBackslash, 1, Cmd(code), given);
    return false;
  }
  if (name.size() > kMaxNameBytes) {
    ReportScriptError(err::kErrSaveNameTooLong, 1, Cmd(code), given);
    return false;
  }
  // The length test comes first because size() - 3 would wrap for a shorter name and compare would
  // throw. "slot1" becomes "slot1.sd", and "slot1.sd" stays.
  if (name.size() < 3 || name.compare(name.size() - 3, 3, ".sd") != 0) name += ".sd";
  out->name = name;
  out->cp932 = Cp932SaveFolder() + name;
  out->native_name = Cp932ToUtf8(name);
  return true;
}

// "name" or "name.number" of parameters 4 and 5, resolved as the layer
// commands resolve it; *path is the normalised path.
bool LayerTarget(int code, int name_param, int index_param, std::string* shown, std::string* path,
                 gfx::LayerNode** node) {
  *shown = vm::ArgText(name_param);
  // This is the script's own spelling, such as "name.2", kept for messages; the lookup below uses
  // the resolved path.
  if (vm::ArgGiven(index_param)) *shown += "." + std::to_string(vm::ArgInt(index_param));
  if (gfx::ResolveLayerName(vm::ArgText(name_param), vm::ArgGiven(index_param), vm::ArgInt(index_param), path,
                            nullptr) != 0)
    return false;
  *node = path->empty() ? nullptr : gfx::FindLayer(gfx::LayerRoot(), *path, 0);
  // The root, which resolves to an empty path, and a node without a layer record are both reported
  // as not found.
  if (!*node || !gfx::LayerOf(*node)) {
    ReportScriptError(err::kErrObjectNotFound, 1, Cmd(code), shown->c_str());
    return false;
  }
  return true;
}

// ---- composing ----

// Size of a variable's data (whole, or one element at `element`); false when
// the variable has no elements or the element lies outside it.
bool VariableDataSize(uint32_t number, bool whole, int64_t element, uint64_t* size) {
  const vm::VariableRecord* v = vm::FindVariable(number);
  if (!v || v->type == vm::kVarNone || v->element_count <= 0) return false;
  if (!whole && (element < 0 || element >= v->element_count)) return false;
  const int64_t first = whole ? 0 : element, count = whole ? v->element_count : 1;
  // The layout is type and dimension count (8 bytes), 4 bytes per dimension for a whole variable,
  // 4 bytes for the data length, then the data. A whole integer array of one dimension with 3
  // elements takes 8 + 4 + 4 + 24 = 40 bytes, and a single number element takes 20.
  // WriteVariableData must write exactly this many bytes, because its buffer is sized from here.
  uint64_t s = 8 + (whole ? 4u * v->dim_count : 0) + 4;
  if (v->type == vm::kVarText) {
    // Texts are stored as a 4-byte length and their bytes without a terminator, so the size
    // depends on the current contents and must be taken again if they change before writing.
    for (int64_t e = first; e < first + count; ++e) s += 4 + vm::TextElementLength(number, e);
  } else {
    s += 8 * static_cast<uint64_t>(count);
  }
  *size = s;
  return true;
}

// Writes the variable data into p (VariableDataSize bytes).
void WriteVariableData(uint32_t number, bool whole, int64_t element, uint8_t* p) {
  const vm::VariableRecord* v = vm::FindVariable(number);
  const int64_t first = whole ? 0 : element, count = whole ? v->element_count : 1;
  WriteLE32(p, static_cast<uint32_t>(v->type));
  // A single element is written with a dimension count of 0. The loader relies on this: it accepts
  // 0 for an element target and demands the variable's own count for a whole one.
  const uint32_t n = whole ? static_cast<uint32_t>(v->dim_count) : 0;
  WriteLE32(p + 4, n);
  size_t pos = 8;
  for (uint32_t i = 0; i < n; ++i, pos += 4) WriteLE32(p + pos, v->dims[i]);
  // The place of the data length is skipped here and filled at the end, when the number of bytes
  // written is known.
  uint8_t* b_at = p + pos;
  pos += 4;
  const size_t start = pos;
  // System variables are read through the element functions, while script variables are read
  // straight from their arrays.
  const bool system = number < vm::kFirstScriptVariable;
  if (v->type == vm::kVarText) {
    for (int64_t e = first; e < first + count; ++e) {
      const size_t len = vm::TextElementLength(number, e);
      const char* t = system ? vm::ReadTextElement(number, e) : v->texts[e];
      WriteLE32(p + pos, static_cast<uint32_t>(len));
      if (len) std::memcpy(p + pos + 4, t, len);
      pos += 4 + len;
    }
  } else if (system) {
    for (int64_t e = first; e < first + count; ++e, pos += 8) {
      uint64_t bits;
      if (v->type == vm::kVarInt) {
        bits = static_cast<uint64_t>(vm::ReadIntElement(number, e));
      } else {
        double d = vm::ReadDoubleElement(number, e);
        std::memcpy(&bits, &d, 8);
      }
      // The value goes out low byte first whatever the machine's byte order.
      for (int i = 0; i < 8; ++i) p[pos + i] = static_cast<uint8_t>(bits >> (8 * i));
    }
  } else {
    const void* src = v->type == vm::kVarInt ? static_cast<const void*>(v->ints + first)
                                             : static_cast<const void*>(v->doubles + first);
    // The array is copied as it lies in memory, which on a little-endian machine gives the same
    // bytes as the loop for system variables.
    std::memcpy(p + pos, src, 8 * static_cast<size_t>(count));
    pos += 8 * static_cast<size_t>(count);
  }
  WriteLE32(b_at, static_cast<uint32_t>(pos - start));
}

void ShowOutOfMemory() { ShowMessageBox("", "%s", Sjis("メモリ不足です.").c_str()); }

// A kind 0 record of one variable (or element) into `slot`. 0, or -1 (a
// shown message, or an element outside its variable without a report).
int ComposeVariable(std::vector<uint8_t>& slot, uint32_t number, bool whole, int64_t element) {
  // The body header keeps the number in 16 bits, so 65536 would be stored as 0 and later load into
  // another variable.
  if (number > 0xFFFF) {
    ReportScriptError(err::kErrSaveRecordInvalid, 1);
    return -1;
  }
  uint64_t size = 0;
  if (!VariableDataSize(number, whole, element, &size)) return -1;
  SaveDataState& s = S();
  const size_t cap = components::SnappyMaxCompressedLength(size);
  // The header stores the uncompressed size in 32 bits, so a larger variable is refused as if
  // memory had run out.
  if (size > UINT32_MAX || !Reserve(s.raw, size)) {
    ShowOutOfMemory();
    return -1;
  }
  try {
    // The slot first gets the worst-case compressed size behind the header, so the compressor can
    // write straight into it; the final resize cuts it to the bytes used. That cut matters because
    // a slot's size() is its body length in every commit.
    slot.resize(kBodyHeaderSize + cap);
  } catch (const std::bad_alloc&) {
    slot.clear();
    ShowOutOfMemory();
    return -1;
  }
  WriteVariableData(number, whole, element, s.raw.data());
  size_t out = cap;
  components::SnappyCompress(s.raw.data(), size, slot.data() + kBodyHeaderSize, &out);
  // The two lengths are the compressed bytes that follow the header and the size they expand to;
  // the loader reads them back as l1 and l2.
  BodyHeader h{kRecordVariable, 1, static_cast<uint16_t>(number), static_cast<uint32_t>(out),
               static_cast<uint32_t>(size)};
  WriteBodyHeader(slot.data(), h);
  slot.resize(kBodyHeaderSize + out);
  return 0;
}

// A kind 2 record: every whole variable of group g and type t, by number.
int ComposeGroup(std::vector<uint8_t>& slot, int group, int type) {
  struct Item {
    uint32_t number;
    uint64_t size;
  };
  // Sizes are gathered in a first pass so that the slot can be allocated once; the second pass
  // serialises and compresses the listed variables in the same order.
  std::vector<Item> items;
  uint64_t total_raw = 0, capacity = kBodyHeaderSize, largest = 0;
  const uint32_t count = vm::VariableTableSize();
  for (uint32_t n = 0; n < count; ++n) {
    const vm::VariableRecord* v = vm::FindVariable(n);
    if (v->group != group || v->type != type) continue;
    uint64_t size = 0;
    // A variable without elements is left out of the group and does not fail it.
    if (!VariableDataSize(n, true, 0, &size)) continue;
    if (n > 0xFFFF) {
      ReportScriptError(err::kErrSaveRecordInvalid, 1);
      return -1;
    }
    items.push_back({n, size});
    total_raw += size;
    // One variable at a time passes through the raw buffer, so it needs room for the largest, not
    // for the sum. The sum goes into the outer header instead, because the loader unpacks the
    // whole group side by side.
    largest = std::max(largest, size);
    capacity += kBodyHeaderSize + components::SnappyMaxCompressedLength(size);
  }
  SaveDataState& s = S();
  if (total_raw > UINT32_MAX || capacity > UINT32_MAX || !Reserve(s.raw, largest)) {
    ShowOutOfMemory();
    return -1;
  }
  try {
    slot.resize(capacity);
  } catch (const std::bad_alloc&) {
    slot.clear();
    ShowOutOfMemory();
    return -1;
  }
  size_t pos = kBodyHeaderSize;
  for (const Item& it : items) {
    WriteVariableData(it.number, true, 0, s.raw.data());
    // The room left in the slot goes in, and the compressed size comes out. The capacity summed
    // above covers the worst case of each remaining variable, so the room suffices even if nothing
    // shrinks.
    size_t out = slot.size() - pos - kBodyHeaderSize;
    components::SnappyCompress(s.raw.data(), it.size, slot.data() + pos + kBodyHeaderSize, &out);
    WriteBodyHeader(slot.data() + pos, BodyHeader{kRecordVariable, 1, static_cast<uint16_t>(it.number),
                                                  static_cast<uint32_t>(out), static_cast<uint32_t>(it.size)});
    pos += kBodyHeaderSize + out;
  }
  // The outer header is written last, into the space kept at the front, since its length covers
  // the sub-blocks with their headers. A group that matched no variable is a bare header: it still
  // occupies its slot, and loading it changes nothing.
  WriteBodyHeader(slot.data(), BodyHeader{kRecordGroup, 1, 0, static_cast<uint32_t>(pos - kBodyHeaderSize),
                                          static_cast<uint32_t>(total_raw)});
  slot.resize(pos);
  return 0;
}

// A kind 1 record of a layer's image: 1680, pixel bytes, the properties
// block (width and height; the rest zero), the pixels; zlib level 9.
int ComposeLayer(std::vector<uint8_t>& slot, const gfx::LayerRecord* r) {
  // When a layer has both buffers, base is the one saved. With neither, the record describes a
  // picture of 0 x 0 without pixels.
  const uint8_t* pixels = r->base ? r->base : r->pixels;
  const int32_t w = pixels ? r->width : 0, h = pixels ? r->height : 0;
  // Computed in 64 bits so that a large picture reaches the limit check below instead of wrapping.
  // A layer of 640x480 gives 640 * 4 * 480 = 1228800 bytes.
  const uint64_t pixel_bytes = uint64_t{static_cast<uint32_t>(w)} * 4 * static_cast<uint32_t>(h);
  const uint64_t size = 8 + kLayerBlockSize + pixel_bytes;
  SaveDataState& s = S();
  if (size > UINT32_MAX || !Reserve(s.raw, size)) {
    ShowOutOfMemory();
    return -1;
  }
  const size_t cap = std::max(components::ZlibCompressBound(size, kLayerZlibLevel), size * 12 / 10);
  try {
    slot.resize(kBodyHeaderSize + cap);
  } catch (const std::bad_alloc&) {
    slot.clear();
    ShowOutOfMemory();
    return -1;
  }
  uint8_t* p = s.raw.data();
  WriteLE32(p, kLayerBlockSize);
  WriteLE32(p + 4, static_cast<uint32_t>(pixel_bytes));
  // The raw buffer is reused and still holds earlier data, so the properties block is cleared
  // before the width and height are set.
  std::memset(p + 8, 0, kLayerBlockSize);
  WriteLE32(p + 8 + kLayerWidthAt, static_cast<uint32_t>(w));
  WriteLE32(p + 8 + kLayerHeightAt, static_cast<uint32_t>(h));
  if (pixel_bytes) std::memcpy(p + 8 + kLayerBlockSize, pixels, pixel_bytes);
  size_t out = cap;
  if (components::ZlibCompress(p, size, slot.data() + kBodyHeaderSize, &out, kLayerZlibLevel) != 0) {
    // Clearing the slot keeps a half-written body from counting as pending.
    slot.clear();
    ShowMessageBox("", "%s", Sjis("圧縮エラー.").c_str());
    return -1;
  }
  WriteBodyHeader(slot.data(), BodyHeader{kRecordLayer, 1, 0, static_cast<uint32_t>(out), static_cast<uint32_t>(size)});
  slot.resize(kBodyHeaderSize + out);
  return 0;
}

// The memory-save bundle into slot 1024: every memory save, zlib level 1.
int ComposeBundle() {
  SaveDataState& s = S();
  uint64_t capacity = kBodyHeaderSize, total_u = 0;
  for (const MemorySave& m : s.memory) {
    // Each memory save takes two 4-byte lengths, uncompressed and compressed, plus its data. An
    // empty one takes just the lengths.
    capacity += 8 + (m.length ? components::ZlibCompressBound(m.length, kBundleZlibLevel) : 0);
    total_u += m.length + 8;
  }
  // The bundle is built outside the slot and moved in at the end, so a failure leaves a bundle
  // already pending as it was. A pending bundle is replaced without an error, unlike records
  // composed under a DNO.
  std::vector<uint8_t> body;
  try {
    body.resize(capacity);
  } catch (const std::bad_alloc&) {
    ShowMessageBox("", "%s", Sjis("圧縮エラー.").c_str());
    return -1;
  }
  size_t pos = kBodyHeaderSize;
  for (const MemorySave& m : s.memory) {
    size_t out = 0;
    // An empty memory save still writes its two zero lengths, because an entry's position in the
    // bundle is what tells its number.
    if (m.length) {
      out = body.size() - pos - 8;
      if (components::ZlibCompress(m.data.data(), m.length, body.data() + pos + 8, &out, kBundleZlibLevel) != 0) {
        ShowMessageBox("", "%s", Sjis("圧縮エラー.").c_str());
        return -1;
      }
    }
    WriteLE32(body.data() + pos, static_cast<uint32_t>(m.length));
    WriteLE32(body.data() + pos + 4, static_cast<uint32_t>(out));
    pos += 8 + out;
  }
  // The bundle is recognised by its DNO when loading, before the kind in the header is looked at.
  WriteBodyHeader(body.data(), BodyHeader{0, 1, 0, static_cast<uint32_t>(pos - kBodyHeaderSize),
                                          static_cast<uint32_t>(total_u)});
  body.resize(pos);
  s.slots[kBundleDno] = std::move(body);
  return 0;
}

// ---- committing ----

void EmptyPendingSlots() {
  // clear() keeps each slot's allocation for the next record; ResetSaveData is the one that gives
  // the memory back.
  for (auto& slot : S().slots) slot.clear();
}

// The header and table of an image: magic, 480, count, table field, table.
void WriteImageHeader(uint8_t* p, uint32_t count, uint32_t table_field, const uint32_t* table) {
  WriteLE32(p, kMagic);
  WriteLE32(p + 4, kVersion);
  WriteLE32(p + 8, count);
  WriteLE32(p + 12, table_field);
  // Entry d - 1 belongs to DNO d, and 0 stands for a DNO without a record.
  for (uint32_t i = 0; i < kTableEntries; ++i) WriteLE32(p + kTableOffset + 4 * i, table[i]);
}

// Builds memory save m anew from the pending slots. Nothing of its former contents is merged, so
// records not pending now are gone afterwards, whereas a file commit keeps them.
int CommitToMemory(int m) {
  SaveDataState& s = S();
  uint64_t need = kRecordsOffset;
  for (int d = 1; d <= kSlotCount - 1; ++d) need += s.slots[d].size() + 4;
  need = std::max<uint64_t>(need, kMemorySaveMinimum);
  MemorySave& ms = s.memory[m];
  try {
    // The buffer only grows here, so it may be longer than the image; the length field tells where
    // the valid bytes end. Growing comes before any write, so running out of memory leaves both
    // the memory save and the slots unchanged.
    if (ms.data.size() < need) ms.data.resize(need);
  } catch (const std::bad_alloc&) {
    ShowOutOfMemory();
    return -1;
  }
  uint32_t table[kTableEntries] = {};
  uint32_t count = 0;
  size_t pos = kRecordsOffset;
  for (int d = 1; d <= kMemoryHighestDno; ++d) {
    const auto& body = s.slots[d];
    if (body.empty()) continue;
    // The offset points at the record's DNO word, and the body starts 4 bytes later. With records
    // beginning at 4112 and bodies of 100 and 50 bytes, the offsets are 4112 and 4216 and the
    // image length is 4270.
    table[d - 1] = static_cast<uint32_t>(pos);
    WriteLE32(ms.data.data() + pos, static_cast<uint32_t>(d));
    std::memcpy(ms.data.data() + pos + 4, body.data(), body.size());
    pos += 4 + body.size();
    ++count;
  }
  WriteImageHeader(ms.data.data(), count, kTableEntries, table);
  ms.length = pos;
  // A position kept from the former contents would mean nothing in the new image.
  ms.read_position = 0;
  // Every slot is emptied, also those above the highest DNO that a memory save takes.
  EmptyPendingSlots();
  return 0;
}

// Reads a whole file into *out; 0, ENOENT when absent, else errno.
int ReadWholeFile(const std::string& native, std::vector<uint8_t>* out) {
  std::FILE* f = std::fopen(native.c_str(), "rb");
  // A failed open must not look like success, so a zero errno becomes EIO. CommitToFile treats
  // ENOENT apart from the rest, as the sign to create a new file.
  if (!f) return errno ? errno : EIO;
  out->clear();
  uint8_t buf[1 << 16];
  size_t n;
  int e = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    try {
      out->insert(out->end(), buf, buf + n);
    } catch (const std::bad_alloc&) {
      e = ENOMEM;
      break;
    }
  }
  // fread returns 0 at the end of the file as well as on an error, so the stream is asked which it
  // was.
  if (!e && std::ferror(f)) e = EIO;
  std::fclose(f);
  return e;
}

void ReportCreateFailed(int code, const SavePath& path, int error) {
  // Errors 0 to 36 take their text from the engine's own table. Other numbers, and an empty entry
  // in it, fall back to the platform's text, converted to CP932 for the message.
  std::string text = error >= 0 && error <= 36 ? vm::CLibErrorText(error) : "";
  if (text.empty()) text = Utf8ToCp932(platform::SystemErrorText(error));
  ReportScriptError(err::kErrSaveFileCreateFailed, 1, Cmd(code), path.cp932.c_str(), error, text.c_str());
}

void ShowBadDno(uint32_t dno) {
  ShowMessageBox("", Sjis("( DNO = %d ) 不正なDNO番号を検出しました。").c_str(), static_cast<int>(dno));
}

// Appends (DNO, body) of every pending slot in [1, 1024] not yet written
// (written[d] false) to `out`, entering offsets from `base` into the table.
void AppendPending(std::vector<uint8_t>& out, uint64_t base, uint32_t* table, const bool* written, uint32_t* count) {
  SaveDataState& s = S();
  for (int d = 1; d <= kSlotCount; ++d) {
    const auto& body = s.slots[d];
    // A null list means that nothing has been written yet.
    if (body.empty() || (written && written[d])) continue;
    // The offset is taken before the record is appended, with base as the file position of the
    // first byte of out. If base is 4112 and out already holds 104 bytes, the next record is
    // entered at 4216.
    table[d - 1] = static_cast<uint32_t>(base + out.size());
    AppendLE32(out, static_cast<uint32_t>(d));
    out.insert(out.end(), body.begin(), body.end());
    // Adds to what the caller passed in, so a commit to an existing file continues the count from
    // its header.
    ++*count;
  }
}

// Merges the pending records with the file on disk in one of three ways: a new file, an append
// when no DNO collides, or a rewrite when one does. Each way only prepares pieces in memory, and
// CommitFile at the end is the single step that writes. Failures before it leave both the file and
// the pending slots as they were, so the commit can be tried again.
int CommitToFile(int code, const SavePath& path) {
  SaveDataState& s = S();
  const std::string native_folder = NativeSaveFolder();
  const std::string native = native_folder + path.native_name;
  // An alias of the shared work buffer. The append case hands CommitFile a pointer into it, so
  // nothing may use that buffer before the commit is done.
  std::vector<uint8_t>& old = s.work;
  int rc = ReadWholeFile(native, &old);
  std::vector<uint8_t> head(kRecordsOffset), tail;
  std::vector<platform::CommitPiece> pieces;
  uint32_t table[kTableEntries] = {};
  uint32_t count = 0;
  try {
    if (rc == ENOENT) {
      // A new file: header (table field 0 until a later commit), records from 4112.
      AppendPending(tail, kRecordsOffset, table, nullptr, &count);
      WriteImageHeader(head.data(), count, 0, table);
      pieces = {{head.data(), 0, head.size()}, {tail.data(), 0, tail.size()}};
    } else if (rc != 0) {
      ReportCreateFailed(code, path, rc);
      return -1;
    } else {
      int st = CheckImageHeader(old.data(), old.size());
      if (st == kImageBadMagic) {
        ReportScriptError(err::kErrSaveMagic, 1);
        return -1;
      }
      if (st == kImageBadVersion) {
        ReportScriptError(err::kErrSaveVersion, 1);
        return -1;
      }
      if (st != kImageOk) {
        vm::ShowSaveIntegrityPrompt(path.cp932.c_str());
        return -1;
      }
      // Replaced records are not counted again. A file with DNO 1, 2 and 3 and pending records 2
      // and 5 ends with a count of 4, since 5 alone is new.
      count = ReadLE32(old.data() + 8);
      bool overlap = false;
      for (int d = 1; d <= kSlotCount; ++d) {
        table[d - 1] = TableEntry(old.data(), d);
        // The offset comes from the file and may point anywhere. Limiting the pointer to size - 16
        // keeps a full record head behind it, while the unlimited offset is passed along for the
        // check to judge.
        if (table[d - 1] != 0 && !CheckRecordAt(old.data() + std::min<size_t>(table[d - 1], old.size() - 16),
                                                table[d - 1], old.size())) {
          vm::ShowSaveIntegrityPrompt(path.cp932.c_str());
          return -1;
        }
        // A single DNO that is both in the file and pending is enough to require the rewrite,
        // since the old record has to give way to one of another length.
        if (table[d - 1] != 0 && !s.slots[d].empty()) overlap = true;
      }
      if (!overlap) {
        // Append: the old records stay where they are; new ones follow.
        AppendPending(tail, old.size(), table, nullptr, &count);
        WriteImageHeader(head.data(), count, kTableEntries, table);
        // The pieces refer to head, old and tail without copying them here, so these vectors must
        // not change size until CommitFile returns.
        pieces = {{head.data(), 0, head.size()},
                  {old.data() + kRecordsOffset, 0, old.size() - kRecordsOffset},
                  {tail.data(), 0, tail.size()}};
      } else {
        // Rewrite: old records in order, pending ones in place of theirs,
        // then the remaining pending records.
        std::vector<RecordSpan> spans;
        uint32_t bad = 0;
        int walk = WalkRecords(old.data(), old.size(), &spans, &bad);
        if (walk == kWalkBadDno) {
          ShowBadDno(bad);
          return -1;
        }
        if (walk != kWalkOk) {
          vm::ShowSaveIntegrityPrompt(path.cp932.c_str());
          return -1;
        }
        // Records move when one before them changes its length, so the old offsets are dropped and
        // entered again one by one.
        std::fill(table, table + kTableEntries, 0u);
        bool written[kSlotCount + 1] = {};
        tail.reserve(old.size());
        for (const RecordSpan& r : spans) {
          // The records region starts behind the header, so the file position is that start plus
          // what tail holds so far.
          table[r.dno - 1] = static_cast<uint32_t>(kRecordsOffset + tail.size());
          const auto& body = s.slots[r.dno];
          if (!body.empty() && !written[r.dno]) {
            written[r.dno] = true;
            AppendLE32(tail, r.dno);
            tail.insert(tail.end(), body.begin(), body.end());
          } else {
            // The span is copied with its DNO word and still compressed, so records that are not
            // replaced keep their exact bytes.
            tail.insert(tail.end(), old.begin() + static_cast<ptrdiff_t>(r.offset),
                        old.begin() + static_cast<ptrdiff_t>(r.offset + r.length));
          }
        }
        AppendPending(tail, kRecordsOffset, table, written, &count);
        WriteImageHeader(head.data(), count, kTableEntries, table);
        pieces = {{head.data(), 0, head.size()}, {tail.data(), 0, tail.size()}};
      }
    }
    // Table entries are 32-bit offsets, so the finished file must stay below 4 GB. Three pieces
    // mean the append case, where the old records are not part of tail and have to be added. The
    // test comes before writing, so offsets narrowed above never reach a file that is too long.
    if (uint64_t{kRecordsOffset} + tail.size() + (pieces.size() == 3 ? old.size() - kRecordsOffset : 0) >
        UINT32_MAX) {
      ShowOutOfMemory();
      return -1;
    }
  } catch (const std::bad_alloc&) {
    ShowOutOfMemory();
    return -1;
  }
  int error = 0;
  const int committed = platform::CommitFile(native_folder, path.native_name, pieces, &error);
  // The slots stay pending on this path, so the script can commit them again, for example under
  // another name.
  if (committed == -1) {
    ReportCreateFailed(code, path, error);
    return -1;
  }
  // -2: the file holds the records, only the folder sync failed.
  EmptyPendingSlots();
  // The command still reports failure, although the records are written and no longer pending.
  if (committed != 0) {
    ReportCreateFailed(code, path, error);
    return -1;
  }
  return 0;
}

// ---- loading ----

// The defining command of a variable type, named by 102120.
int DefiningCommand(int type) { return type == vm::kVarInt ? 50 : type == vm::kVarDouble ? 25 : 92; }

enum Verdict : int { kApply = 0, kRefused = -1 };

// Carries what failure reports need through the load functions. The path is borrowed from
// LoadRecord's own path object and must not be kept longer than that call.
struct LoadContext {
  int code;
  const char* path;  // CP932, "" for memory saves
};

// Checks variable data against variable `number` (whole, or one element):
// the type, dimensions and sizes, B, and every text. Reports the failure and
// returns kRefused; kApply when the data can be stored as is.
int CheckVariableData(const LoadContext& ctx, const uint8_t* p, size_t size, uint32_t number, bool whole,
                      int64_t element, VariableData* d) {
  int st = ParseVariableData(p, size, d);
  // Truncated data is refused at once. The other two parse failures wait until the type has been
  // compared, so a record of the wrong type is reported as such even if its dimensions or sizes
  // are wrong too.
  if (st == kVarDataTruncated) {
    vm::ShowSaveIntegrityPrompt(ctx.path);
    return kRefused;
  }
  const vm::VariableRecord* v = vm::FindVariable(number);
  // A target that does not exist or has no elements is refused without a report.
  if (!v || v->type == vm::kVarNone || v->element_count <= 0) return kRefused;
  if (d->type != static_cast<uint32_t>(v->type)) {
    // Types 1 to 3 are real variable types, so the message names the command that defines the
    // target's type. Other numbers mean that the record itself is invalid.
    if (d->type >= 1 && d->type <= 3)
      ReportScriptError(err::kErrSaveTypeMismatch, 1, Cmd(ctx.code), vm::CommandName(DefiningCommand(v->type)));
    else
      ReportScriptError(err::kErrSaveRecordInvalid, 1);
    return kRefused;
  }
  if (st == kVarDataTooManyDims) {
    ReportScriptError(err::kErrSaveRecordInvalid, 1);
    return kRefused;
  }
  if (st == kVarDataTooLarge) {
    ReportScriptError(err::kErrSaveDataTooLarge, 1);
    return kRefused;
  }
  if (whole) {
    // Count and sizes must match exactly, so an array of 10 cannot be loaded into one of 20, nor a
    // 2 x 5 array into a 5 x 2 one.
    if (d->n != static_cast<uint32_t>(v->dim_count)) {
      ReportScriptError(err::kErrSaveDimensionCount, 1);
      return kRefused;
    }
    for (uint32_t i = 0; i < d->n; ++i)
      if (d->dims[i] != v->dims[i]) {
        ReportScriptError(err::kErrSaveDimensionSize, 1);
        return kRefused;
      }
  } else {
    // A record of a whole variable carries its dimensions, so it cannot be put into a single
    // element.
    if (d->n != 0) {
      ReportScriptError(err::kErrSaveDimensionCount, 1);
      return kRefused;
    }
    if (element < 0 || element >= v->element_count) return kRefused;
  }
  const uint64_t count = whole ? static_cast<uint64_t>(v->element_count) : 1;
  if (v->type != vm::kVarText) {
    // Numbers take 8 bytes each. The equality also protects StoreVariableData, which copies d.b
    // bytes straight into the variable's array.
    if (d->b != 8 * count) {
      ReportScriptError(err::kErrSaveDataTooLarge, 1);
      return kRefused;
    }
    return kApply;
  }
  uint64_t pos = 0;
  for (uint64_t e = 0; e < count; ++e) {
    // pos never passes d->b, so the difference cannot wrap. Comparing what is left, here and for
    // the text below, avoids adding a length from the record to pos.
    if (d->b - pos < 4) {
      ReportScriptError(err::kErrSaveDataTooLarge, 1);
      return kRefused;
    }
    const uint32_t len = ReadLE32(d->data + pos);
    if (len > kMaxLoadedText) {
      vm::ShowSaveIntegrityPrompt(ctx.path);
      return kRefused;
    }
    if (len > d->b - pos - 4) {
      ReportScriptError(err::kErrSaveDataTooLarge, 1);
      return kRefused;
    }
    pos += 4 + len;
  }
  // Bytes behind the last text are refused too. Two texts of 2 and 0 bytes need exactly (4 + 2) +
  // (4 + 0) = 10.
  if (pos != d->b) {
    ReportScriptError(err::kErrSaveDataTooLarge, 1);
    return kRefused;
  }
  return kApply;
}

// Stores checked variable data (CheckVariableData said kApply).
void StoreVariableData(const VariableData& d, uint32_t number, bool whole, int64_t element) {
  // Makes no checks of its own: the lengths in the data are used as they stand, so a successful
  // CheckVariableData on the same data, variable and element must come first.
  vm::VariableRecord* v = vm::FindVariable(number);
  const int64_t first = whole ? 0 : element, count = whole ? v->element_count : 1;
  // System variables are set through their assign functions rather than by writing to arrays, the
  // counterpart of how WriteVariableData reads them.
  const bool system = number < vm::kFirstScriptVariable;
  if (v->type == vm::kVarText) {
    size_t pos = 0;
    for (int64_t e = first; e < first + count; ++e) {
      const uint32_t len = ReadLE32(d.data + pos);
      const char* bytes = reinterpret_cast<const char*>(d.data + pos + 4);
      if (system)
        vm::AssignSystemText(static_cast<int32_t>(number), e, bytes, len);
      else
        vm::StoreTextBytes(number, e, bytes, len);
      pos += 4 + len;
    }
  } else if (system) {
    // Here e counts positions in the record, which start at 0 even when a single element is
    // loaded; the target is first + e.
    for (int64_t e = 0; e < count; ++e) {
      uint64_t bits = ReadLE64(d.data + 8 * e);
      if (v->type == vm::kVarInt) {
        vm::AssignSystemInt(static_cast<int32_t>(number), first + e, vm::kOpSet, static_cast<int64_t>(bits));
      } else {
        double x;
        std::memcpy(&x, &bits, 8);
        vm::AssignSystemDouble(static_cast<int32_t>(number), first + e, vm::kOpSet, x);
      }
    }
  } else {
    void* dst = v->type == vm::kVarInt ? static_cast<void*>(v->ints + first) : static_cast<void*>(v->doubles + first);
    std::memcpy(dst, d.data, d.b);
  }
}

// The output buffer of a load (L2 bytes). False after the memory message.
bool LoadBuffer(const LoadContext& ctx, int dno, const BodyHeader& h, bool memory_source) {
  // The size comes from the record. Callers first refuse an l2 larger than l1 compressed bytes
  // could expand to, so a damaged header cannot ask for a huge buffer.
  if (Reserve(S().work, h.l2)) return true;
  if (memory_source)
    ShowMessageBox("", Sjis("[Load]メモリ不足エラーです。VAL_ID=%d :%u, %u").c_str(), dno, h.l1, h.l2);
  else
    ShowMessageBox("", "%s", Sjis("[Load]メモリ不足エラーです。").c_str());
  (void)ctx;
  return false;
}

bool SnappyInto(const uint8_t* in, size_t n, uint8_t* out, size_t cap, size_t* written) {
  *written = cap;
  // The length argument works both ways: the room in the output goes in, and the size produced
  // comes out.
  if (components::SnappyUncompress(in, n, out, written) != components::kSnappyOk) {
    ShowMessageBox("", "%s", "Snp Uncompress Error.");
    return false;
  }
  return true;
}

int ApplyLayer(const LoadContext& ctx, const uint8_t* p, size_t size, const std::string& shown,
               const std::string& path) {
  if (size < 4 || ReadLE32(p) != kLayerBlockSize) {
    ReportScriptError(err::kErrSaveLayerBlock, 1);
    return -1;
  }
  if (size < 8 + kLayerBlockSize) {
    vm::ShowSaveIntegrityPrompt(ctx.path);
    return -1;
  }
  const uint32_t pixel_bytes = ReadLE32(p + 4);
  const int32_t w = static_cast<int32_t>(ReadLE32(p + 8 + kLayerWidthAt));
  const int32_t h = static_cast<int32_t>(ReadLE32(p + 8 + kLayerHeightAt));
  // Tested before the general check so that an oversized picture gets a message with its
  // dimensions instead of the integrity prompt.
  if (w > kMaxLayerWidth) {
    ShowMessageBox("", Sjis("ＣＧサイズが大きすぎます。X=%d, Y=%d").c_str(), w, h);
    ReportScriptError(err::kErrOutOfMemory, 1);
    return -1;
  }
  // Negative sizes are ruled out before the product is formed, and 64 bits keep it from wrapping.
  // The stored pixel count must agree with both the dimensions and the bytes present: a 2 x 3
  // picture needs 2 * 4 * 3 = 24.
  if (w < 0 || h < 0 || uint64_t{static_cast<uint32_t>(w)} * 4 * static_cast<uint32_t>(h) != pixel_bytes ||
      size - 8 - kLayerBlockSize != pixel_bytes) {
    vm::ShowSaveIntegrityPrompt(ctx.path);
    return -1;
  }
  // Checked: now replace the layer by a fresh one of the same name.
  gfx::LayerNode* old = gfx::FindLayer(gfx::LayerRoot(), path, 0);
  if (old) {
    // The old node is invalidated while it still exists; after the deletion its pointer is no
    // longer usable, and the layer is reached through the new node.
    gfx::InvalidateLayer(old);
    gfx::DeleteLayerNode(old);
  }
  gfx::LayerNode* node = gfx::CreateLayerNode(gfx::LayerRoot(), path, false, 0);
  gfx::LayerRecord* r = node ? gfx::LayerOf(node) : nullptr;
  if (!r) return -1;
  if (gfx::ReallocLayerImage(r, w, h) != 0) {
    ShowMessageBox("", Sjis("メモリ確保エラーです。[%s](%d, %d)").c_str(), shown.c_str(), w, h);
    return -1;
  }
  // A picture of 0 x 0 has no pixels to copy.
  if (pixel_bytes) std::memcpy(r->base, p + 8 + kLayerBlockSize, pixel_bytes);
  r->loaded_width = w;
  r->loaded_height = h;
  gfx::MarkLayerPixelsChanged(r);
  gfx::InvalidateLayer(node);
  return 0;
}

// Restores every memory save from a bundle body, all or nothing.
int RestoreBundle(const LoadContext& ctx, const uint8_t* body, size_t size) {
  std::vector<BundleEntry> entries;
  if (!ParseBundle(body, size, &entries)) {
    vm::ShowSaveIntegrityPrompt(ctx.path);
    return -1;
  }
  // All entries are unpacked into separate images first. The memory saves are touched only after
  // the last one succeeded, by moves that need no new memory.
  std::vector<std::vector<uint8_t>> images(kMemorySaveCount);
  try {
    for (int m = 0; m < kMemorySaveCount; ++m) {
      const BundleEntry& e = entries[m];
      // Its image stays empty, so restoring the bundle also empties a memory save that was empty
      // when the bundle was made.
      if (e.u == 0) continue;
      images[m].resize(e.u);
      size_t out = e.u;
      // A stream that ends early can still inflate without an error, so the size must match the
      // stated one too.
      if (files::InflateZlib(e.data, e.c, images[m].data(), &out) != files::kInflateOk || out != e.u) {
        ShowMessageBox("", "%s", "Load Error.");
        return -1;
      }
    }
  } catch (const std::bad_alloc&) {
    ShowMessageBox("", "%s", Sjis("[Load]メモリ不足エラーです。").c_str());
    return -1;
  }
  for (int m = 0; m < kMemorySaveCount; ++m) {
    MemorySave& ms = S().memory[m];
    // The length is read before the move, which leaves the image empty.
    ms.length = images[m].size();
    ms.data = std::move(images[m]);
    ms.read_position = 0;
  }
  return 0;
}

// Names where a record should go. With neither flag set, a variable record returns to the variable
// whose number it carries. A layer target accepts image records and refuses the other kinds.
struct LoadTarget {
  bool has_layer = false;
  std::string layer_name, layer_path;
  bool has_var = false;
  vm::ArgVarRef var;
};

// Applies a checked record body (12-byte header and L1 bytes).
int ApplyBody(const LoadContext& ctx, int dno, const uint8_t* body, size_t size, const LoadTarget& t,
              bool memory_source) {
  const BodyHeader h = ReadBodyHeader(body);
  const uint8_t* data = body + kBodyHeaderSize;
  SaveDataState& s = S();
  // The sum is made in 64 bits because l1 comes from the record and could wrap a 32-bit addition.
  if (size < kBodyHeaderSize + uint64_t{h.l1}) {
    vm::ShowSaveIntegrityPrompt(ctx.path);
    return -1;
  }
  if (h.kind == kRecordLayer) {
    if (!t.has_layer) {
      ReportScriptError(err::kErrSaveImageNeedsLayer, 1);
      return -1;
    }
    if (h.l2 > ZlibExpansionBound(h.l1)) {
      vm::ShowSaveIntegrityPrompt(ctx.path);
      return -1;
    }
    if (!LoadBuffer(ctx, dno, h, memory_source)) return -1;
    size_t out = h.l2;
    if (files::InflateZlib(data, h.l1, s.work.data(), &out) != files::kInflateOk) {
      ShowMessageBox("", "%s", "Uncompress Error.");
      return -1;
    }
    // The size really produced is passed on, not the one stated in the header, so ApplyLayer
    // checks its layout against the bytes that exist.
    return ApplyLayer(ctx, s.work.data(), out, t.layer_name, t.layer_path);
  }
  if (t.has_layer) {
    ReportScriptError(err::kErrSaveNotImage, 1);
    return -1;
  }
  if (h.kind == kRecordVariable) {
    if (h.l2 > SnappyExpansionBound(h.l1)) {
      vm::ShowSaveIntegrityPrompt(ctx.path);
      return -1;
    }
    if (!LoadBuffer(ctx, dno, h, memory_source)) return -1;
    size_t out = 0;
    if (!SnappyInto(data, h.l1, s.work.data(), h.l2, &out)) return -1;
    // An explicit target overrides the number in the record, so data saved from one variable can
    // be loaded into another of the same type and shape.
    uint32_t number = t.has_var ? static_cast<uint32_t>(t.var.number) : h.variable;
    bool whole = t.has_var ? t.var.whole != 0 : true;
    int64_t element = t.has_var && !whole ? t.var.element : 0;
    VariableData d;
    if (CheckVariableData(ctx, s.work.data(), out, number, whole, element, &d) != kApply) return -1;
    StoreVariableData(d, number, whole, element);
    return 0;
  }
  // A group: walk the sub-blocks, decompress all, check all, then store all.
  struct Sub {
    uint32_t number;
    // The first is the position of the sub-block's header within the group, the second its
    // compressed length without that header.
    size_t at, size;
    VariableData d;
  };
  std::vector<Sub> subs;
  uint64_t bound = 0;
  for (size_t pos = 0; pos < h.l1;) {
    // pos is below h.l1 inside the loop, so the difference is the number of bytes left. Fewer than
    // a header means a cut-off sub-block.
    if (h.l1 - pos < kBodyHeaderSize) {
      vm::ShowSaveIntegrityPrompt(ctx.path);
      return -1;
    }
    BodyHeader sh = ReadBodyHeader(data + pos);
    // A group holds plain variable records only, so groups do not nest. The length is compared
    // with what is left behind the header, which keeps the next position within the group.
    if (sh.kind != kRecordVariable || sh.l1 > h.l1 - pos - kBodyHeaderSize) {
      vm::ShowSaveIntegrityPrompt(ctx.path);
      return -1;
    }
    subs.push_back({sh.variable, pos, sh.l1, {}});
    bound += SnappyExpansionBound(sh.l1);
    pos += kBodyHeaderSize + sh.l1;
  }
  // Each sub-block adds its own largest possible expansion, and the stated total must not exceed
  // their sum. This comes before the buffer is allocated from that total.
  if (h.l2 > bound) {
    vm::ShowSaveIntegrityPrompt(ctx.path);
    return -1;
  }
  if (!LoadBuffer(ctx, dno, h, memory_source)) return -1;
  size_t used = 0;
  std::vector<std::pair<size_t, size_t>> outs;
  for (const Sub& sub : subs) {
    size_t out = 0;
    // The variables are unpacked one behind another, each with the room left over. Sizes of 20 and
    // 40 with a total of 60 give the pairs (0, 20) and (20, 40), and a third would find no room.
    if (!SnappyInto(data + sub.at + kBodyHeaderSize, sub.size, s.work.data() + used, h.l2 - used, &out)) return -1;
    outs.push_back({used, out});
    used += out;
  }
  // Every variable is checked before the first is stored, so one mismatch leaves the whole group
  // unloaded. Each goes back to its own number; a variable named as the target is not used for
  // groups.
  for (size_t i = 0; i < subs.size(); ++i)
    if (CheckVariableData(ctx, s.work.data() + outs[i].first, outs[i].second, subs[i].number, true, 0, &subs[i].d) !=
        kApply)
      return -1;
  for (const Sub& sub : subs) StoreVariableData(sub.d, sub.number, true, 0);
  return 0;
}

// Reads the body of `dno` from a save file: the header and table, then the
// record (16 KB stdio buffer). 0 with *body filled, or -1 after a report.
int ReadFileRecord(int code, const SavePath& path, int dno, std::vector<uint8_t>* body) {
  const std::string native = NativeSaveFolder() + path.native_name;
  std::FILE* f = std::fopen(native.c_str(), "rb");
  if (!f) {
    ReportScriptError(err::kErrSaveFileOpenFailed, 1, Cmd(code), Param(code, arg::SAVE_LOAD::file),
                      path.cp932.c_str());
    return -1;
  }
  static char buffer[16384];
  // The buffer must be set before the first read and stay valid until the file is closed. Being
  // static it outlives the stream, but it also allows just one such file open at a time.
  std::setvbuf(f, buffer, _IOFBF, sizeof buffer);
  struct Closer {
    std::FILE* f;
    // Closes the file on each of the early returns below.
    ~Closer() { std::fclose(f); }
  } closer{f};
  std::vector<uint8_t> head(kRecordsOffset);
  const size_t got = std::fread(head.data(), 1, head.size(), f);
  int st = CheckImageHeader(head.data(), got);
  if (st == kImageBadMagic) {
    ReportScriptError(err::kErrSaveMagic, 1);
    return -1;
  }
  if (st == kImageBadVersion) {
    ReportScriptError(err::kErrSaveVersion, 1);
    return -1;
  }
  if (st != kImageOk || std::fseek(f, 0, SEEK_END) != 0) {
    vm::ShowSaveIntegrityPrompt(path.cp932.c_str());
    return -1;
  }
  const long end = std::ftell(f);
  const uint32_t offset = TableEntry(head.data(), dno);
  if (offset == 0) {
    ReportScriptError(err::kErrSaveDataMissing, 1, Cmd(code), Param(code, arg::SAVE_LOAD::dno));
    return -1;
  }
  uint8_t rec[16];
  // The 16 bytes are the record's DNO word and its 12-byte body header. The conditions depend on
  // their order: the offset is held against the file end before the subtraction and the seek, and
  // rec is filled before CheckRecordAt reads it.
  if (end < 0 || offset > static_cast<uint64_t>(end) || static_cast<uint64_t>(end) - offset < 16 ||
      std::fseek(f, static_cast<long>(offset), SEEK_SET) != 0 || std::fread(rec, 1, 16, f) != 16 ||
      !CheckRecordAt(rec, offset, static_cast<uint64_t>(end))) {
    vm::ShowSaveIntegrityPrompt(path.cp932.c_str());
    return -1;
  }
  const uint32_t l1 = ReadLE32(rec + 8);
  try {
    body->resize(kBodyHeaderSize + l1);
  } catch (const std::bad_alloc&) {
    ShowMessageBox("", "%s", Sjis("[Load]メモリ不足エラーです。").c_str());
    return -1;
  }
  // The body in memory begins behind the DNO word. The stream already stands after the header, so
  // the next read continues with the compressed bytes.
  std::memcpy(body->data(), rec + 4, kBodyHeaderSize);
  if (std::fread(body->data() + kBodyHeaderSize, 1, l1, f) != l1) {
    vm::ShowSaveIntegrityPrompt(path.cp932.c_str());
    return -1;
  }
  return 0;
}

// Loads record dno from the save file `file_name` (nullptr: memory save
// `memory`) into the target. 0, or -1 after a report or a message.
int LoadRecord(int code, const char* file_name, int64_t memory, int64_t dno, const LoadTarget& t) {
  namespace a = arg::SAVE_LOAD;
  SaveDataState& s = S();
  SavePath path;
  const bool from_memory = file_name == nullptr;
  if (!from_memory && !BuildSavePath(code, file_name, &path)) return -1;
  if (from_memory && !InRange(code, a::memory, memory, 0, kMemorySaveCount - 1)) return -1;
  if (!InRange(code, a::dno, dno, 1, kSlotCount)) return -1;
  // This points into path, which therefore must stay unchanged for the rest of the call.
  const LoadContext ctx{code, from_memory ? "" : path.cp932.c_str()};

  std::vector<uint8_t> file_body;
  const uint8_t* body = nullptr;
  size_t body_size = 0;
  if (from_memory) {
    const MemorySave& ms = s.memory[memory];
    const uint8_t* image = ms.data.data();
    const size_t size = ms.length;
    int st = CheckImageHeader(image, size);
    if (st == kImageBadMagic) {
      ReportScriptError(err::kErrSaveMagic, 1);
      return -1;
    }
    if (st == kImageBadVersion) {
      ReportScriptError(err::kErrSaveVersion, 1);
      return -1;
    }
    if (st != kImageOk) {
      vm::ShowSaveIntegrityPrompt("");
      return -1;
    }
    const uint32_t offset = TableEntry(image, static_cast<int>(dno));
    if (offset == 0) {
      ReportScriptError(err::kErrSaveDataMissing, 1, Cmd(code), Param(code, a::dno));
      return -1;
    }
    // The comparison with size comes first so that the subtraction cannot wrap, and both come
    // before the pointer into the image is used.
    if (offset > size || size - offset < 16 || !CheckRecordAt(image + offset, offset, size)) {
      vm::ShowSaveIntegrityPrompt("");
      return -1;
    }
    // Skips the DNO word, so bodies from memory and from a file have the same form for the code
    // below.
    body = image + offset + 4;
    body_size = kBodyHeaderSize + ReadLE32(image + offset + 8);
    // The body is copied: a bundle restore replaces the memory saves.
    try {
      file_body.assign(body, body + body_size);
    } catch (const std::bad_alloc&) {
      ShowMessageBox("", Sjis("[Load]メモリ不足エラーです。VAL_ID=%d :%u, %u").c_str(), static_cast<int>(dno),
                     ReadLE32(image + offset + 8), ReadLE32(image + offset + 12));
      return -1;
    }
    body = file_body.data();
  } else {
    if (ReadFileRecord(code, path, static_cast<int>(dno), &file_body) != 0) return -1;
    body = file_body.data();
    body_size = file_body.size();
  }
  // The bundle is chosen by DNO alone, so a layer or variable given with the command plays no part
  // in restoring it.
  if (dno == kBundleDno) return RestoreBundle(ctx, body, body_size) == 0 ? 0 : -1;
  return ApplyBody(ctx, static_cast<int>(dno), body, body_size, t, from_memory) == 0 ? 0 : -1;
}

}  // namespace

// ---- commands ----

int8_t Cmd_SAVE_WRITE() {
  namespace a = arg::SAVE_WRITE;
  // Composing and committing are separate halves. A DNO composes a record into its slot; a memory
  // number or a file then commits everything pending, including records of earlier commands. With
  // a DNO alone the record just waits, and with a destination alone the earlier records are
  // written.
  constexpr int code = cmd::SAVE_WRITE;
  if (vm::FetchCommandArgs(code) != 0) return -1;
  SaveDataState& s = S();
  gfx::LayerNode* layer = nullptr;
  std::string layer_name, layer_path;
  if (vm::ArgGiven(a::layer) && !LayerTarget(code, a::layer, a::layer_index, &layer_name, &layer_path, &layer))
    return -1;
  const vm::ArgVarRef var = vm::ArgRef(a::var);
  SavePath path;
  const bool to_file = vm::ArgGiven(a::file);
  if (to_file && !BuildSavePath(code, ArgString(a::file), &path)) return -1;
  int memory = -1;
  if (vm::ArgGiven(a::memory)) {
    const int64_t m = vm::ArgInt(a::memory);
    // Returns without a commit even if a file was given, so the bundle waits in its slot for a
    // later SAVE_WRITE.
    if (m == kBundleNumber) return ComposeBundle() == 0 ? 0 : -1;
    if (!InRange(code, a::memory, m, 0, kMemorySaveCount - 1)) return -1;
    memory = static_cast<int>(m);
  }
  if (vm::ArgGiven(a::dno)) {
    const int64_t dno = vm::ArgInt(a::dno);
    if (!InRange(code, a::dno, dno, 1, kSlotCount)) return -1;
    std::vector<uint8_t>& slot = s.slots[dno];
    // A pending record is never overwritten by this command; it has to be committed or dropped
    // with SAVE_FORGET first.
    if (!slot.empty()) {
      ReportScriptError(err::kErrSaveSlotPending, 1, Cmd(code), Param(code, a::dno), static_cast<long long>(dno));
      return -1;
    }
    int group = 0, type = 0;
    for (int g = 1; g <= 4; ++g)
      if (vm::ArgGiven(a::int_group1 + g - 1) || vm::ArgGiven(a::dbl_group1 + g - 1) ||
          vm::ArgGiven(a::str_group1 + g - 1))
        group = g;
    // Relies on the twelve group parameters lying in a row, four for each type. The sixth one,
    // int_group1 + 5, gives type 2 here and group 2 in the loop above. If several are given, the
    // last hit of each loop counts.
    for (int t = 1; t <= 3; ++t)
      for (int g = 0; g < 4; ++g)
        if (vm::ArgGiven(a::int_group1 + 4 * (t - 1) + g)) type = t;
    int rc;
    // A group goes before a layer, and a layer before the variable.
    if (group != 0)
      rc = ComposeGroup(slot, group, type);
    else if (layer)
      rc = ComposeLayer(slot, gfx::LayerOf(layer));
    else
      rc = ComposeVariable(slot, static_cast<uint32_t>(var.number), var.whole != 0, var.element);
    if (rc != 0) {
      // An emptied slot lets the script use the same DNO again after the failure.
      slot.clear();
      return -1;
    }
  }
  // When both destinations are given, the memory save wins and no file is written.
  if (memory >= 0) return CommitToMemory(memory) == 0 ? 0 : -1;
  if (to_file) return CommitToFile(code, path) == 0 ? 0 : -1;
  return 0;
}

int8_t Cmd_SAVE_LOAD() {
  namespace a = arg::SAVE_LOAD;
  constexpr int code = cmd::SAVE_LOAD;
  if (vm::FetchCommandArgs(code) != 0) return -1;
  LoadTarget t;
  if (vm::ArgGiven(a::layer)) {
    gfx::LayerNode* node = nullptr;
    // The layer has to exist already, although loading an image deletes it and creates a new one
    // under the same path.
    if (!LayerTarget(code, a::layer, a::layer_index, &t.layer_name, &t.layer_path, &node)) return -1;
    t.has_layer = true;
  }
  if (vm::ArgGiven(a::var)) {
    t.has_var = true;
    t.var = vm::ArgRef(a::var);
  }
  const bool from_memory = vm::ArgGiven(a::memory);
  // A memory number takes precedence over a file name. The string made from the file argument is a
  // temporary that lives until LoadRecord returns, so the pointer is valid during the call but
  // must not be kept.
  return LoadRecord(code, from_memory ? nullptr : ArgString(a::file).c_str(), vm::ArgInt(a::memory), vm::ArgInt(a::dno),
                    t) == 0
             ? 0
             : -1;
}

int8_t Cmd_SAVE_FORGET() {
  if (vm::FetchCommandArgs(cmd::SAVE_FORGET) != 0) return -1;
  // Only records not yet committed are dropped; files and memory saves keep theirs.
  EmptyPendingSlots();
  return 0;
}

// ---- tests, fuzz, bench ----

std::vector<uint8_t> PendingRecord(int dno) {
  if (dno < 1 || dno > kSlotCount) return {};
  return S().slots[dno];
}

void SetPendingRecord(int dno, const uint8_t* body, size_t size) {
  if (dno < 1 || dno > kSlotCount) return;
  // Replaces whatever is pending under this DNO and stores the bytes unchecked.
  S().slots[dno].assign(body, body + size);
}

const MemorySave& MemorySaveAt(int m) {
  // Gives an out-of-range number something to refer to that outlives the call.
  static const MemorySave empty;
  return (m < 0 || m >= kMemorySaveCount) ? empty : S().memory[m];
}

void SetMemorySave(int m, const uint8_t* image, size_t size) {
  if (m < 0 || m >= kMemorySaveCount) return;
  MemorySave& ms = S().memory[m];
  // The image is not checked here; a load from it goes through the same checks as one from a file.
  ms.data.assign(image, image + size);
  ms.length = size;
  ms.read_position = 0;
}

void ResetSaveData() {
  SaveDataState& s = S();
  // Swapping with an empty vector releases the memory, which clear() would keep.
  for (auto& slot : s.slots) std::vector<uint8_t>().swap(slot);
  for (MemorySave& m : s.memory) m = MemorySave{};
  std::vector<uint8_t>().swap(s.raw);
  std::vector<uint8_t>().swap(s.work);
}

// Loads without the script's arguments. A null file name selects the memory save, a layer goes
// before the variable, and a negative variable number without a layer sends the record to the
// variable it names itself.
int LoadSaveRecord(const char* file_name, int memory, int dno, int32_t var, bool whole, int64_t element,
                   const char* layer) {
  LoadTarget t;
  if (layer) {
    t.has_layer = true;
    t.layer_name = layer;
    if (gfx::ResolveLayerName(layer, false, 0, &t.layer_path, nullptr) != 0) return -1;
    gfx::LayerNode* node = gfx::FindLayer(gfx::LayerRoot(), t.layer_path, 0);
    if (!node || !gfx::LayerOf(node)) return -1;
  } else if (var >= 0) {
    t.has_var = true;
    t.var.number = var;
    t.var.whole = whole ? 1 : 0;
    t.var.element = element;
  }
  return LoadRecord(cmd::SAVE_LOAD, file_name, memory, dno, t);
}

int ComposeVariableRecord(int dno, uint32_t var, bool whole, int64_t element) {
  // Follows the command's rule that an occupied slot is not overwritten, but returns -1 without a
  // report.
  if (dno < 1 || dno > kSlotCount || !S().slots[dno].empty()) return -1;
  return ComposeVariable(S().slots[dno], var, whole, element);
}

int ComposeGroupRecord(int dno, int group, int type) {
  if (dno < 1 || dno > kSlotCount || !S().slots[dno].empty()) return -1;
  return ComposeGroup(S().slots[dno], group, type);
}

int ComposeLayerRecord(int dno, const char* layer) {
  if (dno < 1 || dno > kSlotCount || !S().slots[dno].empty()) return -1;
  std::string path;
  if (gfx::ResolveLayerName(layer, false, 0, &path, nullptr) != 0) return -1;
  gfx::LayerNode* node = gfx::FindLayer(gfx::LayerRoot(), path, 0);
  if (!node || !gfx::LayerOf(node)) return -1;
  return ComposeLayer(S().slots[dno], gfx::LayerOf(node));
}

int ComposeBundleRecord() { return ComposeBundle(); }

int CommitPendingToFile(const char* file_name) {
  SavePath path;
  if (!BuildSavePath(cmd::SAVE_WRITE, file_name, &path)) return -1;
  return CommitToFile(cmd::SAVE_WRITE, path);
}

int CommitPendingToMemory(int m) {
  // CommitToMemory indexes the array without a test of its own, so the number is checked here as
  // the command does.
  if (m < 0 || m >= kMemorySaveCount) return -1;
  return CommitToMemory(m);
}

std::string NativeSaveFolder() {
  // Converted anew on each call, so a changed save folder setting takes effect at the next commit
  // or load.
  std::string f = NativePath(Cp932SaveFolder());
  if (!f.empty() && f.back() != '/') f += '/';
  return f;
}

}  // namespace kavro::commands
