/*
 * Helpers for scratch directories, whole-file reads and writes, loopback port probes, thread
 * counts, polling and captured log lines. The free functions keep no state between calls.
 * LogCapture does: its constructor sets a log observer that appends to a mutex-guarded list, its
 * readers copy or count under the same mutex, and its destructor clears the observer.
 */
#include "support/support.hpp"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/log.hpp"
#include "common/sha256.hpp"
#include "sys/descriptors.hpp"

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#endif

namespace vl::test {

TempDir::TempDir() {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    auto p = fs::temp_directory_path() / ("vl-test-" + std::to_string(rd()));
    // False means the name already exists, so the loop draws another number instead of adopting a
    // directory it did not create. Other failures throw from here.
    if (fs::create_directory(p)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create temp dir");
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of a destructor; what could
  // not be removed stays behind.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

int threadCount() {
  int n = 0;
#ifdef _WIN32
  // A thread snapshot covers the whole system whatever process id is passed, hence the owner check
  // in the loop.
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  THREADENTRY32 e{};
  e.dwSize = sizeof e;
  for (BOOL ok = ::Thread32First(snap, &e); ok; ok = ::Thread32Next(snap, &e))
    if (e.th32OwnerProcessID == ::GetCurrentProcessId()) ++n;
  ::CloseHandle(snap);
#else
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
#endif
  return n;
}

bool eventually(const std::function<bool()>& cond, std::chrono::steady_clock::duration limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it runs at least once even with a zero limit.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

int freePort() {
  namespace net = boost::asio;
  net::io_context io;
  // Port 0 lets the system choose. The acceptor closes on return, so another process can take the
  // port before the caller binds it.
  net::ip::tcp::acceptor a(io, net::ip::tcp::endpoint(net::ip::address_v4::loopback(), 0), false);
  return a.local_endpoint().port();
}

bool acceptsOn(int port) {
  namespace net = boost::asio;
  net::io_context io;
  net::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.open(net::ip::tcp::v4(), ec);
  if (ec) return false;
  sys::keepFromChildren(static_cast<std::intptr_t>(s.native_handle()));
  s.connect({net::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
  return !ec;
}

void writeFile(const fs::path& p, std::string_view content) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

LogCapture::LogCapture() {
  setLogObserver([s = s_](std::string_view line) {
    std::lock_guard lock(s->mu);
    s->lines.emplace_back(line);
  });
}

LogCapture::~LogCapture() { setLogObserver({}); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(s_->mu);
  return s_->lines;
}

int LogCapture::count(std::string_view line) const {
  std::lock_guard lock(s_->mu);
  int n = 0;
  for (const auto& l : s_->lines) n += (l == line);
  return n;
}

int LogCapture::countContaining(std::string_view part) const {
  std::lock_guard lock(s_->mu);
  int n = 0;
  for (const auto& l : s_->lines) n += (l.find(part) != std::string::npos);
  return n;
}

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finishHex();
}

}  // namespace vl::test
