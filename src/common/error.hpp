#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vl {

// Classes of error that callers branch on; most errors carry none.
enum class ErrorCode {
  none,
  canceled,           // "context canceled"
  deadline_exceeded,  // "context deadline exceeded"
  not_found,          // a file or directory that does not exist
  eof,                // end of a stream
  access_denied,      // the system refused (a reserved or privileged port)
};

// An error value: a message and, when it wraps another error, that cause.
// The message already contains the cause's text where the format put it.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorCode code = ErrorCode::none)
      : message_(std::move(message)), code_(code) {}

  // Wraps `cause`: the new message is formatted from `f` and `args`
  // (pass the cause itself as an argument where its text belongs).
  template <class... A>
  static Error wrap(const Error& cause, fmt::format_string<A...> f, A&&... args) {
    Error e(fmt::format(f, std::forward<A>(args)...));
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  const std::string& message() const noexcept { return message_; }
  const Error* cause() const noexcept { return cause_.get(); }
  ErrorCode code() const noexcept { return code_; }

  // True when this error or any error it wraps has the code.
  bool is(ErrorCode c) const noexcept {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->code_ == c) return true;
    }
    return false;
  }

 private:
  std::string message_;
  ErrorCode code_ = ErrorCode::none;
  std::shared_ptr<const Error> cause_;
};

template <class T = void>
using Result = std::expected<T, Error>;

template <class... A>
std::unexpected<Error> fail(fmt::format_string<A...> f, A&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<A>(args)...)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// An error from a failed system call: its message is strerror's text,
// prefixed the way file operations report themselves ("open /x: No such file or directory").
Error systemError(std::string_view op, std::string_view path, int errnum);

}  // namespace vl

template <>
struct fmt::formatter<vl::Error> : fmt::formatter<std::string_view> {
  auto format(const vl::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
