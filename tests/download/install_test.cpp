/*
 * Exercises the steps after a download: unpacking a ZIP with extractFile and running a command
 * with runPostInstall. The extraction tests build real archives with libzip, unpack them and
 * compare the resulting listing and contents. The command tests write small scripts into the same
 * temporary directory, which also serves as the application root, and look at the returned error,
 * the captured log, the files written or the processes left behind. Shell scripts are used
 * everywhere but on Windows, where batch files take their place.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>
#include <thread>

#include "common/log.hpp"
#ifndef _WIN32
#include "support/fake_services.hpp"
#endif
#include "sys/text.hpp"
#include "download/install.hpp"
#include "transfer_fixture.hpp"

namespace vl::download::testing {
namespace {

using test::LogCapture;
using test::patternBody;
using test::readFile;
using test::TempDir;
using test::writeFile;

struct Entry {
  std::string name;
  std::optional<std::string> content;  // none: a directory entry
};

// Builds a deflated ZIP with the entries in order.
void makeZip(const fs::path& path, const std::vector<Entry>& entries) {
  int err = 0;
  zip_t* za = zip_open(sys::fromPath(path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr) << err;
  for (const auto& e : entries) {
    if (!e.content) {
      ASSERT_GE(zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8), 0) << e.name;
      continue;
    }
    // The final 0 means libzip only borrows the bytes. It reads them when the archive is closed,
    // so the entries must stay alive until zip_close below.
    zip_source_t* src = zip_source_buffer(za, e.content->data(), e.content->size(), 0);
    ASSERT_NE(src, nullptr);
    // On success the archive takes over the source, so it is not freed here. The name is stored as
    // given, which lets tests add names containing "..".
    zip_int64_t idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(idx, 0) << e.name << ": " << zip_strerror(za);
  }
  // Compression and writing happen in this call, so most I/O errors surface here and not in the
  // loop.
  ASSERT_EQ(zip_close(za), 0);
}

// Directories are listed too, so an expected set of bare file names also proves that no
// subdirectory was created. Forward slashes keep the names equal on all platforms.
std::set<std::string> listDir(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.insert(fs::relative(e.path(), dir).generic_string());
  }
  return out;
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    m = makeManager(dir.path(), 0, {});
    ASSERT_TRUE(m);
  }
  TempDir dir;
  std::unique_ptr<DownloadManager> m;
};

TEST_F(Install, ExtractWritesEntriesFlatInsideTheTarget) {
  std::string big = patternBody(3 << 20);
  // The name ends in .tmp, so the format has to come from the argument and not from the extension.
  fs::path archive = dir / "pkg.zip.tmp";
  // Each file keeps only the last part of its name, with backslashes also counting as separators:
  // "../../outside.txt" becomes outside.txt and "C:\win\style.txt" becomes style.txt. Directory
  // entries create nothing.
  makeZip(archive, {
                       {"a/readme.txt", "first"},
                       {"b/readme.txt", "second"},
                       {"../../outside.txt", "escaped"},
                       {"deep/dir/", std::nullopt},
                       {"deep/dir/model.bin", big},
                       {"C:\\win\\style.txt", "backslashes"},
                   });
  fs::path target = dir / "models" / "pkg";
  auto r = extractFile(archive, target, "zip");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(listDir(target),
            (std::set<std::string>{"readme.txt", "outside.txt", "model.bin", "style.txt"}));
  EXPECT_EQ(readFile(target / "readme.txt"), "second");  // the later entry wins
  EXPECT_EQ(readFile(target / "outside.txt"), "escaped");
  // Followed literally from models/pkg, "../../outside.txt" would land here; the next check looks
  // one level higher.
  EXPECT_FALSE(fs::exists(dir / "outside.txt"));
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "outside.txt"));
  EXPECT_TRUE(readFile(target / "model.bin") == big);
  EXPECT_EQ(readFile(target / "style.txt"), "backslashes");

#ifndef _WIN32
  // The mask can only be read by setting it, so it is put back at once. With a mask of 022 the
  // expected mode is 0666 & ~022 = 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st{};
  ASSERT_EQ(::stat((target / "readme.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
#endif
}

TEST_F(Install, ExtractOfOnlyDirectoriesGivesAnEmptyTarget) {
  fs::path archive = dir / "dirs.zip";
  makeZip(archive, {{"x/", std::nullopt}, {"x/y/", std::nullopt}});
  fs::path target = dir / "t";
  ASSERT_TRUE(extractFile(archive, target, "zip"));
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(Install, ExtractFailures) {
  fs::path archive = dir / "ok.zip";
  makeZip(archive, {{"f.txt", "x"}});
  // The format must match exactly, case included, and is checked before the target directory is
  // created.
  for (std::string format : {"ZIP", "", "tar"}) {
    fs::path target = dir / "untouched";
    auto r = extractFile(archive, target, format);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unsupported extract format: " + format);
    EXPECT_FALSE(fs::exists(target));
  }

  writeFile(dir / "junk.zip", "this is not an archive");
  auto r = extractFile(dir / "junk.zip", dir / "t1", "zip");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("junk.zip"), std::string::npos) << r.error().message();

  r = extractFile(dir / "missing.zip", dir / "t2", "zip");
  ASSERT_FALSE(r);

  // An entry naming the directory itself stops the extraction; earlier
  // output stays.
  fs::path bad = dir / "bad.zip";
  // Entries are handled in archive order, so good.txt is already written when "a/.." fails and
  // later.txt is not reached.
  makeZip(bad, {{"good.txt", "g"}, {"a/..", "x"}, {"later.txt", "l"}});
  r = extractFile(bad, dir / "t3", "zip");
  ASSERT_FALSE(r);
  EXPECT_EQ(listDir(dir / "t3"), (std::set<std::string>{"good.txt"}));
}

// Shell scripts stand in for the commands (Windows: the launcher end to end).
#ifndef _WIN32
class PostInstall : public Install {
 protected:
  // A shell script under the application root.
  void script(const std::string& rel, const std::string& text) {
    fs::path p = dir / rel;
    writeFile(p, "#!/bin/sh\n" + text);
    // The script is started as a program in its own right, so it needs the execute permission.
    fs::permissions(p, fs::perms::owner_all);
  }
};

TEST_F(PostInstall, RunsInTheRootWithEmbeddedPythonFirst) {
  // "$*" joins the words with single blanks, so an empty word would show up as a doubled blank in
  // the args line.
  script("tools/show.sh",
         "echo \"args=$*\"\necho \"cwd=$(pwd)\"\necho \"PATH=$PATH\"\necho \"PYTHONPATH=$PYTHONPATH\"\n");
  const char* inherited = std::getenv("PATH");
  // The same directory is expected in front of the inherited PATH and as the whole PYTHONPATH. The
  // root is made canonical below because pwd may print it with symbolic links resolved.
  const std::string python = (dir / "python_embeded").string();
  // Runs of white space separate words; there are no empty words.
  const std::string want =
      fmt::format("args=-m pip install\ncwd={}\nPATH={}:{}\nPYTHONPATH={}\n",
                  fs::canonical(dir.path()).string(), python, inherited ? inherited : "", python);
  // The first command is relative and must be found under the root; the second is absolute. Both
  // must print the same text.
  for (std::string cmd : {std::string("tools/show.sh -m\tpip   install"),
                          (dir / "tools/show.sh").string() + " -m pip install"}) {
    LogCapture cap;
    auto r = runPostInstall(cmd, m->appRoot());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(cap.count("[PostInstall] Executing: " + cmd), 1);
    auto lines = cap.lines();
    auto it = std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.starts_with("[PostInstall] Success: "); });
    ASSERT_NE(it, lines.end());
    std::string out = it->substr(std::string("[PostInstall] Success: ").size());
    // The comparison holds whether or not the logged output kept its final newline.
    EXPECT_EQ(out + (out.ends_with('\n') ? "" : "\n"), want);
  }
}

TEST_F(PostInstall, FailureCarriesEverythingPrinted) {
  script("fail.sh", "echo to-stdout\necho to-stderr >&2\nexit 1\n");
  LogCapture cap;
  auto r = runPostInstall("fail.sh", m->appRoot());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "post-install failed: exit status 1\nOutput: to-stdout\nto-stderr\n");
  // The message carries the status and the output, while the cause holds the bare status alone.
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "exit status 1");
  EXPECT_EQ(cap.countContaining("[PostInstall] Failed: exit status 1\nOutput: to-stdout\nto-stderr"),
            1);

  // A program that cannot be started fails the same way.
  r = runPostInstall("no/such/program arg", m->appRoot());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("post-install failed: ")) << r.error().message();
}

// The command leaves a background process, records both pids and hangs.
TEST_F(PostInstall, LimitOrCancellationEndsTheWholeTree) {
  // exec replaces the shell without changing its pid, so main.pid names the foreground sleep. It
  // is written after bg.pid, so once it has content both pids are known.
  script("hang.sh", "sleep 1000 &\necho $! > bg.pid\necho $$ > main.pid\nexec sleep 1000\n");
  struct Case {
    const char* name;
    std::chrono::milliseconds limit;
    bool cancel;
    const char* message;
  } cases[] = {
      {"limit", 300ms, false, "post-install timed out after 300ms"},
      {"cancelled", 1h, true, "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Pids left from the previous round would let the canceller fire before the new script has
    // started.
    for (auto f : {"bg.pid", "main.pid"}) fs::remove(dir / f);
    auto [ctx, cancel] = withCancel(Context());
    std::thread canceller([&, cancel = cancel] {
      if (!c.cancel) return;
      test::eventually([&] { return !readFile(dir / "main.pid").empty(); });
      cancel();
    });
    auto r = runPostInstall("hang.sh", m->appRoot(), ctx, {c.limit, 100ms});
    // Joining comes before the first ASSERT, because returning with a joinable thread would
    // terminate the whole test program.
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    // Whatever had started by then is gone when the run returns.
    for (auto f : {"bg.pid", "main.pid"}) {
      // The limit may strike before a pid was written; an empty file yields 0 and is skipped.
      long pid = std::atol(readFile(dir / f).c_str());
      if (pid > 0) {
        EXPECT_FALSE(test::processAlive(pid)) << f;
      }
    }
  }
}

TEST_F(PostInstall, EmptyCommandStartsNothing) {
  for (std::string cmd : {"", "   ", " \t\n "}) {
    auto r = runPostInstall(cmd, m->appRoot());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "empty post-install command");
  }
}

#endif

#ifdef _WIN32
// A batch file under the root gets its words as written, and a failed one
// leaves what it printed in the error.
TEST_F(Install, PostInstallBatchFileGetsItsArgumentsAndKeepsItsOutput) {
  // %~dp0 is the script's own directory, so marked.txt lands beside it whatever the working
  // directory is.
  writeFile(dir / "tools" / "mark.cmd",
            "@echo off\r\n>\"%~dp0marked.txt\" echo [%1] [%2]\r\nexit /b 0\r\n");
  auto r = runPostInstall("tools\\mark.cmd arg1 a&b", m->appRoot());
  ASSERT_TRUE(r) << r.error().message();
  // To cmd.exe a bare & separates commands, so that word has to arrive in quotes, and %2 keeps
  // them.
  EXPECT_EQ(readFile(dir / "tools" / "marked.txt"), "[arg1] [\"a&b\"]\r\n");

  writeFile(dir / "tools" / "fail.cmd", "@echo off\r\necho to-stdout\r\necho to-stderr 1>&2\r\nexit /b 3\r\n");
  r = runPostInstall("tools\\fail.cmd", m->appRoot());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("post-install failed: exit status 3\nOutput: to-stdout"))
      << r.error().message();
  EXPECT_NE(r.error().message().find("to-stderr"), std::string::npos) << r.error().message();
}
#endif

}  // namespace
}  // namespace vl::download::testing
