// The real launcher under pressure from a local client: thousands of idle
// connections with the usual desktop descriptor limit, and an oversized
// request body.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/api_fixture.hpp"
#include "support/launcher_process.hpp"

namespace vl::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

// A line of /proc/<pid>/status ("Threads", "VmHWM"...) as a number.
std::optional<long> procStatus(int pid, const std::string& key) {
  const std::string text = test::readFile(fmt::format("/proc/{}/status", pid));
  auto at = text.find("\n" + key + ":");
  if (at == std::string::npos) return std::nullopt;
  return std::stol(text.substr(at + key.size() + 2));
}

int connectTo(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The launcher in a fresh application root, started with a soft limit of
// `softFiles` descriptors (the hard limit stays as it is).
class Launcher {
 public:
  explicit Launcher(rlim_t softFiles) : port(static_cast<std::uint16_t>(test::freePort())) {
    fs::copy_file(VL_LAUNCHER_EXE, root / "velloran-launcher");
    test::writeFile(root / "config" / "settings.json", fmt::format(R"({{"port": {}}})", port));
    test::writeFile(root / "manifest.json", test::manifestJson({}));
    // The child inherits the limit; this process gets its own back at once.
    rlimit mine{};
    ::getrlimit(RLIMIT_NOFILE, &mine);
    rlimit low = mine;
    low.rlim_cur = std::min(softFiles, mine.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &low);
    proc.emplace(root / "velloran-launcher", std::vector<std::string>{}, logs.path(),
                 std::vector<std::string>{"BROWSER=/bin/true"});
    ::setrlimit(RLIMIT_NOFILE, &mine);
  }

  bool ready() {
    return eventually([&] {
      auto r = test::httpRequest(port, "GET", "/api/status");
      return r && r->status == 200;
    });
  }
  std::string logText() const { return test::readFile(logs / "stderr.txt"); }

  test::TempDir root;
  test::TempDir logs;
  std::uint16_t port;
  std::optional<test::LauncherProcess> proc;
};

class Sockets {
 public:
  ~Sockets() {
    for (int fd : fds) ::close(fd);
  }
  std::vector<int> fds;
};

TEST(LauncherLimits, ThousandsOfIdleConnectionsLeaveTheServerAnswering) {
  // This process holds the client ends.
  rlimit mine{};
  ::getrlimit(RLIMIT_NOFILE, &mine);
  if (mine.rlim_max != RLIM_INFINITY && mine.rlim_max < 2400)
    GTEST_SKIP() << "hard descriptor limit too low: " << mine.rlim_max;
  rlimit raised = mine;
  raised.rlim_cur = mine.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &raised);

  Launcher l(1024);
  ASSERT_TRUE(l.ready()) << l.logText();
  const int pid = l.proc->pid();

  Sockets idle;
  for (int i = 0; i < 2000; ++i) {
    int fd = connectTo(l.port);
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.fds.push_back(fd);
  }
  // Every one of them accepted and waiting for a request.
  ASSERT_TRUE(eventually([&] {
    auto n = std::distance(fs::directory_iterator(fmt::format("/proc/{}/fd", pid)),
                           fs::directory_iterator{});
    return n > 2000;
  })) << l.logText();

  const auto began = std::chrono::steady_clock::now();
  std::optional<Result<test::TestResponse>> answer;
  Signal done;
  std::thread asker([&] {
    answer = test::httpRequest(l.port, "GET", "/api/status");
    done.fire();
  });
  // Before the fix this never came while the idle ones stayed: no
  // descriptor was left to accept it. Their end lets the asker finish.
  const bool answered = done.waitFor(10s);
  const auto took = std::chrono::steady_clock::now() - began;
  for (int fd : idle.fds) ::shutdown(fd, SHUT_RDWR);
  asker.join();
  ASSERT_TRUE(answered) << l.logText();
  ASSERT_TRUE(*answer) << answer->error().message();
  EXPECT_EQ((*answer)->status, 200);
  std::cout << "[ measured ] /api/status beside 2000 idle connections: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";

  // No thread is tied to a connection.
  auto threads = procStatus(pid, "Threads");
  ASSERT_TRUE(threads);
  EXPECT_LT(*threads, 40);
  EXPECT_EQ(l.logText().find("Too many open files"), std::string::npos) << l.logText();
}

TEST(LauncherLimits, OversizedIdListIsRefusedWithoutBeingRead) {
  Launcher l(1024);
  ASSERT_TRUE(l.ready()) << l.logText();
  const int pid = l.proc->pid();
  auto peakBefore = procStatus(pid, "VmHWM");
  ASSERT_TRUE(peakBefore);

  // 12 MB of ids, declared up front and then sent, or sent in chunks.
  std::string ids = R"({"resource_ids":[)";
  for (int i = 0; ids.size() < 12'000'000; ++i) ids += fmt::format(R"("id-{:08}",)", i);
  ids.back() = ']';
  ids += "}";
  struct Case {
    const char* name;
    std::string head;
    std::string body;
  };
  const std::string start = fmt::format("POST /api/download/start HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n",
                                        l.port);
  std::string chunked;
  for (std::size_t at = 0; at < ids.size(); at += 1 << 20) {
    auto piece = ids.substr(at, 1 << 20);
    chunked += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  }
  chunked += "0\r\n\r\n";
  const Case cases[] = {
      {"declared length", start + fmt::format("Content-Length: {}\r\n\r\n", ids.size()), ids},
      {"chunked", start + "Transfer-Encoding: chunked\r\n\r\n", chunked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestClient client(l.port);
    ASSERT_TRUE(client.sendOnly(c.head));
    // The body goes out beside the reading; the server may stop taking it.
    std::thread sender([&] { (void)client.sendOnly(c.body); });
    auto r = client.readResponse();
    sender.join();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 413);
  }
  EXPECT_TRUE(test::httpRequest(l.port, "GET", "/api/status"));
  auto peakAfter = procStatus(pid, "VmHWM");
  ASSERT_TRUE(peakAfter);
  // Kilobytes: the 12 MB never sat in memory, let alone parsed.
  EXPECT_LT(*peakAfter - *peakBefore, 8 * 1024) << *peakBefore << " kB -> " << *peakAfter << " kB";
}

}  // namespace
}  // namespace vl::server
