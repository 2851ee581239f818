/*
 * Turns the exceptions thrown while starting a std::thread into error values, keeping the system's
 * own message when it refuses.
 */
#include "common/thread.hpp"

#include <new>
#include <system_error>

namespace vl {

Result<std::thread> startThread(std::function<void()> fn) {
  try {
    return std::thread(std::move(fn));
  } catch (const std::system_error& e) {
    return fail("cannot start thread: {}", e.code().message());
  } catch (const std::bad_alloc&) {
    return fail("cannot start thread: out of memory");
  }
}

}  // namespace vl
