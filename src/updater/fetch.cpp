/*
 * Sends a GET and copies the body of the answer to a file while hashing it. fetch comes first;
 * saveBody then takes the response and the open file through copyHashed, and cleans up if that
 * fails. One stall guard serves both steps and is armed only around the network calls.
 */
#include "updater/fetch.hpp"

#include <system_error>

#include "common/sha256.hpp"
#include "platform/platform.hpp"

namespace vl::updater {

namespace {

Result<std::string> copyHashed(httpc::Response& body, FilePtr& out, const std::filesystem::path& path,
                               std::int64_t maxBytes, download::StallGuard& guard) {
  Sha256 hash;
  std::string buf(httpc::kMaxBlock, '\0');
  std::int64_t total = 0;
  for (;;) {
    guard.arm();
    auto n = body.read(buf);
    // Disarmed before the block is written, so that a slow disk does not count as a stall.
    guard.disarm();
    if (!n) return fail(guard.explain(n.error()));
    if (*n == 0) break;
    total += static_cast<std::int64_t>(*n);
    // Tested before the write, so the file never grows past maxBytes: with a limit of 100 and 90
    // written, a block of 20 is dropped, while one of 10 still passes.
    if (total > maxBytes) return fail("larger than the declared {} bytes", maxBytes);
    hash.update(std::string_view(buf.data(), *n));
    if (auto w = writeBlock(out.get(), buf.data(), *n, path); !w) return fail(w.error());
  }
  if (auto r = closeFile(out, path); !r) return fail(r.error());
  return hash.finishHex();
}

}  // namespace

Result<std::unique_ptr<httpc::Response>> fetch(const httpc::Client& client, download::StallGuard& guard,
                                               const std::string& url) {
  if (auto r = guard.started(); !r) return fail(r.error());
  guard.arm();
  auto resp = client.send(guard.context(), getRequest(url));
  guard.disarm();
  if (!resp) return fail(guard.explain(resp.error()));
  return resp;
}

Result<std::string> saveBody(httpc::Response& body, FilePtr out, const std::filesystem::path& path,
                             std::int64_t maxBytes, download::StallGuard& guard) {
  auto sum = copyHashed(body, out, path, maxBytes, guard);
  if (!sum) {
    // A part of a file is of no use to the next attempt, and an oversized
    // one must not stay on the disk.
    out.reset();
    (void)platform::removeFile(path);
  }
  return sum;
}

}  // namespace vl::updater
