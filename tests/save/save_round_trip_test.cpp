// What SAVE_WRITE stores SAVE_LOAD gives back, through a file and through a
// memory save: every type, whole variables and single elements, the four
// groups, a system variable and a layer image.
#include <cstring>
#include <functional>

#include "commands/save_data.h"
#include "common/cp932.h"
#include "graphics/layers.h"
#include "save_fixture.h"
#include "vm/variables.h"

namespace kavro::test {
namespace {

// The label *SYSTEM_START is left to each test, because the statements differ. g1 and w1 share
// group 1 but not the type, so a group is picked by type and number together.
const char* kDefs =
    "global int i\n"
    "global double d\n"
    "global string s\n"
    "global int m[2][3]\n"
    "global string t[3]\n"
    "global double e[4]\n"
    "global int g2a group 2\n"
    "global int g2b[2] group 2\n"
    "global int g1 group 1\n"
    "global double h3 group 3\n"
    "global string w4[2] group 4\n"
    "global string w1 group 1\n";

// One script runs set, save, reset and load in that order, so a check can pass only on values the
// load brought back. A group case leaves load empty, because the record itself names its
// variables.
struct Case {
  const char* what;
  const char* set;    // statements that give the saved values
  const char* save;   // SAVE_WRITE arguments besides dno and the target
  const char* reset;  // statements that change the values again
  const char* load;   // SAVE_LOAD arguments besides dno and the source
  std::function<void(SaveTest&)> check;
};

TEST_F(SaveTest, RoundTripsThroughFilesAndMemorySaves) {
  // The second byte of the first character is 0x5C, the backslash, which code that handles text
  // byte by byte could take for an escape or a separator. Text() returns the stored CP932 bytes,
  // so the expected value is converted too.
  const std::string kanji = Utf8ToCp932("表示");
  const Case kCases[] = {
      {"integer element", "i = -9223372036854775807 - 1\n", "var=i", "i = 1\n", "var=i",
       [](SaveTest& t) { EXPECT_EQ(t.Int("i"), INT64_MIN); }},
      {"double element", "d = -1.5e300\n", "var=d", "d = 0.0\n", "var=d",
       [](SaveTest& t) { EXPECT_EQ(t.Double("d"), -1.5e300); }},
      {"text with a trail byte 0x5C", "s = '表示'\n", "var=s", "s = ''\n", "var=s",
       [&](SaveTest& t) { EXPECT_EQ(t.Text("s"), kanji); }},
      {"whole two-dimensional integer array", "m[0][1] = 4\nm[1][2] = -6\n", "var=@m", "m[0][1] = 0\nm[1][2] = 0\n",
       "var=@m",
       [](SaveTest& t) {
         // Elements are numbered row by row: m[0][1] is 0 * 3 + 1 = 1 and m[1][2] is 1 * 3 + 2 =
         // 5.
         EXPECT_EQ(t.Int("m", 1), 4);
         EXPECT_EQ(t.Int("m", 5), -6);
       }},
      {"whole text array with an empty text", "t[0] = 'a'\nt[2] = 'ccc'\n", "var=@t", "t[0] = ''\nt[2] = 'z'\n",
       "var=@t",
       [](SaveTest& t) {
         // The empty text in the middle must keep its place, or 'ccc' would come back as element
         // 1.
         EXPECT_EQ(t.Text("t", 0), "a");
         EXPECT_EQ(t.Text("t", 1), "");
         EXPECT_EQ(t.Text("t", 2), "ccc");
       }},
      {"element saved from one index loads into another", "e[1] = 2.25\n", "var=e[1]", "", "var=e[3]",
       [](SaveTest& t) {
         // e[1] is not reset, so it shows that the source element is left alone, and e[2] that
         // only the named target is written.
         EXPECT_EQ(t.Double("e", 1), 2.25);
         EXPECT_EQ(t.Double("e", 3), 2.25);
         EXPECT_EQ(t.Double("e", 2), 0.0);
       }},
      {"integer group 2", "g2a = 11\ng2b[1] = 12\ng1 = 5\n", "int_group2=1", "g2a = 0\ng2b[1] = 0\ng1 = 0\n", "",
       [](SaveTest& t) {
         EXPECT_EQ(t.Int("g2a"), 11);
         EXPECT_EQ(t.Int("g2b", 1), 12);
         EXPECT_EQ(t.Int("g1"), 0);  // another group
       }},
      {"integer group 1", "g1 = 5\n", "int_group1=1", "g1 = 0\n", "", [](SaveTest& t) { EXPECT_EQ(t.Int("g1"), 5); }},
      {"double group 3", "h3 = 0.125\n", "dbl_group3=1", "h3 = 9.0\n", "",
       [](SaveTest& t) { EXPECT_EQ(t.Double("h3"), 0.125); }},
      {"string group 4", "w4[1] = 'four'\nw1 = 'one'\n", "str_group4=1", "w4[1] = ''\nw1 = ''\n", "",
       [](SaveTest& t) {
         // w1 was reset to an empty text and stays so, since it is a string of group 1 and not
         // part of the record.
         EXPECT_EQ(t.Text("w4", 1), "four");
         EXPECT_EQ(t.Text("w1"), "");
       }},
      {"later selector wins: group 4 of texts", "w1 = 'one'\nw4[0] = 'x'\n", "int_group1=1 str_group4=1",
       "w1 = ''\nw4[0] = ''\n", "",
       [](SaveTest& t) {
         // w1 has the group number of the first selector and the type of the second, so its
         // staying empty shows that the two are not mixed.
         EXPECT_EQ(t.Text("w4", 0), "x");
         EXPECT_EQ(t.Text("w1"), "");
       }},
      {"system variable", "sys_last_key = 77\n", "var=sys_last_key", "sys_last_key = 0\n", "var=sys_last_key",
       [](SaveTest&) { EXPECT_EQ(vm::ReadIntElement(145, 0), 77); }},
  };
  // Neither place is emptied between cases. From the second case on, each save has to replace the
  // DNO 5 record of the case before.
  for (const char* where : {"file='rt'", "memory=2"}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.what) + " via " + where);
      errors.clear();
      boxes.clear();
      ASSERT_TRUE(Run(std::string(kDefs) + "*SYSTEM_START\n" + c.set + "SAVE_WRITE dno=5 " + c.save + " " + where +
                      "\n" + c.reset + "SAVE_LOAD dno=5 " + c.load + " " + where + "\n"));
      // Checked before the values, so a refused save or load shows its error text first.
      EXPECT_TRUE(errors.empty() && boxes.empty()) << Errors();
      c.check(*this);
    }
  }
}

TEST_F(SaveTest, LayerImageRoundTripsIntoAFreshLayerOfTheSameName) {
  for (const char* where : {"file='pic'", "memory=7"}) {
    SCOPED_TRACE(where);
    // Started with 0 frames, so the layers can be created before the script runs. The WAIT between
    // save and load leaves a gap in which the test changes the layer.
    ASSERT_TRUE(Run(std::string(kDefs) + "*SYSTEM_START\nWAIT frames=1\n"
                                         "SAVE_WRITE dno=2 layer='pic' " + where + "\n"
                                         "WAIT frames=1\n"
                                         "SAVE_LOAD dno=2 layer='pic' " + where + "\n", 0));
    ASSERT_NE(gfx::CreateSizedLayer("W0", 64, 64, 0), nullptr);
    gfx::LayerRecord* r = gfx::CreateSizedLayer("W0/pic", 37, 5, 3);
    ASSERT_NE(r, nullptr);
    // The pattern repeats only after 256 bytes, while a row is 37 * 4 = 148 bytes long. Row 0
    // starts with 1 and row 1 with 13, so swapped or shifted rows do not compare equal.
    for (int k = 0; k < 37 * 5 * 4; ++k) r->base[k] = static_cast<uint8_t>(k * 7 + 1);
    Frames(2);  // saved
    // Shrinks the image and moves the layer, so the load has to bring back the size as well as the
    // pixels.
    gfx::ReallocLayerImage(r, 2, 2);
    r->x = 40;
    Frames(2);  // loaded
    EXPECT_TRUE(errors.empty() && boxes.empty()) << Errors();
    // Fetched anew, since r may no longer be the layer's record after the load.
    gfx::LayerNode* node = gfx::FindLayer(gfx::LayerRoot(), "W0/pic", 0);
    ASSERT_NE(node, nullptr);
    const gfx::LayerRecord* got = gfx::LayerOf(node);
    ASSERT_EQ(got->width, 37);
    ASSERT_EQ(got->height, 5);
    // x was 40 when the load ran, so the load resets the layer and does not just fill in the
    // image.
    EXPECT_EQ(got->x, 0);  // default properties
    for (int k = 0; k < 37 * 5 * 4; ++k) ASSERT_EQ(got->base[k], static_cast<uint8_t>(k * 7 + 1)) << k;
    // The second pass creates the same two layers again.
    gfx::ShutdownLayerTree();
  }
}

}  // namespace
}  // namespace kavro::test
