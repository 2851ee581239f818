#pragma once

// A child's standard output and error read line by line: two pipes whose
// write ends the child gets as its standard output and error, and one
// reader thread (on Windows named pipes read with overlapped I/O).

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "common/error.hpp"

namespace vl::platform {

class OutputCapture {
 public:
  // stream is "stdout" or "stderr"; a line comes without its line feed.
  // Runs on the reader thread.
  using OnLine = std::function<void(std::string_view stream, std::string_view line)>;

  // On failure the child keeps the launcher's own streams.
  static Result<std::unique_ptr<OutputCapture>> open(OnLine onLine, std::size_t maxLine = 16 * 1024);

  // Reads what the pipes already hold (a line cut short is delivered),
  // then stops and joins the reader.
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // The write ends, for ChildCommand::stdoutFd and stderrFd.
  int childStdout() const;
  int childStderr() const;
  // Once the child runs: closes the write ends here and reads until both
  // streams end (the child and all it started closed them) or destruction.
  Result<void> start();

  struct State;

 private:
  explicit OutputCapture(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace vl::platform
