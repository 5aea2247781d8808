// ARRAY: number/text conversion, character ranges, width and case
// conversion, and the one-dimensional array operations (resize, insert,
// delete), plus the group reset of the global variables.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "error_ids.h"
#include "common/cp932.h"
#include "common/report.h"
#include "vm/cp932_convert.h"
#include "vm/evaluator.h"
#include "vm/evaluator_internal.h"
#include "vm/variable_commands.h"
#include "vm/variables.h"

namespace kavro::vm {

namespace {

constexpr int32_t kErrConvertTypes = err::kErrConvertSameType;
constexpr int32_t kErrNotANumber = err::kErrTextNotNumber;
constexpr int32_t kErrNotText = err::kErrTextVariableRequired;
constexpr int32_t kErrCopyStart = err::kErrCopyStartPastEnd;
constexpr int32_t kErrCopyCount = err::kErrCopyCountPastEnd;
constexpr int32_t kErrRemoveStart = err::kErrRemoveStartPastEnd;
constexpr int32_t kErrRemoveCount = err::kErrRemoveCountPastEnd;

// Parameter identifiers of the command.
enum ArrayParam : int {
  // The values index CommandArgs::slot, so they have to match the command's parameter order. The
  // three group parameters each start a run of four (17 to 20, 21 to 24, 25 to 28), which the
  // reset step of ExecuteArray relies on when it adds 0 to 3 to the first of each.
  kParamA = 0, kParamB = 1, kParamRemove = 2, kParamCopy = 3, kParamStart = 4, kParamCount = 5,
  kParamConvert = 6, kParamUpper = 7, kParamUpperMb = 8, kParamLower = 9, kParamLowerMb = 10,
  kParamFull = 11, kParamHalf = 12, kParamResize = 13, kParamInsert = 14, kParamDelete = 15,
  kParamReset = 16, kParamIntGroup1 = 17, kParamDoubleGroup1 = 21, kParamTextGroup1 = 25,
};

struct Element {
  uint32_t number;
  int64_t element;
};

class Params {
 public:
  // Keeps a reference, so the arguments must outlive this object.
  explicit Params(const CommandArgs& a) : a_(a) {}
  // Slot 0 means the parameter was not given. A slot above kMaxCommandArgs also counts as not
  // given, which keeps the accessors below from indexing arg with it.
  bool Given(int p) const { return a_.slot[p] != 0 && a_.slot[p] <= kMaxCommandArgs; }
  int64_t Int(int p) const { return Given(p) ? a_.arg[a_.slot[p]].value : 0; }
  // The operator written with the argument; 0 when there is none, which CombineSize takes as a
  // plain assignment.
  uint8_t Op(int p) const { return Given(p) && a_.arg[a_.slot[p]].src ? a_.arg[a_.slot[p]].src->op : 0; }
  Element Ref(int p) const {
    if (!Given(p)) return {0, 0};
    const ArgVarRef& r = a_.arg[a_.slot[p]].ref;
    return {static_cast<uint32_t>(r.number), r.element};
  }

 private:
  const CommandArgs& a_;
};

int8_t TypeOf(uint32_t n) {
  const VariableRecord* r = FindVariable(n);
  return r ? r->type : static_cast<int8_t>(kVarNone);
}

// Copies the bytes out by their stored length, so a result can be written back to the same element
// while the source text is still in use. A null text reads as empty.
std::string TextOf(const Element& e) {
  const char* t = ReadTextElement(e.number, e.element);
  return t ? std::string(t, TextElementLength(e.number, e.element)) : std::string();
}

// Message boxes show CP932 texts; the sources hold them in UTF-8.
void ArrayMessage(const char* utf8) { ShowMessageBox("", "%s", Utf8ToCp932(utf8).c_str()); }

// Number <-> text between two elements of different types, one a text.
int Convert(const Element& a, const Element& b, bool b_given) {
  // A missing B gets kVarNone and so fails the check below: a conversion has no in-place form,
  // unlike the other text operations. Int to double is refused as well, because neither side is a
  // text.
  const int8_t ta = TypeOf(a.number), tb = b_given ? TypeOf(b.number) : static_cast<int8_t>(kVarNone);
  const bool valid = tb != kVarNone && ta != kVarNone && ta != tb && (ta == kVarText || tb == kVarText);
  if (!valid) {
    ReportScriptError(kErrConvertTypes, 1);
    return -1;
  }
  char buf[kStringBufferSize];
  if (ta == kVarInt) {
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(ReadIntElement(a.number, a.element)));
    StoreTextElement(b.number, b.element, buf);
    return 0;
  }
  if (ta == kVarDouble) {
    // %f writes six decimals, so 1.5 becomes "1.500000".
    std::snprintf(buf, sizeof buf, "%f", ReadDoubleElement(a.number, a.element));
    StoreTextElement(b.number, b.element, buf);
    return 0;
  }
  // Both numeric sources have returned by now, so A is the text and B the number.
  const std::string t = TextOf(a);
  int64_t i = 0;
  double d = 0.0;
  switch (ParseNumberText(t.c_str(), t.size(), false, &i, &d)) {
    case NumberParse::kBadHex:
      return -1;
    case NumberParse::kBadCharacter:
      ReportScriptError(kErrNotANumber, 1);
      return -1;
    case NumberParse::kOk:
      break;
  }
  // The hex prefix is tested first so that such a text takes the integer branch whatever
  // NumberTextHasPoint would say. Otherwise "2.5" is stored from d and "12" from i.
  const bool hex = t.size() >= 2 && t[0] == '0' && t[1] == 'x';
  if (!hex && NumberTextHasPoint(t.c_str(), t.size()))
    StoreNumberElement(b.number, b.element, static_cast<long double>(d));
  else
    StoreIntElement(b.number, b.element, i);
  return 0;
}

// Scans a character range: `start` characters are stepped over (the position
// must stay inside the text after each step), then `count` characters are
// taken (each must begin inside the text). Byte range in [*from, *to).
int ScanRange(const std::string& t, int64_t start, int64_t count, int32_t err_start, int32_t err_count,
              size_t* from, size_t* to) {
  // With "abcd", start 1 and count 2 the range is [1, 3). Stepping exactly onto the end is an
  // error too: start 3 on "abc" reports err_start. A start and count of 0 pass even on an empty
  // text and give an empty range.
  size_t pos = 0;
  for (int64_t k = 0; k < start; ++k) {
    pos += Cp932CharLength(t, pos);
    if (pos >= t.size()) {
      ReportScriptError(err_start, 1);
      return -1;
    }
  }
  *from = pos;
  for (int64_t k = 0; k < count; ++k) {
    if (pos >= t.size()) {
      ReportScriptError(err_count, 1);
      return -1;
    }
    pos += Cp932CharLength(t, pos);
  }
  *to = pos;
  return 0;
}

// Array operations need exactly one dimension.
bool OneDimensional(uint32_t n, const char* message) {
  // Callers use the result of FindVariable without a null test after this has returned true.
  const VariableRecord* r = FindVariable(n);
  if (r && r->dim_count == 1 && r->type >= kVarInt && r->type <= kVarText) return true;
  ArrayMessage(message);
  return false;
}

// Element i := element j, for the shifting of insert and delete.
void MoveElement(VariableRecord* r, int64_t i, int64_t j) {
  // Texts are left out because Shift moves their pointers itself.
  switch (r->type) {
    case kVarInt: r->ints[i] = r->ints[j]; break;
    case kVarDouble: r->doubles[i] = r->doubles[j]; break;
    default: break;
  }
}

void ClearElement(VariableRecord* r, int64_t i) {
  switch (r->type) {
    case kVarInt: r->ints[i] = 0; break;
    case kVarDouble: r->doubles[i] = 0.0; break;
    case kVarText: r->texts[i][0] = 0; break;
    default: break;
  }
}

// Insert (shift up from p, losing the last element) or delete (shift down
// onto p, clearing the last). Texts move by pointer, keeping capacities.
void Shift(VariableRecord* r, int64_t p, bool insert) {
  // For [1, 2, 3] and p = 1, insert gives [1, 0, 2] and delete gives [1, 3, 0]. The element count
  // stays the same, and a position outside the array changes nothing without being an error.
  const int64_t n = r->element_count;
  if (p < 0 || p >= n) return;
  if (r->type == kVarText) {
    // The buffer of the element that drops out is saved and reused for the emptied place. Without
    // this the shift would leave two elements pointing at one buffer and lose another. Each
    // capacity travels with its pointer, since it describes that buffer.
    const int64_t spare = insert ? n - 1 : p;
    char* t = r->texts[spare];
    uint16_t cap = r->text_caps[spare];
    if (insert) {
      for (int64_t i = n - 1; i > p; --i) { r->texts[i] = r->texts[i - 1]; r->text_caps[i] = r->text_caps[i - 1]; }
      r->texts[p] = t;
      r->text_caps[p] = cap;
    } else {
      for (int64_t i = p; i < n - 1; ++i) { r->texts[i] = r->texts[i + 1]; r->text_caps[i] = r->text_caps[i + 1]; }
      r->texts[n - 1] = t;
      r->text_caps[n - 1] = cap;
    }
    t[0] = 0;
    return;
  }
  if (insert) {
    // Runs from the top down so that each value is read before it is overwritten; the delete loop
    // runs upwards for the same reason.
    for (int64_t i = n - 1; i > p; --i) MoveElement(r, i, i - 1);
    ClearElement(r, p);
  } else {
    for (int64_t i = p; i < n - 1; ++i) MoveElement(r, i, i + 1);
    ClearElement(r, n - 1);
  }
}

int64_t CombineSize(int64_t current, uint8_t op, int64_t value) {
  // Unsigned arithmetic makes an overflow wrap instead of being undefined. With a current size of
  // 10, op 2 and value 3 the new size is 7; a division by zero keeps the current size. Results
  // below 1 are refused by the caller.
  const uint64_t c = static_cast<uint64_t>(current), v = static_cast<uint64_t>(value);
  switch (op) {
    case 1: return static_cast<int64_t>(c + v);
    case 2: return static_cast<int64_t>(c - v);
    case 3: return static_cast<int64_t>(c * v);
    case 4: return value == 0 ? current : IntDivide(current, value);
    default: return value;
  }
}

}  // namespace

int ExecuteArray(const CommandArgs& args) {
  // The steps run in a fixed order, whatever order the script wrote them in. Convert, copy and
  // remove end the command; the later steps can be combined in one call. A failing step returns at
  // once, and what earlier steps stored stays.
  const Params p(args);
  const Element a = p.Ref(kParamA);
  const bool b_given = p.Given(kParamB);
  const Element b = p.Ref(kParamB);
  // Without B the text operations write their result back to A.
  const Element dest = b_given ? b : a;

  auto text_operands = [&]() {
    if (TypeOf(a.number) == kVarText && (!b_given || TypeOf(b.number) == kVarText)) return true;
    ReportScriptError(kErrNotText, 1);
    return false;
  };

  if (p.Given(kParamConvert)) return Convert(a, b, b_given);

  if (p.Given(kParamCopy) || p.Given(kParamRemove)) {
    // Copy wins when both copy and remove are given.
    const bool copy = p.Given(kParamCopy);
    if (!text_operands()) return -1;
    const std::string t = TextOf(a);
    const int64_t start = p.Int(kParamStart) > 0 ? p.Int(kParamStart) : 0;
    const int64_t count = p.Int(kParamCount) > 0 ? p.Int(kParamCount) : 0;
    size_t from, to;
    if (ScanRange(t, start, count, copy ? kErrCopyStart : kErrRemoveStart, copy ? kErrCopyCount : kErrRemoveCount,
                  &from, &to) != 0)
      return -1;
    // For "abcdef" with start 2 and count 3, copy yields "cde" and remove yields "abf".
    const std::string result = copy ? t.substr(from, to - from) : t.substr(0, from) + t.substr(to);
    StoreTextBytes(dest.number, dest.element, result.data(), result.size());
    return 0;
  }

  if (p.Given(kParamFull) || p.Given(kParamHalf)) {
    for (int which : {kParamFull, kParamHalf}) {
      if (!p.Given(which)) continue;
      if (!text_operands()) return -1;
      // A is read again on each pass. Without B the second conversion therefore works on the
      // result of the first; with a separate B it starts from the unchanged A and replaces what
      // the first stored.
      const std::string t = TextOf(a);
      char buf[kStringBufferSize];
      size_t n = which == kParamFull ? ToFullWidth(t.data(), t.size(), buf, sizeof buf)
                                     : ToHalfWidth(t.data(), t.size(), buf, sizeof buf);
      StoreTextBytes(dest.number, dest.element, buf, n);
    }
  }

  for (int which : {kParamUpper, kParamUpperMb, kParamLower, kParamLowerMb}) {
    if (!p.Given(which)) continue;
    if (!text_operands()) return -1;
    std::string t = TextOf(a);
    if (which == kParamUpper) AsciiUpper(t);
    if (which == kParamUpperMb) Cp932Upper(t);
    if (which == kParamLower) AsciiLower(t);
    if (which == kParamLowerMb) Cp932Lower(t);
    StoreTextBytes(dest.number, dest.element, t.data(), t.size());
  }

  if (p.Given(kParamResize)) {
    if (!OneDimensional(a.number, "配列サイズを変更しようとしましたが、この変数は１次元配列ではありません。")) return -1;
    const VariableRecord* r = FindVariable(a.number);
    const int64_t current = r->dims[0];
    const int64_t size = CombineSize(current, p.Op(kParamResize), p.Int(kParamResize));
    if (size < 1) {
      ArrayMessage("変更後の配列サイズが不正です。");
      return -1;
    }
    // r is not used past this point: insert and delete look the variable up again, and their
    // positions are checked against the new size.
    if (size != current && ResizeArray(a.number, size) != 0) return -1;
  }

  if (p.Given(kParamInsert)) {
    if (!OneDimensional(a.number, "配列挿入処理をしようとしましたが、この変数は１次元配列ではありません。")) return -1;
    Shift(FindVariable(a.number), p.Int(kParamInsert), true);
  }

  if (p.Given(kParamDelete)) {
    if (!OneDimensional(a.number, "配列削除処理をしようとしましたが、この変数は１次元配列ではありません。")) return -1;
    Shift(FindVariable(a.number), p.Int(kParamDelete), false);
  }

  if (p.Given(kParamReset)) {
    // One mask per type, with bit g set for group g + 1: giving the first and third integer groups
    // makes masks[0] equal 5.
    uint8_t masks[3] = {0, 0, 0};
    const int first[3] = {kParamIntGroup1, kParamDoubleGroup1, kParamTextGroup1};
    for (int t = 0; t < 3; ++t)
      for (int g = 0; g < 4; ++g)
        if (p.Given(first[t] + g)) masks[t] = static_cast<uint8_t>(masks[t] | (1u << g));
    if (ResetGlobalVariables(masks[0], masks[1], masks[2]) != 0) return -1;
  }
  return 0;
}

int8_t Cmd_ARRAY() {
  // The fetch has to succeed before CurrentArgs is read.
  if (FetchCommandArgs(102) != 0) return -1;
  return ExecuteArray(CurrentArgs()) == 0 ? 0 : -1;
}

}  // namespace kavro::vm
