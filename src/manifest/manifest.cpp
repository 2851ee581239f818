#include "manifest/manifest.hpp"

#include <cerrno>

#include "platform/descriptors.hpp"

namespace vl::manifest {

namespace {

Result<std::string> readWhole(const std::filesystem::path& path) {
  errno = 0;
  auto stream = platform::openReadStream(path);
  if (!stream) return fail(systemError("open", path.string(), errno != 0 ? errno : EIO));
  std::istream& in = *stream;
  std::string out;
  char buf[64 * 1024];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) out.append(buf, in.gcount());
  if (in.bad()) return fail(systemError("read", path.string(), errno != 0 ? errno : EIO));
  return out;
}

}  // namespace

Result<Manifest> Load(const std::filesystem::path& path) {
  auto text = readWhole(path);
  if (!text) return std::unexpected(text.error());
  Manifest m;
  if (auto r = json::decode(*text, m); !r) return std::unexpected(r.error());
  return m;
}

}  // namespace vl::manifest
