// The text commands in compiled games run by the engine: TEXT_STYLE's
// operators and limits, what TEXT_INFO reads and in which order, the
// message buffer filled by TEXT_APPEND and TEXT_APPEND_VALUE and emptied
// after TEXT_BREAK, and the errors of each.
#include <cstdio>
#include <filesystem>
#include <string>

#include "error_ids.h"
#include "scenario_fixture.h"

namespace kavro::scenario {
namespace {

// The tests rely on the fonts of this directory: the font count of 12, the names and the measured
// advances expected below all come from what is installed here.
const char* const kGothicDir = "/usr/share/fonts/opentype/ipafont-gothic";
// Closing loop of each script. It waits a frame at a time, so the script neither runs off its end
// nor blocks the frames that Run asks for.
constexpr const char* kIdle = "*idle\nWAIT frames=1\ngoto *idle\n";

// Builds the expected error text from the engine's own error table, so a reworded message needs no
// change here. The arguments go through C varargs: their types must match the conversions in the
// text, which is why callers write 0LL for one value and plain 1 for another.
template <typename... Args>
std::string Message(int32_t number, Args... args) {
  const err::ErrorDef* def = err::FindError(number);
  // An unknown number yields a marker text instead of a null dereference; the search in the error
  // output then fails and names the number.
  if (!def) return "<no error " + std::to_string(number) + ">";
  const std::string format(def->text);
  // Without arguments the text is returned as it stands and never reaches snprintf, so a percent
  // sign in it is not read as a conversion.
  if constexpr (sizeof...(Args) == 0) {
    return format;
  } else {
    char buf[2048];
    // A longer result is cut to 2047 characters plus the terminator.
    std::snprintf(buf, sizeof buf, format.c_str(), args...);
    return buf;
  }
}

// Compiles a one-file game, runs it for a few frames and hands back its exit status, error output
// and final variables. The scripts store what they observe in globals, and the tests check those
// after the run.
class TextCommands : public ScenarioTest {
 protected:
  void SetUp() override {
    ScenarioTest::SetUp();
    // Skipping inside SetUp keeps the test body from running at all. The base set-up has to come
    // first, as the fixture is torn down even after a skip.
    if (!fs::exists(std::string(kGothicDir) + "/ipag.ttf")) GTEST_SKIP() << "fonts-ipafont-gothic is not installed";
  }
  // A failed compile is recorded without returning, so Run is still attempted and both failures
  // may show. Three frames are the default; a script that looks at state after a TEXT_BREAK needs
  // more than one.
  RunResult Game(const std::string& name, const std::string& src, int frames = 3) {
    EXPECT_EQ(Compile(name, {{"main.kvs", src}}), 0) << compile_err_;
    return Run(name, frames, {"--font-dir", kGothicDir});
  }
};

// One long script in which every TEXT_INFO writes its own slot of v. The slots start at -9, a
// value no step expects, so a command that wrote nothing is noticed. Steps build on each other:
// the 256 in v[4] is the size left by the multiplication before it, and v[11] reads the same 256
// because size=11 went to context 5.
TEST_F(TextCommands, StyleOperatorsLimitsAndInfo) {
  // Worked limits: 30 + 200 + 200 = 430 stops at 256, 256 - 100 - 200 stops at 0, 24 * 100 = 2400
  // stops at 256, and gradient 6 + 5 = 11 stops at 8. For colour_a, 0xFFFFF0 + 0xFF would pass 24
  // bits and stops at 0xFFFFFF, which is 16777215.
  RunResult r = Game("style",
                     "global int v[24] = -9\n"
                     "global string name = ''\n"
                     "*SYSTEM_START\n"
                     "TEXT_INFO var=v[0] colour_b=1\n"           // -1 until set
                     "TEXT_STYLE size=30\nTEXT_STYLE size+=200\nTEXT_STYLE size+=200\n"  // add limits at 256
                     "TEXT_INFO var=v[1] size=1\n"
                     "TEXT_STYLE size-=100\nTEXT_STYLE size-=200\n"  // subtract at 0
                     "TEXT_INFO var=v[2] size=1\n"
                     "TEXT_STYLE size=24\nTEXT_STYLE size*=100\n"  // multiply at 256
                     "TEXT_INFO var=v[3] size=1\n"
                     "TEXT_STYLE size/=0\n"                      // division by 0 keeps it
                     "TEXT_INFO var=v[4] size=1\n"
                     "TEXT_STYLE gradient=6\nTEXT_STYLE gradient+=5\n"  // 8 at most
                     "TEXT_INFO var=v[5] gradient=1\n"
                     "TEXT_STYLE colour_b=0xFF colour_a=0xFFFFF0\nTEXT_STYLE colour_a+=0xFF\n"
                     "TEXT_INFO var=v[6] colour_b=1\n"
                     "TEXT_INFO var=v[7] colour_a=1\n"
                     "TEXT_STYLE colour_b=-1\n"
                     "TEXT_INFO var=v[8] colour_b=1\n"
                     "TEXT_STYLE bold=1 overlay=1\nTEXT_STYLE bold+=1 overlay-=1\n"
                     "TEXT_INFO var=v[9] bold=1\n"
                     "TEXT_INFO var=v[10] overlay=1\n"
                     // Another context leaves the message buffer's copy of context 0.
                     "TEXT_STYLE context=5 size=11 cell_height=13\n"
                     "TEXT_INFO var=v[11] size=1\n"
                     // The first given selector decides; 11 and 1 count only when 1.
                     "TEXT_INFO var=v[12] bold=1 smoothing=1\n"
                     "TEXT_INFO var=v[13] font_count=0 always_zero=1\n"
                     "TEXT_INFO var=v[14] font_count=1 always_zero=1\n"
                     "TEXT_INFO var=v[15] font_count=0 font_name=0\n"
                     "TEXT_INFO var=name font_name=1 font=12\n"
                     "TEXT_INFO var=v[16] font_script=1 font=12\n"
                     // Advances measured with the message buffer's settings.
                     "TEXT_STYLE size=20 cell_height=20 font=1\n"
                     "TEXT_INFO var=v[17] advance=1 text='A'\n"
                     "TEXT_INFO var=v[18] advance=1 text='あい'\n"
                     "TEXT_STYLE font=3\n"
                     "TEXT_INFO var=v[19] advance=1 text='　'\n"
                     "TEXT_INFO var=v[20] height=1 text='あ'\n"
                     "TEXT_STYLE font_name='IPAゴシック'\n"
                     "TEXT_INFO var=v[21] advance=1 text='A'\n"
                     "TEXT_STYLE font_name='no such font'\n"
                     "TEXT_INFO var=v[22] advance=1 text='A'\n"
                     "TEXT_INFO var=v[23]\n" +
                         std::string(kIdle));
  // Fatal on purpose: after a failed run the variables below would only add follow-up failures.
  ASSERT_EQ(r.status, 0) << r.err;
  // Entry i belongs to v[i], so a step added to the script needs its value at the same position
  // here and a larger v. The last 0 is the answer to a TEXT_INFO without any selector.
  const char* want[] = {"-1", "256", "0",  "256", "256", "8", "255", "16777215", "-1", "1", "0", "256",
                        "1",  "0",   "12", "0",   "0",   "10", "20",  "4",        "20", "10", "10", "0"};
  for (size_t i = 0; i < std::size(want); ++i) EXPECT_ELEMENT(r, "v", i, want[i]);
  // Font 12 is the last in the list, and its name carries a leading @.
  EXPECT_VAR(r, "name", "@IPAゴシック");
}

// Text and classes are copied to globals before TEXT_BREAK, since the buffer is empty once the
// script goes on in the next frame. The marks given to the break are read back through TASK_INFO
// after it. The final part shows that an append continues at the end of an assigned text: 'xy' and
// then 'z' give 'xyz'.
TEST_F(TextCommands, MessageBufferAppendBreakAndEmpty) {
  RunResult r = Game("message",
                     "global string t1 = ''\n"
                     "global string c1 = ''\n"
                     "global string t2 = ''\n"
                     "global string c2 = ''\n"
                     "global string t3 = ''\n"
                     "global int marks[2] = 0\n"
                     "global int n = 0\n"
                     "*SYSTEM_START\n"
                     "TEXT_APPEND text='Aあ'\n"
                     "TEXT_APPEND_VALUE value=-42\n"
                     "TEXT_APPEND_VALUE value=1.5\n"
                     "TEXT_APPEND_VALUE value='漢' + 'z'\n"
                     "t1 = sys_message_text\n"
                     "c1 = sys_message_classes\n"
                     "TEXT_BREAK mark1=7 mark2=-3\n"
                     // The next frame: the buffer was emptied at the start of this pass.
                     "t2 = sys_message_text\n"
                     "c2 = sys_message_classes\n"
                     "TASK_INFO name='SYSTEM' var=marks[0] mark1=1\n"
                     "TASK_INFO name='SYSTEM' var=marks[1] mark2=1\n"
                     // An assignment sets the text and its length.
                     "sys_message_text = 'xy'\n"
                     "TEXT_APPEND text='z'\n"
                     "t3 = sys_message_text\n" +
                         std::string(kIdle));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_VAR(r, "t1", "Aあ-421.500000漢z");
  // One digit per character, 1 for single-byte and 2 for double-byte ones: A is 1, あ is 2, then
  // eleven 1s for "-42" and "1.500000", 2 for 漢 and 1 for z, 15 in all.
  EXPECT_VAR(r, "c1", "121111111111121");
  EXPECT_VAR(r, "t2", "");
  EXPECT_VAR(r, "c2", "");
  EXPECT_ELEMENT(r, "marks", 0, "7");
  EXPECT_ELEMENT(r, "marks", 1, "-3");
  EXPECT_VAR(r, "t3", "xyz");
}

// Fills the message text with `bytes` single-byte characters, then runs `last`.
std::string Filled(int bytes, const std::string& last) {
  // All three globals are declared for every case, whether or not `last` uses them; done stays 0
  // unless the script gets past `last`.
  std::string src = "global string s = ''\nglobal int done = 0\nglobal int big = 0\n*SYSTEM_START\n";
  // Appends in pieces of at most 1000: 8181 becomes eight pieces of 1000 and one of 181. With 0
  // bytes no append is written.
  for (int left = bytes; left > 0; left -= 1000)
    src += "TEXT_APPEND text='" + std::string(std::min(left, 1000), 'a') + "'\n";
  return src + last + "\ndone = 1\n" + kIdle;
}

// Each limit is tried from both sides. TEXT_APPEND takes the text to 8190 bytes but not 8191,
// while TEXT_APPEND_VALUE reaches 8189 but not 8190, one byte less.
TEST_F(TextCommands, LimitsAndErrors) {
  // Grows s one character at a time to 1025 bytes, one more than TEXT_APPEND_VALUE accepts.
  const std::string big = "loop 1025\n  s += 'x'\nendloop\n";
  struct Case {
    const char* what;
    std::string src;
    // Only compared with 0 below; which error occurred is decided by `message`, so both must be
    // changed together.
    int32_t error;  // 0: runs through
    std::string message;
  };
  // Fonts are numbered from 1, so 0 and 13 fail with different errors while 12, the count itself,
  // is valid. The size 257 passes through a script variable, so the running command is what meets
  // it.
  const Case cases[] = {
      {"8180 + 10 fits", Filled(8180, "TEXT_APPEND text='0123456789'"), 0, ""},
      {"8181 + 10 is full", Filled(8181, "TEXT_APPEND text='0123456789'"), 102000, Message(102000)},
      {"value: 8179 + 10 fits", Filled(8179, "TEXT_APPEND_VALUE value='0123456789'"), 0, ""},
      {"value: 8180 + 10 is full", Filled(8180, "TEXT_APPEND_VALUE value='0123456789'"), 102000, Message(102000)},
      {"value text of 1024 bytes", Filled(0, "loop 1024\n  s += 'x'\nendloop\nTEXT_APPEND_VALUE value=s"), 0, ""},
      {"value text of 1025 bytes", Filled(0, big + "TEXT_APPEND_VALUE value=s"), 102030, Message(102030)},
      {"font 0", Filled(0, "TEXT_STYLE font=0"), 101010, Message(101010, "TEXT_STYLE", "font", 0LL, 1)},
      {"font = count", Filled(0, "TEXT_STYLE font=12"), 0, ""},
      {"font = count + 1", Filled(0, "TEXT_STYLE font=13"), 101240, Message(101240, 13LL, 12)},
      {"context 8", Filled(0, "TEXT_STYLE context=8 size=3"), 101000,
       Message(101000, "TEXT_STYLE", "context", 8LL, 0, 7)},
      {"size 257", Filled(0, "big = 257\nTEXT_STYLE size=big"), 101000, Message(101000, "TEXT_STYLE", "size", 257LL, 0, 256)},
      {"info font 0", Filled(0, "TEXT_INFO var=done font_name=1 font=0"), 101010,
       Message(101010, "TEXT_INFO", "font", 0LL, 1)},
      {"info font 13", Filled(0, "TEXT_INFO var=done font_script=1 font=13"), 101240, Message(101240, 13LL, 12)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh name per case keeps the games apart, so no case can pick up what an earlier one
    // compiled.
    RunResult r = Game("limits" + std::to_string(n++), c.src);
    if (c.error == 0) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_VAR(r, "done", "1");
    } else {
      // A script error must end the run with status 3 and print the full formatted message.
      EXPECT_EQ(r.status, 3) << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      // Still 0, which shows that the script stopped at the failing command and did not carry on
      // to the next line.
      EXPECT_VAR(r, "done", "0");
    }
  }
}

}  // namespace
}  // namespace kavro::scenario
