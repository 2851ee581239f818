#include "download/hashing_writer.hpp"

#include <algorithm>
#include <cstring>

#include "common/files.hpp"
#include "download/transfer_util.hpp"
#include "platform/platform.hpp"

namespace vl::download {

namespace {
// The threads wake for this much at a time (or for what is left at the
// end), not for every block.
constexpr std::uint64_t kBatch = 128 << 10;
}  // namespace

// The ring is left uninitialised: its pages are touched only as it fills.
HashingWriter::HashingWriter(std::FILE* file, std::filesystem::path path, std::int64_t offset,
                             std::size_t ringBytes, const ThreadStarter& start)
    : file_(file),
      path_(std::move(path)),
      cap_(std::max<std::size_t>(ringBytes, 2 * kBatch)),
      ring_(new char[cap_]),
      fileOffset_(offset),
      writebackFrom_(offset) {
  auto w = start([this] { writer(); });
  if (!w) {
    startError_ = w.error();
  } else {
    writer_ = std::move(*w);
    auto h = start([this] { hasher(); });
    if (h) {
      hasher_ = std::move(*h);
    } else {
      startError_ = h.error();
    }
  }
  if (startError_) {
    // The error stops whichever thread runs, and every call that would wait
    // for the threads.
    std::lock_guard lk(mu_);
    error_ = started().error();
  }
}

Result<void> HashingWriter::started() const {
  if (startError_) return fail(Error::wrap(*startError_, "hash pipe: {}", *startError_));
  return {};
}

HashingWriter::~HashingWriter() {
  {
    // Whatever was received goes to the file, as a direct write would have:
    // an attempt that breaks off is resumed from the file's length.
    std::unique_lock lk(mu_);
    ending_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return error_ || written_ == fed_; });
    stop_ = true;
  }
  cv_.notify_all();
  if (writer_.joinable()) writer_.join();
  if (hasher_.joinable()) hasher_.join();
}

void HashingWriter::hashPrefix(std::string_view data) { sha_.update(data); }

std::size_t HashingWriter::freeSpace() const {
  return cap_ - static_cast<std::size_t>(fed_ - std::min(written_, hashed_));
}

std::span<char> HashingWriter::space(std::size_t max) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return error_ || freeSpace() > 0; });
  if (error_) return {};
  const std::size_t at = static_cast<std::size_t>(fed_ % cap_);
  // [min(written, hashed), fed) belongs to the threads; the rest only to us.
  const std::size_t n = std::min({max, freeSpace(), cap_ - at});
  return {ring_.get() + at, n};
}

void HashingWriter::commit(std::size_t n) {
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    const std::uint64_t before = fed_;
    fed_ += n;
    // Wake a consumer that has caught up once a batch is waiting for it.
    wake = fed_ - written_ >= kBatch && before - written_ < kBatch;
    wake = wake || (fed_ - hashed_ >= kBatch && before - hashed_ < kBatch);
  }
  if (wake) cv_.notify_all();
}

std::optional<Error> HashingWriter::writeError() {
  std::lock_guard lk(mu_);
  return error_;
}

Result<std::string> HashingWriter::finish(bool flush) {
  std::unique_lock lk(mu_);
  ending_ = true;
  flush_ = flush;
  cv_.notify_all();
  cv_.wait(lk, [&] {
    return error_ || (hashed_ == fed_ && written_ == fed_ && (!flush_ || flushed_));
  });
  if (error_) return fail(*error_);
  return sha_.finishHex();
}

void HashingWriter::writer() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] {
      return stop_ || fed_ - written_ >= kBatch || (ending_ && fed_ != written_) ||
             (ending_ && flush_ && !flushed_ && fed_ == written_);
    });
    if (stop_) return;
    if (ending_ && fed_ == written_) {
      // Everything is written: the flush runs while the hasher finishes.
      lk.unlock();
      auto r = platform::syncContent(path_);
      lk.lock();
      if (!r && !error_) error_ = r.error();
      flushed_ = true;
      cv_.notify_all();
      continue;
    }
    const std::uint64_t from = written_;
    const std::uint64_t to = fed_;
    lk.unlock();
    Result<void> w;
    for (std::uint64_t pos = from; pos < to && w;) {
      const std::size_t at = static_cast<std::size_t>(pos % cap_);
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(to - pos, cap_ - at));
      w = writeBlock(file_, ring_.get() + at, n, path_);
      pos += n;
    }
    const std::int64_t end = fileOffset_ + static_cast<std::int64_t>(to);
    if (w && end - writebackFrom_ >= detail::kWritebackStep) {
      platform::startWriteback(file_, writebackFrom_, end - writebackFrom_);
      writebackFrom_ = end;
    }
    lk.lock();
    if (!w) {
      if (!error_) error_ = w.error();
      cv_.notify_all();
      return;
    }
    written_ = to;
    cv_.notify_all();
  }
}

void HashingWriter::hasher() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] {
      return stop_ || error_ || fed_ - hashed_ >= kBatch || (ending_ && fed_ != hashed_);
    });
    if (stop_ || error_) return;
    const std::uint64_t from = hashed_;
    const std::uint64_t to = fed_;
    lk.unlock();
    for (std::uint64_t pos = from; pos < to;) {
      const std::size_t at = static_cast<std::size_t>(pos % cap_);
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(to - pos, cap_ - at));
      sha_.update(std::string_view(ring_.get() + at, n));
      pos += n;
    }
    lk.lock();
    hashed_ = to;
    cv_.notify_all();
  }
}

}  // namespace vl::download
