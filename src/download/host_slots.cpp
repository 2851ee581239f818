/*
 * Counts the connections in use per host under one mutex: acquire grants what the cap leaves or
 * sleeps on a shared signal, and release returns slots and fires that signal to wake waiters of
 * whichever host, which then look again.
 */
#include "download/host_slots.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace vl::download {

Result<int> HostSlots::acquire(const Context& ctx, const std::string& host, int want) {
  want = std::max(want, 1);
  for (;;) {
    Signal freed;
    {
      std::lock_guard lk(mu_);
      // A new host starts at 0 and the cap is at least 1, so a first request gets at least one
      // slot. With cap 8, 6 used and want 4, the grant is 2.
      int& used = used_[host];
      if (int n = std::min(want, cap_ - used); n > 0) {
        used += n;
        return n;
      }
      // Taken under the lock, so a release between unlocking and waiting still fires this very
      // signal.
      freed = freed_;
    }
    if (auto w = waitSignal(ctx, freed); !w) return std::unexpected(w.error());
  }
}

void HostSlots::release(const std::string& host, int n) {
  std::lock_guard lk(mu_);
  auto it = used_.find(host);
  if (it == used_.end()) return;
  it->second = std::max(0, it->second - n);
  if (it->second == 0) used_.erase(it);
  freed_.fire();
  freed_ = Signal();
}

int HostSlots::inUse(const std::string& host) const {
  std::lock_guard lk(mu_);
  auto it = used_.find(host);
  return it == used_.end() ? 0 : it->second;
}

std::string HostSlots::hostOf(std::string_view url) {
  auto sep = url.find("://");
  std::size_t from = sep == std::string_view::npos ? 0 : sep + 3;
  return asciiLower(url.substr(0, url.find_first_of("/?#", from)));
}

}  // namespace vl::download
