// The client over TLS against a real nginx: connections and TLS sessions
// kept between requests, and a CA of one's own through SSL_CERT_FILE.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/client/http_client.hpp"
#include "support/nginx_process.hpp"
#include "support/support.hpp"
#include "support/test_http_server.hpp"

namespace vl::httpc {
namespace {

namespace fs = std::filesystem;

// A CA and a certificate for 127.0.0.1 signed by it, made with the openssl
// command; false when that fails.
bool makeCertificates(const fs::path& dir) {
  test::writeFile(dir / "san.ext", "subjectAltName=IP:127.0.0.1\n");
  const std::string d = dir.string();
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string cmds[] = {
      fmt::format("openssl req -x509 {} -keyout {d}/ca.key -out {d}/ca.crt -days 2 "
                  "-subj /CN=test-ca", ec, fmt::arg("d", d)),
      fmt::format("openssl req {} -keyout {d}/srv.key -out {d}/srv.csr -subj /CN=127.0.0.1", ec,
                  fmt::arg("d", d)),
      fmt::format("openssl x509 -req -in {d}/srv.csr -CA {d}/ca.crt -CAkey {d}/ca.key "
                  "-CAcreateserial -out {d}/srv.crt -days 2 -extfile {d}/san.ext",
                  fmt::arg("d", d)),
  };
  // The order matters: the last command signs srv.csr with ca.crt and ca.key, which the first two
  // leave in the directory. The first failure ends the loop, and only the exit status tells, since
  // the output is discarded.
  for (const auto& c : cmds) {
    if (std::system((c + " >/dev/null 2>&1").c_str()) != 0) return false;
  }
  for (const char* f : {"srv.key", "srv.crt"}) ::chmod((dir / f).c_str(), 0644);
  return true;
}

class HttpClientTls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::NginxProcess::available()) GTEST_SKIP() << "no /usr/sbin/nginx: run scripts/setup.sh";
    ::chmod(dir_.path().c_str(), 0755);  // nginx's worker runs as nobody under root
    ASSERT_TRUE(makeCertificates(dir_.path()));
    test::writeFile(dir_ / "www" / "f.bin", body_);
    // Doubled braces come out of fmt as single ones, so "server {{" becomes "server {" and
    // "{{port}}" is still "{port}" in the text handed to NginxProcess.
    const std::string d = dir_.path().string();
    // Each request's connection and whether its TLS session was resumed.
    nginx_ = std::make_unique<test::NginxProcess>(
        dir_.path(), fmt::format("  log_format conns '$connection $ssl_session_reused';\n"
                                 "  server {{\n"
                                 "    listen 127.0.0.1:{{port}} ssl;\n"
                                 "    ssl_certificate {d}/srv.crt;\n"
                                 "    ssl_certificate_key {d}/srv.key;\n"
                                 "    ssl_protocols TLSv1.2 TLSv1.3;\n"
                                 "    ssl_session_cache shared:tls:1m;\n"
                                 "    access_log {d}/conns.log conns;\n"
                                 "    root {d}/www;\n"
                                 "  }}",
                                 fmt::arg("d", d)));
    ASSERT_TRUE(nginx_->started()) << nginx_->errors();
    // Copied into a string before the setenv below, which may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv("SSL_CERT_FILE")) saved_ = old;
    ::setenv("SSL_CERT_FILE", (dir_ / "ca.crt").c_str(), 1);
    // A proxy named in the environment could stand between the client and nginx, and the log would
    // then show the proxy's connections.
    for (const char* v : {"HTTPS_PROXY", "https_proxy"}) ::unsetenv(v);
  }
  void TearDown() override {
    if (saved_) ::setenv("SSL_CERT_FILE", saved_->c_str(), 1);
    else ::unsetenv("SSL_CERT_FILE");
  }

  std::string url() const { return fmt::format("https://127.0.0.1:{}/f.bin", nginx_->port()); }

  // (connection, "r" or ".") of every request logged so far.
  std::vector<std::pair<std::string, std::string>> logged() const {
    // A line "7 r" becomes ("7", "r"). nginx writes "r" for a resumed session and "." for a full
    // handshake. A last line without a newline is still taken, because substr stops at the end of
    // the text; a line without a space is dropped.
    std::vector<std::pair<std::string, std::string>> out;
    std::string all = test::readFile(dir_ / "conns.log");
    std::size_t at = 0;
    while (at < all.size()) {
      auto nl = all.find('\n', at);
      std::string line = all.substr(at, nl - at);
      at = nl == std::string::npos ? all.size() : nl + 1;
      auto sp = line.find(' ');
      if (sp != std::string::npos) out.emplace_back(line.substr(0, sp), line.substr(sp + 1));
    }
    return out;
  }

  // Declared before nginx_ and so destroyed after it: the server object goes before the directory
  // that holds its files.
  test::TempDir dir_;
  std::unique_ptr<test::NginxProcess> nginx_;
  std::optional<std::string> saved_;
  const std::string body_ = test::patternBody(10 * 1024);
};

// Six requests should leave six log lines: five on the first connection, each with ".", and the
// last on a second connection with "r".
TEST_F(HttpClientTls, RequestsReuseTheConnectionAndNewConnectionsResumeTheSession) {
  Client client({.connections = std::make_shared<ConnectionCache>()});
  auto fetch = [&] {
    auto r = client.send(Context::background(), {.url = url()});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) return std::unique_ptr<Response>();
    EXPECT_EQ((*r)->status(), 200);
    EXPECT_TRUE((*r)->readAll().value_or("") == body_);
    return std::move(*r);
  };
  // The returned response is dropped at the end of each round, which frees its connection for the
  // next one.
  for (int i = 0; i < 4; ++i) fetch();
  // Two held at once: the second needs a connection (and handle) of its
  // own, and resumes the TLS session the first one made.
  {
    // Still alive while b is fetched, so its connection cannot be handed out again.
    auto a = fetch();
    auto b = fetch();
  }
  // nginx may log a request slightly after the client has its whole answer, so the log is polled
  // until all six lines are there.
  ASSERT_TRUE(test::eventually([&] { return logged().size() == 6; }));
  auto log = logged();
  std::set<std::string> conns;
  for (const auto& [c, reused] : log) conns.insert(c);
  EXPECT_EQ(conns.size(), 2u);
  EXPECT_EQ(log.front().second, ".");
  EXPECT_EQ(log.back().second, "r");
  EXPECT_NE(log.back().first, log.front().first);
}

// Without the variable, the client has no reason to trust test-ca, so the handshake must fail.
// Looking for "certificate" in the message tells this from other failures, such as a refused
// connection.
TEST_F(HttpClientTls, AnUntrustedCertificateFailsTheRequest) {
  ::unsetenv("SSL_CERT_FILE");
  auto r = Client().send(Context::background(), {.url = url()});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace vl::httpc
