#pragma once

// SHA-256 of a stream of blocks, hashed on a thread of its own: the writer
// only copies each block into a ring, so that on a machine with a spare core
// the digest of a download costs it almost no time.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.hpp"
#include "common/sha256.hpp"
#include "common/thread.hpp"

namespace vl::download {

class HashPipe {
 public:
  static constexpr std::size_t kDefaultRing = 512 << 10;
  // The hashing thread comes from `start`; see started().
  explicit HashPipe(std::size_t ringBytes = kDefaultRing,
                    const ThreadStarter& start = vl::startThread);
  ~HashPipe();
  HashPipe(const HashPipe&) = delete;
  HashPipe& operator=(const HashPipe&) = delete;

  // Whether the hashing thread could be started; update and finishHex
  // need it.
  Result<void> started() const;

  // Copies the bytes in; waits while the ring is full.
  void update(std::string_view data);
  // Waits until everything fed so far is hashed and returns its digest
  // (64 lower-case hexadecimal digits); the pipe then starts over.
  std::string finishHex();

 private:
  void run();

  const std::size_t cap_;
  std::unique_ptr<char[]> ring_;
  Sha256 sha_;  // used by the hashing thread, and by finishHex once drained

  std::mutex mu_;
  std::condition_variable cv_;
  // Stream positions: bytes copied in, and bytes hashed.
  std::uint64_t fed_ = 0;
  std::uint64_t hashed_ = 0;
  bool draining_ = false;
  bool stop_ = false;
  bool hasherWaits_ = false;
  bool feederWaits_ = false;

  std::optional<Error> startError_;
  std::thread thread_;
};

}  // namespace vl::download
