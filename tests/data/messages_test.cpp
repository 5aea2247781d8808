// Checks of the message texts: every printf conversion matches the argument
// kinds the raising code passes, every text survives the CP932 conversion
// that kve.kbn / kvc.kbn need, and the message file stays within its limits.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <set>
#include <string>

#include "common/cp932.h"
#include "error_ids.h"
#include "key_table.h"

namespace {

using kavro::err::kErrors;

// The argument kinds a printf format consumes, as 's', 'd' and 'L' (%lld);
// "%%" consumes nothing. Returns false for any other conversion, flags,
// widths or a dangling '%', which the message texts do not use.
bool ConversionKinds(std::string_view text, std::string* kinds) {
  kinds->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    std::string_view rest = text.substr(i + 1);
    if (rest.starts_with("%")) {
      i += 1;
    } else if (rest.starts_with("s")) {
      *kinds += 's';
      i += 1;
    } else if (rest.starts_with("d")) {
      *kinds += 'd';
      i += 1;
    } else if (rest.starts_with("lld")) {
      *kinds += 'L';
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

TEST(Messages, ConversionScannerRejectsWhatTheTextsMustNotUse) {
  struct Case { const char* text; bool ok; const char* kinds; };
  const Case cases[] = {
      {"plain", true, ""},          {"%s and %d", true, "sd"},   {"%lld%%", true, "L"},
      {"100%% done %s", true, "s"}, {"%ld", false, ""},          {"%5d", false, ""},
      {"%u", false, ""},            {"dangling %", false, ""},   {"%x", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string kinds;
    EXPECT_EQ(ConversionKinds(c.text, &kinds), c.ok);
    if (c.ok) {
      EXPECT_EQ(kinds, c.kinds);
    }
  }
}

TEST(Messages, ConversionsMatchDocumentedArguments) {
  for (const auto& e : kErrors) {
    SCOPED_TRACE(e.number);
    std::string kinds;
    ASSERT_TRUE(ConversionKinds(e.text, &kinds)) << e.text;
    EXPECT_EQ(kinds, e.args) << "text conversions differ from the arguments the raising code passes";
  }
}

// Format each text with arguments of the documented kinds, as the reporter
// does, and check that every argument shows up in full (a 64-bit value would
// be cut by a %d).
TEST(Messages, FormattingShowsEveryArgument) {
  for (const auto& e : kErrors) {
    SCOPED_TRACE(e.number);
    std::string fmt(e.text);
    // Only texts of up to six arguments exist; pass them by kind.
    const char* s[6] = {"S0", "S1", "S2", "S3", "S4", "S5"};
    std::string expect_parts[6];
    ASSERT_LE(e.args.size(), 6u);
    // Build the output piece by piece so that each conversion gets its own typed argument.
    std::string out, piece;
    size_t arg = 0;
    for (size_t i = 0; i < fmt.size(); ++i) {
      if (fmt[i] != '%') { out += fmt[i]; continue; }
      char buf[64];
      if (fmt.compare(i, 2, "%%") == 0) { out += '%'; i += 1; continue; }
      if (fmt.compare(i, 2, "%s") == 0) { std::snprintf(buf, sizeof buf, "%s", s[arg]); expect_parts[arg] = buf; i += 1; }
      else if (fmt.compare(i, 2, "%d") == 0) { std::snprintf(buf, sizeof buf, "%d", 40000 + static_cast<int>(arg)); expect_parts[arg] = buf; i += 1; }
      else { std::snprintf(buf, sizeof buf, "%lld", 5000000000LL + static_cast<long long>(arg)); expect_parts[arg] = buf; i += 3; }
      out += buf;
      ++arg;
    }
    EXPECT_EQ(arg, e.args.size());
    for (size_t a = 0; a < arg; ++a) EXPECT_NE(out.find(expect_parts[a]), std::string::npos);
  }
}

TEST(Messages, TextsConvertToCp932WithoutLoss) {
  for (const auto& e : kErrors) {
    SCOPED_TRACE(e.number);
    bool ok = false;
    std::string cp932 = kavro::Utf8ToCp932(e.text, &ok);
    EXPECT_TRUE(ok) << e.text;
    EXPECT_EQ(kavro::Cp932ToUtf8(cp932), e.text);
    EXPECT_EQ(cp932.find('\0'), std::string::npos) << "an embedded NUL would end the entry in kve.kbn";
  }
  for (int i = 0; i < kavro::clib::kErrorTextCount; ++i) {
    SCOPED_TRACE(i);
    std::string_view t = kavro::clib::kErrorTexts[i];
    EXPECT_FALSE(t.empty());
    EXPECT_EQ(t.find('%'), std::string_view::npos) << "inserted through %s, must not look like a format";
    bool ok = false;
    std::string cp932 = kavro::Utf8ToCp932(t, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(kavro::Cp932ToUtf8(cp932), t);
  }
}

// The engine keeps its own texts for these numbers; everything else must
// come from the message file, which holds at most 256 entries.
TEST(Messages, BuiltinSetAndFileLimits) {
  const std::set<int32_t> builtin = {100000, 100010, 104010, 104030, 104060, 104100, 104110, 104111,
                                     104120, 104130, 104140, 104150, 106010, 900040, 901040};
  int file_entries = 0;
  std::set<std::string_view> names;
  for (const auto& e : kErrors) {
    SCOPED_TRACE(e.number);
    EXPECT_EQ(e.builtin, builtin.count(e.number) == 1);
    EXPECT_GE(e.number, 100000);
    EXPECT_LE(e.number, 999999);
    EXPECT_TRUE(names.insert(e.name).second) << "duplicate name " << e.name;
    if (!e.builtin) {
      ++file_entries;
      EXPECT_FALSE(e.text.empty()) << "an empty text in the file would show nothing";
    }
  }
  int builtin_rows = 0;
  for (const auto& e : kErrors) builtin_rows += e.builtin;
  EXPECT_EQ(builtin_rows, static_cast<int>(builtin.size()));
  EXPECT_LE(file_entries, kavro::err::kMaxMessageEntries);
  EXPECT_EQ(kavro::err::FindError(108180)->number, kavro::err::kErrLabelNotFound);
  EXPECT_EQ(kavro::err::FindError(123456), nullptr);
}

// The range checks of the argument fetch report these numbers with the
// command name, the parameter name, the 64-bit value and the bounds; the
// texts must take exactly those.
TEST(Messages, RangeErrorsTakeNameNameValueBounds) {
  struct Case { int32_t number; const char* args; };
  const Case cases[] = {{101000, "ssLdd"}, {101010, "ssLd"}, {101020, "ssL"},
                        {101030, "ssL"},   {101210, "ssLd"}, {101220, "ssL"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    const auto* e = kavro::err::FindError(c.number);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->args, c.args);
  }
}

}  // namespace
