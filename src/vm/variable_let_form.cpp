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
#include <array>
#include <cstdint>
#include <new>

#include "vm/evaluator.h"
#include "vm/evaluator_internal.h"
#include "vm/variable_commands.h"
#include "vm/variable_let_form.h"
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

// The elements of a script variable that is an integer variable with
// elements, else nullptr (the store keeps `ints` non-null exactly then).
inline const int64_t* IntElements(uint32_t v) {
  return v < detail::table_size ? detail::table_records[v].ints : nullptr;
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
        const int64_t* ints = IntElements(in.var);
        if (!ints) return false;
        s[top++] = ints[0];
        ref->number = in.var;
        ref->element = 0;
        break;
      }
      case kElem: {
        const VariableRecord* r = FindVariable(in.var);
        if (!r || !r->ints || r->dim_count != 1) return false;
        const int64_t idx = s[top - 1];
        const uint32_t i = static_cast<uint32_t>(idx);
        if (i >= r->dims[0] || i >= r->element_count) return false;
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


// ---- Operands ----------------------------------------------------------------
// The index of an element target and the value are each one operand. The
// common shapes get their own kind, so that a decoded assignment runs as
// straight-line code; everything else covered by the programs runs them.

enum OperandKind : uint8_t {
  kOpdConst,     // a constant
  kOpdVar,       // a plain integer variable
  kOpdVarConst,  // variable <operator> constant
  kOpdVarMask,   // variable % 2^k (the remainder taken with a mask)
  kOpdProgram,   // any covered program
  kOperandKinds
};

struct Operand {
  OperandKind kind = kOpdProgram;
  uint8_t oper = 0;      // kOpdVarConst
  uint32_t var = 0;      // kOpdVar, kOpdVarConst, kOpdVarMask
  int64_t constant = 0;  // kOpdConst, kOpdVarConst; kOpdVarMask: 2^k
  int len = 0;           // program length
  // The variable's elements, looked up at the form's generation.
  mutable const int64_t* ints = nullptr;
};

bool HasVariable(OperandKind k) { return k == kOpdVar || k == kOpdVarConst || k == kOpdVarMask; }

void Classify(Operand* o, const Insn* p) {
  if (o->len == 1 && p[0].op == kConst) {
    o->kind = kOpdConst;
    o->constant = p[0].constant;
  } else if (o->len == 1 && p[0].op == kVar) {
    o->kind = kOpdVar;
    o->var = p[0].var;
  } else if (o->len == 3 && p[0].op == kVar && p[1].op == kConst && p[2].op == kBinary) {
    o->var = p[0].var;
    o->constant = p[1].constant;
    o->oper = p[2].oper;
    const int64_t c = o->constant;
    o->kind = (o->oper == '%' && c > 0 && (c & (c - 1)) == 0) ? kOpdVarMask : kOpdVarConst;
  } else {
    o->kind = kOpdProgram;
  }
}

// a % m for a power of two m, with the sign of a (as IntRemainder).
inline int64_t MaskRemainder(int64_t a, int64_t m) {
  const uint64_t mask = static_cast<uint64_t>(m) - 1;
  const uint64_t bias = static_cast<uint64_t>(a >> 63) & mask;  // m - 1 for a negative a
  return static_cast<int64_t>(((static_cast<uint64_t>(a) + bias) & mask) - bias);
}

// The value of an operand; false when the general path must take over.
// `ref` follows what the operand's tokens leave in LastVariableRef.
template <OperandKind K>
inline bool Load(const Operand& o, const Insn* prog, int64_t* out, RefTrace* ref) {
  if constexpr (K == kOpdConst) {
    *out = o.constant;
    return true;
  } else if constexpr (K == kOpdProgram) {
    return Run(prog, o.len, out, ref);
  } else {
    const int64_t a = o.ints[0];  // resolved by Resolve()
    ref->number = o.var;
    ref->element = 0;
    if constexpr (K == kOpdVar) *out = a;
    else if constexpr (K == kOpdVarMask) *out = MaskRemainder(a, o.constant);
    else *out = Binary(o.oper, a, o.constant);
    return true;
  }
}

struct LetForm {
  LetFormHead head;
  // What Resolve() looked up, valid while the store's shape generation is
  // `generation` (0: never resolved).
  mutable uint64_t generation = 0;
  mutable int64_t* target_ints = nullptr;
  mutable uint32_t limit = 0;  // element targets: elements the index may reach
  uint32_t target = 0;
  uint8_t op = 0;
  bool indexed = false;
  Operand index;  // element targets
  Operand value;
  Insn index_prog[kMaxInsns];
  Insn value_prog[kMaxInsns];
};

// Looks up the target and the operands' variables for the current shape of
// the store; false when they do not fit the form (this run takes the
// general path; the next run looks again).
[[gnu::noinline]] bool Resolve(const LetForm& f) {
  const VariableRecord* r = FindVariable(f.target);
  if (!r || !r->ints) return false;
  if (f.indexed) {
    if (r->dim_count != 1) return false;
    f.limit = static_cast<uint32_t>(r->element_count < r->dims[0] ? r->element_count : r->dims[0]);
  }
  for (const Operand* o : {&f.index, &f.value}) {
    if (o == &f.index && !f.indexed) continue;
    if (HasVariable(o->kind) && !(o->ints = IntElements(o->var))) return false;
  }
  f.target_ints = r->ints;
  f.generation = ShapeGeneration();
  return true;
}

inline int8_t General(const LetFormHead* f) { return RunLetGeneral(*f->target, *f->value); }

// The form of a command that the decoded kernels do not cover.
int8_t RunGeneral(const LetFormHead* f) { return General(f); }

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

// A form whose lookups are out of date: looks again, then runs (or takes the
// general path when the variables no longer fit it).
[[gnu::noinline]] int8_t Refresh(const LetFormHead* head) {
  if (!Resolve(*reinterpret_cast<const LetForm*>(head))) return General(head);
  return head->run(head);
}

// One decoded assignment: target (an element when kIndexed, with an index
// of kind KI) op= value of kind KV. Nothing is changed before the store, so
// the general path can take over at any check and report as always.
template <bool kIndexed, OperandKind KI, OperandKind KV>
int8_t RunForm(const LetFormHead* head) {
  const LetForm& f = *reinterpret_cast<const LetForm*>(head);
  if (__builtin_expect(f.generation != ShapeGeneration(), 0)) return Refresh(head);
  RefTrace ref{f.target, 0, 0, 0};  // what the two evaluations would leave in LastVariableRef
  uint32_t element = 0;
  if constexpr (kIndexed) {
    int64_t idx;
    if (!Load<KI>(f.index, f.index_prog, &idx, &ref)) return General(head);
    element = static_cast<uint32_t>(idx);
    if (element >= f.limit) return General(head);
    ref.number = f.target;
    ref.element = element;
  }
  ref.index_count = 0;  // the value's evaluation starts afresh
  int64_t x;
  if (!Load<KV>(f.value, f.value_prog, &x, &ref)) return General(head);
  int64_t* t = &f.target_ints[element];
  if (f.op == 0) *t = x;
  else if (f.op == 1) *t = static_cast<int64_t>(static_cast<uint64_t>(*t) + static_cast<uint64_t>(x));
  else Apply(f.op, t, x);
  EvaluationAborted = false;
  LastVariableRef.number = ref.number;
  LastVariableRef.element = ref.element;
  LastVariableRef.kind = 0;
  LastVariableRef.whole = 0;
  LastVariableRef.index_count = ref.index_count;
  LastVariableRef.indices[0] = ref.index_count ? ref.index0 : 0;
  return 0;
}

template <bool kIndexed, OperandKind KI>
constexpr std::array<LetKernel, kOperandKinds> KernelRow() {
  return {&RunForm<kIndexed, KI, kOpdConst>, &RunForm<kIndexed, KI, kOpdVar>,
          &RunForm<kIndexed, KI, kOpdVarConst>, &RunForm<kIndexed, KI, kOpdVarMask>,
          &RunForm<kIndexed, KI, kOpdProgram>};
}
// [index kind][value kind]; plain targets use row kOpdConst (no index).
constexpr std::array<std::array<LetKernel, kOperandKinds>, kOperandKinds> kElementKernels = {
    KernelRow<true, kOpdConst>(), KernelRow<true, kOpdVar>(), KernelRow<true, kOpdVarConst>(),
    KernelRow<true, kOpdVarMask>(), KernelRow<true, kOpdProgram>()};
constexpr std::array<LetKernel, kOperandKinds> kPlainKernels = KernelRow<false, kOpdConst>();

LetFormHead* Decode(const CompiledArg& target, const CompiledArg& value) {
  // Integer context for the value: selectors 1 and 3.
  if (!target.expr || !value.expr || (value.selector != 1 && value.selector != 3)) return new (std::nothrow) LetFormHead{&RunGeneral};
  const uint8_t* t = target.expr;
  const uint32_t tl = target.length;
  LetForm* f = new (std::nothrow) LetForm();
  if (!f) return nullptr;
  f->op = target.op;
  bool indexed = false;
  bool ok = true;
  if (tl == 6 && t[0] == 'H' && Payload(t) == 3 && PlainVar(t, 3, &f->target)) {
    indexed = false;
  } else if (tl >= 9 && t[0] == 'V' && Payload(t) == 3 && PlainVar(t, 3, &f->target) && t[tl - 3] == ')' &&
             Payload(t + tl - 3) == 0) {
    indexed = true;
    ok = DecodeProgram(t, 6, tl - 3, f->index_prog, &f->index.len) && f->index.len > 0;
    // The index program must leave exactly one value.
    int depth = 0;
    for (int k = 0; ok && k < f->index.len; ++k) {
      const Insn& in = f->index_prog[k];
      depth += (in.op == kConst || in.op == kVar) ? 1 : in.op == kBinary ? -1 : 0;
    }
    ok = ok && depth == 1;
  } else {
    ok = false;
  }
  ok = ok && DecodeProgram(value.expr, 0, value.length, f->value_prog, &f->value.len);
  if (!ok) {
    delete f;
    return new (std::nothrow) LetFormHead{&RunGeneral};
  }
  f->indexed = indexed;
  Classify(&f->value, f->value_prog);
  if (indexed) {
    Classify(&f->index, f->index_prog);
    f->head.run = kElementKernels[f->index.kind][f->value.kind];
  } else {
    f->head.run = kPlainKernels[f->value.kind];
  }
  return &f->head;
}

}  // namespace

// The general path for a command or a run that the decoded form does not cover.
[[gnu::noinline, gnu::cold]] int8_t RunLetGeneral(const CompiledArg& target, const CompiledArg& value) {
  return ExecuteLet(target, value) == 0 ? 0 : -1;
}

void ReleaseLetForm(void* p) {
  LetFormHead* head = static_cast<LetFormHead*>(p);
  if (head && head->run == &RunGeneral) delete head;
  else delete reinterpret_cast<LetForm*>(head);
}

int ExecuteLetCached(const CompiledArg& target, const CompiledArg& value, void** cache) {
  if (!cache) return ExecuteLet(target, value);
  if (!*cache) *cache = Decode(target, value);
  LetFormHead* form = static_cast<LetFormHead*>(*cache);
  if (!form) return ExecuteLet(target, value);  // out of memory: no form, the general path
  form->target = &target;
  form->value = &value;
  return RunLetForm(form);
}

}  // namespace kavro::vm
