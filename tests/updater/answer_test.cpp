// Whether the new launcher answers, as the update script asks it: directly,
// never through a proxy the environment names (one would answer for it),
// and only an answer that comes from the launcher it started.

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/detach.hpp"
#include "support/support.hpp"
#include "support/test_http_server.hpp"
#include "updater/script.hpp"

namespace vl::updater {
namespace {

using namespace std::chrono_literals;
using test::Behavior;
using test::TestHttpServer;

constexpr const char* kProxyVariables[] = {"ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy",
                                           "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"};

// The proxy variables as a test sets them, restored afterwards.
class ProxyVariables {
 public:
  explicit ProxyVariables(const std::vector<std::pair<std::string, std::string>>& set) {
    for (const char* name : kProxyVariables) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      ::unsetenv(name);
    }
    for (const auto& [name, value] : set) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ProxyVariables() {
    for (const char* name : kProxyVariables) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

std::string identity(long pid, const std::string& version) {
  return fmt::format(R"({{"pid":{},"version":"{}"}})", pid, version);
}

TEST(WaitForAnswer, OnlyTheLauncherItselfAnswers) {
  ProxyVariables none({});
  // The process to wait for: one that lives (this one), so that only an
  // answer ends the wait early.
  const long self = platform::currentProcessId();
  struct Case {
    const char* name;
    std::string body;
    Behavior behavior;
    long pid;
    const char* version;
    AnswerWait want;
  };
  const Case cases[] = {
      {"the process started", identity(self, "1.0.0"), {}, self, "1.1.0", AnswerWait::answered},
      {"the version installed", identity(1, "1.1.0"), {}, 0, "1.1.0", AnswerWait::answered},
      {"the old launcher", identity(1, "1.0.0"), {}, self, "1.1.0", AnswerWait::timedOut},
      {"another program", "<html>It works</html>", {}, self, "1.1.0", AnswerWait::timedOut},
      {"an error answer", identity(self, "1.1.0"), {.status = 502}, self, "1.1.0", AnswerWait::timedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer port;
    port.addBody("/api/launcher", c.body, c.behavior);
    EXPECT_EQ(waitForAnswer(port.url("/api/launcher"), 300ms, c.pid, c.version, 20ms), c.want);
    EXPECT_GE(port.requestCount("/api/launcher"), 1);
  }
}

// With every spelling of the proxy variables (and NO_PROXY naming only
// "localhost"), the launcher's address on 127.0.0.1 is asked directly: a
// proxy that answers 502, or even one that answers as the new launcher,
// cannot make a launcher that never listens look alive, and one that
// cannot be reached does not hide a launcher that answers.
TEST(WaitForAnswer, ProxyVariablesAreNeverUsed) {
  const long self = platform::currentProcessId();
  TestHttpServer failing;  // a proxy: every request answered 502
  failing.addBody("/api/launcher", "Bad Gateway", {.status = 502});
  TestHttpServer impostor;  // a proxy that answers for the launcher
  impostor.addBody("/api/launcher", identity(self, "1.1.0"));
  TestHttpServer launcher;
  launcher.addBody("/api/launcher", identity(self, "1.1.0"));
  const std::string nowhere = fmt::format("http://127.0.0.1:{}", test::freePort());
  const std::string silent = fmt::format("http://127.0.0.1:{}/api/launcher", test::freePort());

  struct Case {
    const char* name;
    std::string proxy;
    std::string url;
    AnswerWait want;
  };
  const Case cases[] = {
      {"a proxy answering 502", failing.origin(), silent, AnswerWait::timedOut},
      {"a proxy answering as the launcher", impostor.origin(), silent, AnswerWait::timedOut},
      {"an unreachable proxy", nowhere, launcher.url("/api/launcher"), AnswerWait::answered},
  };
  for (const char* variable : {"ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", variable, c.name));
      ProxyVariables set({{variable, c.proxy}, {"NO_PROXY", "localhost"}});
      EXPECT_EQ(waitForAnswer(c.url, 300ms, self, "1.1.0", 20ms), c.want);
    }
  }
  EXPECT_EQ(failing.requests().size(), 0u);
  EXPECT_EQ(impostor.requests().size(), 0u);
}

}  // namespace
}  // namespace vl::updater
