// Loading damaged or mismatched save data: each refusal from a small
// fixture, with its error number or message, and nothing changed: no
// variable, layer or memory save is touched by a load that is refused.
#include "commands/save_data.h"
#include "graphics/layers.h"
#include "save_fixture.h"
#include "support/save_image_builder.h"
#include "vm/variables.h"

namespace kavro::test {
namespace {

// The bodies below name variables by number, so the order counts: i is 1000, f 1001, s 1002, arr
// 1003, m2 1004 and after 1005.
const char* kDefs =
    "global int i = 7\n"
    "global double f = 1.5\n"
    "global string s = 'keep'\n"
    "global int arr[4]\n"
    "global int m2[2][2]\n"
    "global int after\n"
    "*SYSTEM_START\n";

// The table starts at byte 16 with four bytes per DNO, and the record follows at 4112: its DNO
// first, then the body at 4116. WithWord on the result at 16 therefore changes the table entry of
// DNO 1.
Bytes OneRecord(const Bytes& body, uint32_t dno = 1) { return sd::Image({{dno, body}}, 1024); }

// The bytes come in by value, so one good body can be damaged in many ways without spoiling the
// next case.
Bytes WithByte(Bytes b, size_t at, uint8_t v) {
  b[at] = v;
  return b;
}

// Within a body, offset 4 is L1 and offset 8 is L2. A body is damaged before OneRecord wraps it,
// which leaves the file around it well formed.
Bytes WithWord(Bytes b, size_t at, uint32_t v) {
  WriteLE32(b.data() + at, v);
  return b;
}

constexpr const char* kPrompt = "不正セーブファイルの可能性";

// error and box are independent: the width case expects both, and a case with error 0 expects that
// nothing was reported by number and that the script went on.
struct Case {
  const char* what;
  Bytes file;         // save/e.sd ("" none)
  std::string load;   // SAVE_LOAD arguments
  int32_t error;      // expected error number (0 none)
  const char* box;    // expected message box text (nullptr none)
};

TEST_F(SaveTest, RefusedLoadsReportAndChangeNothing) {
  // 8 pixels by 2 rows at four bytes each, 64 bytes.
  const Bytes pixels(8 * 4 * 2, 0x55);
  const Bytes good_layer = sd::LayerBody(8, 2, pixels);
  Bytes raw_layer = sd::LayerData(8, 2, pixels);
  const Bytes snappy_i = sd::VariableBody(1000, sd::IntData({99}));
  Bytes bad_snappy = snappy_i;
  // The body header takes 12 bytes, so this is the first byte of the Snappy stream, where the
  // uncompressed length stands.
  bad_snappy[12] = 0x7F;  // declares 127 bytes, more than L2
  Bytes bad_zlib = good_layer;
  // Bytes 12 and 13 are the zlib header; flipping byte 14 damages the deflate data behind it, so
  // the stream is still recognised as zlib.
  bad_zlib[14] ^= 0xFF;
  Bytes text_70000 = sd::TextData({std::string(70000, 'a')});
  const Case kCases[] = {
      {"no such file", {}, "file='none' dno=1 var=i", 102100, nullptr},
      {"magic", WithByte(OneRecord(snappy_i), 0, 'X'), "file='e' dno=1 var=i", 108030, nullptr},
      {"version 479", WithWord(OneRecord(snappy_i), 4, 479), "file='e' dno=1 var=i", 108040, nullptr},
      {"short file", Bytes{'K', 'V', 'S', 'D', 0xE0, 1, 0, 0, 0}, "file='e' dno=1 var=i", 0, kPrompt},
      {"missing DNO", OneRecord(snappy_i, 2), "file='e' dno=1 var=i", 102110, nullptr},
      {"DNO above 1024", OneRecord(snappy_i), "file='e' dno=1025 var=i", 101000, nullptr},
      {"memory number 500", {}, "memory=500 dno=1 var=i", 101000, nullptr},
      {"integer into double", OneRecord(snappy_i), "file='e' dno=1 var=f", 102120, nullptr},
      {"stored type 7", OneRecord(sd::VariableBody(1000, sd::RawData(7, {}, 8, Bytes(8, 0)))),
       "file='e' dno=1 var=i", 900000, nullptr},
      {"nine dimensions", OneRecord(sd::VariableBody(1000, sd::RawData(1, std::vector<uint32_t>(9, 1), 8, Bytes(8)))),
       "file='e' dno=1 var=i", 900000, nullptr},
      {"dimension count of a whole variable", OneRecord(sd::VariableBody(1004, sd::IntData({1, 2, 3, 4}, {4}))),
       "file='e' dno=1 var=@m2", 108080, nullptr},
      {"dimensions into one element", OneRecord(sd::VariableBody(1003, sd::IntData({1, 2, 3, 4}, {4}))),
       "file='e' dno=1 var=arr[1]", 108080, nullptr},
      {"dimension size", OneRecord(sd::VariableBody(1004, sd::IntData({1, 2, 3, 4, 5, 6}, {2, 3}))),
       "file='e' dno=1 var=@m2", 108090, nullptr},
      {"B above 40000000", OneRecord(sd::VariableBody(1000, sd::RawData(1, {}, 40000001, Bytes(8)))),
       "file='e' dno=1 var=i", 108070, nullptr},
      {"B short of the elements", OneRecord(sd::VariableBody(1003, sd::IntData({1, 2}, {4}))),
       "file='e' dno=1 var=@arr", 108070, nullptr},
      {"B of two values into one element", OneRecord(sd::VariableBody(1000, sd::RawData(1, {}, 16, Bytes(16, 1)))),
       "file='e' dno=1 var=i", 108070, nullptr},
      {"a string past B", OneRecord(sd::VariableBody(1002, sd::RawData(3, {}, 8, Bytes{100, 0, 0, 0, 'a', 'b', 'c', 'd'}))),
       "file='e' dno=1 var=s", 108070, nullptr},
      {"a text above the store's bound", OneRecord(sd::VariableBody(1002, text_70000)), "file='e' dno=1 var=s", 0,
       kPrompt},
      {"huge L2", OneRecord(WithWord(snappy_i, 8, 0xFFFFFFF0u)), "file='e' dno=1 var=i", 0, kPrompt},
      {"kind 5", OneRecord(WithByte(snappy_i, 0, 5)), "file='e' dno=1 var=i", 0, kPrompt},
      {"L1 past the file", OneRecord(WithWord(snappy_i, 4, 5000)), "file='e' dno=1 var=i", 0, kPrompt},
      {"table offset past the file", WithWord(OneRecord(snappy_i), 16, 999999), "file='e' dno=1 var=i", 0, kPrompt},
      {"table offset inside the table", WithWord(OneRecord(snappy_i), 16, 20), "file='e' dno=1 var=i", 0, kPrompt},
      {"damaged Snappy block", OneRecord(bad_snappy), "file='e' dno=1 var=i", 0, "Snp Uncompress Error."},
      {"group with a mismatched second variable",
       OneRecord(sd::GroupBody({{1000, sd::IntData({99})}, {1001, sd::IntData({1})}})), "file='e' dno=1", 102120,
       nullptr},
      {"group sub-block past L1", OneRecord(WithWord(sd::GroupBody({{1000, sd::IntData({99})}}), 16, 900)),
       "file='e' dno=1", 0, kPrompt},
      {"image record without a layer", OneRecord(good_layer), "file='e' dno=1 var=i", 108050, nullptr},
      {"variable record into a layer", OneRecord(snappy_i), "file='e' dno=1 layer='pic'", 108100, nullptr},
      {"layer that does not exist", OneRecord(good_layer), "file='e' dno=1 layer='nope'", 101250, nullptr},
      {"layer block size 1600", OneRecord(sd::VariableBody(0, {})), "file='e' dno=1 layer='pic'", 0, nullptr},
      {"damaged zlib stream", OneRecord(bad_zlib), "file='e' dno=1 layer='pic'", 0, "Uncompress Error."},
      {"bundle entry that does not inflate",
       OneRecord(WithByte(sd::BundleBody({sd::Image({}, 1024)}), 22, 0xFF), 1024), "file='e' dno=1024", 0,
       "Load Error."},
      {"bundle entry past L1", OneRecord(WithWord(sd::BundleBody({}), 16, 1000), 1024), "file='e' dno=1024", 0,
       kPrompt},
  };
  // Layer fixtures that the builder cannot make directly.
  Bytes block_1600 = raw_layer;
  // Only the size word at the front changes. The block keeps its real length and L2 agrees with
  // it, so the refusal can come only from the stored 1600.
  WriteLE32(block_1600.data(), 1600);
  Bytes c = sd::Zlib(block_1600, 9);
  const Bytes layer_1600 = OneRecord(sd::Body(1, 0, static_cast<uint32_t>(c.size()),
                                              static_cast<uint32_t>(block_1600.size()), c));
  // No pixels are supplied, so the width has to be refused before the image data is used.
  Bytes wide = sd::LayerData(8193, 0, {});
  c = sd::Zlib(wide, 9);
  const Bytes layer_8193 = OneRecord(sd::Body(1, 0, static_cast<uint32_t>(c.size()), static_cast<uint32_t>(wide.size()), c));

  // kCases is const and was filled before layer_1600 existed, so the copy is where that row gets
  // its real file and error number.
  std::vector<Case> cases(std::begin(kCases), std::end(kCases));
  for (Case& cs : cases)
    if (std::string(cs.what) == "layer block size 1600") {
      cs.file = layer_1600;
      cs.error = 108110;
    }
  cases.push_back({"layer width 8193", layer_8193, "file='e' dno=1 layer='pic'", 100010, "ＣＧサイズが大きすぎます。X=8193"});

  const Bytes memory_image = sd::Image({{1, snappy_i}}, 1024);
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    errors.clear();
    boxes.clear();
    // Removes the previous case's e.sd, so that a case with an empty file really finds none.
    std::filesystem::remove_all(dir / "save");
    if (!cs.file.empty()) WriteFileBytes(SavePath("e.sd"), cs.file);
    commands::SetMemorySave(0, memory_image.data(), memory_image.size());
    // With 0 frames the script is started but not yet run. The layers below are made first, and
    // Frames(3) then takes it past the WAIT to the load.
    ASSERT_TRUE(Run(std::string(kDefs) + "WAIT frames=1\nSAVE_LOAD " + cs.load + "\nafter = 1\n", 0));
    ASSERT_NE(gfx::CreateSizedLayer("W0", 16, 16, 0), nullptr);
    gfx::LayerRecord* pic = gfx::CreateSizedLayer("W0/pic", 3, 3, 1);
    ASSERT_NE(pic, nullptr);
    // Marks the image, so that a load which replaced it by another 3 by 3 image would show as
    // well.
    pic->base[0] = 9;
    Frames(3);
    // The statement after SAVE_LOAD tells whether the script continued: after stays 0 when the
    // load stopped it and becomes 1 when it went on.
    if (cs.error) {
      EXPECT_TRUE(HasError(cs.error)) << Errors();
      EXPECT_EQ(Int("after"), 0);  // severity 1: the engine stops
    } else {
      EXPECT_TRUE(errors.empty()) << Errors();
      EXPECT_EQ(Int("after"), 1);  // a message only: the game goes on
    }
    if (cs.box) {
      EXPECT_TRUE(BoxContains(cs.box)) << Errors();
    }
    if (std::string(cs.box ? cs.box : "") == kPrompt && cs.load.find("memory") == std::string::npos) {
      EXPECT_TRUE(BoxContains("save\\e.sd")) << Errors();  // the prompt names the file
    }
    // The damaged integer records carry 99 for i. In the group case that part is valid and only
    // the second variable mismatches, so 7 here shows that a group is checked whole before its
    // first value is stored.
    EXPECT_EQ(Int("i"), 7);
    EXPECT_EQ(Double("f"), 1.5);
    EXPECT_EQ(Text("s"), "keep");
    for (int e = 0; e < 4; ++e) EXPECT_EQ(Int("arr", e), 0);
    for (int e = 0; e < 4; ++e) EXPECT_EQ(Int("m2", e), 0);
    // Looked up again by name, because a load might have replaced the node and left pic dangling.
    gfx::LayerNode* node = gfx::FindLayer(gfx::LayerRoot(), "W0/pic", 0);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(gfx::LayerOf(node)->width, 3);
    EXPECT_EQ(gfx::LayerOf(node)->base[0], 9);
    const commands::MemorySave& m = commands::MemorySaveAt(0);
    EXPECT_EQ(Bytes(m.data.begin(), m.data.begin() + m.length), memory_image);
    // The next case creates W0 and W0/pic again and needs an empty tree.
    gfx::ShutdownLayerTree();
  }
}

TEST_F(SaveTest, RewriteWalkRefusesAnUnknownDnoBeforeTheFileChanges) {
  // The values just below and just above the range 1 to 1024, and one that is negative as a signed
  // number.
  for (uint32_t bad : {0u, 1025u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(bad);
    errors.clear();
    boxes.clear();
    // A refused commit leaves DNO 1 pending, as the last check shows. Without the reset, the next
    // pass would fail with 102170 for a slot taken twice.
    commands::ResetSaveData();
    Bytes file = OneRecord(sd::VariableBody(1000, sd::IntData({1})));
    // The extra record goes behind the finished image, so no table entry points to it and only a
    // walk from record to record meets it.
    AppendLE32(file, bad);
    Bytes more = sd::VariableBody(1000, sd::IntData({2}));
    file.insert(file.end(), more.begin(), more.end());
    WriteFileBytes(SavePath("e.sd"), file);
    ASSERT_TRUE(Run(std::string(kDefs) + "SAVE_WRITE dno=1 var=i file='e'\nafter = 1\n"));
    // The message prints the DNO as signed, so 0xFFFFFFFF is expected as -1.
    EXPECT_TRUE(BoxContains("( DNO = " + std::to_string(static_cast<int>(bad)) + " ) 不正なDNO番号")) << Errors();
    EXPECT_EQ(ReadSave("e.sd"), file);
    // The record the script wanted to save is kept, not lost with the refused commit.
    EXPECT_FALSE(commands::PendingRecord(1).empty());
  }
}

TEST_F(SaveTest, CommitToADamagedFileIsRefusedAndKeepsIt) {
  const Bytes body = sd::VariableBody(1000, sd::IntData({1}));
  // The table case damages entry 16 + 4, which belongs to DNO 2, while the script writes DNO 1: a
  // commit checks entries it does not replace. In the last case 4112 + 8 is the record's L1, after
  // its DNO and the first body word.
  const struct {
    const char* what;
    Bytes file;
    int32_t error;
  } kCases[] = {
      {"magic", WithByte(OneRecord(body), 1, 'X'), 108030},
      {"version", WithWord(OneRecord(body), 4, 481), 108040},
      {"table past the file", WithWord(OneRecord(body), 16 + 4, 1u << 30), 0},
      {"record past the file", WithWord(OneRecord(body, 1), 4112 + 8, 1u << 20), 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    errors.clear();
    boxes.clear();
    commands::ResetSaveData();
    WriteFileBytes(SavePath("e.sd"), c.file);
    ASSERT_TRUE(Run(std::string(kDefs) + "SAVE_WRITE dno=1 var=i file='e'\n"));
    if (c.error)
      EXPECT_TRUE(HasError(c.error)) << Errors();
    else
      EXPECT_TRUE(BoxContains(kPrompt)) << Errors();
    // Compares the whole file, so even a partly written header or table would fail.
    EXPECT_EQ(ReadSave("e.sd"), c.file);
  }
}

}  // namespace
}  // namespace kavro::test
