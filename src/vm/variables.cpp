// Variable store: the table of records, creation from the definitions, the
// element readers and writers, compound assignment and array resizing.
//
// Invariant kept by every operation here: element_count is exactly the
// number of elements allocated for the record's type (0 when none), so an
// index check against element_count is all an access needs. A creation or
// resize that fails leaves the record with its old elements or with none.
#include "vm/variables.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "error_ids.h"
#include "common/bytes.h"
#include "common/report.h"
#include "vm/evaluator.h"
#include "vm/evaluator_internal.h"
#include "vm/system_variables.h"

namespace kavro::vm {

namespace detail {
// Creates variables from a binary definition image, then serves reads, stores, compound
// assignments and resizes on them by record number and element index. CreateVariableTable must
// come first, since the definition walk refuses numbers outside the table, and
// SetVariableDefinitions must supply the image before InitVariables or ResetGlobalVariables can
// create anything. Numbers below kFirstScriptVariable are read through the engine's system readers
// instead of from the stored elements. This pointer and table_size mirror g_table and are
// refreshed by SyncTable.
VariableRecord* table_records = nullptr;
uint32_t table_size = 0;
uint64_t shape_generation = 1;
}  // namespace detail

namespace {

constexpr int32_t kErrOutOfMemory = err::kErrOutOfMemory;
constexpr int32_t kErrTooManyElements = err::kErrTooManyElements;
constexpr int32_t kErrNoElements = err::kErrNoElements;
constexpr int32_t kErrWrongKind = err::kErrVariableTypeMismatch;
constexpr int32_t kErrBadDefinition = err::kErrVariableNumberRange;
// Capacities are kept in 16 bits and count the terminator, so the longest text stored is 65534
// bytes.
constexpr uint16_t kMaxTextCapacity = 0xFFFF;

void ReleaseElements(VariableRecord* r);

// The records; elements are released with the table, also at program exit.
struct Table : std::vector<VariableRecord> {
  // The records hold raw pointers that the vector does not free by itself. This body runs before
  // the vector base is destroyed, so the records are still there to be released.
  ~Table() {
    for (auto& r : *this) ReleaseElements(&r);
  }
};
Table g_table;

// Must follow each change of the vector's size, because a resize can move the records and leave
// the mirrored pointer dangling.
void SyncTable() {
  detail::table_records = g_table.data();
  detail::table_size = static_cast<uint32_t>(g_table.size());
  NoteShapeChange();
}
// Borrowed, not copied: the caller's image has to stay valid for as long as definitions are
// walked.
const uint8_t* g_defs = nullptr;
size_t g_defs_size = 0;
// One buffer shared by all system text reads, so a pointer to it holds its text only until the
// next such read.
char g_system_text[kSystemTextSize];  // indirect texts that have no element of their own

inline VariableRecord* Rec(uint32_t n) { return FindVariable(n); }

// The indirect system variables take a reference value as their element.
inline bool IsIndirectNumber(uint32_t n) { return n == 50 || n == 51 || n == 52 || n == 70; }

// Accepts a null record and a negative index, so callers can pass the result of Rec straight in.
// With 3 elements, 0 to 2 pass and 3 fails.
inline bool Present(const VariableRecord* r, int64_t e) { return r && e >= 0 && e < r->element_count; }

// ---- System variables: the one place the store reaches engine state ----
// Set to 0 to build the store without the system-variable readers (they then read 0 / empty).
#define KAVRO_SYSTEM_VARIABLES_LINKED 1
#if KAVRO_SYSTEM_VARIABLES_LINKED
inline int64_t SystemInt(uint32_t n, int64_t e) { return ReadSystemInt(static_cast<int32_t>(n), e); }
inline double SystemDouble(uint32_t n, int64_t e) { return ReadSystemDouble(static_cast<int32_t>(n), e); }
inline int SystemText(uint32_t n, int64_t e, char* dest) { return ReadSystemText(static_cast<int32_t>(n), e, dest); }
#else
constexpr int32_t kErrNotAssignable = err::kErrSystemVariableReadOnly;
inline int64_t SystemInt(uint32_t, int64_t) { return 0; }
inline double SystemDouble(uint32_t, int64_t) { return 0.0; }
// The terminator matters even here, as the readers treat the buffer as a C string.
inline int SystemText(uint32_t, int64_t, char* dest) { dest[0] = 0; return 0; }
#endif

}  // namespace

#if KAVRO_SYSTEM_VARIABLES_LINKED
int AssignSystemValueInt(uint32_t n, int64_t e, uint8_t op, int64_t v) { return AssignSystemInt(static_cast<int32_t>(n), e, op, v); }
int AssignSystemValueDouble(uint32_t n, int64_t e, uint8_t op, double v) { return AssignSystemDouble(static_cast<int32_t>(n), e, op, v); }
int AssignSystemValueText(uint32_t n, int64_t e, const char* t, size_t len) { return AssignSystemText(static_cast<int32_t>(n), e, t, len); }
#else
int AssignSystemValueInt(uint32_t, int64_t, uint8_t, int64_t) { ReportScriptError(kErrNotAssignable, 1); return -1; }
int AssignSystemValueDouble(uint32_t, int64_t, uint8_t, double) { return 0; }
int AssignSystemValueText(uint32_t, int64_t, const char*, size_t) { ReportScriptError(kErrNotAssignable, 1); return -1; }
#endif

namespace {

// Frees by pointer and not by type, so it also works after the type field has been changed. Fields
// are nulled afterwards, which makes a second call harmless.
void ReleaseElements(VariableRecord* r) {
  NoteShapeChange();
  std::free(r->ints);
  std::free(r->doubles);
  if (r->texts) {
    // Needs the old element_count, so the count is cleared only at the end. Null slots from a
    // half-built array are fine for free.
    for (int64_t k = 0; k < r->element_count; ++k) std::free(r->texts[k]);
  }
  std::free(r->texts);
  std::free(r->text_caps);
  r->ints = nullptr;
  r->doubles = nullptr;
  r->texts = nullptr;
  r->text_caps = nullptr;
  r->element_count = 0;
}

// Product of the used dimension sizes, or the report number when it is out
// of range (0 when fine).
int32_t CountElements(const VariableRecord* r, int64_t* count) {
  // The product wraps in 64 bits like the count it stands for, so a zero size
  // anywhere or a wrap to 0 or below is "no elements". A product that only
  // wraps back into the allowed range is still too large (`above`), which
  // keeps every index that passes the size checks inside the elements.
  uint64_t product = 1;
  bool above = false;
  // With no dimensions the loop does not run and the product stays 1, so a plain variable is an
  // array of one element.
  int dims = r->dim_count < 0 ? 0 : (r->dim_count > kMaxDimensions ? kMaxDimensions : r->dim_count);
  for (int k = 0; k < dims; ++k) {
    const uint64_t size = r->dims[k];
    // Dividing the limit tests the next product without computing it, so the test itself cannot
    // overflow. A zero size is skipped here to avoid dividing by zero and is caught below through
    // the product.
    if (size != 0 && product > static_cast<uint64_t>(kMaxElementCount) / size) above = true;
    product *= size;
  }
  const int64_t c = static_cast<int64_t>(product);
  *count = c;
  // Tested before the upper limit, so a wrapped product may be reported as no elements. Two sizes
  // of 4294967295 give -8589934591 in signed 64 bits and end here, although `above` is set as
  // well.
  if (c <= 0) return kErrNoElements;
  if (above || c > kMaxElementCount) return kErrTooManyElements;
  return 0;
}

void ReportCount(int32_t err) {
  if (err == kErrTooManyElements)
    ReportScriptError(kErrTooManyElements, 1, static_cast<int>(kMaxElementCount));
  else
    ReportScriptError(kErrNoElements, 1);
}

// Common part of the three creators: type, count, release; false after a report.
bool BeginCreate(uint32_t number, int8_t type, int64_t* count) {
  // Counts from the dimensions already in the record, so the caller has to set dim_count and dims
  // first. The old elements go even when the count is refused, which leaves the record empty with
  // its new type.
  VariableRecord* r = Rec(number);
  if (!r) return false;
  r->type = type;
  int32_t err = CountElements(r, count);
  ReleaseElements(r);
  if (err) {
    ReportCount(err);
    return false;
  }
  return true;
}

bool StoreTextInto(VariableRecord* r, int64_t e, const char* bytes, size_t len) {
  // Longer texts are cut without a report. At 65534 bytes, len + 1 is 65535 and still fits the
  // capacity field.
  if (len >= kMaxTextCapacity) len = kMaxTextCapacity - 1;  // capacity is a 16-bit count
  // Capacity includes the terminator and never shrinks here. A slot of capacity 6 takes "abc" in
  // place, while a 6-byte text needs 7 and gets a new block. The old text is freed only once the
  // new block exists, so a failed allocation keeps it.
  if (r->text_caps[e] < len + 1) {
    char* t = static_cast<char*>(std::malloc(len + 1));
    if (!t) {
      ReportScriptError(kErrOutOfMemory, 1);
      return false;
    }
    std::memcpy(t, bytes, len);
    std::free(r->texts[e]);
    r->texts[e] = t;
    r->text_caps[e] = static_cast<uint16_t>(len + 1);
  } else {
    // The source may lie inside this same text, for example when its own tail is stored back, so
    // the copy has to allow overlap.
    std::memmove(r->texts[e], bytes, len);
  }
  r->texts[e][len] = 0;
  return true;
}

}  // namespace

// ---- Table ---------------------------------------------------------------------

int CreateVariableTable(int32_t highest_number) {
  // Starts from an empty, already synced table, so a failed resize leaves the mirror matching the
  // empty vector.
  DestroyVariableTable();
  if (highest_number < 0) return 0;
  try {
    // One record more than the highest number, because numbers start at 0: a highest number of 9
    // gives 10 records.
    g_table.resize(static_cast<size_t>(highest_number) + 1);
    SyncTable();
  } catch (const std::bad_alloc&) {
    ReportScriptError(kErrOutOfMemory, 1);
    return -1;
  }
  return 0;
}

void DestroyVariableTable() {
  for (auto& r : g_table) ReleaseElements(&r);
  g_table.clear();
  g_table.shrink_to_fit();
  SyncTable();
}

uint32_t VariableTableSize() { return static_cast<uint32_t>(g_table.size()); }

void SetVariableDefinitions(const uint8_t* image, size_t size) {
  g_defs = image;
  // A null image forces the size to 0, and the walk then sees no definitions and does not read the
  // pointer.
  g_defs_size = image ? size : 0;
}

// ---- Creation ------------------------------------------------------------------

int CheckElementCount(uint32_t number) {
  VariableRecord* r = Rec(number);
  if (!r) return -1;
  int64_t c;
  int32_t err = CountElements(r, &c);
  if (err) {
    ReportCount(err);
    return -1;
  }
  r->element_count = c;
  NoteShapeChange();
  return 0;
}

int CreateIntVariable(uint32_t number, int64_t value) {
  int64_t count;
  // BeginCreate has set element_count to 0, and it stays 0 until the array is filled, so a failed
  // allocation leaves a valid empty record.
  if (!BeginCreate(number, kVarInt, &count)) return -1;
  VariableRecord* r = Rec(number);
  r->ints = static_cast<int64_t*>(std::malloc(static_cast<size_t>(count) * sizeof(int64_t)));
  if (!r->ints) {
    ReportScriptError(kErrOutOfMemory, 1);
    return -1;
  }
  for (int64_t k = 0; k < count; ++k) r->ints[k] = value;
  r->element_count = count;
  return 0;
}

int CreateDoubleVariable(uint32_t number, double value) {
  int64_t count;
  if (!BeginCreate(number, kVarDouble, &count)) return -1;
  VariableRecord* r = Rec(number);
  r->doubles = static_cast<double*>(std::malloc(static_cast<size_t>(count) * sizeof(double)));
  if (!r->doubles) {
    ReportScriptError(kErrOutOfMemory, 1);
    return -1;
  }
  for (int64_t k = 0; k < count; ++k) r->doubles[k] = value;
  r->element_count = count;
  return 0;
}

int CreateTextVariable(uint32_t number, const char* text, size_t length) {
  int64_t count;
  if (!BeginCreate(number, kVarText, &count)) return -1;
  VariableRecord* r = Rec(number);
  if (length >= kMaxTextCapacity) length = kMaxTextCapacity - 1;
  // Zeroed slots let the failure path free the whole array, whichever slots were filled.
  r->texts = static_cast<char**>(std::calloc(static_cast<size_t>(count), sizeof(char*)));
  r->text_caps = static_cast<uint16_t*>(std::calloc(static_cast<size_t>(count), sizeof(uint16_t)));
  bool ok = r->texts && r->text_caps;
  for (int64_t k = 0; ok && k < count; ++k) {
    char* t = static_cast<char*>(std::malloc(length + 1));
    if (!t) {
      ok = false;
      break;
    }
    if (length) std::memcpy(t, text, length);
    t[length] = 0;
    r->texts[k] = t;
    r->text_caps[k] = static_cast<uint16_t>(length + 1);
  }
  if (!ok) {
    // ReleaseElements walks element_count slots, so the count is set for its sake; without a texts
    // array there is nothing to walk. The call then puts it back to 0.
    r->element_count = r->texts ? count : 0;  // release what was allocated
    ReleaseElements(r);
    ReportScriptError(kErrOutOfMemory, 1);
    return -1;
  }
  r->element_count = count;
  return 0;
}

// ---- Definitions ---------------------------------------------------------------

namespace {

// One definition of the variable-definition image, bounds-checked.
struct Definition {
  uint8_t scope, group;
  uint16_t script, number;
  uint8_t type, dim_count;
  const uint8_t* dims;   // 4 × dim_count bytes
  const uint8_t* value;  // 8 bytes, or a 16-bit length and the expression
  uint16_t expr_length;
  size_t size;           // bytes of the whole definition
};

bool ParseDefinition(size_t pos, Definition* d) {
  // The position is compared before the subtraction, since the unsigned difference would otherwise
  // wrap to a huge size and pass.
  if (pos > g_defs_size || g_defs_size - pos < 8) return false;
  const uint8_t* p = g_defs + pos;
  d->scope = p[0];
  d->group = p[1];
  d->script = ReadLE16(p + 2);
  d->number = ReadLE16(p + 4);
  d->type = p[6];
  d->dim_count = p[7];
  // Offset of the value: the 8-byte head plus 4 bytes per dimension. An integer with two
  // dimensions has its value at 16 and takes 24 bytes in all; a text without dimensions and with a
  // 5-byte expression takes 8 + 2 + 5 = 15.
  size_t need = 8 + 4u * d->dim_count;
  if (g_defs_size - pos < need) return false;
  d->dims = p + 8;
  d->value = p + need;
  d->expr_length = 0;
  if (d->type == kVarText) {
    if (g_defs_size - pos < need + 2) return false;
    d->expr_length = ReadLE16(p + need);
    need += 2 + d->expr_length;
  } else {
    need += 8;
  }
  if (g_defs_size - pos < need) return false;
  d->size = need;
  return true;
}

int CreateFromDefinition(const Definition& d, char* buffer) {
  VariableRecord* r = Rec(d.number);
  r->group = static_cast<int8_t>(d.group);
  // Dimensions beyond the limit are dropped from the record, but ParseDefinition still counted
  // their bytes, so the walk stays in step.
  int dims = d.dim_count > kMaxDimensions ? kMaxDimensions : d.dim_count;
  r->dim_count = static_cast<int8_t>(dims);
  // Unused sizes are cleared so that none survive from an earlier definition. This has to be done
  // before the creators run, as they compute the count from these fields.
  for (int k = 0; k < kMaxDimensions; ++k) r->dims[k] = k < dims ? ReadLE32(d.dims + 4 * k) : 0;
  NoteShapeChange();
  switch (d.type) {
    case kVarInt:
      return CreateIntVariable(d.number, static_cast<int64_t>(ReadLE64(d.value)));
    case kVarDouble: {
      uint64_t bits = ReadLE64(d.value);
      double x;
      std::memcpy(&x, &bits, sizeof x);
      // The bytes are read as a little-endian integer and copied bit for bit, which keeps the
      // exact double.
      return CreateDoubleVariable(d.number, x);
    }
    case kVarText: {
      uint32_t len = EvaluatePlainText(buffer, d.value + 2, d.expr_length);
      return CreateTextVariable(d.number, buffer, len);
    }
    default:
      return 0;  // a type the store does not know: the record stays as it is
  }
}

// The definition walk of InitVariables and ResetGlobalVariables. `masks`
// nullptr: InitVariables selection; otherwise the reset's three masks.
int WalkDefinitions(int32_t selector, const uint8_t* masks) {
  char* buffer = new (std::nothrow) char[kStringBufferSize];
  if (!buffer) {
    ReportScriptError(kErrOutOfMemory, 1);
    return -1;
  }
  int result = 0;
  // The first definition follows a 10-byte header whose last two bytes hold the count. A shorter
  // image counts as having none, and the walk succeeds.
  uint16_t count = g_defs_size >= 10 ? ReadLE16(g_defs + 8) : 0;
  size_t pos = 10;
  for (uint16_t i = 0; i < count; ++i) {
    Definition d;
    if (!ParseDefinition(pos, &d)) {  // the file ends inside a definition
      ReportError(kErrBadDefinition, 1);
      result = -1;
      break;
    }
    // Advanced before selection, so skipped definitions are stepped over too.
    pos += d.size;
    // CreateFromDefinition uses the record without a null check, so the number must be proved to
    // be in the table first. This applies to unselected definitions as well, and variables created
    // before the stop remain.
    if (d.number >= g_table.size()) {
      ReportError(kErrBadDefinition, 1);
      result = -1;
      break;
    }
    bool selected;
    if (masks) {
      // Only scope 1 is reset. Groups 1 to 4 follow their bit in the mask for their type: type 1
      // with group 3 tests bit 2 of int_mask, so 0x04 selects it. Other groups are reset whatever
      // the masks say.
      selected = d.scope == 1;
      if (selected && d.group >= 1 && d.group <= 4 && d.type >= 1 && d.type <= 3)
        selected = (masks[d.type - 1] >> (d.group - 1)) & 1;
    } else if (selector == -1) {
      selected = d.scope == 1 || d.scope == 3;
    } else {
      // The script field is 16 bits unsigned, so a negative selector other than -1 matches
      // nothing.
      selected = d.scope == 2 && d.script == selector;
    }
    if (!selected) continue;
    if (CreateFromDefinition(d, buffer) != 0) {
      result = -1;
      break;
    }
  }
  delete[] buffer;
  return result;
}

}  // namespace

int InitVariables(int32_t selector) { return WalkDefinitions(selector, nullptr); }

int ResetGlobalVariables(uint8_t int_mask, uint8_t double_mask, uint8_t text_mask) {
  // The order has to match the type numbers, as the walk indexes with type - 1. The -1 passed as
  // selector is not looked at when masks are given.
  const uint8_t masks[3] = {int_mask, double_mask, text_mask};
  return WalkDefinitions(-1, masks);
}

int InitGlobalVariables() { return InitVariables(-1); }
int InitScriptVariables(int script) { return InitVariables(script); }

// ---- Element access ---------------------------------------------------------------

int64_t ReadIntElement(uint32_t number, int64_t element) {
  const VariableRecord* r = Rec(number);
  if (number < kFirstScriptVariable) {
    // Ordinary system variables need an existing element even though the value comes from the
    // engine, while indirect ones need only the record. A failed check reads as 0.
    if (!r || (!IsIndirectNumber(number) && !Present(r, element))) return 0;
    return SystemInt(number, element);
  }
  if (!Present(r, element)) return 0;
  if (r->type == kVarInt) return r->ints[element];
  if (r->type == kVarDouble) return TruncateToInt64(r->doubles[element]);
  return 0;
}

double ReadDoubleElement(uint32_t number, int64_t element) {
  const VariableRecord* r = Rec(number);
  if (number < kFirstScriptVariable) {
    if (!r || (!IsIndirectNumber(number) && !Present(r, element))) return 0.0;
    return SystemDouble(number, element);
  }
  if (!Present(r, element)) return 0.0;
  if (r->type == kVarDouble) return r->doubles[element];
  if (r->type == kVarInt) return static_cast<double>(r->ints[element]);
  return 0.0;
}

const char* ReadTextElement(uint32_t number, int64_t element) {
  VariableRecord* r = Rec(number);
  if (!r || r->type != kVarText) return nullptr;
  if (number < kFirstScriptVariable) {
    bool indirect = IsIndirectNumber(number);
    if (!indirect && !Present(r, element)) return nullptr;
    // A negative length means the read failed; the evaluation is marked as failed so that the
    // caller does not take the null for a plain missing element.
    int len = SystemText(number, element, g_system_text);
    if (len < 0) {
      MarkEvaluationFailed();
      return nullptr;
    }
    g_system_text[static_cast<size_t>(len) < kSystemTextSize ? len : kSystemTextSize - 1] = 0;
    if (indirect || !Present(r, element)) return g_system_text;
    // Copying into the element gives the caller a pointer that later system reads of other
    // variables do not overwrite. The length is measured again, so the text ends at its first zero
    // byte.
    if (!StoreTextInto(r, element, g_system_text, std::strlen(g_system_text))) return nullptr;
    return r->texts[element];
  }
  if (!Present(r, element)) return nullptr;
  return r->texts[element];
}

// For an indirect variable this measures what the last system text read left in the shared buffer,
// so it belongs directly after ReadTextElement for the same variable.
size_t TextElementLength(uint32_t number, int64_t element) {
  const VariableRecord* r = Rec(number);
  if (!r || r->type != kVarText) return 0;
  if (number < kFirstScriptVariable && (IsIndirectNumber(number) || !Present(r, element)))
    return std::strlen(g_system_text);
  if (!Present(r, element)) return 0;
  return std::strlen(r->texts[element]);
}

int StoreIntElement(uint32_t number, int64_t element, int64_t value) {
  VariableRecord* r = Rec(number);
  // A missing record or element fails without a report; only a text record reports the wrong kind.
  if (!Present(r, element)) return -1;
  switch (r->type) {
    case kVarInt: r->ints[element] = value; return 0;
    case kVarDouble: r->doubles[element] = static_cast<double>(value); return 0;
    default: ReportScriptError(kErrWrongKind, 1); return -1;
  }
}

int StoreNumberElement(uint32_t number, int64_t element, long double value) {
  VariableRecord* r = Rec(number);
  if (!Present(r, element)) return -1;
  switch (r->type) {
    case kVarInt: r->ints[element] = TruncateToInt64(value); return 0;
    case kVarDouble: r->doubles[element] = static_cast<double>(value); return 0;
    default: ReportScriptError(kErrWrongKind, 1); return -1;
  }
}

int StoreTextBytes(uint32_t number, int64_t element, const char* bytes, size_t length) {
  VariableRecord* r = Rec(number);
  if (!Present(r, element)) return -1;
  if (r->type != kVarText) {
    ReportScriptError(kErrWrongKind, 1);
    return -1;
  }
  // Null bytes store an empty text, whatever length was passed.
  return StoreTextInto(r, element, bytes ? bytes : "", bytes ? length : 0) ? 0 : -1;
}

int StoreTextElement(uint32_t number, int64_t element, const char* text) {
  return StoreTextBytes(number, element, text, text ? std::strlen(text) : 0);
}

// ---- Compound assignment --------------------------------------------------------

namespace {

// Null for a missing element or another type, which turns the whole assignment into a no-op.
inline int64_t* IntTarget(uint32_t n, int64_t e) {
  VariableRecord* r = Rec(n);
  return (Present(r, e) && r->type == kVarInt) ? &r->ints[e] : nullptr;
}
inline double* DoubleTarget(uint32_t n, int64_t e) {
  VariableRecord* r = Rec(n);
  return (Present(r, e) && r->type == kVarDouble) ? &r->doubles[e] : nullptr;
}

// Unsigned arithmetic makes overflow wrap, where signed overflow would be undefined: the largest
// int64 plus 1 becomes the smallest.
inline uint64_t U(int64_t x) { return static_cast<uint64_t>(x); }

// Op is a compile-time constant, so each instance keeps one case and the table below selects the
// operator without a run-time switch.
template <int Op>
void IntAssign(uint32_t n, int64_t e, int64_t v) {
  int64_t* t = IntTarget(n, e);
  if (!t) return;
  switch (Op) {
    case 0: *t = v; break;
    case 1: *t = static_cast<int64_t>(U(*t) + U(v)); break;
    case 2: *t = static_cast<int64_t>(U(*t) - U(v)); break;
    case 3: *t = static_cast<int64_t>(U(*t) * U(v)); break;
    // A zero divisor leaves the target unchanged and reports nothing; the remainder does the same.
    case 4: if (v != 0) *t = IntDivide(*t, v); break;
    case 5: if (v != 0) *t = IntRemainder(*t, v); break;
    case 6: *t &= v; break;
    case 7: *t |= v; break;
    case 8: *t ^= v; break;
  }
}

template <int Op>
void DoubleAssign(uint32_t n, int64_t e, double v) {
  double* t = DoubleTarget(n, e);
  if (!t) return;
  switch (Op) {
    case 0: *t = v; break;
    case 1: *t += v; break;
    case 2: *t -= v; break;
    case 3: *t *= v; break;
    case 4: if (v != 0.0) *t /= v; break;
    case 5: {
      // The remainder works on truncated integers, so 7.9 and 2.5 are taken as 7 and 2. A divisor
      // such as 0.5 is not zero but truncates to 0, hence the second test, which leaves the target
      // alone.
      int64_t b = TruncateToInt64(v);
      if (v != 0.0 && b != 0) *t = static_cast<double>(IntRemainder(TruncateToInt64(*t), b));
      break;
    }
    case 6: *t = static_cast<double>(TruncateToInt64(*t) & TruncateToInt64(v)); break;
    case 7: *t = static_cast<double>(TruncateToInt64(*t) | TruncateToInt64(v)); break;
    case 8: *t = static_cast<double>(TruncateToInt64(*t) ^ TruncateToInt64(v)); break;
  }
}

}  // namespace

// Indexed by operator code, so the order must match the case numbers in IntAssign.
const IntAssignFn kIntCompoundAssign[kCompoundOperators] = {
    IntAssign<0>, IntAssign<1>, IntAssign<2>, IntAssign<3>, IntAssign<4>,
    IntAssign<5>, IntAssign<6>, IntAssign<7>, IntAssign<8>};
const DoubleAssignFn kDoubleCompoundAssign[kCompoundOperators] = {
    DoubleAssign<0>, DoubleAssign<1>, DoubleAssign<2>, DoubleAssign<3>, DoubleAssign<4>,
    DoubleAssign<5>, DoubleAssign<6>, DoubleAssign<7>, DoubleAssign<8>};

int CompoundAssignInt(uint8_t op, uint32_t number, int64_t element, int64_t value) {
  // Guards the table index. A result of 0 means only that the operator is known, as a missing or
  // mistyped target is skipped silently.
  if (op >= kCompoundOperators) return -1;
  kIntCompoundAssign[op](number, element, value);
  return 0;
}

int CompoundAssignDouble(uint8_t op, uint32_t number, int64_t element, double value) {
  if (op >= kCompoundOperators) return -1;
  kDoubleCompoundAssign[op](number, element, value);
  return 0;
}

// ---- Resize -----------------------------------------------------------------------

// The count is checked before anything is reallocated, so a refused size keeps
// the old elements. A variable without dimensions becomes one-dimensional.
int ResizeArray(uint32_t number, int64_t new_size) {
  VariableRecord* r = Rec(number);
  if (!r || r->type < kVarInt || r->type > kVarText) return 0;
  // Works on a copy of the record, so every refusal below leaves the real dimensions untouched.
  VariableRecord probe = *r;
  if (probe.dim_count == 0) probe.dim_count = 1;
  // Has to come before the cast to 32 bits, which would turn 4294967301 into 5. A size of 0 passes
  // here and is refused by CountElements.
  if (new_size > kMaxElementCount || new_size < 0) {
    ReportCount(new_size < 0 ? kErrNoElements : kErrTooManyElements);
    return -1;
  }
  probe.dims[0] = static_cast<uint32_t>(new_size);
  int64_t count;
  int32_t err = CountElements(&probe, &count);
  if (err) {
    ReportCount(err);
    return -1;
  }
  // Elements are kept by their linear index: going from 5 to 3 keeps 0 to 2, going from 3 to 5
  // keeps all three.
  const int64_t keep = count < r->element_count ? count : r->element_count;
  if (r->type == kVarInt || r->type == kVarDouble) {
    const size_t w = r->type == kVarInt ? sizeof(int64_t) : sizeof(double);
    void* fresh = std::calloc(static_cast<size_t>(count), w);  // 0 and 0.0 are all-zero bits
    if (!fresh) {
      ReportScriptError(kErrOutOfMemory, 1);
      return -1;
    }
    void* old = r->type == kVarInt ? static_cast<void*>(r->ints) : static_cast<void*>(r->doubles);
    if (keep > 0) std::memcpy(fresh, old, static_cast<size_t>(keep) * w);
    std::free(old);
    if (r->type == kVarInt)
      r->ints = static_cast<int64_t*>(fresh);
    else
      r->doubles = static_cast<double*>(fresh);
  } else {
    char** texts = static_cast<char**>(std::calloc(static_cast<size_t>(count), sizeof(char*)));
    uint16_t* caps = static_cast<uint16_t*>(std::calloc(static_cast<size_t>(count), sizeof(uint16_t)));
    bool ok = texts && caps;
    // Only the new slots get an empty text of their own. Kept slots stay null until nothing can
    // fail any more, so the cleanup below never touches the old texts.
    for (int64_t k = keep; ok && k < count; ++k) {
      texts[k] = static_cast<char*>(std::malloc(1));
      if (!texts[k]) ok = false; else { texts[k][0] = 0; caps[k] = 1; }
    }
    if (!ok) {
      if (texts) for (int64_t k = keep; k < count; ++k) std::free(texts[k]);
      std::free(texts);
      std::free(caps);
      ReportScriptError(kErrOutOfMemory, 1);
      return -1;
    }
    // The text pointers move to the new arrays without copying, so from here the old arrays may
    // free only the texts past `keep`.
    for (int64_t k = 0; k < keep; ++k) {
      texts[k] = r->texts[k];
      caps[k] = r->text_caps[k];
    }
    for (int64_t k = keep; k < r->element_count; ++k) std::free(r->texts[k]);
    std::free(r->texts);
    std::free(r->text_caps);
    r->texts = texts;
    r->text_caps = caps;
  }
  // Written last, once the new elements are in place, so dimensions, count and arrays change
  // together.
  r->dim_count = probe.dim_count;
  r->dims[0] = probe.dims[0];
  r->element_count = count;
  NoteShapeChange();
  return 0;
}

}  // namespace kavro::vm
