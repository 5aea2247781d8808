// A game compiled in memory by kavroc and run in-process on the headless
// platform, with the save folder in a fresh temporary folder; every error
// number and message box is kept.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/bytes.h"

namespace kavro::test {

class SaveTest : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  // Compiles main.kvs = `source` (an idle loop is appended after it), starts
  // the VM and runs `frames` frames. False when it did not compile or start.
  bool Run(const std::string& source, int frames = 2);
  // Runs more frames of the running game.
  void Frames(int n);
  // Number of the global variable `name` (globals are numbered from 1000 in
  // the order of their definition lines).
  uint32_t Var(const std::string& name) const;
  int64_t Int(const std::string& name, int64_t element = 0) const;
  double Double(const std::string& name, int64_t element = 0) const;
  std::string Text(const std::string& name, int64_t element = 0) const;

  bool HasError(int32_t number) const;
  std::string Errors() const;  // "N text\n" lines
  // Message boxes shown, converted to UTF-8.
  bool BoxContains(const std::string& utf8) const;
  Bytes ReadSave(const std::string& name) const;  // bytes of save/<name>, empty when absent
  std::string SavePath(const std::string& name) const { return (dir / "save" / name).string(); }

  std::filesystem::path dir;
  std::string source_;

 public:
  struct Reported {
    int32_t number;
    std::string text;
  };
  static std::vector<Reported> errors;
  static std::vector<std::string> boxes;
};

Bytes ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const Bytes& bytes);

}  // namespace kavro::test
