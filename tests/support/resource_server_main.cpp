// Serves a directory over HTTP with byte ranges, for demos and the checks
// under Wine; on 127.0.0.1 unless told another local address:
//   velloran-resource-server --root DIR --port N [--address A]

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "support/test_http_server.hpp"

int main(int argc, char** argv) {
  std::filesystem::path root;
  long port = -1;
  std::string address = "127.0.0.1";
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--root" && i + 1 < argc) {
      root = argv[++i];
    } else if (a == "--address" && i + 1 < argc) {
      address = argv[++i];
    } else if (a == "--port" && i + 1 < argc) {
      char* end = nullptr;
      port = std::strtol(argv[++i], &end, 10);
      if (*end != '\0') port = -1;
    } else {
      port = -1;
      break;
    }
  }
  if (root.empty() || port < 0 || port > 65535) {
    std::fprintf(stderr, "usage: velloran-resource-server --root DIR --port N [--address A]\n");
    return 2;
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) {
    std::fprintf(stderr, "velloran-resource-server: %s is not a directory\n", root.c_str());
    return 1;
  }
  try {
    vl::test::TestHttpServer server(static_cast<std::uint16_t>(port), address);
    server.serveDirectory(std::filesystem::absolute(root));
    std::printf("Serving %s on %s\n", root.c_str(), server.origin().c_str());
    std::fflush(stdout);
    vl::Signal().wait();  // until the process is killed
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velloran-resource-server: %s\n", e.what());
    return 1;
  }
}
