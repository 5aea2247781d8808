// The scripted input's focus lines reach the engine as focus messages.
#include <gtest/gtest.h>

#include "platform/headless/headless.h"

namespace kavro::platform {
namespace {

TEST(HeadlessInput, FocusLostAndGained) {
  HeadlessPlatform p;
  std::string error;
  ASSERT_EQ(p.ParseInputScript("3 focus lost\n7 focus gained\n", &error), 0) << error;
  Event e;
  p.BeforeFrame(2);
  EXPECT_FALSE(p.PollEvent(e));
  p.BeforeFrame(3);
  ASSERT_TRUE(p.PollEvent(e));
  EXPECT_EQ(e.type, EventType::kFocusLost);
  EXPECT_EQ(e.window, 0);
  p.BeforeFrame(7);
  ASSERT_TRUE(p.PollEvent(e));
  EXPECT_EQ(e.type, EventType::kFocusGained);
  EXPECT_NE(p.ParseInputScript("1 focus away\n", &error), 0);
}

// An engine paused inside a frame for the lost focus announces no later
// frame; the scripted gain still comes once its time has clearly passed.
TEST(HeadlessInput, FocusGainReachesAStalledFrame) {
  HeadlessPlatform p;
  std::string error;
  ASSERT_EQ(p.ParseInputScript("3 focus lost\n9 focus gained\n", &error), 0) << error;
  Event e;
  p.SetClock(1000);
  p.BeforeFrame(3);
  ASSERT_TRUE(p.PollEvent(e));
  EXPECT_EQ(e.type, EventType::kFocusLost);
  p.SleepMs(150);
  EXPECT_FALSE(p.PollEvent(e)) << "frame 9 is not due yet";
  p.SleepMs(100);
  ASSERT_TRUE(p.PollEvent(e));
  EXPECT_EQ(e.type, EventType::kFocusGained);
}

}  // namespace
}  // namespace kavro::platform
