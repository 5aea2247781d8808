// The engine tables as bytes: variable definitions, totals, script list,
// labels, messages, command definitions and the engine configuration.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>

#include "command_ids.h"
#include "common/cp932.h"
#include "common/hash.h"
#include "compiled_readers.h"
#include "error_ids.h"
#include "kavroc.h"

using namespace kvtest;
using kavro::kavroc::CompileOptions;
using kavro::kavroc::CompileResult;
using kavro::kavroc::CompileSources;

namespace {

// Compiles small scripts held in strings and checks the binary tables that come out. A successful
// compile goes through CompileOk, then FindFile picks one output by name, and the test compares
// its bytes with a sequence built from Str, Le16 and Le32 or walks it with a running offset. The
// walks must read fields in file order, because each length decides where the next field starts.
// Configurations that must be refused go to CompileSources directly, since CompileOk records a
// test failure when the result is not ok. The tests share no state.
CompileResult CompileOk(std::vector<kavro::kavroc::SourceFile> files, std::string_view cfg = "") {
  CompileResult r = CompileSources(std::move(files), cfg, CompileOptions{});
  std::string s;
  for (const auto& d : r.errors) s += d.Format() + "\n";
  // A fatal ASSERT cannot stand in a function that returns a value, so a failed compile is
  // recorded here with its errors and the caller still receives the result.
  EXPECT_TRUE(r.ok) << s;
  return r;
}

// Copies the bytes alone: neither a length nor a closing zero is added, so a test that expects one
// must append it.
Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Lowest byte first, whatever the host's byte order: 1000 gives E8 03 00 00.
Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes Le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }

}  // namespace

TEST(KavrocFiles, VariableDefinitionsCarryScopeGroupDimensionsAndInitialValues) {
  CompileResult r = CompileOk({{"a.kvs", "*SYSTEM_START\nglobal int score group 2 = -3\nglobal double speed[4] = 1.5\n"},
                               {"b.kvs", "local string name[2][3] = 'g\\\\'\nint later\n"}});
  // A record is scope, group, script (16 bits), number (16 bits), type, dimension count, then 32
  // bits per dimension and the value. Integers and doubles take 8 bytes; a text takes a 16-bit
  // length and its expression. Here the text is 8 bytes long: M, the length 5 in two bytes, and
  // the five characters of the quoted literal.
  const Bytes& f = FindFile(r, "kvbin\\kvv.kbn")->data;
  // score 1000 (global, group 2), speed 1001 (global, one dimension of 4),
  // name 1002 (script 1, 2 x 3, initial text expression), later 1003 has no
  // definition: it is defined when its command runs.
  const Bytes want = Bytes{1, 2} + Le16(0) + Le16(1000) + Bytes{1, 0} + Bytes{0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF} +
                     Bytes{1, 0} + Le16(0) + Le16(1001) + Bytes{2, 1} + Le32(4) + Bytes{0, 0, 0, 0, 0, 0, 0xF8, 0x3F} +
                     Bytes{2, 0} + Le16(1) + Le16(1002) + Bytes{3, 2} + Le32(2) + Le32(3) + Le16(8) +
                     Bytes{'M', 5, 0, '\'', 'g', '\\', '\\', '\''};
  // The user's records are compared from the end of the file because the system variables come
  // first. The size check keeps the iterator arithmetic below inside the buffer, with 10 bytes
  // left for the header.
  ASSERT_GE(f.size(), 10 + want.size());
  EXPECT_EQ(Bytes(f.end() - want.size(), f.end()), want);
  // Everything before them is system variables (numbers below 1000, scope 3).
  size_t p = 10;
  int system = 0;
  while (p < f.size() - want.size()) {
    EXPECT_EQ(f[p], 3);
    EXPECT_LT(U16(f, p + 4), 1000);
    // Type and dimension count must be read before p moves, as both decide how long this record
    // is.
    const int type = f[p + 6], dims = f[p + 7];
    // Steps over the 8 fixed bytes and the dimensions, so that p stands at the value. For speed
    // above this would be 8 + 4, and its value of 8 bytes makes a record of 20.
    p += 8 + 4 * dims;
    p += type == 3 ? 2 + U16(f, p) : 8;
    ++system;
  }
  // The walk must land exactly on the first user record; one wrong length in between would
  // overshoot or misread a scope.
  EXPECT_EQ(p, f.size() - want.size());
  // The header's count at offset 8 covers system and user records. Only three are added because
  // later has a number but no record.
  EXPECT_EQ(U16(f, 8), system + 3);

  // Totals: version 555 and the highest variable number.
  EXPECT_EQ(FindFile(r, "kvbin\\kvt.kbn")->data, Str("KVTT") + Le32(555) + Le32(1003) + Le32(0));
}

TEST(KavrocFiles, IntegerInitialValuesFromDoublesTruncateTowardZero) {
  CompileResult r = CompileOk({{"a.kvs", "*SYSTEM_START\nglobal int p = 2.9\nglobal int n = -2.9\nglobal int big = 1e300\n"}});
  const Bytes& f = FindFile(r, "kvbin\\kvv.kbn")->data;
  // The last three definitions, 16 bytes each: the value is the last 8.
  ASSERT_GE(f.size(), 48u);
  // A record of an integer without dimensions is 8 fixed bytes and 8 bytes of value. from_end
  // counts records from the end starting at 1, so value(3) reads at size - 48 + 8, the first of
  // the three.
  auto value = [&](int from_end) { return int64_t(kavro::ReadLE64(&f[f.size() - 16 * from_end + 8])); };
  EXPECT_EQ(value(3), 2);
  // Rounding down would give -3 here, so the negative case tells truncation from floor.
  EXPECT_EQ(value(2), -2);
  EXPECT_EQ(value(1), INT64_MIN);  // out of range converts as the processor does
}

TEST(KavrocFiles, FoldedIntegerInitialValuesWrapAsTheEngineComputes) {
  // The lowest 64-bit integer is written as a subtraction because its magnitude does not fit as a
  // positive literal. Dividing it by -1 would be 2^63, which wraps back to the lowest value, and
  // the remainder is 0. In C++ both operations are undefined for these operands, so folding cannot
  // simply apply the host's operators.
  CompileResult r = CompileOk({{"a.kvs",
                                "*SYSTEM_START\nglobal int q = (-9223372036854775807 - 1) / -1\n"
                                "global int m = (-9223372036854775807 - 1) % -1\nglobal int w = 9223372036854775807 + 1\n"}});
  const Bytes& f = FindFile(r, "kvbin\\kvv.kbn")->data;
  ASSERT_GE(f.size(), 48u);
  auto value = [&](int from_end) { return int64_t(kavro::ReadLE64(&f[f.size() - 16 * from_end + 8])); };
  EXPECT_EQ(value(3), INT64_MIN);
  EXPECT_EQ(value(2), 0);
  // The largest integer plus 1 wraps round to the smallest.
  EXPECT_EQ(value(1), INT64_MIN);
}

TEST(KavrocFiles, AConstantHoldingADoubleIsComputedInDoublesThroughout) {
  // (7 / 2) is 3.5 once the whole expression computes in doubles
  CompileResult r = CompileOk({{"a.kvs",
                                "*SYSTEM_START\nglobal double g = 7 / 2 + 0.5\nglobal int h = 7 / 2 + 0.5\n"
                                "global int k = 7 / 2\nglobal double z = 0 / -2 * 1.0\n"}});
  const Bytes& f = FindFile(r, "kvbin\\kvv.kbn")->data;
  // Four records of 16 bytes: g, h, k and z, read as from_end 4 to 1.
  ASSERT_GE(f.size(), 64u);
  auto bits = [&](int from_end) { return kavro::ReadLE64(&f[f.size() - 16 * from_end + 8]); };
  auto dbl = [&](int from_end) {
    uint64_t b = bits(from_end);
    double d;
    // Copies the bit pattern into a double; a numeric conversion would change the value.
    std::memcpy(&d, &b, 8);
    return d;
  };
  // 3.5 + 0.5 is 4.0. An integer division first would give 3 + 0.5 = 3.5.
  EXPECT_EQ(dbl(4), 4.0);
  // h also computes 4.0 and converts only the final result, so it is 4 and not 3.
  EXPECT_EQ(int64_t(bits(3)), 4);
  // No double occurs in this expression, so 7 / 2 stays an integer division although g and h begin
  // with the same text.
  EXPECT_EQ(int64_t(bits(2)), 3);
  // The sign bit is tested because -0.0 compares equal to 0.0. An integer 0 / -2 would have lost
  // the sign before the multiplication by 1.0.
  EXPECT_TRUE(std::signbit(dbl(1))) << "0 / -2.0 is -0.0";
}

TEST(KavrocFiles, ScriptListNamesSourcesInNumberOrder) {
  CompileResult r = CompileOk({{"zeta.kvs", "*SYSTEM_START\n"}, {"scenes/表.kvs", "WAIT frames=1\nWAIT frames=2\n"}});
  // Sorted bytewise: "scenes/..." is script 0. The kept number is the command count.
  const std::string name0 = "scenes\\\x95\x5C.kvs";
  // After the count of 2, each entry holds the script number, the name's length in bytes, the
  // name, 16 zero bytes and the command count. The first name has 13 bytes, as its one Japanese
  // character takes two. The counts include the closing RETURN: two WAITs give 3, and a script
  // with only a label gives 1.
  const Bytes want = Str("KVSL") + Le32(1) + Le32(2) + Le32(0) + Le32(uint32_t(name0.size())) + Str(name0) + Bytes(16, 0) + Le32(3) +
                     Le32(1) + Le32(8) + Str("zeta.kvs") + Bytes(16, 0) + Le32(1);
  EXPECT_EQ(FindFile(r, "kvbin\\kvt_list.kbn")->data, want);
  // Script files are numbered from 0, so two scripts end at 00001.
  EXPECT_NE(FindFile(r, "kvbin\\kvt00001.kbn"), nullptr);
  EXPECT_EQ(FindFile(r, "kvbin\\kvt00002.kbn"), nullptr);
}

TEST(KavrocFiles, LabelTableOfOneLabel) {
  CompileResult r = CompileOk({{"a.kvs", "WAIT frames=1\n"}, {"b.kvs", "\nWAIT frames=1\n*SYSTEM_START\n"}});
  const uint32_t h = kavro::MurmurHash2(std::string_view("SYSTEM_START"), 0);
  Bytes want = Str("KVLB") + Le32(1) + Le32(1);
  // Bucket b holds the index of the first label whose hash has a top byte of b or more. With one
  // label that is 0 up to its own top byte and 1, past the end, for the rest.
  for (uint32_t b = 0; b < 256; ++b) want = want + Le32(b <= (h >> 24) ? 0 : 1);
  // Script 1, command 1 (after its WAIT), depths 0.
  want = want + Bytes{12} + Str("SYSTEM_START") + Le32(h) + Le32(1) + Le16(1) + Bytes{0, 0};
  EXPECT_EQ(FindFile(r, "kvbin\\kvl.kbn")->data, want);
}

TEST(KavrocFiles, LabelsSortByHashWithBucketStartsEvenWhenTopBytesCollide) {
  // Find names whose hashes share a top byte.
  std::map<uint32_t, std::vector<std::string>> by_top;
  std::vector<std::string> chosen;
  // Ends after 513 names at the latest: 256 top bytes can take two names each, and the next one
  // makes a third somewhere.
  for (int i = 0; chosen.empty(); ++i) {
    std::string n = "L" + std::to_string(i);
    auto& v = by_top[kavro::MurmurHash2(std::string_view(n), 0) >> 24];
    v.push_back(n);
    if (v.size() == 3) chosen = v;
  }
  std::string src = "*SYSTEM_START\n";
  // Each chosen label stands before its own WAIT, so the label chosen[k] belongs to command k.
  // SYSTEM_START and chosen[0] share command 0.
  for (const auto& n : chosen) src += "*" + n + "\nWAIT frames=1\n";
  src += "*other\n";
  CompileResult r = CompileOk({{"main.kvs", src}});
  LabelTable t = DecodeLabels(FindFile(r, "kvbin\\kvl.kbn")->data);
  ASSERT_EQ(t.labels.size(), chosen.size() + 2);
  for (size_t i = 1; i < t.labels.size(); ++i) EXPECT_LE(t.labels[i - 1].hash, t.labels[i].hash);
  for (const Label& l : t.labels) EXPECT_EQ(l.hash, kavro::MurmurHash2(std::string_view(l.name), 0));
  const uint32_t top = kavro::MurmurHash2(std::string_view(chosen[0]), 0) >> 24;
  // The bucket points at the first of the colliding labels.
  ASSERT_LT(t.buckets[top], t.labels.size());
  EXPECT_EQ(t.labels[t.buckets[top]].hash >> 24, top);
  // The label before the bucket's start must have a smaller top byte, otherwise the bucket would
  // skip part of the collision group.
  if (t.buckets[top] > 0) {
    EXPECT_LT(t.labels[t.buckets[top] - 1].hash >> 24, top);
  }
  // Every label is found by the engine's lookup at its own command.
  for (size_t k = 0; k < chosen.size(); ++k) {
    int i = FindLabel(t, chosen[k], kavro::MurmurHash2(std::string_view(chosen[k]), 0));
    ASSERT_GE(i, 0) << chosen[k];
    EXPECT_EQ(t.labels[i].command, int(k));
  }
  // Three WAITs come before this label, so its command is 3.
  EXPECT_EQ(t.labels[FindLabel(t, "other", kavro::MurmurHash2(std::string_view("other"), 0))].command, int(chosen.size()));
  // A name that differs only in case is not found; an empty top bucket starts past its hashes.
  EXPECT_EQ(FindLabel(t, "system_start", kavro::MurmurHash2(std::string_view("system_start"), 0)), -1);
  // Bucket 0 has nothing before it and is left out. The bound on i keeps a wrong bucket value from
  // reading beyond the table.
  for (int b = 1; b < 256; ++b)
    for (size_t i = 0; i < t.buckets[b] && i < t.labels.size(); ++i) EXPECT_LT(t.labels[i].hash >> 24, uint32_t(b));
}

TEST(KavrocFiles, MessageFileHoldsTheShippedTextsInCp932) {
  CompileResult r = CompileOk({{"main.kvs", "*SYSTEM_START\n"}});
  const Bytes& f = FindFile(r, "kvbin\\kve.kbn")->data;
  size_t shipped = 0;
  // Counts the rows that are not built in, as only these are expected in the file.
  for (const auto& e : kavro::err::kErrors) shipped += !e.builtin;
  ASSERT_EQ(U32(f, 8), shipped);
  std::map<int32_t, std::string> got;
  size_t p = 16;
  for (uint32_t i = 0; i < U32(f, 8); ++i) {
    const int32_t n = int32_t(U32(f, p));
    // at() throws when a closing zero is missing, so a damaged file fails the test and is not read
    // past its end.
    size_t end = p + 4;
    while (f.at(end)) ++end;
    got[n] = std::string(f.begin() + p + 4, f.begin() + end);
    p = end + 1;
  }
  // Together with the count this shows that no bytes follow the last text.
  EXPECT_EQ(p, f.size());
  EXPECT_EQ(got.count(100010), 0u) << "built-in texts stay in the engine";
  // 108180 takes the label name: its text keeps the conversion.
  ASSERT_EQ(got.count(108180), 1u);
  EXPECT_NE(got[108180].find("%s"), std::string::npos);
  const auto* row = kavro::err::FindError(108180);
  // The table's text is UTF-8, so it is converted before it is compared with the file's bytes.
  EXPECT_EQ(got[108180], kavro::Utf8ToCp932(row->text));
}

TEST(KavrocFiles, CommandDefinitionsListEveryCodeWithParameterSlots) {
  CompileResult r = CompileOk({{"main.kvs", "*SYSTEM_START\n"}});
  const Bytes& f = FindFile(r, "kvbin\\kvc.kbn")->data;
  ASSERT_EQ(U32(f, 8), 117u);
  size_t p = 16;
  // Reads a zero-terminated text at p and moves p behind the zero, so each call must come at its
  // place in the file.
  auto text = [&] {
    std::string s(reinterpret_cast<const char*>(&f.at(p)));
    p += s.size() + 1;
    return s;
  };
  for (int code = 0; code < 117; ++code) {
    SCOPED_TRACE(code);
    const std::string name = text();
    const int count = f.at(p++);
    std::vector<std::tuple<std::string, int, int>> params;
    for (int i = 0; i < count; ++i) {
      std::string pn = text();
      const int kind = f.at(p), range = f.at(p + 1);
      p += 2;
      params.emplace_back(pn, kind, range);
    }
    if (code == 43) {  // GOSUB: label text, i1 number, d1 raw, s1 text
      EXPECT_EQ(name, "GOSUB");
      // The label, 16 integers, 16 doubles and 16 texts, which puts the groups at slots 1, 17 and
      // 33.
      ASSERT_EQ(count, 49);
      EXPECT_EQ(params[0], std::make_tuple(std::string("label"), 1, 0));
      EXPECT_EQ(params[1], std::make_tuple(std::string("i1"), 0, 0));
      EXPECT_EQ(params[17], std::make_tuple(std::string("d1"), 2, 0));
      EXPECT_EQ(params[33], std::make_tuple(std::string("s1"), 1, 0));
    }
    if (code == 95) {  // TASK: identifiers without a row are empty fillers
      EXPECT_EQ(name, "TASK");
      // Slots are indexed by parameter identifier, so gaps need fillers to keep label at 34.
      ASSERT_EQ(count, 38);
      EXPECT_EQ(params[34], std::make_tuple(std::string("label"), 1, 0));
      EXPECT_EQ(params[24], std::make_tuple(std::string(""), 0, 0));
    }
    if (code == 0) {
      EXPECT_EQ(name, "NOP");
    }
  }
  // Then 37 texts and the 256-byte key table end the file.
  for (int i = 0; i < 37; ++i) text();
  EXPECT_EQ(f.size() - p, 256u);
}

TEST(KavrocFiles, EngineConfigurationFromGameCfg) {
  const std::string cfg =
      "; demo\n"
      "title = テスト\n"
      "width = 800\n"
      "height = 600\n"
      "image_order = webp, png\n"
      "sound_order = wav\n"
      "debug = 1\n"
      "sound = 2\n"
      "resizable = 1\n"
      "framed = 0\n"
      "game_thread = 1\n"
      "show_window = 0\n"
      "lookup_a = 3\n"
      "lookup_b = 4\n"
      "script_number = 77\n";
  CompileResult r = CompileOk({{"main.kvs", "*SYSTEM_START\n"}}, cfg);
  const std::string title = "\x83\x65\x83\x58\x83\x67";  // テスト
  const Bytes want = Str("KAVROCFG") + Le32(1) + Le32(0) + Le32(800) + Le32(600) + Le32(0) + Bytes{6, 1, 0, 0, 0, 0, 0, 0} +
                     Bytes{2, 0, 0, 0} + Le32(1) + Le32(1) + Le32(2) + Le32(1) + Le32(0) + Le32(0) + Le32(3) + Le32(4) +
                     Le32(0) + Le16(6) + Str(title);
  EXPECT_EQ(FindFile(r, "kvbin\\kvcfg.kbn")->data, want);
  // script_number goes to the totals file, where offset 12 holds 0 without the setting.
  EXPECT_EQ(U32(FindFile(r, "kvbin\\kvt.kbn")->data, 12), 77u);

  struct Bad { const char* cfg; int line; const char* text; };
  const Bad bad[] = {
      {"width = 127\n", 0, "width"},
      {"\nheight = 8193\n", 2, "height"},
      {"colour = 3\n", 1, "unknown key"},
      {"image_order = png, tiff\n", 1, "tiff"},
      {"game_thread = 2\n", 1, "game_thread"},
      {"just words\n", 1, "key = value"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.cfg);
    CompileResult e = CompileSources({{"main.kvs", "*SYSTEM_START\n"}}, b.cfg, CompileOptions{});
    // Must be fatal, because errors[0] is read next.
    ASSERT_FALSE(e.ok);
    EXPECT_EQ(e.errors[0].file, "game.cfg");
    EXPECT_EQ(e.errors[0].line, b.line);
    EXPECT_NE(e.errors[0].message.find(b.text), std::string::npos) << e.errors[0].Format();
  }
  // 129 letters are refused and 128 accepted, which pins the limit from both sides.
  CompileResult long_title =
      CompileSources({{"main.kvs", "*SYSTEM_START\n"}}, "title = " + std::string(129, 'a') + "\n", CompileOptions{});
  EXPECT_FALSE(long_title.ok);
  CompileResult max_title = CompileSources({{"main.kvs", "*SYSTEM_START\n"}}, "title = " + std::string(128, 'a') + "\n", CompileOptions{});
  EXPECT_TRUE(max_title.ok);
}

TEST(KavrocFiles, OutputIsDeterministic) {
  std::vector<kavro::kavroc::SourceFile> files = {{"b.kvs", "global int x = 1\n*SYSTEM_START\nx += 1\ngoto *c\n"},
                                                  {"a.kvs", "local double y = 2.5\n*c\nloop 2\nendloop\n"}};
  CompileResult one = CompileOk(files);
  // CompileOk took its own copy, so the list can be reversed for the second compile. Numbers
  // follow the sorted names, hence the order given must not show in the output.
  std::reverse(files.begin(), files.end());
  CompileResult two = CompileOk(files);
  ASSERT_EQ(one.files.size(), two.files.size());
  for (size_t i = 0; i < one.files.size(); ++i) {
    EXPECT_EQ(one.files[i].name, two.files[i].name);
    EXPECT_EQ(one.files[i].data, two.files[i].data) << one.files[i].name;
  }
}
