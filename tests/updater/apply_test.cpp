// Putting a new build in place of the running one.

#include <sys/stat.h>

#include <string>

#include "updater_fixture.hpp"

namespace vl::updater::testing {
namespace {

using test::eventually;
using test::readFile;
using test::writeFile;

unsigned modeOf(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST_F(UpdaterTest, ApplyWithoutTempFolderFailsAndKeepsRunning) {
  writeFile(exe(), "#!/bin/sh\necho old\n");
  fs::permissions(exe(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  auto u = make();
  auto r = u->ApplyUpdate(newExePath());
  ASSERT_FALSE(r);
  EXPECT_TRUE(startsWith(r.error().message(), "failed to create update script: "));
  // The backup stays, whole and with the old mode, for the next attempt to overwrite.
  fs::path backup = exe();
  backup += ".backup";
  EXPECT_EQ(readFile(backup), "#!/bin/sh\necho old\n");
  EXPECT_EQ(modeOf(backup), 0750u);
  EXPECT_EQ(readFile(exe()), "#!/bin/sh\necho old\n");
}

TEST_F(UpdaterTest, ApplyBackupFailure) {
  auto r = make()->ApplyUpdate(newExePath());  // no executable at exe()
  ASSERT_FALSE(r);
  EXPECT_TRUE(startsWith(r.error().message(), "failed to create backup: open "));
}

TEST(CopyFile, CopiesBytesAndReplaces) {
  test::TempDir d;
  const std::string data = test::patternBody(3 << 20, 9);  // several copy blocks
  writeFile(d / "src", data);
  writeFile(d / "dst", "longer old content that must not survive past the copy's end ......");
  ASSERT_TRUE(copyFile(d / "src", d / "dst"));
  EXPECT_EQ(readFile(d / "dst"), data);
  auto missing = copyFile(d / "absent", d / "dst2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            fmt::format("open {}: No such file or directory", (d / "absent").string()));
  EXPECT_FALSE(fs::exists(d / "dst2"));
}

// The whole apply in a child process: the child ends with status 0, then
// the script swaps the files and starts the new build. The root's name has
// blanks and a quote, so every path in the script must stay one word.
TEST(ApplyUpdate, ReplacesTheExecutableAndStartsIt) {
  test::TempDir base;
  const fs::path root = base / "app root's \"dir\"";
  const fs::path exe = root / "launcher";
  const fs::path newExe = root / "temp" / "update" / "launcher_new.exe";
  fs::create_directories(newExe.parent_path());
  writeFile(exe, "#!/bin/sh\necho old > \"$(dirname \"$0\")/started\"\n");
  writeFile(newExe, "#!/bin/sh\necho new > \"$(dirname \"$0\")/started\"\n");
  fs::permissions(exe, fs::perms::owner_all);
  fs::permissions(newExe, fs::perms::owner_all);

  Options o;
  o.executablePath = exe;
  auto u = Updater::New("1.0.0", "http://127.0.0.1:1/unused", root.string(), o);
  EXPECT_EXIT((void)u->ApplyUpdate(newExe), ::testing::ExitedWithCode(0), "");

  ASSERT_TRUE(eventually([&] { return fs::exists(root / "started"); }));
  EXPECT_EQ(readFile(root / "started"), "new\n");
  EXPECT_EQ(readFile(exe), "#!/bin/sh\necho new > \"$(dirname \"$0\")/started\"\n");
  EXPECT_TRUE(eventually([&] { return !fs::exists(root / "temp" / "update.sh"); }));
  fs::path backup = exe;
  backup += ".backup";
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_FALSE(fs::exists(newExe));
}

}  // namespace
}  // namespace vl::updater::testing
