#pragma once

// A real nginx for tests, from /usr/sbin/nginx: its own prefix, pid file,
// logs and temporary paths in a folder of the test, on a port chosen free
// at run time. Under root its workers run as nobody, so the folder must be
// readable by all.
//
//   test::NginxProcess nginx(dir.path(), "server { listen 127.0.0.1:{port}; ... }");
//   ASSERT_TRUE(nginx.started()) << nginx.errors();

#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "support/launcher_process.hpp"
#include "support/support.hpp"

namespace vl::test {

class NginxProcess {
 public:
  static constexpr const char* kExe = "/usr/sbin/nginx";
  static bool available() { return ::access(kExe, X_OK) == 0; }

  // `httpBlock` goes inside http {}; every "{port}" in it becomes the port.
  NginxProcess(const std::filesystem::path& dir, const std::string& httpBlock)
      : dir_(dir), port_(freePort()) {
    std::string block = httpBlock;
    for (auto at = block.find("{port}"); at != std::string::npos; at = block.find("{port}")) {
      block.replace(at, 6, std::to_string(port_));
    }
    const std::string d = dir.string();
    writeFile(dir / "nginx.conf",
              fmt::format("{user}worker_processes 1;\n"
                          "daemon off;\n"
                          "pid {d}/nginx.pid;\n"
                          "error_log {d}/error.log warn;\n"
                          "events {{ worker_connections 256; }}\n"
                          "http {{\n"
                          "  access_log {d}/access.log;\n"
                          "  client_body_temp_path {d}/body;\n"
                          "  proxy_temp_path {d}/proxy;\n"
                          "  fastcgi_temp_path {d}/fastcgi;\n"
                          "  uwsgi_temp_path {d}/uwsgi;\n"
                          "  scgi_temp_path {d}/scgi;\n"
                          "{block}\n"
                          "}}\n",
                          fmt::arg("user", ::geteuid() == 0 ? "user nobody nogroup;\n" : ""),
                          fmt::arg("d", d), fmt::arg("block", block)));
    proc_ = std::make_unique<LauncherProcess>(
        kExe, std::vector<std::string>{"-p", d, "-c", (dir / "nginx.conf").string(), "-e",
                                       (dir / "error.log").string()},
        dir);
    // An nginx that cannot start (a bad line, a taken port) ends at once.
    eventually([&] { return !proc_->running() || acceptsOn(port_); }, std::chrono::seconds(10));
    started_ = proc_->running() && acceptsOn(port_);
  }

  // Stops nginx and its worker the orderly way.
  ~NginxProcess() {
    if (proc_ && proc_->running()) {
      proc_->signal(SIGTERM);
      if (!proc_->wait(std::chrono::seconds(10))) proc_->kill(SIGKILL);
    }
  }
  NginxProcess(const NginxProcess&) = delete;
  NginxProcess& operator=(const NginxProcess&) = delete;

  bool started() const { return started_; }
  int port() const { return port_; }
  std::string origin() const { return fmt::format("http://127.0.0.1:{}", port_); }
  std::string errors() const { return readFile(dir_ / "error.log") + proc_->err(); }

 private:
  std::filesystem::path dir_;
  int port_;
  std::unique_ptr<LauncherProcess> proc_;
  bool started_ = false;
};

}  // namespace vl::test
