// Variable store: numbered script variables, each of one type (signed 64-bit
// integer, double, CP932 text), 0 to 8 dimensions, 1 to 4,000,000 elements
// addressed by a flat row-major element index.
//
// Numbers below 1000 are system variables: their records exist like all
// others (type and element count from the definitions), but the element
// readers fetch their values from engine state.
//
// Frame thread only; no lock.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kavro::vm {

enum VariableType : int8_t {
  kVarNone = 0,  // not created
  kVarInt = 1,
  kVarDouble = 2,
  kVarText = 3,
};

constexpr int kMaxDimensions = 8;
constexpr int64_t kMaxElementCount = 4000000;
constexpr uint32_t kFirstScriptVariable = 1000;  // below: system variables

struct VariableRecord {
  int8_t group = 0;      // 1..4 select the variable for save data and the group reset
  int8_t type = 0;       // VariableType
  int8_t dim_count = 0;  // 0 means a single element
  uint32_t dims[kMaxDimensions] = {};  // entries beyond dim_count hold 0
  int64_t element_count = 0;
  int64_t* ints = nullptr;         // type 1; non-null exactly while the record is an integer variable with elements
  double* doubles = nullptr;       // type 2
  char** texts = nullptr;          // type 3: heap texts, zero-terminated
  uint16_t* text_caps = nullptr;   // bytes allocated per text, terminator included
};

// ---- Table ----------------------------------------------------------------

// Creates V + 1 zero-filled records (numbers 0..V), releasing an old table.
// Returns 0, or -1 after a 100010 report.
int CreateVariableTable(int32_t highest_number);
// Releases every record and its elements (shutdown; tests).
void DestroyVariableTable();
// Number of records (V + 1); 0 before CreateVariableTable.
uint32_t VariableTableSize();
// The record of a number, or nullptr when the number is beyond the table.
namespace detail {
extern VariableRecord* table_records;  // kept in step with the table
extern uint32_t table_size;
extern uint64_t shape_generation;
}  // namespace detail
// Code that keeps pointers to elements or copies of sizes between commands
// (the decoded LET) re-checks them when this count has moved. Every change of
// a record's type, sizes, element count or element storage, and of the table
// itself, calls NoteShapeChange(); element values may change freely.
inline void NoteShapeChange() { ++detail::shape_generation; }
inline uint64_t ShapeGeneration() { return detail::shape_generation; }
inline VariableRecord* FindVariable(uint32_t number) {
  return number < detail::table_size ? &detail::table_records[number] : nullptr;
}

// The variable-definition image ("kvbin\kvv.kbn"). The caller keeps the bytes
// alive for the whole run; the store reads definitions from it.
void SetVariableDefinitions(const uint8_t* image, size_t size);

// ---- Creation (0, or -1 after a report) ------------------------------------

// Recomputes element_count from dim_count and dims: above 4,000,000 -> 101100
// (argument 4000000), 0 or below -> 101110.
int CheckElementCount(uint32_t number);
// Set the type, check the count with the dimensions already in the record,
// release the old elements, allocate and fill every element with the value.
int CreateIntVariable(uint32_t number, int64_t value);
int CreateDoubleVariable(uint32_t number, double value);
int CreateTextVariable(uint32_t number, const char* text, size_t length);

// selector -1: definitions of scopes 1 and 3; a script number n: the scope-2
// definitions of script n (the loader calls it after every load).
int InitVariables(int32_t selector);
int InitGlobalVariables();            // InitVariables(-1)
int InitScriptVariables(int script);  // InitVariables(script)
// Re-creates the scope-1 definitions whose group (1..4) has its bit set in the
// mask of its type (bit g-1 for group g); other groups are always reset.
int ResetGlobalVariables(uint8_t int_mask, uint8_t double_mask, uint8_t text_mask);

// ---- Element access --------------------------------------------------------
// An element index outside 0..element_count-1 is absent.

int64_t ReadIntElement(uint32_t number, int64_t element);   // 0 when absent
double ReadDoubleElement(uint32_t number, int64_t element);  // 0.0 when absent
// nullptr when absent or not a text variable; valid until the element is next stored.
const char* ReadTextElement(uint32_t number, int64_t element);
// Length of ReadTextElement's text (0 when absent).
size_t TextElementLength(uint32_t number, int64_t element);

// Stores return 0; -1 without a report when the element is absent; a number
// into a text variable or a text into a number variable: 101140 and -1.
int StoreIntElement(uint32_t number, int64_t element, int64_t value);        // double: converted
int StoreNumberElement(uint32_t number, int64_t element, long double value); // int: truncated
int StoreTextElement(uint32_t number, int64_t element, const char* text);
int StoreTextBytes(uint32_t number, int64_t element, const char* bytes, size_t length);

// ---- Compound assignment ---------------------------------------------------
// Operators 0 set, 1 add, 2 subtract, 3 multiply, 4 divide, 5 remainder,
// 6 AND, 7 OR, 8 exclusive OR. Division and remainder by zero leave the
// element unchanged; an absent element makes the operation do nothing.
constexpr int kCompoundOperators = 9;
using IntAssignFn = void (*)(uint32_t number, int64_t element, int64_t value);
using DoubleAssignFn = void (*)(uint32_t number, int64_t element, double value);
extern const IntAssignFn kIntCompoundAssign[kCompoundOperators];
extern const DoubleAssignFn kDoubleCompoundAssign[kCompoundOperators];
// Bounds-checked front doors: an operator above 8 does nothing and returns -1.
int CompoundAssignInt(uint8_t op, uint32_t number, int64_t element, int64_t value);
int CompoundAssignDouble(uint8_t op, uint32_t number, int64_t element, double value);

// Sets the first dimension size to new_size, keeping the first min(old, new)
// elements and zeroing / emptying the new ones. 0, or -1 after a report.
int ResizeArray(uint32_t number, int64_t new_size);

// Writes every created variable as one JSON object per line:
// {"n": number, "type": 1|2|3, "dims": [sizes], "values": [...]}, texts in
// UTF-8. Returns 0, or -1 when the file cannot be written.
int DumpVariablesJson(const char* path);

}  // namespace kavro::vm
