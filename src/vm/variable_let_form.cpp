// LET with a decoded form.
//
// Integer assignments whose target is a plain integer variable or a
// one-dimensional integer array element, and whose value uses only integer
// constants, plain integer variables, one-index integer array elements and
// the integer operators, are decoded once per command into a small program
// and then run without token parsing. Every irregular case (a variable whose
// type or shape changed, an index out of range, a system variable, anything
// the program does not cover) takes the general path, which reports exactly
// as always; the program has no side effects before its store. The result,
// LastVariableRef included, is that of the general path.
#include <cstdint>
#include <new>

#include "vm/evaluator.h"
#include "vm/evaluator_internal.h"
#include "vm/variable_commands.h"
#include "vm/variables.h"

namespace kavro::vm {

namespace {

constexpr int kMaxInsns = 48;
constexpr int kMaxDepth = 32;

enum InsnOp : uint8_t { kConst, kVar, kElem, kBinary, kNegate };

struct Insn {
  InsnOp op;
  uint8_t oper;      // kBinary: the operator byte
  uint32_t var;      // kVar, kElem
  int64_t constant;  // kConst
};

struct LetForm {
  bool decoded = false;
  uint32_t target = 0;
  bool target_indexed = false;
  uint8_t op = 0;
  int index_len = 0, value_len = 0;
  Insn index[kMaxInsns];
  Insn value[kMaxInsns];
};

LetForm g_general_form;  // shared marker: this command takes the general path

inline uint16_t Payload(const uint8_t* t) { return static_cast<uint16_t>(t[1] | (t[2] << 8)); }

bool IsBinary(uint8_t c) {
  switch (c) {
    case '+': case '-': case '*': case '/': case '%': case 'A': case 'O': case '^':
    case '&': case '|': case '=': case '!': case '>': case '<': case 'Z': case 'S':
      return true;
    default:
      return false;
  }
}

// A plain variable payload (kind other than "`" and "#") of a script variable.
bool PlainVar(const uint8_t* t, uint16_t len, uint32_t* v) {
  if (len != 3 || t[3] == '`' || t[3] == '#') return false;
  *v = static_cast<uint32_t>(t[4] | (t[5] << 8));
  return *v >= kFirstScriptVariable;
}

// Decodes [pos, end) of a stream into a program; false when not covered.
bool DecodeProgram(const uint8_t* e, uint32_t pos, uint32_t end, Insn* out, int* count) {
  int n = 0, depth = 0;
  uint32_t open_var[kMaxDepth];
  int open_depth[kMaxDepth];
  int opened = 0;
  while (pos < end) {
    if (end - pos < kTokenHeaderSize) return false;
    const uint16_t len = Payload(e + pos);
    if (end - pos - kTokenHeaderSize < len) return false;
    const uint8_t c = e[pos];
    const uint8_t* p = e + pos + kTokenHeaderSize;
    if (n >= kMaxInsns) return false;
    Insn& in = out[n];
    in = Insn{kConst, 0, 0, 0};
    if (c == 'B' || c == 'W' || c == 'I' || c == 'L') {
      const int w = c == 'B' ? 1 : c == 'W' ? 2 : c == 'I' ? 4 : 8;
      if (len != w) return false;
      uint64_t v = 0;
      for (int k = w - 1; k >= 0; --k) v = (v << 8) | p[k];
      in.constant = w == 1 ? static_cast<int8_t>(v) : w == 2 ? static_cast<int16_t>(v)
                   : w == 4 ? static_cast<int32_t>(v) : static_cast<int64_t>(v);
      ++n;
      ++depth;
    } else if (c == 'H') {
      if (!PlainVar(e + pos, len, &in.var)) return false;
      in.op = kVar;
      ++n;
      ++depth;
    } else if (c == 'V') {
      if (opened >= kMaxDepth || !PlainVar(e + pos, len, &open_var[opened])) return false;
      open_depth[opened++] = depth;
    } else if (c == ')') {
      if (opened == 0 || depth != open_depth[opened - 1] + 1) return false;  // exactly one index
      in.op = kElem;
      in.var = open_var[--opened];
      ++n;
    } else if (IsBinary(c) && len == 0) {
      if (depth < 2) return false;
      in.op = kBinary;
      in.oper = c;
      ++n;
      --depth;
    } else if (c == 'R' && len == 0) {
      if (depth < 1) return false;
      in.op = kNegate;
      ++n;
    } else if (c == ',' && len == 0) {
      // no effect
    } else {
      return false;
    }
    if (depth > kMaxDepth - 1) return false;
    pos += kTokenHeaderSize + len;
  }
  *count = n;
  return opened == 0;
}

LetForm* Decode(const CompiledArg& target, const CompiledArg& value) {
  // Integer context for the value: selectors 1 and 3.
  if (!target.expr || !value.expr || (value.selector != 1 && value.selector != 3)) return &g_general_form;
  const uint8_t* t = target.expr;
  const uint32_t tl = target.length;
  LetForm f;
  f.op = target.op;
  if (tl == 6 && t[0] == 'H' && Payload(t) == 3 && PlainVar(t, 3, &f.target)) {
    f.target_indexed = false;
  } else if (tl >= 9 && t[0] == 'V' && Payload(t) == 3 && PlainVar(t, 3, &f.target) && t[tl - 3] == ')' &&
             Payload(t + tl - 3) == 0) {
    f.target_indexed = true;
    int depth_check = 0;
    if (!DecodeProgram(t, 6, tl - 3, f.index, &f.index_len) || f.index_len == 0) return &g_general_form;
    // The index program must leave exactly one value.
    for (int k = 0; k < f.index_len; ++k) {
      const Insn& in = f.index[k];
      depth_check += (in.op == kConst || in.op == kVar) ? 1 : in.op == kBinary ? -1 : 0;
    }
    if (depth_check != 1) return &g_general_form;
  } else {
    return &g_general_form;
  }
  if (!DecodeProgram(value.expr, 0, value.length, f.value, &f.value_len)) return &g_general_form;
  f.decoded = true;
  LetForm* out = new (std::nothrow) LetForm(f);
  return out ? out : &g_general_form;
}

inline const VariableRecord* IntRecord(uint32_t v) {
  const VariableRecord* r = FindVariable(v);
  return (r && r->type == kVarInt && r->element_count > 0) ? r : nullptr;
}

int64_t Binary(uint8_t c, int64_t a, int64_t b) {
  const uint64_t x = static_cast<uint64_t>(a), y = static_cast<uint64_t>(b);
  switch (c) {
    case '+': return static_cast<int64_t>(x + y);
    case '-': return static_cast<int64_t>(x - y);
    case '*': return static_cast<int64_t>(x * y);
    case '/': return IntDivide(a, b);
    case '%': return IntRemainder(a, b);
    case 'A': return static_cast<int64_t>(x & y);
    case 'O': return static_cast<int64_t>(x | y);
    case '^': return static_cast<int64_t>(x ^ y);
    case '&': return (a != 0 && b != 0) ? 1 : 0;
    case '|': return (a != 0 || b != 0) ? 1 : 0;
    case '=': return a == b ? 1 : 0;
    case '!': return a != b ? 1 : 0;
    case '>': return a > b ? 1 : 0;
    case '<': return a < b ? 1 : 0;
    case 'Z': return a >= b ? 1 : 0;
    default: return a <= b ? 1 : 0;  // 'S'
  }
}

// The part of LastVariableRef that the covered tokens change.
struct RefTrace {
  uint32_t number;
  int64_t element;
  uint8_t index_count;
  int64_t index0;
};

// Runs a program; false when the general path must take over. `ref` follows
// what the variable tokens would leave in LastVariableRef.
bool Run(const Insn* p, int n, int64_t* result, RefTrace* ref) {
  int64_t s[kMaxDepth];
  int top = 0;
  for (int k = 0; k < n; ++k) {
    const Insn& in = p[k];
    switch (in.op) {
      case kConst:
        s[top++] = in.constant;
        break;
      case kVar: {
        const VariableRecord* r = IntRecord(in.var);
        if (!r) return false;
        s[top++] = r->ints[0];
        ref->number = in.var;
        ref->element = 0;
        break;
      }
      case kElem: {
        const VariableRecord* r = IntRecord(in.var);
        if (!r || r->dim_count != 1) return false;
        const int64_t idx = s[top - 1];
        const uint32_t i = static_cast<uint32_t>(idx);
        if (i >= r->dims[0]) return false;
        s[top - 1] = r->ints[i];
        ref->number = in.var;
        ref->element = i;
        ref->index_count = 1;
        ref->index0 = idx;
        break;
      }
      case kBinary:
        --top;
        s[top - 1] = Binary(in.oper, s[top - 1], s[top]);
        break;
      case kNegate:
        s[top - 1] = static_cast<int64_t>(0ull - static_cast<uint64_t>(s[top - 1]));
        break;
    }
  }
  *result = top ? s[0] : 0;
  return true;
}

}  // namespace

void ReleaseLetForm(void* p) {
  if (p != &g_general_form) delete static_cast<LetForm*>(p);
}

// The compound operators on an integer element (division and remainder by
// zero leave it), as the integer CompoundAssign does.
inline void Apply(uint8_t op, int64_t* t, int64_t v) {
  const uint64_t a = static_cast<uint64_t>(*t), b = static_cast<uint64_t>(v);
  switch (op) {
    case 0: *t = v; break;
    case 1: *t = static_cast<int64_t>(a + b); break;
    case 2: *t = static_cast<int64_t>(a - b); break;
    case 3: *t = static_cast<int64_t>(a * b); break;
    case 4: if (v != 0) *t = IntDivide(*t, v); break;
    case 5: if (v != 0) *t = IntRemainder(*t, v); break;
    case 6: *t = static_cast<int64_t>(a & b); break;
    case 7: *t = static_cast<int64_t>(a | b); break;
    case 8: *t = static_cast<int64_t>(a ^ b); break;
    default: break;
  }
}

int ExecuteLetCached(const CompiledArg& target, const CompiledArg& value, void** cache) {
  if (!cache) return ExecuteLet(target, value);
  if (!*cache) *cache = Decode(target, value);
  const LetForm* f = static_cast<const LetForm*>(*cache);
  if (!f->decoded || f->op != target.op || EvaluatorMode() != 1 || CaptureRefMode) return ExecuteLet(target, value);
  VariableRecord* r = FindVariable(f->target);
  if (!r || r->type != kVarInt || r->element_count <= 0) return ExecuteLet(target, value);
  RefTrace ref{f->target, 0, 0, 0};  // what the two evaluations would leave in LastVariableRef
  int64_t element = 0;
  if (f->target_indexed) {
    int64_t idx;
    if (r->dim_count != 1 || !Run(f->index, f->index_len, &idx, &ref)) return ExecuteLet(target, value);
    if (static_cast<uint32_t>(idx) >= r->dims[0]) return ExecuteLet(target, value);
    element = static_cast<uint32_t>(idx);
    ref.number = f->target;
    ref.element = element;
  }
  ref.index_count = 0;  // the value's evaluation starts afresh
  int64_t x;
  if (f->value_len == 1 && f->value[0].op == kConst) {
    x = f->value[0].constant;
  } else if (!Run(f->value, f->value_len, &x, &ref)) {
    return ExecuteLet(target, value);
  }
  Apply(f->op, &r->ints[element], x);
  EvaluationAborted = false;
  LastVariableRef.number = ref.number;
  LastVariableRef.element = ref.element;
  LastVariableRef.kind = 0;
  LastVariableRef.whole = 0;
  LastVariableRef.index_count = ref.index_count;
  LastVariableRef.indices[0] = ref.index_count ? ref.index0 : 0;
  return 0;
}

}  // namespace kavro::vm
