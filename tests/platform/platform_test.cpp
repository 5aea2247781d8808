// The platform services: headless backend, locks and shared memory across
// processes, processes, the key/value store and PNG writing.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/cp932.h"
#include "platform/headless/headless.h"
#include "platform/platform.h"

namespace kavro::platform {
namespace {

namespace fs = std::filesystem;

// Owns a fresh folder for the length of a test and deletes it with its contents on destruction.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kavro-platform-test-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, so it needs a writable buffer that ends
    // in a nul.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    path_ = mkdtemp(buf.data());
  }
  ~TempDir() {
    // With an error code remove_all reports a failed deletion there instead of throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Ends in a slash, so callers append a file name directly.
  std::string Path() const { return path_ + "/"; }

 private:
  std::string path_;
};

// A name no other test run uses at the same time.
std::string UniqueName(const char* what) {
  // The process id keeps parallel runs apart. Tests that fork build the name before the fork, so
  // that parent and child use the same one.
  return std::string("kavro-test-") + what + "-" + std::to_string(getpid());
}

// Polls for something that another process does, for about 1000 * 10 ms = 10 s at most. The
// condition is asked once more after the last sleep, so a late success still counts.
bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(NullBackend, EveryEntryIsANoOp) {
  // Installing null selects the backend that does nothing. The choice is global, so tests that
  // need the headless backend select it themselves.
  Install(nullptr);
  Platform& p = Get();
  EXPECT_STREQ(p.Name(), "none");
  Event e;
  EXPECT_FALSE(p.PollEvent(e));
  Surface surface;
  EXPECT_FALSE(p.LockSurface(0, &surface));
  EXPECT_EQ(p.ErrorDialog(ErrorDialogRequest{}), DialogChoice::kExit);
  EXPECT_EQ(p.UpdateSurface(0, nullptr, 0), -1);
}

TEST(Headless, VirtualClockMovesOnlyBySleeps) {
  UseHeadless();
  HeadlessPlatform* h = Headless();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->TicksMs(), 0u);
  h->SleepMs(16);
  // A sleep of 0 counts as a sleep but does not move the clock.
  h->SleepMs(0);
  EXPECT_EQ(h->TicksMs(), 16u);
  EXPECT_EQ(h->SleepCount(), 2u);
  // Advancing the clock moves the time without counting as sleep: 16 + 4 = 20 on the clock, 16
  // slept.
  h->AdvanceClock(4);
  EXPECT_EQ(h->TicksMs(), 20u);
  EXPECT_EQ(h->SleptMs(), 16u);
  UseHeadless();
  EXPECT_EQ(Get().TicksMs(), 0u) << "a fresh backend starts at 0";
}

// The callback is a plain function that cannot capture, so its count lives here and is set back
// for each case.
int g_edits = 0;
void CountEdit(void*) { ++g_edits; }

// Each case queues answers, opens one dialog and checks the returned choice, the callback count
// and how often the dialog was shown. In the second case both Edit answers run the callback and
// show the dialog again, then Exit closes it: 2 edits, 3 showings.
TEST(Headless, ErrorDialogAnswers) {
  struct Case {
    const char* what;
    bool show_edit, edit_enabled, with_callback;
    std::vector<DialogChoice> answers;
    DialogChoice want;
    int want_edits;
    size_t want_shown;
  };
  const Case kCases[] = {
      {"no answer is Exit", true, true, true, {}, DialogChoice::kExit, 0, 1},
      {"Edit stays open until Exit", true, true, true, {DialogChoice::kEdit, DialogChoice::kEdit, DialogChoice::kExit},
       DialogChoice::kExit, 2, 3},
      {"Edit without a callback is returned", true, true, false, {DialogChoice::kEdit}, DialogChoice::kEdit, 0, 1},
      {"a greyed Edit cannot be pressed", true, false, true, {DialogChoice::kEdit}, DialogChoice::kExit, 0, 1},
      {"an absent Edit cannot be pressed", false, false, true, {DialogChoice::kEdit}, DialogChoice::kExit, 0, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // A fresh backend per case drops unused answers and the dialogs recorded so far.
    UseHeadless();
    HeadlessPlatform* h = Headless();
    h->SetQuiet(true);
    for (DialogChoice a : c.answers) h->QueueDialogAnswer(a);
    g_edits = 0;
    ErrorDialogRequest r;
    r.caption = "KAVRO Debug Info.";
    r.message = Utf8ToCp932("エラーです");
    r.show_edit = c.show_edit;
    r.edit_enabled = c.edit_enabled;
    if (c.with_callback) r.on_edit = CountEdit;
    EXPECT_EQ(h->ErrorDialog(r), c.want);
    EXPECT_EQ(g_edits, c.want_edits);
    std::vector<HeadlessDialog> shown = h->Dialogs();
    ASSERT_EQ(shown.size(), c.want_shown);
    // The recorded text is compared in CP932, as it was passed in.
    EXPECT_EQ(shown[0].text, r.message);
  }
}

TEST(Headless, SpecialFoldersStayInATemporaryFolder) {
  UseHeadless();
  // Without HOME a path that nothing lives under keeps the check below meaningful.
  std::string home = getenv("HOME") ? getenv("HOME") : "/nonexistent-home";
  for (Folder f : {Folder::kData, Folder::kConfig, Folder::kDocuments}) {
    std::string p = SpecialFolder(f);
    EXPECT_EQ(p.back(), '/');
    // rfind with position 0 returns 0 only if the path starts with the prefix. The added slash
    // keeps a sibling such as /home/ab from matching /home/a.
    EXPECT_NE(p.rfind(home + "/", 0), 0u) << p << " is inside the real home";
    EXPECT_TRUE(fs::is_directory(p)) << p;
  }
  SetFolderOverride(Folder::kDocuments, "/x/Docs");
  // The override was given without a slash; the returned folder has one, like the others.
  EXPECT_EQ(SpecialFolder(Folder::kDocuments), "/x/Docs/");
  SetFolderOverride(Folder::kDocuments, "");
  EXPECT_NE(SpecialFolder(Folder::kDocuments), "/x/Docs/");
}

TEST(Locks, HeldLocksAreRefusedAcrossProcesses) {
  // The characters that could be taken for path separators must not stop a name from being used.
  std::string name = UniqueName("lock") + ":with:colons\\and\\slashes/";
  int a = CreateLock(name);
  ASSERT_GE(a, 0);
  EXPECT_EQ(CreateLock(name), kLockExists) << "the same process cannot take it twice";
  pid_t pid = fork();
  // The child reports through its exit status, because an expectation that fails there would not
  // reach the parent. _exit also skips the exit handlers and buffered output inherited from the
  // test program.
  if (pid == 0) _exit(CreateLock(name) == kLockExists ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  // WIFEXITED is checked first so that a child killed by a signal does not pass as status 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process sees the lock held";
  ReleaseLock(a);
  int b = CreateLock(name);
  EXPECT_GE(b, 0) << "a released lock can be taken again";
  ReleaseLock(b);
}

// The child takes the lock, says so through the pipe and exits without releasing it; the parent
// then takes the same lock.
TEST(Locks, ALockDiesWithItsProcess) {
  std::string name = UniqueName("dying");
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    CreateLock(name);
    char c = 1;
    (void)!write(pipefd[1], &c, 1);
    _exit(0);  // without releasing
  }
  // With the parent's copy of the write end closed, read returns 0 if the child dies early,
  // instead of blocking forever.
  close(pipefd[1]);
  char c = 0;
  ASSERT_EQ(read(pipefd[0], &c, 1), 1);
  close(pipefd[0]);
  // The lock goes with the process, so the parent waits for its end before trying; the byte in the
  // pipe only says that the child got past its CreateLock call.
  waitpid(pid, nullptr, 0);
  int h = CreateLock(name);
  EXPECT_GE(h, 0) << "a crashed first instance does not block the next start";
  ReleaseLock(h);
}

// The parent holds the lock and owns a window while a child signals by name. The request arrives
// in the parent as one kActivate event.
TEST(Locks, SignalReachesTheHolderOnce) {
  UseHeadless();
  HeadlessPlatform* h = Headless();
  std::string name = UniqueName("signal");
  EXPECT_FALSE(SignalLockHolder(name)) << "nobody holds it";
  int lock = CreateLock(name);
  ASSERT_GE(lock, 0);
  ASSERT_TRUE(h->CreateWindow(0, WindowDesc{8, 8, "t"}));
  pid_t pid = fork();
  if (pid == 0) _exit(SignalLockHolder(name) ? 0 : 1);
  int status = 0;
  // Once the child has exited its signal has been sent, so the polling below needs no wait loop.
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  int activations = 0;
  Event e;
  while (h->PollEvent(e)) activations += e.type == EventType::kActivate;
  EXPECT_EQ(activations, 1);
  // Checked after the polling loop, by which time the request has been taken in.
  EXPECT_TRUE(h->WindowVisible(0)) << "the window was brought to the front";
  EXPECT_FALSE(h->PollEvent(e));
  ReleaseLock(lock);
  // Releasing another lock does not look like a request.
  int other = CreateLock(name + "-2");
  ReleaseLock(other);
  EXPECT_FALSE(h->PollEvent(e));
}

TEST(SharedMemory, BlocksAreSharedByName) {
  std::string name = UniqueName("shm");
  EXPECT_EQ(OpenSharedBlock(name, 64, false).data, nullptr) << "opening a missing block fails";
  SharedBlock a = OpenSharedBlock(name, 64, true);
  ASSERT_NE(a.data, nullptr);
  EXPECT_TRUE(a.created);
  // Looks at the last of the 64 bytes, so the whole length has to be usable.
  EXPECT_EQ(static_cast<uint8_t*>(a.data)[63], 0) << "new blocks are zeroed";
  // Six bytes are the five letters and the closing nul, which the string comparisons rely on.
  std::memcpy(a.data, "hello", 6);
  pid_t pid = fork();
  if (pid == 0) {
    // The child opens the block by name instead of using the mapping it inherited, which is what
    // an unrelated process would have to do.
    SharedBlock b = OpenSharedBlock(name, 64, false);
    bool ok = b.data && std::strcmp(static_cast<char*>(b.data), "hello") == 0 && !b.created;
    if (b.data) std::memcpy(b.data, "world", 6);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Read through the parent's first mapping: the child's write shows up without opening the block
  // again.
  EXPECT_STREQ(static_cast<char*>(a.data), "world");
  EXPECT_EQ(OpenSharedBlock(name, 4096, false).data, nullptr) << "a block smaller than asked for is not mapped";
  SharedBlock again = OpenSharedBlock(name, 64, true);
  EXPECT_FALSE(again.created) << "create opens an existing block";
  CloseSharedBlock(again);
  CloseSharedBlock(a);
  // Closing gives up a mapping, while this removes the name; only after it does opening fail.
  UnlinkSharedBlock(name);
  EXPECT_EQ(OpenSharedBlock(name, 64, false).data, nullptr);
}

TEST(Processes, StartAndRun) {
  TempDir dir;
  std::string marker = dir.Path() + "ran";
  EXPECT_EQ(StartProcess({"/nonexistent/program"}), -1);
  EXPECT_EQ(StartProcess({}), -1);
  // sh takes the argument after the script as $0, so it has no effect on the output.
  int pid = StartProcess({"sh", "-c", "pwd > ran", "ignored"}, dir.Path());
  EXPECT_GT(pid, 0);
  // The shell creates the file before pwd writes to it, so existence alone could be seen too
  // early.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }));
  std::ifstream in(marker);
  std::string cwd;
  std::getline(in, cwd);
  // Both sides are made canonical because the temporary folder may be reached through a symbolic
  // link.
  EXPECT_EQ(fs::canonical(cwd), fs::canonical(dir.Path())) << "started in the given folder";

  std::string out;
  // The exit code of the program is the return value and its standard output goes to out.
  EXPECT_EQ(RunProcess({"sh", "-c", "printf 'a b'; exit 3"}, &out), 3);
  EXPECT_EQ(out, "a b");
  // Arguments reach the program as they are: no shell in between.
  EXPECT_EQ(RunProcess({"printf", "%s|", "$HOME", "a;b", "*"}, &out), 0);
  // printf repeats its format for each remaining argument. Any shell would have expanded $HOME and
  // the star and split at the semicolon. The text of the previous run is gone, so out is replaced
  // and not appended to.
  EXPECT_EQ(out, "$HOME|a;b|*|");
  EXPECT_EQ(RunProcess({"/nonexistent/program"}, &out), -1);
}

TEST(Store, KeysValuesAndPersistence) {
  UseHeadless();
  TempDir dir;
  // Points the store at the temporary folder, so the test does not touch other stored values.
  SetFolderOverride(Folder::kConfig, dir.Path());
  std::string v;
  EXPECT_FALSE(StoreGet("Software/A/x", &v));
  // The length is given because the text holds a nul that would otherwise end it: 18 characters
  // before the nul, the nul, and 4 after it make 23. Tabs, line ends and backslashes are the
  // characters that a text file format has to escape.
  const std::string tricky = std::string("tab\there\nnew\\line\r\0zero", 23);
  EXPECT_TRUE(StoreSet("Software/A/x", tricky));
  EXPECT_TRUE(StoreSet("Software/A/key\twith tab", "2"));
  EXPECT_TRUE(StoreSet("Software/A/x", tricky + "!"));  // replaced, not added
  ASSERT_TRUE(StoreGet("Software/A/x", &v));
  EXPECT_EQ(v, tricky + "!");
  ASSERT_TRUE(StoreGet("Software/A/key\twith tab", &v));
  EXPECT_EQ(v, "2");
  EXPECT_TRUE(fs::exists(dir.Path() + "kavro/registry.txt"));
  EXPECT_TRUE(StoreDelete("Software/A/x"));
  // Deleting a key that is gone reports false.
  EXPECT_FALSE(StoreDelete("Software/A/x"));
  EXPECT_FALSE(StoreGet("Software/A/x", &v));
  // Removing one key leaves its neighbour in the file.
  EXPECT_TRUE(StoreGet("Software/A/key\twith tab", &v));
  SetFolderOverride(Folder::kConfig, "");
}

// Writes a small image, reads it back with libpng and compares single pixels. Each row has 3 * 4 =
// 12 bytes of pixels and 4 bytes of padding, so a writer that ignored the stride would shift the
// second row.
TEST(Png, WrittenPixelsReadBack) {
  TempDir dir;
  // 3 x 2 pixels, stride 16: B, G, R, A in memory.
  uint8_t px[2 * 16] = {};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      uint8_t* p = px + y * 16 + x * 4;
      // The channels get different values, so swapped red and blue would show.
      p[0] = static_cast<uint8_t>(10 * x);  // B
      p[1] = static_cast<uint8_t>(100 + y);  // G
      p[2] = 200;                            // R
      p[3] = static_cast<uint8_t>(x == 1 ? 128 : 255);
    }
  std::string path = dir.Path() + "out.png";
  ASSERT_EQ(WritePng(path, px, 3, 2, 16), 0);
  EXPECT_EQ(WritePng(dir.Path() + "no/such/folder.png", px, 3, 2, 16), -1);
  // This refused call names the file written above, which is read next and so must still be whole.
  EXPECT_EQ(WritePng(path, px, 3, 2, 11), -1) << "a stride below width * 4";

  png_image img{};
  // libpng's simplified interface requires the version to be set before the first call.
  img.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&img, path.c_str()));
  // Asks for R, G, B, A order, the reverse of the source's colour order.
  img.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(img));
  ASSERT_TRUE(png_image_finish_read(&img, nullptr, rgba.data(), 0, nullptr));
  ASSERT_EQ(img.width, 3u);
  ASSERT_EQ(img.height, 2u);
  // The rows are read without padding, so the pixel starts at byte 20. In the source it had B = 10
  // * 2 = 20, G = 100 + 1 = 101 and R = 200.
  const uint8_t* p = rgba.data() + (1 * 3 + 2) * 4;  // x 2, y 1
  EXPECT_EQ(p[0], 200);
  EXPECT_EQ(p[1], 101);
  EXPECT_EQ(p[2], 20);
  EXPECT_EQ(p[3], 255);
  EXPECT_EQ(rgba[7], 128) << "alpha of x 1, y 0";
}

TEST(Processes, ExecutablePathIsThisProgram) {
  std::string exe = ExecutablePath();
  ASSERT_FALSE(exe.empty());
  // Tied to the name of the test program: renaming the build target means changing it here too.
  EXPECT_EQ(fs::path(exe).filename(), "test_platform");
}

}  // namespace
}  // namespace kavro::platform
