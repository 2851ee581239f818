#pragma once

// std::shared_mutex made ready on the thread that constructs it. The
// mingw-w64 runtime sets its lock up lazily at the first use, and two
// threads whose first uses meet can hang for good (seen under Wine with a
// lock first taken by a reader and a writer at once).

#include <shared_mutex>

namespace vl::sys {

class SharedMutex : public std::shared_mutex {
 public:
  SharedMutex() {
    lock();
    unlock();
  }
};

}  // namespace vl::sys
