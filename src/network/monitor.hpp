#pragma once

// Watches connectivity (a probe URL), the local IPv4 address and the kind of
// link, and tells its callbacks when any of them changes.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "config/config.hpp"
#include "network/tasks.hpp"
#include "platform/netif.hpp"
#include "platform/proxy.hpp"
#include "sys/shared_mutex.hpp"

namespace vl::network {

using namespace std::chrono_literals;

// "wifi", "ethernet", "cellular" or "unknown".
using NetworkType = std::string;
inline constexpr const char* kWifi = "wifi";
inline constexpr const char* kEthernet = "ethernet";
inline constexpr const char* kCellular = "cellular";
inline constexpr const char* kUnknown = "unknown";

struct NetworkState {
  NetworkType Type = kUnknown;
  bool Connected = false;
  std::string IP;           // empty when there is none
  json::Time LastChanged;   // the zero time until the first change
};

// The record form of the log: {Type:wifi Connected:true IP:... LastChanged:...}
std::string formatState(const NetworkState& s);
// A time in the default textual form: "2026-12-15 07:02:00.5 +0100".
std::string formatTimeDefault(const json::Time& t);

using ChangeCallback = std::function<void(NetworkState oldState, NetworkState newState)>;

// Case-sensitive substring test of the name rules.
bool contains(std::string_view s, std::string_view substr);
bool containsHelper(std::string_view s, std::string_view substr);

// The link kind of the first up, non-loopback interface that is recognised:
// what the OS says about the device, then the name rules, then a physical
// Ethernet device. Unrecognised interfaces are passed over.
NetworkType detectNetworkType(const std::vector<platform::NetInterface>& ifs);
// The first non-loopback IPv4 address (IPv4-mapped IPv6 included) in
// dotted form, or "".
std::string getLocalIP(const std::vector<platform::InterfaceAddress>& addrs);

struct MonitorOptions {
  std::string testURL = config::kDefaultProbeURL;
  Clock::duration checkInterval = 5s;
  // Overall limit of one probe request.
  Clock::duration probeTimeout = 5s;
  // The system's proxy settings: behind a proxy the probe goes through it.
  std::shared_ptr<platform::SystemProxy> systemProxy;
  // Least time between a check and one prompted by an OS change notice.
  Clock::duration changeDebounce = 500ms;

  // OS facts; tests replace them.
  std::function<Result<std::vector<platform::NetInterface>>()> listInterfaces =
      platform::listNetInterfaces;
  std::function<Result<std::vector<platform::InterfaceAddress>>()> listAddresses =
      platform::listInterfaceAddresses;
  // Sets up the change notices; none (polling only) when empty or failing.
  std::function<Result<std::unique_ptr<platform::NetChangeWatch>>(std::function<void()>)>
      watchChanges = platform::watchNetChanges;
  std::function<json::Time()> now = json::Time::now;
};

class Monitor {
 public:
  explicit Monitor(MonitorOptions opts = {});
  ~Monitor();  // stops the loop and waits for callbacks still running
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Replaces the callbacks; any may be empty. Call before Start.
  void SetCallbacks(ChangeCallback onNetworkChange, std::function<void()> onDisconnect,
                    std::function<void()> onReconnect);
  // Starts the loop: one check at once, then one per interval and one soon
  // after each OS change notice.
  void Start();
  // Ends the loop; a check under way finishes first. Safe to repeat.
  void Stop();
  NetworkState GetState() const;

  // Internal steps, public for the tests.
  void checkNetwork();
  std::pair<bool, std::string> testConnectivity();
  std::string getLocalIP();
  NetworkType detectNetworkType();

 private:
  void monitorLoop();
  void noticeChange();

  MonitorOptions opts_;

  mutable sys::SharedMutex mu_;  // the state, lastIP and the callbacks
  NetworkState currentState_;
  std::string lastIP_;
  ChangeCallback onNetworkChange_;
  std::function<void()> onDisconnect_;
  std::function<void()> onReconnect_;

  std::mutex lifeMu_;  // Start and Stop one at a time
  std::mutex loopMu_;  // the loop's wake-up reasons
  std::condition_variable loopCv_;
  bool stopRequested_ = false;
  bool changeNoticed_ = false;
  bool started_ = false;
  std::thread loop_;
  std::unique_ptr<platform::NetChangeWatch> watch_;

  CallbackTasks tasks_;
};

std::unique_ptr<Monitor> NewMonitor(MonitorOptions opts = {});

// The network-switch policy as a change callback: pauses on a switch from
// Wi-Fi or Ethernet to cellular (no resume), and on a change between two
// addresses pauses and resumes after a delay when the new state was
// connected.
struct PolicyOptions {
  Clock::duration autoResumeDelay = 5s;
  // Ending it drops pending auto-resumes (the server's context).
  Context ctx;
};
ChangeCallback PauseOnNetworkSwitch(std::function<void()> pause, std::function<void()> resume,
                                    PolicyOptions opts = {});

}  // namespace vl::network
