// A script started detached, run for real with /bin/sh.

#include "platform/detach.hpp"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace vl::platform {
namespace {

namespace fs = std::filesystem;
using vl::test::eventually;
using vl::test::readFile;
using vl::test::TempDir;
using vl::test::writeFile;

TEST(DetachedScript, RunsInASessionOfItsOwnWithNullInput) {
  TempDir d;
  const fs::path out = d / "out";
  // With null input, read meets end of file and returns 1, which $? passes on. Field 6 of
  // /proc/PID/stat is the session id.
  writeFile(d / "s.sh", "read line; echo \"stdin:$? sid:$(cut -d' ' -f6 /proc/$$/stat) pid:$$\" > '" +
                            out.string() + "'\n");
  ASSERT_TRUE(startDetachedScript(d / "s.sh"));
  // The redirection creates the file before echo writes to it, so the final newline is what marks
  // the line as complete.
  ASSERT_TRUE(eventually([&] { return fs::exists(out) && readFile(out).ends_with("\n"); }));
  std::string line = readFile(out);
  // Takes the text between "k:" and the next blank or newline: from "stdin:1 sid:42 pid:42" the
  // key sid gives 42.
  auto field = [&](const std::string& k) {
    auto at = line.find(k + ":") + k.size() + 1;
    return line.substr(at, line.find_first_of(" \n", at) - at);
  };
  EXPECT_EQ(field("stdin"), "1");  // end of input at once
  // A session's id is the pid of its leader, so equality means the script's shell leads the
  // session.
  EXPECT_EQ(field("sid"), field("pid"));
  EXPECT_NE(field("sid"), std::to_string(::getsid(0)));
}

}  // namespace
}  // namespace vl::platform
