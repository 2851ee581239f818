#include "download/hash_pipe.hpp"

#include <algorithm>
#include <cstring>

namespace vl::download {

namespace {
// The hashing thread wakes for this much at a time (or for what is left
// when the digest is asked for), not for every block.
constexpr std::uint64_t kBatch = 128 << 10;
}  // namespace

// The ring is left uninitialised: its pages are touched only as it fills.
HashPipe::HashPipe(std::size_t ringBytes, const ThreadStarter& start)
    : cap_(std::max<std::size_t>(ringBytes, kBatch)), ring_(new char[cap_]) {
  auto t = start([this] { run(); });
  if (t) thread_ = std::move(*t);
  else startError_ = t.error();
}

Result<void> HashPipe::started() const {
  if (startError_) return fail(Error::wrap(*startError_, "hash pipe: {}", *startError_));
  return {};
}

HashPipe::~HashPipe() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void HashPipe::update(std::string_view data) {
  while (!data.empty()) {
    std::size_t at = 0;
    std::size_t n = 0;
    {
      std::unique_lock lk(mu_);
      if (fed_ - hashed_ == cap_) {
        feederWaits_ = true;
        cv_.wait(lk, [&] { return fed_ - hashed_ < cap_; });
        feederWaits_ = false;
      }
      at = static_cast<std::size_t>(fed_ % cap_);
      std::size_t space = cap_ - static_cast<std::size_t>(fed_ - hashed_);
      n = std::min({data.size(), space, cap_ - at});
    }
    // [hashed_, fed_) is the hasher's; the free space is only written here.
    std::memcpy(ring_.get() + at, data.data(), n);
    data.remove_prefix(n);
    bool wake = false;
    {
      std::lock_guard lk(mu_);
      fed_ += n;
      wake = hasherWaits_ && fed_ - hashed_ >= kBatch;
    }
    if (wake) cv_.notify_all();
  }
}

std::string HashPipe::finishHex() {
  std::unique_lock lk(mu_);
  draining_ = true;
  cv_.notify_all();
  cv_.wait(lk, [&] { return hashed_ == fed_; });
  draining_ = false;
  // The hasher is idle until more is fed, so the digest is this thread's.
  return sha_.finishHex();
}

void HashPipe::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    hasherWaits_ = true;
    cv_.wait(lk, [&] {
      return stop_ || fed_ - hashed_ >= kBatch || (draining_ && fed_ != hashed_);
    });
    hasherWaits_ = false;
    if (stop_) return;
    const std::uint64_t from = hashed_;
    const std::uint64_t to = fed_;
    lk.unlock();
    for (std::uint64_t pos = from; pos < to;) {
      std::size_t at = static_cast<std::size_t>(pos % cap_);
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(to - pos, cap_ - at));
      sha_.update(std::string_view(ring_.get() + at, n));
      pos += n;
    }
    lk.lock();
    hashed_ = to;
    if (feederWaits_ || draining_) cv_.notify_all();
  }
}

}  // namespace vl::download
