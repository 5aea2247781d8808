// Damaged and random sources: the compiler answers with errors, never a crash.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "kavroc.h"

using kavro::kavroc::CompileOptions;
using kavro::kavroc::CompileResult;
using kavro::kavroc::CompileSources;
using kavro::kavroc::SourceFile;

namespace {

// Feeds broken scripts and configurations to CompileSources and checks that each result is either
// a list of errors or a set of output files. ReadDemo supplies the valid scripts that get damaged;
// a file that cannot be opened reads as an empty string, which the first test refuses before it
// starts. Both tests draw from generators with fixed seeds, so a failing run can be repeated.
std::string ReadDemo(const char* name) {
  std::ifstream in(std::string(KAVRO_SOURCE_DIR) + "/games/demo/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(KavrocHostileSources, MutatedScriptsGiveErrorsOrCompleteOutput) {
  // main.kvs is mutated; the other scripts of the demo go in as they are.
  const std::string main = ReadDemo("main.kvs");
  ASSERT_FALSE(main.empty());
  std::vector<SourceFile> others;
  for (const char* name : {"lib.kvs", "menus.kvs", "story.kvs"}) {
    others.push_back({name, ReadDemo(name)});
    ASSERT_FALSE(others.back().text.empty()) << name;
  }
  const uint32_t seed = 20261218;
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  // Mostly characters with a meaning in the language, plus bytes that are not valid UTF-8 on their
  // own.
  const std::string alphabet = "*()[]'\"\\=+-;&|@#!~<>,.0123456789 \nxiflopgtr\x81\xE0\xFF\x80";
  int failed = 0, passed = 0;
  for (int round = 0; round < 1500; ++round) {
    std::string m = main;
    const int edits = 1 + int(rng() % 8);
    // Erasing can empty the text, and the modulo by its size would then divide by zero.
    for (int e = 0; e < edits && !m.empty(); ++e) {
      const size_t at = rng() % m.size();
      switch (rng() % 4) {
        case 0: m[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: m.erase(at, 1 + rng() % 16); break;
        case 2: m.insert(at, std::string(1 + rng() % 4, alphabet[rng() % alphabet.size()])); break;
        // substr makes a copy first, so inserting a piece of the text into itself is well defined.
        case 3: m.insert(at, m.substr(rng() % m.size(), 1 + rng() % 40)); break;
      }
    }
    auto sources = others;
    sources.push_back({"main.kvs", m});
    CompileResult r = CompileSources(sources, "", CompileOptions{});
    if (r.ok) {
      ++passed;
      EXPECT_TRUE(r.errors.empty());
      EXPECT_GE(r.files.size(), 9u);
    } else {
      ++failed;
      ASSERT_FALSE(r.errors.empty()) << m;
      // A refused compile must hand out no partial output.
      EXPECT_TRUE(r.files.empty());
      for (const auto& d : r.errors) {
        EXPECT_FALSE(d.file.empty());
        EXPECT_GE(d.line, 0);
      }
    }
  }
  std::printf("%d compiled, %d refused\n", passed, failed);
  // If no mutation were refused, the error branch above would never have been tested.
  EXPECT_GT(failed, 0);
}

TEST(KavrocHostileSources, RandomGameConfigurationsGiveErrorsOrAConfiguration) {
  const std::string base = "title = デモ\nwidth = 640\nheight = 480\nimage_order = png, jpg\nsound_order = ogg\ndebug = 1\n";
  std::mt19937 rng(7);
  const std::string alphabet = "=,;# \n\r\t0123456789-xpngjwav\x81\xFF";
  for (int round = 0; round < 500; ++round) {
    std::string cfg = base;
    for (int e = 0; e < 6; ++e) {
      const size_t at = rng() % cfg.size();
      // Replacing and inserting never shorten the text, so the modulo above cannot meet a size of
      // 0.
      if (rng() % 2) cfg[at] = alphabet[rng() % alphabet.size()];
      else cfg.insert(at, 1, alphabet[rng() % alphabet.size()]);
    }
    CompileResult r = CompileSources({{"main.kvs", "*SYSTEM_START\n"}}, cfg, CompileOptions{});
    if (!r.ok) {
      ASSERT_FALSE(r.errors.empty());
      // The script is valid and constant, so an error can only come from the configuration.
      EXPECT_EQ(r.errors[0].file, "game.cfg") << cfg;
    } else {
      // Seven tables and one script file.
      EXPECT_EQ(r.files.size(), 8u);
    }
  }
}
