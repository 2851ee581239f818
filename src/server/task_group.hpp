#pragma once

// Keeps count of the tasks that use the server (download runs, notification
// callbacks), so that it is torn down only after the last one has left.
// Held by shared pointer: callbacks that outlive the server still reach it
// and find it closed.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace vl::server {

class TaskGroup : public std::enable_shared_from_this<TaskGroup> {
 public:
  // Proof of membership; leaving is the destruction of the token.
  class Token {
   public:
    explicit Token(std::shared_ptr<TaskGroup> g) : g_(std::move(g)) {}
    Token(Token&& o) noexcept = default;
    Token& operator=(Token&&) = delete;
    Token(const Token&) = delete;
    ~Token() {
      if (g_) g_->leave();
    }

   private:
    std::shared_ptr<TaskGroup> g_;
  };

  // A token, or none once the group is closed.
  std::optional<Token> enter() {
    std::lock_guard lock(mu_);
    if (closed_) return std::nullopt;
    ++active_;
    return Token(shared_from_this());
  }

  // Turns newcomers away and waits for the members to leave.
  void closeAndWait() {
    std::unique_lock lock(mu_);
    closed_ = true;
    cv_.wait(lock, [&] { return active_ == 0; });
  }

 private:
  void leave() {
    std::lock_guard lock(mu_);
    if (--active_ == 0) cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int active_ = 0;
};

}  // namespace vl::server
