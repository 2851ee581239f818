// What the real launcher's children inherit: only standard input, output
// and error, while the launcher listens, holds a client connection and
// writes a download; and a child that outlives it leaves its port free.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/api_fixture.hpp"
#include "support/launcher_process.hpp"
#include "support/support.hpp"

namespace vl::server {
namespace {

namespace fs = std::filesystem;
using test::eventually;

struct OpenFd {
  std::string target;  // a path, "socket:[...]", ...
  bool closeOnExec = false;
};

// The process's descriptors above 2.
std::vector<OpenFd> openAbove2(pid_t pid) {
  std::vector<OpenFd> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    const std::string fd = e.path().filename().string();
    if (std::stoi(fd) <= 2) continue;
    OpenFd o{fs::read_symlink(e.path(), ec).string()};
    if (ec) continue;
    // "flags:\t02100002", octal; 02000000 is O_CLOEXEC.
    const std::string info = test::readFile(fmt::format("/proc/{}/fdinfo/{}", pid, fd));
    if (auto at = info.find("flags:"); at != std::string::npos)
      o.closeOnExec = (std::stoul(info.substr(at + 6), nullptr, 8) & 02000000) != 0;
    out.push_back(o);
  }
  return out;
}

std::string describe(const std::vector<OpenFd>& fds) {
  std::string s;
  for (const auto& f : fds) s += f.target + (f.closeOnExec ? " (close-on-exec)\n" : " (INHERITED)\n");
  return s;
}

std::size_t countContaining(const std::vector<OpenFd>& v, std::string_view part) {
  return static_cast<std::size_t>(std::count_if(
      v.begin(), v.end(), [&](const auto& f) { return f.target.find(part) != std::string::npos; }));
}

// True when nothing listens on the port any more.
bool portFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(LauncherDescriptors, ChildrenSeeOnlyTheStandardStreamsAndLeaveThePortFree) {
  test::TempDir root;
  test::TempDir logs;
  test::TestHttpServer files;
  const std::string large = test::patternBody(2 << 20, 3);
  test::Behavior stall{.stallAfter = 256 * 1024, .blockSize = 16 * 1024};
  files.addBody("/slow.bin", large, stall);

  fs::copy_file(VL_LAUNCHER_EXE, root / "velloran-launcher");
  const int port = test::freePort();
  test::writeFile(root / "config" / "settings.json", fmt::format(R"({{"port": {}}})", port));
  // Post-install commands run without a shell: one lists its descriptors,
  // one leaves a process behind that outlives the launcher.
  const fs::path sleeperPid = root / "sleeper.pid";
  test::writeFile(root / "outlive.sh",
                  fmt::format("#!/bin/sh\nsleep 120 </dev/null >/dev/null 2>&1 &\necho $! > '{}'\n",
                              sleeperPid.string()));
  fs::permissions(root / "outlive.sh", fs::perms::owner_all);
  nlohmann::json manifest = nlohmann::json::parse(
      test::manifestJson({{.key = "slow", .urls = {files.url("/slow.bin")}, .body = large}}));
  manifest["resources"]["lister"] = {{"id", "lister"}, {"post_install", VL_FD_LIST_EXE}};
  manifest["resources"]["outlive"] = {{"id", "outlive"}, {"post_install", "outlive.sh"}};
  test::writeFile(root / "manifest.json", manifest.dump());
  auto logText = [&] {
    return test::readFile(logs / "stdout.txt") + test::readFile(logs / "stderr.txt");
  };

  // The browser opener is a child too; it runs once the launcher listens.
  const fs::path browserFds = root / "browser-fds.txt";
  std::optional<test::LauncherProcess> launcher;
  launcher.emplace(root / "velloran-launcher", std::vector<std::string>{}, logs.path(),
                   std::vector<std::string>{
                       fmt::format("BROWSER={} {}", VL_FD_LIST_EXE, browserFds.string())});
  const pid_t pid = launcher->pid();
  ASSERT_TRUE(eventually([&] { return fs::exists(browserFds); })) << logText();
  EXPECT_EQ(test::readFile(browserFds), "0 1 2\n");

  // A client connection held open, and a download part-way through.
  int idle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto r = test::httpRequest(static_cast<std::uint16_t>(port), "POST", "/api/download/start", {},
                             R"({"resource_ids": ["slow"]})");
  ASSERT_TRUE(r && r->status == 200) << logText();
  const std::string partial = (root / "files" / "slow.bin").string();
  ASSERT_TRUE(eventually([&] {
    auto fds = openAbove2(pid);
    // The file being written, the listener, the held client and curl's
    // connection to the file server.
    return countContaining(fds, partial) > 0 && countContaining(fds, "socket:") >= 3;
  })) << describe(openAbove2(pid)) << logText();
  const auto held = openAbove2(pid);
  EXPECT_TRUE(std::all_of(held.begin(), held.end(), [](const auto& f) { return f.closeOnExec; }))
      << describe(held);

  // A post-install command run through the download API.
  r = test::httpRequest(static_cast<std::uint16_t>(port), "POST", "/api/download/on-demand", {},
                        R"({"resource_id": "lister", "sync": true})");
  ASSERT_TRUE(r) << logText();
  EXPECT_EQ(r->status, 200) << r->body << logText();
  EXPECT_NE(logText().find("[PostInstall] Success: 0 1 2\n"), std::string::npos) << logText();

  // A process left behind by a post-install command keeps running after
  // the launcher ends, and must not keep its port.
  r = test::httpRequest(static_cast<std::uint16_t>(port), "POST", "/api/download/on-demand", {},
                        R"({"resource_id": "outlive", "sync": true})");
  ASSERT_TRUE(r && r->status == 200) << logText();
  ASSERT_TRUE(eventually([&] { return !test::readFile(sleeperPid).empty(); })) << logText();
  const pid_t sleeper = std::stoi(test::readFile(sleeperPid));
  ::close(idle);
  stall.release.fire();
  launcher->kill(SIGTERM);
  launcher.reset();
  EXPECT_EQ(::kill(sleeper, 0), 0) << "the left-behind process ended with the launcher";
  EXPECT_TRUE(eventually([&] { return portFree(port); }))
      << describe(openAbove2(sleeper)) << logText();
  ::kill(sleeper, SIGKILL);
}

}  // namespace
}  // namespace vl::server
