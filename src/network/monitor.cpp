/*
 * Probes a URL at intervals and after OS change notices, and reports changes in reachability,
 * local IPv4 address or link kind. Start launches one loop thread; each pass runs checkNetwork,
 * which compares fresh findings with currentState_ and, on a difference, stores them and hands the
 * callbacks to tasks_. mu_ guards the state and the callbacks, loopMu_ the wake-up flags, and
 * lifeMu_ keeps Start and Stop apart. A monitor runs once: after Stop, Start does nothing.
 * PauseOnNetworkSwitch builds a change callback that pauses and resumes.
 */
#include "network/monitor.hpp"

#include <system_error>

#include "common/log.hpp"
#include "http/client/http_client.hpp"

namespace vl::network {

std::string formatTimeDefault(const json::Time& t) {
  // From "2026-12-15T07:02:00.5+01:00" to "2026-12-15 07:02:00.5 +0100".
  std::string s = json::formatRFC3339(t);
  s[10] = ' ';
  // UTC also gets a zone name: "2026-12-15T07:02:00Z" becomes "2026-12-15 07:02:00 +0000 UTC".
  if (s.back() == 'Z') {
    s.pop_back();
    return s + " +0000 UTC";
  }
  // A numeric offset is the last six characters; "+01:00" is taken as "+01" and "00", which drops
  // the colon.
  std::string off = s.substr(s.size() - 6);
  s.resize(s.size() - 6);
  return s + " " + off.substr(0, 3) + off.substr(4);
}

std::string formatState(const NetworkState& s) {
  return fmt::format("{{Type:{} Connected:{} IP:{} LastChanged:{}}}", s.Type, s.Connected, s.IP,
                     formatTimeDefault(s.LastChanged));
}

bool containsHelper(std::string_view s, std::string_view substr) {
  // Adding on the left avoids an unsigned subtraction that would wrap when substr is the longer
  // one. An empty substr matches at once.
  for (std::size_t i = 0; i + substr.size() <= s.size(); ++i) {
    if (s.substr(i, substr.size()) == substr) return true;
  }
  return false;
}

bool contains(std::string_view s, std::string_view substr) {
  return s.size() >= substr.size() && (s == substr || containsHelper(s, substr));
}

NetworkType detectNetworkType(const std::vector<platform::NetInterface>& ifs) {
  auto any = [](std::string_view name, std::initializer_list<std::string_view> pats) {
    for (auto p : pats)
      if (contains(name, p)) return true;
    return false;
  };
  for (const auto& ni : ifs) {
    if (!ni.up || ni.loopback) continue;
    switch (ni.kind) {
      case platform::DeviceKind::Wireless: return kWifi;
      case platform::DeviceKind::Wwan: return kCellular;
      case platform::DeviceKind::Ethernet: return kEthernet;
      // Leaves the switch, not the loop: only this kind goes on to the name rules.
      case platform::DeviceKind::Other: break;
    }
    // Wi-Fi first: "WLAN" also holds "LAN".
    if (any(ni.name, {"Wi-Fi", "Wireless", "WLAN"})) return kWifi;
    if (any(ni.name, {"Ethernet", "eth", "LAN"})) return kEthernet;
    if (any(ni.name, {"Cellular", "Mobile", "WWAN"})) return kCellular;
    // A physical device named "enp3s0" fits no pattern and still counts as Ethernet; a virtual one
    // with such a name is passed over.
    if (ni.physical) return kEthernet;
  }
  return kUnknown;
}

std::string getLocalIP(const std::vector<platform::InterfaceAddress>& addrs) {
  for (const auto& a : addrs) {
    const std::uint8_t* v4 = a.bytes.data();
    if (a.v6) {
      // The IPv4-mapped form is ten zero bytes, two 0xff bytes and then the IPv4 address in bytes
      // 12 to 15. The loopback test below runs on the unwrapped address, so it covers both forms.
      bool mapped = a.bytes[10] == 0xff && a.bytes[11] == 0xff;
      for (int i = 0; i < 10 && mapped; ++i) mapped = a.bytes[i] == 0;
      if (!mapped) continue;
      v4 = a.bytes.data() + 12;
    }
    if (v4[0] == 127) continue;
    return fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]);
  }
  return "";
}

Monitor::Monitor(MonitorOptions opts) : opts_(std::move(opts)) {}

std::unique_ptr<Monitor> NewMonitor(MonitorOptions opts) {
  return std::make_unique<Monitor>(std::move(opts));
}

Monitor::~Monitor() {
  // The loop ends first so that it can queue no more callbacks while wait runs. Destroying the
  // monitor from inside one of its own callbacks would wait for itself.
  Stop();
  tasks_.wait();
}

void Monitor::SetCallbacks(ChangeCallback onNetworkChange, std::function<void()> onDisconnect,
                           std::function<void()> onReconnect) {
  std::unique_lock lock(mu_);
  onNetworkChange_ = std::move(onNetworkChange);
  onDisconnect_ = std::move(onDisconnect);
  onReconnect_ = std::move(onReconnect);
}

NetworkState Monitor::GetState() const {
  std::shared_lock lock(mu_);
  return currentState_;
}

void Monitor::Start() {
  std::lock_guard life(lifeMu_);
  {
    std::lock_guard lock(loopMu_);
    if (started_ || stopRequested_) return;
    started_ = true;
  }
  // Set up before the thread exists: an early notice only sets changeNoticed_, which the loop
  // finds later.
  if (opts_.watchChanges) {
    auto w = opts_.watchChanges([this] { noticeChange(); });
    if (w) watch_ = std::move(*w);
    else logf("[Network] No change notices, checking every {}: {}",
              formatDuration(opts_.checkInterval), w.error());
  }
  try {
    loop_ = std::thread([this] { monitorLoop(); });
  } catch (const std::system_error& e) {
    logf("[Network] Cannot start the monitor: {}", e.what());
  }
}

void Monitor::Stop() {
  std::lock_guard life(lifeMu_);
  {
    std::lock_guard lock(loopMu_);
    stopRequested_ = true;
  }
  loopCv_.notify_all();
  // loopMu_ must be free here, since the loop takes it to see stopRequested_; joining with it held
  // would deadlock.
  if (loop_.joinable()) loop_.join();
  watch_.reset();
}

void Monitor::noticeChange() {
  {
    std::lock_guard lock(loopMu_);
    changeNoticed_ = true;
  }
  loopCv_.notify_all();
}

void Monitor::monitorLoop() {
  const auto interval = opts_.checkInterval;
  auto lastCheck = Clock::now();
  auto nextTick = lastCheck + interval;
  checkNetwork();
  for (;;) {
    {
      std::unique_lock lock(loopMu_);
      bool tick = false;
      for (;;) {
        if (stopRequested_) return;
        auto now = Clock::now();
        if (now >= nextTick) {
          tick = true;
          break;
        }
        // With a 5s interval and 500ms debounce, a notice 200ms after a check waits until 500ms,
        // while one after 3s is served at once. Further notices during the wait fold into the same
        // check, and the regular tick keeps its own schedule.
        auto noticeDue = lastCheck + opts_.changeDebounce;
        if (changeNoticed_ && now >= noticeDue) break;
        loopCv_.wait_until(lock, changeNoticed_ ? std::min(nextTick, noticeDue) : nextTick);
      }
      // This check covers every notice so far.
      changeNoticed_ = false;
      if (tick) {
        // At most one tick waits; the ones missed during a long check are dropped.
        auto now = Clock::now();
        while (nextTick <= now) nextTick += interval;
      }
    }
    lastCheck = Clock::now();
    checkNetwork();
  }
}

std::string Monitor::getLocalIP() {
  auto addrs = opts_.listAddresses();
  if (!addrs) return "";
  return network::getLocalIP(*addrs);
}

NetworkType Monitor::detectNetworkType() {
  auto ifs = opts_.listInterfaces();
  if (!ifs) return kUnknown;
  return network::detectNetworkType(*ifs);
}

std::pair<bool, std::string> Monitor::testConnectivity() {
  std::string ip = getLocalIP();
  httpc::Client client(
      httpc::ClientOptions{.timeout = opts_.probeTimeout, .systemProxy = opts_.systemProxy});
  auto res = client.send(Context::background(), httpc::Request{.method = "HEAD", .url = opts_.testURL, .headers = {}});
  // Only status 200 counts: a 204, or a request that fails or times out, reads as disconnected.
  // The address is returned either way.
  bool connected = res && (*res)->status() == 200;
  return {connected, ip};
}

void Monitor::checkNetwork() {
  // The probe runs without the lock, so a slow one never holds up GetState.
  auto [connected, ip] = testConnectivity();

  std::unique_lock lock(mu_);
  NetworkState oldState = currentState_;
  NetworkState newState{detectNetworkType(), connected, ip, opts_.now()};
  // LastChanged is left out of the comparison, as it differs on each pass. The first check
  // compares with the default state, so a monitor that starts online reports a change and a
  // reconnect.
  bool changed = newState.Connected != oldState.Connected || newState.IP != oldState.IP ||
                 newState.Type != oldState.Type;
  if (changed) {
    outf("[Network] State changed: {} -> {}\n", formatState(oldState), formatState(newState));
    currentState_ = newState;
    if (onNetworkChange_) {
      // The task gets its own copies of the callback and both states, so it needs no lock and
      // later checks cannot alter what it sees.
      tasks_.spawn([cb = onNetworkChange_, oldState, newState] { cb(oldState, newState); });
    }
    if (oldState.Connected && !newState.Connected) {
      if (onDisconnect_) tasks_.spawn(onDisconnect_);
    } else if (!oldState.Connected && newState.Connected) {
      if (onReconnect_) tasks_.spawn(onReconnect_);
    }
  }
  lastIP_ = ip;
}

ChangeCallback PauseOnNetworkSwitch(std::function<void()> pause, std::function<void()> resume,
                                    PolicyOptions opts) {
  return [pause = std::move(pause), resume = std::move(resume), opts](NetworkState oldState,
                                                                       NetworkState newState) {
    // Tested first and left by return: such a switch usually changes the address too, and would
    // otherwise be resumed by the rule below.
    if ((oldState.Type == kWifi || oldState.Type == kEthernet) && newState.Type == kCellular) {
      outf("[Network] Switching to cellular, pausing downloads...\n");
      pause();
      return;
    }
    // Losing or gaining an address does not count, as one side is then empty.
    if (!oldState.IP.empty() && !newState.IP.empty() && oldState.IP != newState.IP) {
      outf("[Network] IP changed, pausing downloads temporarily...\n");
      pause();
      // Decided by the state of this change; the monitor is not asked again.
      bool connected = newState.Connected;
      try {
        // The detached thread owns copies of what it uses and outlives this call; ending opts.ctx
        // during the delay makes it leave without resuming.
        std::thread([resume, connected, opts] {
          if (!sleepFor(opts.ctx, opts.autoResumeDelay)) return;
          if (!connected) return;
          outf("[Network] Auto-resuming downloads...\n");
          resume();
        }).detach();
      } catch (const std::system_error& e) {
        logf("[Network] Cannot start the auto-resume task: {}", e.what());
      }
    }
  };
}

}  // namespace vl::network
