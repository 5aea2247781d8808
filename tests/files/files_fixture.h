// Fixture for the game-file tests: a temporary game folder, a fresh
// subsystem state, and every report captured with its formatted arguments.
#pragma once
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "common/report.h"
#include "error_ids.h"
#include "files/game_files.h"
#include "support/pack_builder.h"

namespace kavro::test {

struct Reported {
  int32_t number;
  uint8_t severity;
  std::vector<std::string> args;  // each printf argument, as text
};

inline std::vector<Reported>& CapturedReports() {
  static std::vector<Reported> reports;
  return reports;
}

// Reads the arguments the kinds of the error's row promise ('s', 'd', 'L').
inline void CaptureReport(int32_t number, uint8_t severity, bool, va_list args) {
  Reported r{number, severity, {}};
  const err::ErrorDef* def = err::FindError(number);
  for (char kind : def ? def->args : std::string_view()) {
    if (kind == 's') r.args.emplace_back(va_arg(args, const char*));
    if (kind == 'd') r.args.push_back(std::to_string(va_arg(args, int)));
    if (kind == 'L') r.args.push_back(std::to_string(va_arg(args, long long)));
  }
  CapturedReports().push_back(std::move(r));
}

class GameFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CapturedReports().clear();
    old_ = SetReportHandlers({CaptureReport, nullptr});
    files::StartGameFiles(game_.path().string());
  }
  void TearDown() override {
    files::StopGameFiles();
    SetReportHandlers(old_);
  }
  // Writes `bytes` to the game folder at the UTF-8 relative path.
  void Put(const std::string& rel, const Bytes& bytes) { WriteBytes(game_.path() / rel, bytes); }
  // Reads a game file; returns its bytes as text, or "<rc>" on failure.
  std::string Read(const std::string& name, files::FileLookup* out = nullptr) {
    files::FileLookup f;
    int rc = files::ReadGameFile(name, f);
    if (out) *out = f;
    if (rc != 0) return "<" + std::to_string(rc) + ">";
    std::string s(reinterpret_cast<char*>(f.data), static_cast<size_t>(f.size));
    std::free(f.data);
    return s;
  }
  const std::vector<Reported>& Reports() const { return CapturedReports(); }
  // The single report of the run; fails the test when there is not exactly one.
  Reported OnlyReport() const {
    EXPECT_EQ(Reports().size(), 1u);
    return Reports().empty() ? Reported{0, 0, {}} : Reports().front();
  }

  TempFolder game_;
  ReportHandlers old_;
};

}  // namespace kavro::test
