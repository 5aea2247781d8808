// Postfix expression evaluator: one value stack, one opcode table.
//
// Each token is dispatched through a 256-entry table of handlers. A handler
// reads its payload, works on the top of the stack and returns false to end
// the evaluation (after reporting, where the failure is reported at all).
//
// Streams are outside input: a token whose header or payload runs past the
// stream, and a stream that would overflow the stack, the string buffers, the
// array-access stack or the index list (or underflow the stack), is refused
// with a 900030 report instead of reading or writing out of bounds.
#include "vm/evaluator.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "error_ids.h"
#include "common/cp932.h"
#include "common/engine_state.h"
#include "common/report.h"
#include "vm/evaluator_internal.h"
#include "vm/variables.h"

namespace kavro::vm {

// Evaluates token streams for the rest of the engine. A selector picks a family function, which
// fixes the mode and calls Run; Run clears the shared state, walks the tokens and hands each
// payload to a handler from the opcode table. Handlers talk to each other through the state object
// g: operands sit on its stack, and texts live in numbered buffers that the slots point to by
// number. The bottom slot is the result, which the family function converts or copies out before
// the next Run overwrites it. Variable tokens also leave their target in LastVariableRef, so a
// caller must read that before evaluating anything else.
VariableRef LastVariableRef;
namespace detail {
uint8_t evaluator_mode = 1;  // 0 load time, 1 run time
}  // namespace detail
uint8_t CaptureRefMode = 0;
// Run does not clear this flag, so it stays set across evaluations until the caller or
// ResetEvaluatorState clears it.
uint8_t EvaluationFailed = 0;
// Cleared at the start of each Run. Run sets it for a failing token, the Evaluate functions for a
// refused selector, and MarkEvaluationFailed on behalf of other code.
bool EvaluationAborted = false;

namespace {

constexpr int32_t kErrBadToken = err::kErrUnknownOpcode;
constexpr int32_t kErrTextWhereNumber = err::kErrTextNumberMixed;
constexpr int32_t kErrNoVariable = err::kErrVariableMissing;
constexpr int32_t kErrIndexRange = err::kErrIndexOutOfRange;
constexpr int32_t kErrIndexCount = err::kErrIndexCountMismatch;
constexpr int32_t kErrNotANumber = err::kErrTextNotNumber;

// A number is kept in both forms, so a handler can pick i or d by the current context without
// converting. A slot that holds a text has i and d set to zero.
struct Slot {
  int64_t i;
  double d;
  uint16_t str;  // 0: the slot holds a number
};

// The array g.strings owns the memory. A buffer outlives the evaluation that allocated it and is
// freed by ReleaseEvaluatorBuffers.
struct StringBuffer {
  char* data;    // kStringBufferSize bytes, allocated on first use and kept
  uint16_t len;  // text length (below kStringBufferSize)
};

// Saved when an access opens, because variable tokens inside the indices overwrite LastVariableRef
// before the access closes.
struct ArrayAccess {
  int32_t base;  // stack position of the placeholder
  uint32_t variable;
  uint8_t kind;
};

// Run resets the counters and slot 0 but leaves the other slots and the buffer contents alone.
// Entries at or above top, next_string and depth are therefore leftovers and must not be read.
struct EvalState {
  Slot stack[kValueStackSlots];
  int32_t top = 0;  // number of slots in use; slot 0 holds the result
  StringBuffer strings[kMaxStringBuffers + 1] = {};  // numbered from 1
  uint16_t next_string = 1;
  ArrayAccess access[kMaxArrayDepth];
  int32_t depth = 0;
  uint8_t mode = kModeIntNumber;
  bool int_context = true;  // odd mode, or an index open
};

EvalState g;

// int_context is a cached value: call this after each change to mode or depth, or later arithmetic
// runs in the wrong context. In mode 2, "a[7/2]" computes the index as 3, and double context
// returns once the access closes.
inline void UpdateContext() { g.int_context = (g.mode & 1) != 0 || g.depth > 0; }

// Refuses a malformed or oversized stream.
bool Refuse(uint8_t opcode) {
  ReportScriptError(kErrBadToken, 1, static_cast<int>(opcode));
  return false;
}

// Starts at the last byte, so the bytes 34 12 (hex) give 0x1234. The result is not sign-extended
// for n below 8; OpPushInteger does that.
inline int64_t ReadLE(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int k = n - 1; k >= 0; --k) v = (v << 8) | p[k];
  return static_cast<int64_t>(v);
}

// Pushes a number in the current context; false on stack overflow.
inline bool PushInt(int64_t v) {
  // The check comes before the write, so top can reach kValueStackSlots but not pass it.
  if (g.top >= kValueStackSlots) return Refuse(0);
  Slot& s = g.stack[g.top++];
  s.i = v;
  s.d = static_cast<double>(v);
  s.str = 0;
  return true;
}

// Clearing str is what turns a text slot back into a number; the buffer itself stays taken until
// the next Run.
inline void SetNumber(Slot& s, int64_t i, double d) {
  s.i = i;
  s.d = d;
  s.str = 0;
}

// Takes the next string buffer; false (and StopRequested, no report) when it
// cannot be allocated, false with a report when the per-evaluation numbers
// are used up.
bool NewString(uint16_t* number) {
  // Numbers are handed out in rising order and not given back within an evaluation, so the limit
  // counts texts created, not texts still on the stack.
  if (g.next_string > kMaxStringBuffers) return Refuse(kTokString);
  StringBuffer& b = g.strings[g.next_string];
  if (!b.data) {
    b.data = new (std::nothrow) char[kStringBufferSize];
    if (!b.data) {
      StopRequested = 1;
      return false;
    }
  }
  b.len = 0;
  // The buffer may still hold text from an earlier evaluation, so it is emptied here.
  b.data[0] = 0;
  *number = g.next_string++;
  return true;
}

// Reads element `element` of variable v into slot s by its type and the
// current context; kinds 1 and 2 give the reference value instead.
bool ReadInto(Slot& s, uint32_t v, int64_t element, uint8_t kind) {
  if (kind == kRefBacktick || kind == kRefHash) {
    // A reference is built without reading the variable. Numbers below kFirstScriptVariable give 0
    // instead of a reference.
    int64_t ref = v < kFirstScriptVariable ? 0 : MakeReference(v, element);
    SetNumber(s, ref, static_cast<double>(ref));
    return true;
  }
  const VariableRecord* rec = FindVariable(v);
  // A variable without a record reads as 0. OpVariable and OpArrayOpen stop missing script
  // variables before a read gets this far.
  if (!rec) {
    SetNumber(s, 0, 0.0);
    return true;
  }
  // Script variables are read in place; system variables through the readers.
  const bool direct = v >= kFirstScriptVariable && element >= 0 && element < rec->element_count;
  switch (rec->type) {
    case kVarInt: {
      int64_t x = direct ? rec->ints[element] : ReadIntElement(v, element);
      SetNumber(s, x, static_cast<double>(x));
      return true;
    }
    case kVarDouble: {
      double x = direct ? rec->doubles[element] : ReadDoubleElement(v, element);
      SetNumber(s, TruncateToInt64(x), x);
      return true;
    }
    case kVarText: {
      const char* t = direct ? rec->texts[element] : ReadTextElement(v, element);
      // Run cleared this flag at its start, so finding it set here means something failed during
      // this evaluation.
      if (EvaluationAborted) return false;  // a system text reader reported
      uint16_t n;
      if (!NewString(&n)) return false;
      StringBuffer& b = g.strings[n];
      // A null text counts as empty. The cap of 4095 leaves room for the terminator, so a longer
      // text is cut.
      size_t len = t ? strnlen(t, kStringBufferSize - 1) : 0;
      if (len) std::memcpy(b.data, t, len);
      b.data[len] = 0;
      b.len = static_cast<uint16_t>(len);
      s.i = 0;
      s.d = 0.0;
      s.str = n;
      return true;
    }
    default:
      SetNumber(s, 0, 0.0);
      return true;
  }
}

// Variable tokens carry a kind byte and a 16-bit number.
inline bool VariablePayload(uint8_t op, const uint8_t* p, uint16_t len, uint8_t* kind, uint32_t* v) {
  // Three bytes are read below: the payload "#", E8, 03 (hex) gives kRefHash and variable 1000.
  // Any first byte other than "`" and "#" means a plain read.
  if (len < 3) return Refuse(op);
  *kind = p[0] == '`' ? kRefBacktick : p[0] == '#' ? kRefHash : kRefNone;
  *v = static_cast<uint32_t>(p[1] | (p[2] << 8));
  return true;
}

// Numbers below kFirstScriptVariable are not reported as missing here, even when they have no
// record.
inline bool VariableMissing(uint32_t v) { return v >= kFirstScriptVariable && FindVariable(v) == nullptr; }

// ---- Opcode handlers --------------------------------------------------------

using OpFn = bool (*)(const uint8_t* payload, uint16_t len);

// Fills the unused table entries. Run compares against this function and refuses such a token
// itself, so that the report carries the real opcode.
bool OpInvalid(const uint8_t*, uint16_t) { return Refuse(0xFF); }

bool OpSeparator(const uint8_t*, uint16_t) { return true; }

template <int N>
bool OpPushInteger(const uint8_t* p, uint16_t len) {
  // A longer payload is accepted and its extra bytes are ignored, since Run advances by the stated
  // length.
  if (len < N) return Refuse('I');
  int64_t v = ReadLE(p, N);
  // The narrowing cast restores the sign: the byte FF is read as 255 and becomes -1. Eight-byte
  // numbers need no such step.
  if constexpr (N == 1) v = static_cast<int8_t>(v);
  if constexpr (N == 2) v = static_cast<int16_t>(v);
  if constexpr (N == 4) v = static_cast<int32_t>(v);
  return PushInt(v);
}

bool OpPushFloat(const uint8_t* p, uint16_t len) {
  if (len < 8) return Refuse(kTokFloat);
  uint64_t bits = static_cast<uint64_t>(ReadLE(p, 8));
  double d;
  std::memcpy(&d, &bits, sizeof d);
  if (g.top >= kValueStackSlots) return Refuse(kTokFloat);
  // In integer context the fraction is dropped from both forms: 2.7 is stored as i = 2, d = 2.0.
  // In double context it is stored as i = 2, d = 2.7.
  SetNumber(g.stack[g.top++], TruncateToInt64(d), g.int_context ? static_cast<double>(TruncateToInt64(d)) : d);
  return true;
}

// String literal: delimiter byte, then characters up to the delimiter (or the
// end of the payload). "\\" "\n" "\t" are escapes; a backslash before any
// other character is dropped and the character read normally.
bool OpString(const uint8_t* p, uint16_t len) {
  if (len < 1) return Refuse(kTokString);
  if (g.top >= kValueStackSlots) return Refuse(kTokString);
  uint16_t n;
  if (!NewString(&n)) return false;
  StringBuffer& b = g.strings[n];
  const uint8_t delim = p[0];
  size_t out = 0;
  size_t k = 1;
  while (k < len) {
    uint8_t c = p[k];
    // A backslash that is the last payload byte has nothing to escape and is stored as an ordinary
    // character.
    if (c == '\\' && k + 1 < len) {
      uint8_t e = p[k + 1];
      if (e == '\\' || e == 'n' || e == 't') {
        if (out + 1 >= static_cast<size_t>(kStringBufferSize)) return Refuse(kTokString);
        b.data[out++] = e == 'n' ? '\n' : e == 't' ? '\t' : '\\';
        k += 2;
        continue;
      }
      // After this step k points at the character held in c, which the lead byte test below relies
      // on. A delimiter after a dropped backslash still ends the text.
      ++k;  // dropped; the next character is read as it is
      c = e;
    }
    if (c == delim) break;
    // The second byte of a CP932 pair can have the value of a backslash (5C hex). Copying both
    // bytes together keeps it from being taken for an escape or for the delimiter.
    if (IsCp932LeadByte(c) && k + 1 < len) {  // the pair is copied whole
      if (out + 2 >= static_cast<size_t>(kStringBufferSize)) return Refuse(kTokString);
      b.data[out++] = static_cast<char>(c);
      b.data[out++] = static_cast<char>(p[k + 1]);
      k += 2;
      continue;
    }
    if (out + 1 >= static_cast<size_t>(kStringBufferSize)) return Refuse(kTokString);
    b.data[out++] = static_cast<char>(c);
    ++k;
  }
  b.data[out] = 0;
  b.len = static_cast<uint16_t>(out);
  Slot& s = g.stack[g.top++];
  s.i = 0;
  s.d = 0.0;
  s.str = n;
  return true;
}

// The common start of a variable token and an array opening: decode the
// payload, refuse at load time (no variables exist yet), and leave the
// variable as the last reference.
bool BeginVariableToken(uint8_t op, const uint8_t* p, uint16_t len, uint8_t* kind, uint32_t* v) {
  if (!VariablePayload(op, p, len, kind, v)) return false;
  // At load time the evaluation ends without a report. Run then sets EvaluationAborted as well, so
  // EvaluationFailed is what tells this case from other failures.
  if (detail::evaluator_mode == 0) {
    EvaluationFailed = 1;
    return false;
  }
  LastVariableRef.number = *v;
  LastVariableRef.element = 0;
  LastVariableRef.kind = *kind;
  return true;
}

bool OpVariable(const uint8_t* p, uint16_t len) {
  uint8_t kind;
  uint32_t v;
  if (!BeginVariableToken(kTokVariable, p, len, &kind, &v)) return false;
  // Returns before the existence check, so a target may name a variable that does not exist yet.
  // Inside an index the depth is above 0 and the variable is read as usual, because its value is
  // needed.
  if (CaptureRefMode && g.depth == 0) return true;
  if (VariableMissing(v)) {
    ReportScriptError(kErrNoVariable, 1, static_cast<int>(v));
    return false;
  }
  if (g.top >= kValueStackSlots) return Refuse(kTokVariable);
  Slot& s = g.stack[g.top++];
  return ReadInto(s, v, 0, kind);
}

bool OpArrayOpen(const uint8_t* p, uint16_t len) {
  uint8_t kind;
  uint32_t v;
  if (!BeginVariableToken(kTokArrayOpen, p, len, &kind, &v)) return false;
  // The outermost access of a captured target skips the existence check, as in OpVariable.
  if (!(CaptureRefMode && g.depth == 0) && VariableMissing(v)) {
    ReportScriptError(kErrNoVariable, 1, static_cast<int>(v));
    return false;
  }
  if (g.depth >= kMaxArrayDepth) return Refuse(kTokArrayOpen);
  if (g.top >= kValueStackSlots) return Refuse(kTokArrayOpen);
  // Records the position of the placeholder pushed on the next line. The indices pile up above it,
  // and OpArrayClose later replaces it with the element.
  g.access[g.depth++] = ArrayAccess{g.top, v, kind};
  SetNumber(g.stack[g.top++], 0, 0.0);
  UpdateContext();
  return true;
}

// For these variable numbers OpArrayClose goes through IndirectElement instead of checking the
// indices against the variable's own dimensions.
bool IsIndirect(uint32_t v) { return v == 50 || v == 51 || v == 52 || v == 70; }

// Element index of an indirect access: the first index is a reference value.
bool IndirectElement(const int64_t* idx, int count, int64_t* element) {
  if (count < 1) {
    ReportScriptError(kErrIndexCount, 1);
    return false;
  }
  // A single index is already a complete reference value and is passed on as it is.
  if (count == 1) {
    *element = idx[0];
    return true;
  }
  // With more indices, only the variable number of the reference is used; its element part is
  // replaced by the position computed from the remaining indices.
  uint32_t target = ReferenceVariable(idx[0]);
  const VariableRecord* rec = FindVariable(target);
  int dims = rec ? rec->dim_count : 0;
  // Count is at least 2 here, so a missing target, with 0 dimensions, fails this test and rec is
  // not null below.
  if (dims != count - 1) {
    ReportScriptError(kErrIndexCount, 1);
    return false;
  }
  uint64_t pos = 0;
  for (int k = 1; k < count; ++k) {
    uint32_t x = static_cast<uint32_t>(idx[k]);
    if (x >= rec->dims[k - 1]) {
      ReportScriptError(kErrIndexRange, 1);
      return false;
    }
    // The last index varies fastest. For dimensions 3 and 4, the indices 1 and 2 give 0 * 3 + 1 =
    // 1, then 1 * 4 + 2 = 6.
    pos = pos * rec->dims[k - 1] + x;
  }
  *element = MakeReference(target, static_cast<int64_t>(pos));
  return true;
}

bool OpArrayClose(const uint8_t*, uint16_t) {
  if (g.depth <= 0) return Refuse(kTokArrayClose);
  // Depth drops first, so the capture test below sees 0 exactly when the outermost access closes,
  // and the context returns to that of the surrounding level.
  const ArrayAccess a = g.access[--g.depth];
  UpdateContext();
  // Everything above the placeholder is an index: with base 2 and top 5, the slots 3 and 4 make
  // two indices.
  const int count = g.top - a.base - 1;
  if (count > kMaxIndices || count < 0) return Refuse(kTokArrayClose);
  // The indices go straight into the index list (an element-wise loop: a
  // block copy of a variable length costs more than the few indices).
  int64_t* idx = LastVariableRef.indices;
  for (int k = 0; k < count; ++k) {
    const Slot& s = g.stack[a.base + 1 + k];
    if (s.str != 0) {
      ReportScriptError(kErrTextWhereNumber, 1);
      return false;
    }
    idx[k] = s.i;
  }
  // Variable tokens inside the indices have overwritten these fields, so the outer access is put
  // back from its saved entry.
  LastVariableRef.number = a.variable;
  LastVariableRef.kind = a.kind;
  LastVariableRef.index_count = static_cast<uint8_t>(count);
  // In capture mode the indices are left for the caller without a range check, and the placeholder
  // stays on the stack as a 0.
  if (CaptureRefMode && g.depth == 0) {
    g.top = a.base + 1;
    return true;
  }
  int64_t element = 0;
  if (IsIndirect(a.variable)) {
    if (!IndirectElement(idx, count, &element)) return false;
  } else {
    const VariableRecord* rec = FindVariable(a.variable);
    int dims = rec ? rec->dim_count : 0;
    // A missing record has 0 dimensions, so only an access without indices passes, and the loop
    // below then never touches rec.
    if (count != dims) {
      ReportScriptError(kErrIndexCount, 1);
      return false;
    }
    uint64_t pos = 0;
    for (int k = 0; k < count; ++k) {
      uint32_t x = static_cast<uint32_t>(idx[k]);
      // The unsigned comparison also catches small negative indices: -1 becomes 4294967295.
      if (x >= rec->dims[k]) {
        ReportScriptError(kErrIndexRange, 1);
        return false;
      }
      pos = pos * rec->dims[k] + x;
    }
    element = static_cast<int64_t>(pos);
  }
  LastVariableRef.element = element;
  // Drops the indices; the placeholder becomes the top slot and receives the value.
  g.top = a.base + 1;
  return ReadInto(g.stack[a.base], a.variable, element, a.kind);
}

bool OpWholeVar(const uint8_t* p, uint16_t len) {
  uint8_t kind;
  uint32_t v;
  if (!VariablePayload(kTokWholeVar, p, len, &kind, &v)) return false;
  if (detail::evaluator_mode == 0) {
    EvaluationFailed = 1;
    return false;
  }
  LastVariableRef.number = v;
  LastVariableRef.element = 0;
  LastVariableRef.kind = kind;
  // Unlike OpVariable, this check also applies in capture mode.
  if (VariableMissing(v)) {
    ReportScriptError(kErrNoVariable, 1, static_cast<int>(v));
    return false;
  }
  // Set only after the variable is known to exist, and kept until the next Run. The 0 pushed below
  // merely fills the argument's place on the stack.
  LastVariableRef.whole = 1;
  return PushInt(0);
}

bool OpNegate(const uint8_t*, uint16_t) {
  if (g.top < 1) return Refuse(kTokNegate);
  Slot& s = g.stack[g.top - 1];
  // Unsigned subtraction wraps, so the smallest 64-bit value negates to itself instead of
  // overflowing.
  SetNumber(s, static_cast<int64_t>(0ull - static_cast<uint64_t>(s.i)), -s.d);
  return true;
}

bool OpToText(const uint8_t*, uint16_t) {
  if (g.top < 1) return Refuse(kTokToText);
  Slot& s = g.stack[g.top - 1];
  if (s.str != 0) return true;  // already a text
  uint16_t n;
  if (!NewString(&n)) return false;
  StringBuffer& b = g.strings[n];
  // The context decides the form: a slot with i = 1 and d = 1.5 becomes "1" in integer context and
  // "1.500000" in double context.
  int w = g.int_context ? std::snprintf(b.data, kStringBufferSize, "%lld", static_cast<long long>(s.i))
                        : std::snprintf(b.data, kStringBufferSize, "%f", s.d);
  if (w < 0) w = 0;
  // snprintf returns the length it wanted to write, which could exceed what the buffer holds.
  if (w >= kStringBufferSize) w = kStringBufferSize - 1;
  b.len = static_cast<uint16_t>(w);
  s.i = 0;
  s.d = 0.0;
  s.str = n;
  return true;
}

bool OpToNumber(const uint8_t*, uint16_t) {
  if (g.top < 1) return Refuse(kTokToNumber);
  Slot& s = g.stack[g.top - 1];
  if (s.str == 0) return true;  // already a number
  const StringBuffer& b = g.strings[s.str];
  int64_t i = 0;
  double d = 0.0;
  switch (ParseNumberText(b.data, b.len, g.int_context, &i, &d)) {
    case NumberParse::kOk:
      SetNumber(s, i, d);
      return true;
    // Ends the evaluation without a report from this handler, unlike a bad character.
    case NumberParse::kBadHex:
      return false;
    case NumberParse::kBadCharacter:
      ReportScriptError(kErrNotANumber, 1);
      return false;
  }
  return false;
}

// Two-operand operators: pop R, L is the new top.
inline bool TwoOperands(uint8_t op, Slot** l, Slot** r) {
  // R stays readable after the pop because its slot is not overwritten until the next push. A
  // handler must therefore finish with R before it pushes anything.
  if (g.top < 2) return Refuse(op);
  *r = &g.stack[g.top - 1];
  *l = &g.stack[g.top - 2];
  --g.top;
  return true;
}

bool OpAdd(const uint8_t*, uint16_t) {
  Slot *l, *r;
  if (!TwoOperands(kTokAdd, &l, &r)) return false;
  if (l->str && r->str) {
    StringBuffer& lb = g.strings[l->str];
    const StringBuffer& rb = g.strings[r->str];
    // The strict comparison keeps one byte for the terminator. R is appended to L's own buffer, so
    // no new string number is used; the two buffers differ because each text slot was given its
    // own.
    if (static_cast<int>(lb.len) + rb.len < kStringBufferSize) {
      std::memcpy(lb.data + lb.len, rb.data, rb.len);
      lb.len = static_cast<uint16_t>(lb.len + rb.len);
      lb.data[lb.len] = 0;
    }
    return true;
  }
  if (l->str || r->str) {
    ReportScriptError(kErrTextWhereNumber, 1);
    return false;
  }
  if (g.int_context) {
    // Adding as unsigned makes overflow wrap around, where a signed addition would be undefined.
    int64_t v = static_cast<int64_t>(static_cast<uint64_t>(l->i) + static_cast<uint64_t>(r->i));
    SetNumber(*l, v, static_cast<double>(v));
  } else {
    double v = l->d + r->d;
    SetNumber(*l, TruncateToInt64(v), v);
  }
  return true;
}

// Arithmetic with wrap-around in integer context.
template <char Op>
bool OpArith(const uint8_t*, uint16_t) {
  Slot *l, *r;
  // The template character is also the opcode byte, so it serves for the report.
  if (!TwoOperands(static_cast<uint8_t>(Op), &l, &r)) return false;
  if (g.int_context) {
    const uint64_t a = static_cast<uint64_t>(l->i), b = static_cast<uint64_t>(r->i);
    int64_t v;
    if constexpr (Op == '-') v = static_cast<int64_t>(a - b);
    if constexpr (Op == '*') v = static_cast<int64_t>(a * b);
    if constexpr (Op == '/') v = IntDivide(l->i, r->i);
    if constexpr (Op == '%') v = IntRemainder(l->i, r->i);
    if constexpr (Op == 'A') v = static_cast<int64_t>(a & b);
    if constexpr (Op == 'O') v = static_cast<int64_t>(a | b);
    if constexpr (Op == '^') v = static_cast<int64_t>(a ^ b);
    SetNumber(*l, v, static_cast<double>(v));
  } else {
    double v = l->d;
    if constexpr (Op == '-') v = l->d - r->d;
    if constexpr (Op == '*') v = l->d * r->d;
    // Division by zero in double context gives 0.0 rather than infinity or NaN.
    if constexpr (Op == '/') v = r->d == 0.0 ? 0.0 : l->d / r->d;
    // "%" and the bitwise operators leave L unchanged in double context.
    SetNumber(*l, TruncateToInt64(v), v);
  }
  return true;
}

template <char Op>
bool OpLogical(const uint8_t*, uint16_t) {
  Slot *l, *r;
  // Both operands are already computed when the operator arrives, so there is no short circuit: an
  // error in the right one ends the evaluation whatever the left one is.
  if (!TwoOperands(static_cast<uint8_t>(Op), &l, &r)) return false;
  bool v;
  // The context can change the answer: a double variable holding 0.5 has i = 0, so it is false in
  // integer context and true in double context.
  if (g.int_context)
    v = Op == '&' ? (l->i != 0 && r->i != 0) : (l->i != 0 || r->i != 0);
  else
    v = Op == '&' ? (l->d != 0.0 && r->d != 0.0) : (l->d != 0.0 || r->d != 0.0);
  SetNumber(*l, v ? 1 : 0, v ? 1.0 : 0.0);
  return true;
}

template <char Op>
bool OpEquality(const uint8_t*, uint16_t) {
  Slot *l, *r;
  if (!TwoOperands(static_cast<uint8_t>(Op), &l, &r)) return false;
  bool eq;
  if (l->str && r->str) {
    const StringBuffer& a = g.strings[l->str];
    const StringBuffer& b = g.strings[r->str];
    // Equal lengths are required first, so the comparison stays within both texts. It compares
    // bytes, so case matters.
    eq = a.len == b.len && std::memcmp(a.data, b.data, a.len) == 0;
  } else if (l->str || r->str) {
    ReportScriptError(kErrTextWhereNumber, 1);
    return false;
  } else {
    eq = g.int_context ? l->i == r->i : l->d == r->d;
  }
  bool v = Op == '=' ? eq : !eq;
  SetNumber(*l, v ? 1 : 0, v ? 1.0 : 0.0);
  return true;
}

template <char Op>
bool OpCompare(const uint8_t*, uint16_t) {
  Slot *l, *r;
  if (!TwoOperands(static_cast<uint8_t>(Op), &l, &r)) return false;
  bool v;
  // Unlike OpEquality, this works on the numeric fields alone and does not look at str.
  if (g.int_context) {
    if constexpr (Op == '>') v = l->i > r->i;
    if constexpr (Op == '<') v = l->i < r->i;
    if constexpr (Op == 'Z') v = l->i >= r->i;
    if constexpr (Op == 'S') v = l->i <= r->i;
  } else {
    if constexpr (Op == '>') v = l->d > r->d;
    if constexpr (Op == '<') v = l->d < r->d;
    if constexpr (Op == 'Z') v = l->d >= r->d;
    if constexpr (Op == 'S') v = l->d <= r->d;
  }
  SetNumber(*l, v ? 1 : 0, v ? 1.0 : 0.0);
  return true;
}

// ---- The opcode table ---------------------------------------------------------

struct OpEntry {
  uint8_t opcode;
  OpFn fn;
};
// Row order does not matter, but an opcode listed twice would silently take its later row.
constexpr OpEntry kTokEntries[] = {
    {kTokByte, OpPushInteger<1>},        {kTokWord, OpPushInteger<2>},
    {kTokInt, OpPushInteger<4>},         {kTokLong, OpPushInteger<8>},
    {kTokFloat, OpPushFloat},            {kTokString, OpString},
    {kTokVariable, OpVariable},          {kTokArrayOpen, OpArrayOpen},
    {kTokArrayClose, OpArrayClose},      {kTokWholeVar, OpWholeVar},
    {kTokSeparator, OpSeparator},        {kTokNegate, OpNegate},
    {kTokToText, OpToText},              {kTokToNumber, OpToNumber},
    {kTokAdd, OpAdd},                    {kTokSub, OpArith<'-'>},
    {kTokMul, OpArith<'*'>},             {kTokDiv, OpArith<'/'>},
    {kTokMod, OpArith<'%'>},             {kTokBitAnd, OpArith<'A'>},
    {kTokBitOr, OpArith<'O'>},           {kTokBitXor, OpArith<'^'>},
    {kTokLogicalAnd, OpLogical<'&'>},    {kTokLogicalOr, OpLogical<'|'>},
    {kTokEqual, OpEquality<'='>},        {kTokNotEqual, OpEquality<'!'>},
    {kTokGreater, OpCompare<'>'>},       {kTokLess, OpCompare<'<'>},
    {kTokGreaterEqual, OpCompare<'Z'>},  {kTokLessEqual, OpCompare<'S'>},
};

constexpr std::array<OpFn, 256> BuildOpTable() {
  std::array<OpFn, 256> t{};
  // With each entry filled first, the table holds no null pointer for Run to call.
  for (auto& e : t) e = OpInvalid;
  for (const auto& e : kTokEntries) t[e.opcode] = e.fn;
  return t;
}
constexpr std::array<OpFn, 256> kTokTable = BuildOpTable();
static_assert(kTokTable.size() == 256, "one entry per opcode byte");
// Adding or removing an opcode means changing this number along with the rows.
static_assert(sizeof(kTokEntries) / sizeof(kTokEntries[0]) == 30, "every opcode has a row");

// Runs a stream in the given mode; false when a token failed.
bool Run(uint8_t mode, const uint8_t* expr, uint32_t length) {
  g.mode = mode;
  g.top = 0;
  g.next_string = 1;
  // An empty stream, or one that pushes nothing, thus yields the number 0.
  g.stack[0] = Slot{0, 0.0, 0};
  g.depth = 0;
  EvaluationAborted = false;
  UpdateContext();
  // The variable number and element are left alone, so a stream without variable tokens keeps
  // those of an earlier evaluation.
  LastVariableRef.index_count = 0;
  LastVariableRef.indices[0] = 0;
  LastVariableRef.kind = 0;
  LastVariableRef.whole = 0;
  uint32_t pos = 0;
  while (pos < length) {
    const uint8_t op = expr[pos];
    if (length - pos < kTokenHeaderSize) {
      EvaluationAborted = true;
      Refuse(op);
      return false;
    }
    const uint16_t len = static_cast<uint16_t>(expr[pos + 1] | (expr[pos + 2] << 8));
    // Subtracting from the length avoids the overflow that adding to pos could cause. With length
    // 10 and pos 4, three payload bytes remain, so a stated length of 4 is refused.
    if (length - pos - kTokenHeaderSize < len) {
      EvaluationAborted = true;
      Refuse(op);
      return false;
    }
    if (kTokTable[op] == OpInvalid) {
      EvaluationAborted = true;
      Refuse(op);
      return false;
    }
    if (!kTokTable[op](expr + pos + kTokenHeaderSize, len)) {
      // Set here for each handler that returns false, so handlers need not set it themselves.
      EvaluationAborted = true;
      return false;
    }
    pos += kTokenHeaderSize + len;
  }
  return true;
}

uint32_t CopyResultText(char* dest) {
  const Slot& s = g.stack[0];
  // A number result leaves dest untouched. A text needs up to 4096 bytes there, terminator
  // included.
  if (g.top < 1 || s.str == 0) return 0;
  const StringBuffer& b = g.strings[s.str];
  std::memcpy(dest, b.data, b.len);
  dest[b.len] = 0;
  return b.len;
}

// ---- Family members ------------------------------------------------------------

int64_t IntMode1(const uint8_t* e, uint32_t n) { return Run(kModeIntNumber, e, n) ? g.stack[0].i : 0; }
int64_t IntMode2(const uint8_t* e, uint32_t n) {
  return Run(kModeDoubleNumber, e, n) ? TruncateToInt64(g.stack[0].d) : 0;
}
double DoubleMode1(const uint8_t* e, uint32_t n) {
  // The integer form is converted, so a double variable holding 2.7 gives 2.0 here and 2.7 in
  // DoubleMode2.
  return Run(kModeIntNumber, e, n) ? static_cast<double>(g.stack[0].i) : 0.0;
}
double DoubleMode2(const uint8_t* e, uint32_t n) { return Run(kModeDoubleNumber, e, n) ? g.stack[0].d : 0.0; }
uint32_t TextMode3(char* dest, const uint8_t* e, uint32_t n) {
  return Run(kModeIntText, e, n) ? CopyResultText(dest) : 0;
}
uint32_t TextMode4(char* dest, const uint8_t* e, uint32_t n) {
  return Run(kModeDoubleText, e, n) ? CopyResultText(dest) : 0;
}

}  // namespace

const IntEvaluatorFn kIntEvaluators[kSelectorCount] = {
    nullptr, IntMode1, IntMode2, IntMode1, IntMode2, nullptr, nullptr, nullptr, nullptr, nullptr};
const DoubleEvaluatorFn kDoubleEvaluators[kSelectorCount] = {
    nullptr, DoubleMode1, DoubleMode2, DoubleMode1, DoubleMode2,
    nullptr, DoubleMode2, DoubleMode2, DoubleMode2, DoubleMode2};
// Selectors 1 to 3 share mode 3 here, so selector 2 formats numbers in integer context, unlike in
// the two numeric families.
const TextEvaluatorFn kTextEvaluators[kSelectorCount] = {
    nullptr, TextMode3, TextMode3, TextMode3, TextMode4, nullptr, nullptr, nullptr, nullptr, nullptr};

int64_t EvaluateInt(uint8_t selector, const uint8_t* expr, uint32_t length) {
  // The range test must come first, as it guards the table lookup. Run is not reached on this
  // path, so the abort flag is set here.
  if (selector >= kSelectorCount || !kIntEvaluators[selector]) {
    EvaluationAborted = true;
    Refuse(selector);
    return 0;
  }
  return kIntEvaluators[selector](expr, length);
}

double EvaluateDouble(uint8_t selector, const uint8_t* expr, uint32_t length) {
  if (selector >= kSelectorCount || !kDoubleEvaluators[selector]) {
    EvaluationAborted = true;
    Refuse(selector);
    return 0.0;
  }
  return kDoubleEvaluators[selector](expr, length);
}

uint32_t EvaluateText(uint8_t selector, char* dest, const uint8_t* expr, uint32_t length) {
  // On refusal dest is not written, so the caller must go by the returned length.
  if (selector >= kSelectorCount || !kTextEvaluators[selector]) {
    EvaluationAborted = true;
    Refuse(selector);
    return 0;
  }
  return kTextEvaluators[selector](dest, expr, length);
}

// Runs mode 3 directly, with no selector to check.
uint32_t EvaluatePlainText(char* dest, const uint8_t* expr, uint32_t length) { return TextMode3(dest, expr, length); }

void SetEvaluatorMode(uint8_t mode) { detail::evaluator_mode = mode; }
bool LastEvaluationFailed() { return EvaluationAborted; }

// Lets code called during an evaluation flag a failure. The next Run clears the mark.
void MarkEvaluationFailed() { EvaluationAborted = true; }


// Must not run during an evaluation, since slots would still name the freed buffers. The null
// pointers make NewString allocate again, so repeated calls do no harm.
void ReleaseEvaluatorBuffers() {
  for (auto& b : g.strings) {
    delete[] b.data;
    b.data = nullptr;
    b.len = 0;
  }
}

// Leaves the value stack and the string buffers alone: Run resets what it needs, and freeing
// memory is left to ReleaseEvaluatorBuffers.
void ResetEvaluatorState() {
  detail::evaluator_mode = 1;
  EvaluationAborted = false;
  EvaluationFailed = 0;
  CaptureRefMode = 0;
  LastVariableRef = VariableRef{};
}

}  // namespace kavro::vm
