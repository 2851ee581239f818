/*
 * Checks the log's time prefix by its shape, since the clock varies, and its messages through a
 * capture object.
 */
#include "common/log.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "support/support.hpp"

namespace vl {
namespace {

TEST(Log, PrefixIsLocalDateAndTime) {
  std::string p = logPrefix(std::time(nullptr));
  EXPECT_TRUE(std::regex_match(p, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"))) << p;
}

TEST(Log, ObserverSeesMessagesWithoutTheAddedLineFeed) {
  test::LogCapture cap;
  // One message ends in a line feed and the other does not; the observer must see both without
  // one.
  logf("[Download] {} paused\n", "a");
  logf("[Download] All downloads paused");
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{"[Download] a paused", "[Download] All downloads paused"}));
}

}  // namespace
}  // namespace vl
