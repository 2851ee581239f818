#pragma once

// Starting a thread without exceptions: when the system refuses one (thread
// or memory limits), the caller gets the error as a value and can fail what
// it was doing instead of ending the process.

#include <functional>
#include <thread>

#include "common/error.hpp"

namespace vl {

// How a component starts its threads; an option so that a test can make
// the system refuse (the default is startThread).
using ThreadStarter = std::function<Result<std::thread>(std::function<void()>)>;

// "cannot start thread: Resource temporarily unavailable" when refused.
Result<std::thread> startThread(std::function<void()> fn);

}  // namespace vl
