#include "updater/fetch.hpp"

namespace vl::updater {

Result<void> saveBody(httpc::Response& body, FilePtr out, const std::filesystem::path& path) {
  std::string buf(httpc::kMaxBlock, '\0');
  for (;;) {
    auto n = body.read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (auto w = writeBlock(out.get(), buf.data(), *n, path); !w) return w;
  }
  return closeFile(out, path);
}

}  // namespace vl::updater
