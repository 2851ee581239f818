#include "platform/ports.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace vl::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kListen = "0A";  // TCP_LISTEN in /proc/net/tcp

// Socket inodes listening on the port, from /proc/net/tcp or tcp6. Each
// line: "sl local_address rem_address st ... uid timeout inode"; the
// address ends in ":PORT" in hex.
bool listeners(const char* table, int port, std::set<std::string>& inodes) {
  std::ifstream in(table);
  if (!in) return false;
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
    if (!(f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode))
      continue;
    const auto colon = local.rfind(':');
    if (state != kListen || colon == std::string::npos) continue;
    if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port && inode != "0")
      inodes.insert(inode);
  }
  return true;
}

std::string programOf(const fs::path& proc) {
  std::error_code ec;
  const auto exe = fs::read_symlink(proc / "exe", ec);
  if (!ec && !exe.filename().empty()) return exe.filename().string();
  // Another user's process: its short name (at most 15 characters).
  std::string comm;
  std::getline(std::ifstream(proc / "comm"), comm);
  return comm;
}

}  // namespace

std::vector<PortHolder> portHolders(int port) {
  std::set<std::string> inodes;
  const bool v4 = listeners("/proc/net/tcp", port, inodes);
  const bool v6 = listeners("/proc/net/tcp6", port, inodes);
  if ((!v4 && !v6) || inodes.empty()) return {};

  // The processes with a descriptor on one of those sockets.
  std::set<std::string> targets;
  for (const auto& i : inodes) targets.insert("socket:[" + i + "]");
  std::vector<PortHolder> out;
  std::error_code ec;
  for (fs::directory_iterator p("/proc", ec), end; !ec && p != end; p.increment(ec)) {
    const std::string name = p->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fdEc;
    for (fs::directory_iterator fd(p->path() / "fd", fdEc); !fdEc && fd != end; fd.increment(fdEc)) {
      std::error_code linkEc;
      const auto target = fs::read_symlink(fd->path(), linkEc);
      if (linkEc || !targets.count(target.string())) continue;
      out.push_back(PortHolder{std::strtol(name.c_str(), nullptr, 10), programOf(p->path())});
      break;
    }
  }
  if (out.empty()) out.push_back(PortHolder{});
  return out;
}

std::string portRefusedReason(int port) {
  return port < 1024 ? "ports below 1024 need elevated privileges" : "a security policy forbids it";
}

}  // namespace vl::platform
