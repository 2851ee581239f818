#pragma once

// The bytes of a download on their way to the file and to SHA-256 at once.
// The network thread receives straight into a ring; one thread writes the
// ring to the file, another hashes it. The receiver waits only while the
// ring is full, the hasher never waits for the disk, and the file's final
// flush runs while the hasher finishes.

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.hpp"
#include "common/sha256.hpp"
#include "common/thread.hpp"

namespace vl::download {

class HashingWriter {
 public:
  static constexpr std::size_t kDefaultRing = 1 << 20;
  // Appends to `file` (unbuffered, positioned at `offset`, its end) until
  // destroyed; `path` names it in errors. Both threads come from `start`;
  // see started().
  HashingWriter(std::FILE* file, std::filesystem::path path, std::int64_t offset,
                std::size_t ringBytes = kDefaultRing, const ThreadStarter& start = vl::startThread);
  ~HashingWriter();  // writes what was received, then stops both threads
  HashingWriter(const HashingWriter&) = delete;
  HashingWriter& operator=(const HashingWriter&) = delete;

  // Whether both threads could be started; nothing else may be used
  // without them.
  Result<void> started() const;

  // Bytes already in the file before the stream: hashed, not written. Only
  // before the first commit.
  void hashPrefix(std::string_view data);
  // Free ring space to receive into, at most `max` bytes, contiguous; waits
  // while the ring is full. Empty once writing has failed (see finish).
  std::span<char> space(std::size_t max);
  // The first n bytes of the last space() now hold data.
  void commit(std::size_t n);
  // The error that stopped the writer, if any.
  std::optional<Error> writeError();
  // Ends the stream: waits until everything is written and hashed; with
  // `flush`, the file is flushed to disk meanwhile. The digest (64
  // lower-case hexadecimal digits), or the first write or flush error.
  Result<std::string> finish(bool flush);

 private:
  void writer();
  void hasher();
  std::size_t freeSpace() const;  // with mu_ held

  std::FILE* file_;
  const std::filesystem::path path_;
  const std::size_t cap_;
  std::unique_ptr<char[]> ring_;
  Sha256 sha_;  // the hasher's; the caller's before the first commit and after finish

  std::mutex mu_;
  std::condition_variable cv_;
  // Stream positions: bytes received, written and hashed.
  std::uint64_t fed_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t hashed_ = 0;
  std::int64_t fileOffset_;        // where written_ lands in the file
  std::int64_t writebackFrom_;     // the writer's: start of the range not yet handed to the disk
  bool ending_ = false;            // no more bytes will come
  bool flush_ = false;             // the writer flushes the file once all is written
  bool flushed_ = false;
  bool stop_ = false;
  std::optional<Error> error_;     // the writer's, or its flush's, or a refused start

  std::optional<Error> startError_;

  std::thread writer_;
  std::thread hasher_;
};

}  // namespace vl::download
