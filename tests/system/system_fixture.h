// Scripts compiled by kavroc and run in-process on the headless platform, for
// the system and file commands: the test reads variables by name, the
// dialogs the platform showed, the clipboard and the engine switches.
#pragma once
#include <map>
#include <string>

#include "platform/headless/headless.h"
#include "vm_fixture.h"

namespace kavro::test {

class SystemTest : public VmTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Compiles one script file "main.kvs" (global variables first, then
  // *SYSTEM_START) and starts the VM. False when it did not compile or start.
  bool StartSource(const std::string& source);
  // Runs frames until the engine stops or `limit` frames have passed.
  void Run(int limit = 4) { Frames(limit); }
  platform::HeadlessPlatform& Headless() { return *platform::Headless(); }

  uint32_t Number(const std::string& name) const;
  int64_t Int(const std::string& name, int64_t element = 0) const;
  double Double(const std::string& name, int64_t element = 0) const;
  std::string Text(const std::string& name, int64_t element = 0) const;

  std::map<std::string, uint32_t> numbers_;  // global variables by name
};

// CP932 of a UTF-8 literal.
std::string Sj(const char* utf8);

}  // namespace kavro::test
