/*
 * Keeps a bounded, mutex-guarded history of log lines that writers append to and readers copy out,
 * and probes a loopback port by trying a TCP connection.
 */
#include "process/service_log.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vl::process {

void LogRing::add(LogLine l) {
  std::lock_guard lock(mu_);
  // Without this return, size 0 would equal capacity 0 and pop_front would run on an empty deque.
  if (capacity_ == 0) return;
  if (lines_.size() == capacity_) lines_.pop_front();
  lines_.push_back(std::move(l));
}

std::vector<LogLine> LogRing::lines() const {
  std::lock_guard lock(mu_);
  return {lines_.begin(), lines_.end()};
}

bool portAccepts(int port) {
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  for (const auto& addr : {ip::address_v4::loopback().to_string(), ip::address_v6::loopback().to_string()}) {
    ip::tcp::socket s(io);
    boost::system::error_code ec;
    // Loopback answers at once: refused or accepted, no wait.
    s.connect({ip::make_address(addr), static_cast<unsigned short>(port)}, ec);
    if (!ec) return true;
  }
  return false;
}

}  // namespace vl::process
