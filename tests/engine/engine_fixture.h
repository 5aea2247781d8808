// Helpers shared by the engine tests: temporary game folders, a kvcfg.kbn
// built byte by byte, and a fresh headless engine per test.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/cp932.h"
#include "common/engine_state.h"
#include "common/report.h"
#include "engine/engine.h"
#include "platform/headless/headless.h"

namespace kavro::engine::test {

namespace fs = std::filesystem;

// A folder under the system's temporary folder, removed at destruction.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kavro-engine-test-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    path_ = mkdtemp(buf.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  // With a trailing "/".
  std::string Path() const { return path_ + "/"; }

 private:
  std::string path_;
};

inline void WriteBytes(const std::string& path, const Bytes& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void WriteText(const std::string& path, const std::string& text) {
  WriteBytes(path, Bytes(text.begin(), text.end()));
}

struct ConfigFields {
  int32_t width = 320, height = 240;
  int32_t show = 1;
  int32_t game_thread = 0, debug = 0, sound = 0, resizable = 0, framed = 1;
  std::string title = "demo";
  int32_t title_length = -1;  // -1: the title's size
};

// kvcfg.kbn with the given fields.
inline Bytes BuildConfig(const ConfigFields& c) {
  Bytes b(16, 0);
  AppendLE32(b, static_cast<uint32_t>(c.width));
  AppendLE32(b, static_cast<uint32_t>(c.height));
  AppendLE32(b, static_cast<uint32_t>(c.show));
  for (uint8_t t : {1, 2, 3, 0, 0, 0, 0, 0}) b.push_back(t);
  for (uint8_t t : {1, 2, 0, 0}) b.push_back(t);
  AppendLE32(b, static_cast<uint32_t>(c.game_thread));
  AppendLE32(b, static_cast<uint32_t>(c.debug));
  AppendLE32(b, static_cast<uint32_t>(c.sound));
  AppendLE32(b, static_cast<uint32_t>(c.resizable));
  AppendLE32(b, static_cast<uint32_t>(c.framed));
  AppendLE32(b, 0);  // 60
  AppendLE32(b, 0);  // lookup A
  AppendLE32(b, 0);  // lookup B
  AppendLE32(b, 0);  // 72
  AppendLE16(b, static_cast<uint16_t>(c.title_length >= 0 ? c.title_length : static_cast<int32_t>(c.title.size())));
  b.insert(b.end(), c.title.begin(), c.title.end());
  return b;
}

// A game folder with kvbin\kvcfg.kbn.
inline void MakeGame(const std::string& folder, const ConfigFields& c = {}) {
  WriteBytes(folder + "kvbin/kvcfg.kbn", BuildConfig(c));
}

// One lock namespace per test process: parallel test programs never share locks.
inline const std::string& TestLockNamespace() {
  static const std::string ns = PrivateLockNamespace();
  return ns;
}

// Every engine test starts from a fresh engine on a fresh headless backend.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cwd_ = fs::current_path();  // the engine makes the game folder the current folder
    ResetEngine();
    platform::UseHeadless();
    headless_ = platform::Headless();
    headless_->SetQuiet(true);
    ClearLastReportedError();
    old_handlers_ = SetReportHandlers(ReportHandlers{QuietReport, QuietMessageBox});
  }
  void TearDown() override {
    SetReportHandlers(old_handlers_);
    ResetEngine();
    std::error_code ec;
    fs::current_path(cwd_, ec);
  }
  // Runs the engine on folder like the program does.
  int Run(const std::string& folder, uint64_t frames = 0, bool* started = nullptr) {
    EngineOptions o;
    o.program = "kavro";
    o.game_folder = folder;
    o.frames = frames;
    o.headless = true;
    o.lock_namespace = TestLockNamespace();
    return RunEngine(o, started);
  }
  static void QuietReport(int32_t, uint8_t, bool, va_list) {}
  // Message boxes go to the platform, where the headless backend keeps them.
  static void QuietMessageBox(const char* caption, const char* text) {
    platform::Get().MessageBox(caption ? caption : "", text ? text : "");
  }

  platform::HeadlessPlatform* headless_ = nullptr;
  ReportHandlers old_handlers_;
  fs::path cwd_;
};

}  // namespace kavro::engine::test
