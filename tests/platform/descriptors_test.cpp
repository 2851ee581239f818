// What a child inherits through each way the launcher starts one: the three
// standard streams and nothing else, even when the launcher holds sockets
// and files that some library opened without close-on-exec.

#include "sys/descriptors.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/child.hpp"
#include "platform/detach.hpp"
#include "platform/platform.hpp"
#include "support/support.hpp"

namespace vl::platform {
namespace {

namespace fs = std::filesystem;
using vl::test::eventually;
using vl::test::readFile;
using vl::test::TempDir;

// On a bad descriptor fcntl returns -1, whose bits include FD_CLOEXEC, so the answer means
// something only for a descriptor that is open.
bool closeOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Descriptors of every kind a child could inherit, all opened the way a
// careless library would: a listening socket, an accepted connection and
// its client, a file and a pipe.
struct LeakyDescriptors {
  std::vector<int> fds;

  // Opens everything on one thread: connect completes against the listen backlog before accept is
  // called. The port is left at 0, so the kernel picks a free one, and getsockname writes it back
  // into addr for the client to connect to.
  explicit LeakyDescriptors(const fs::path& dir) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(listener, 4), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), len), 0);
    int accepted = ::accept(listener, nullptr, nullptr);
    int file = ::open((dir / "held.bin").c_str(), O_WRONLY | O_CREAT, 0644);
    int pipeFds[2];
    EXPECT_EQ(::pipe(pipeFds), 0);
    fds = {listener, client, accepted, file, pipeFds[0], pipeFds[1]};
    // The premise of the tests: if one of these were already close-on-exec, its absence in a child
    // would prove nothing about the launcher.
    for (int fd : fds) EXPECT_FALSE(closeOnExec(fd)) << fd;
  }
  ~LeakyDescriptors() {
    for (int fd : fds) ::close(fd);
  }
};

// Holds the leaky descriptors open while the same lister program is started in four ways. Each way
// gets its own output file, named after it, so one result cannot be taken for another.
TEST(Descriptors, EverySpawnPathGivesTheChildOnlyTheStandardStreams) {
  TempDir dir;
  LeakyDescriptors held(dir.path());
  const std::string lister = VL_FD_LIST_EXE;

  struct Path {
    std::string name;
    // Starts the lister so that it writes its list to `out`.
    std::function<Result<void>(const fs::path& out)> start;
  };
  // Owns the spawned children beyond the lambda that starts them, so they are still there to be
  // waited for after the loop.
  std::vector<std::unique_ptr<Child>> children;
  const std::vector<Path> paths = {
      {"runCapture",
       [&](const fs::path& out) -> Result<void> {
         // This path waits for the lister, so a nonzero exit code can be turned into an error that
         // carries the program's output.
         auto r = runCapture(lister, {out.string()}, dir.path(), {});
         if (!r) return fail(r.error());
         if (r->exitCode != 0) return fail("exit {}: {}", r->exitCode, r->output);
         return {};
       }},
      {"Child::spawn",
       [&](const fs::path& out) -> Result<void> {
         auto c = Child::spawn({.program = lister, .args = {out.string()}, .dir = {},
                                .env = environmentWith({})});
         if (!c) return fail(c.error());
         children.push_back(std::move(*c));
         return {};
       }},
      {"openBrowser",
       [&](const fs::path& out) -> Result<void> {
         ::setenv("BROWSER", (lister + " " + out.string()).c_str(), 1);
         // The address goes after the words of BROWSER, so the lister receives its output path
         // first and the address as one more argument.
         auto r = openBrowser("http://127.0.0.1:9/");
         ::unsetenv("BROWSER");
         return r;
       }},
      {"startDetachedScript",
       [&](const fs::path& out) -> Result<void> {
         const fs::path script = dir / "script.sh";
         // exec replaces the shell, so the list shows what the script's own process holds. The
         // single quotes keep a path with spaces in one piece.
         vl::test::writeFile(script, "exec '" + lister + "' '" + out.string() + "'\n");
         return startDetachedScript(script);
       }},
  };
  for (const auto& p : paths) {
    SCOPED_TRACE(p.name);
    const fs::path out = dir / (p.name + ".txt");
    auto r = p.start(out);
    ASSERT_TRUE(r) << r.error().message();
    // Not every way of starting waits for the lister to end, so its file may appear only after
    // start has returned.
    ASSERT_TRUE(eventually([&] { return fs::exists(out); }));
    // An exact match works in both directions: a leaked descriptor would add a number, and a
    // closed standard stream would remove one.
    EXPECT_EQ(readFile(out), "0 1 2\n");
  }
  for (auto& c : children) EXPECT_TRUE(c->wait().success);
}

TEST(Descriptors, OpenersSetCloseOnExec) {
  TempDir dir;
  vl::test::writeFile(dir / "a.txt", "text");
  std::FILE* f = sys::openStdioFile(dir / "a.txt", "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(closeOnExec(::fileno(f)));
  std::fclose(f);
  // The x in the mode demands a new file, so this name must not exist in the directory yet.
  f = sys::openStdioFile(dir / "b.txt", "wbx");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(closeOnExec(::fileno(f)));
  std::fclose(f);

  auto in = sys::openReadStream(dir / "a.txt");
  ASSERT_NE(in, nullptr);
  std::string text;
  *in >> text;
  EXPECT_EQ(text, "text");
  // A failed open gives null and leaves the cause in errno for the caller.
  EXPECT_EQ(sys::openReadStream(dir / "missing"), nullptr);
  EXPECT_EQ(errno, ENOENT);

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A plain socket starts without the flag, so the check after the call shows that
  // keepFromChildren set it.
  ASSERT_FALSE(closeOnExec(fd));
  sys::keepFromChildren(fd);
  EXPECT_TRUE(closeOnExec(fd));
  ::close(fd);

  // The sweep, for descriptors a library keeps to itself.
  LeakyDescriptors leaky(dir.path());
  // The call is given no list: it has to find the descriptors opened just above by itself.
  sys::keepAllFromChildren();
  for (int held : leaky.fds) EXPECT_TRUE(closeOnExec(held)) << held;
}

}  // namespace
}  // namespace vl::platform
