// Postfix expression evaluator.
//
// Every command argument, every initial value of a text variable and every
// label name in a compiled script is a token stream: an opcode byte, a 16-bit
// little-endian payload length, the payload; the next token follows 3 + length
// bytes after the opcode. The stream runs on one value stack shared by the
// whole engine and yields an integer, a double or a text; it also leaves
// behind which variable element it referred to (LastVariableRef), so that
// handlers can store results through it.
//
// Not re-entrant: one evaluation at a time, on the frame thread; callers copy
// the result before the next evaluation.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kavro::vm {

// ---- Token format --------------------------------------------------------

constexpr size_t kTokenHeaderSize = 3;  // opcode + 16-bit payload length

// Opcode bytes. Values are the bytes the compiler writes.
enum Opcode : uint8_t {
  kTokByte = 'B',        // 1 byte: signed 8-bit number
  kTokWord = 'W',        // 2 bytes: signed 16-bit number
  kTokInt = 'I',         // 4 bytes: signed 32-bit number
  kTokLong = 'L',        // 8 bytes: signed 64-bit number
  kTokFloat = 'F',       // 8 bytes: double (truncated toward zero in integer context)
  kTokString = 'M',      // delimiter byte, characters: string literal
  kTokVariable = 'H',    // kind byte, 16-bit number: variable value (element 0) or reference
  kTokArrayOpen = 'V',   // kind byte, 16-bit number: open an array access
  kTokArrayClose = ')',  // close the innermost array access and read the element
  kTokWholeVar = 'v',    // kind byte, 16-bit number: the variable itself is the argument
  kTokSeparator = ',',   // no effect
  kTokNegate = 'R',
  kTokToText = 's',
  kTokToNumber = 'i',
  kTokAdd = '+',
  kTokSub = '-',
  kTokMul = '*',
  kTokDiv = '/',
  kTokMod = '%',
  kTokBitAnd = 'A',
  kTokBitOr = 'O',
  kTokBitXor = '^',
  kTokLogicalAnd = '&',
  kTokLogicalOr = '|',
  kTokEqual = '=',
  kTokNotEqual = '!',
  kTokGreater = '>',
  kTokLess = '<',
  kTokGreaterEqual = 'Z',
  kTokLessEqual = 'S',
};

// Reference kind: first payload byte of a variable token.
enum RefKind : uint8_t {
  kRefNone = 0,      // read the value
  kRefBacktick = 1,  // "`": produce a reference value
  kRefHash = 2,      // "#": produce a reference value
};

// ---- Limits ----------------------------------------------------------------

constexpr int kValueStackSlots = 1024;
constexpr int kStringBufferSize = 4096;  // texts inside expressions stay below this
constexpr int kMaxStringBuffers = 1023;  // string numbers 1..1023 per evaluation
constexpr int kMaxArrayDepth = 128;      // open array accesses
constexpr int kMaxIndices = 8;           // indices of one access (one per dimension)

// Evaluation modes: 1, 2 return a number; 3, 4 a text. Odd modes compute
// numbers in integer context, even modes in double context. Array indices are
// always integer context.
enum EvalMode : uint8_t {
  kModeIntNumber = 1,
  kModeDoubleNumber = 2,
  kModeIntText = 3,
  kModeDoubleText = 4,
};

// ---- Reference value -------------------------------------------------------
// Signed 64-bit: high 32 bits the variable number (plus the high half of the
// element index), low 32 bits the element index.
constexpr int64_t MakeReference(uint32_t variable, int64_t element) {
  return static_cast<int64_t>((static_cast<uint64_t>(variable) << 32) + static_cast<uint64_t>(element));
}
constexpr uint32_t ReferenceVariable(int64_t ref) { return static_cast<uint32_t>(static_cast<uint64_t>(ref) >> 32); }
constexpr uint32_t ReferenceElement(int64_t ref) { return static_cast<uint32_t>(static_cast<uint64_t>(ref)); }

// ---- Last variable reference ----------------------------------------------
// Left behind by every evaluation (not reset between them); each variable
// token sets the number and clears the element index.
struct VariableRef {
  uint32_t number = 0;      // variable number
  int64_t element = 0;      // flat element index
  uint8_t kind = 0;         // RefKind of the token
  uint8_t whole = 0;        // 1 after a "v" token: the whole variable is meant
  uint8_t index_count = 0;  // indices of the last closed access (CaptureRefMode)
  int64_t indices[kMaxIndices] = {};
};
extern VariableRef LastVariableRef;

// Set by the variable commands around the evaluation of a target: a variable
// token outside any index records the reference and pushes nothing; the
// closing of an outermost access records the variable and its indices in
// LastVariableRef without reading the element.
extern uint8_t CaptureRefMode;

// 0 = load time (the three variable tokens set EvaluationFailed and end the
// evaluation silently), 1 = run time (default).
void SetEvaluatorMode(uint8_t mode);
namespace detail {
extern uint8_t evaluator_mode;
}  // namespace detail
inline uint8_t EvaluatorMode() { return detail::evaluator_mode; }

// Set by a variable token in load-time mode; cleared by the caller.
extern uint8_t EvaluationFailed;

// True when the most recent evaluation stopped at a failing token (any cause:
// reported error, load-time variable, malformed hexadecimal, refused stream).
bool LastEvaluationFailed();

// ---- Evaluator families ----------------------------------------------------
// A command argument's evaluator selector picks one function of the family
// that fits its destination. Entries without a function are nullptr.
//   selector 1: mode 1 (int family: integer slot 0; double family: converted)
//   selector 2: mode 2 (int family: double slot 0 truncated toward zero)
//   selector 3: as 1 (string family: mode 3, the plain string evaluator)
//   selector 4: as 2 (string family: mode 4)
//   selectors 6..9: double family only, mode 2
constexpr int kSelectorCount = 10;
using IntEvaluatorFn = int64_t (*)(const uint8_t* expr, uint32_t length);
using DoubleEvaluatorFn = double (*)(const uint8_t* expr, uint32_t length);
// dest: at least kStringBufferSize bytes; returns the text length (0 after a
// failure or when the result is a number, in which case dest is unchanged).
using TextEvaluatorFn = uint32_t (*)(char* dest, const uint8_t* expr, uint32_t length);

extern const IntEvaluatorFn kIntEvaluators[kSelectorCount];
extern const DoubleEvaluatorFn kDoubleEvaluators[kSelectorCount];
extern const TextEvaluatorFn kTextEvaluators[kSelectorCount];

// Entry points for callers that hold a selector byte (FetchCommandArgs, LET,
// the definition commands). A selector without an entry is refused with a
// 900030 report and yields 0 / 0.0 / length 0.
int64_t EvaluateInt(uint8_t selector, const uint8_t* expr, uint32_t length);
double EvaluateDouble(uint8_t selector, const uint8_t* expr, uint32_t length);
uint32_t EvaluateText(uint8_t selector, char* dest, const uint8_t* expr, uint32_t length);

// The plain string evaluator (string family, selector 3): label names,
// GOTO/GOSUB, text variable initial values.
uint32_t EvaluatePlainText(char* dest, const uint8_t* expr, uint32_t length);

// Releases the string buffers (shutdown; tests). They are re-allocated on use.
void ReleaseEvaluatorBuffers();
// Run-time mode, flags cleared, LastVariableRef zeroed, CaptureRefMode 0.
void ResetEvaluatorState();

}  // namespace kavro::vm
