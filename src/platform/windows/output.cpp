#include "platform/output.hpp"

namespace vl::platform {

// Not yet: a child on Windows keeps the launcher's console.
struct OutputCapture::State {};

Result<std::unique_ptr<OutputCapture>> OutputCapture::open(OnLine, std::size_t) {
  return fail("output capture is not available on this system");
}

OutputCapture::OutputCapture(std::unique_ptr<State> s) : s_(std::move(s)) {}
OutputCapture::~OutputCapture() = default;
int OutputCapture::childStdout() const { return -1; }
int OutputCapture::childStderr() const { return -1; }
Result<void> OutputCapture::start() { return fail("output capture is not available on this system"); }

}  // namespace vl::platform
