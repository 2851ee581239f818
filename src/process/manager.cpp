#include "process/manager.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "common/log.hpp"
#include "platform/ports.hpp"
#include "process/service_log.hpp"
#include "sys/text.hpp"

namespace vl::process {

namespace fs = std::filesystem;

namespace {

// Cancelling an entry ends its lifetime (and so a pending restart) and
// kills its current child with the child's group.
CancelFunc cancelOf(CancelFunc endLifetime, std::shared_ptr<platform::Child> child) {
  return [endLifetime = std::move(endLifetime), child = std::move(child)] {
    endLifetime();
    child->kill();
  };
}

}  // namespace

std::unique_ptr<Manager> Manager::NewManager(fs::path appRoot, Options opts) {
  return std::unique_ptr<Manager>(new Manager(std::move(appRoot), std::move(opts)));
}

Manager::Manager(fs::path root, Options opts) : appRoot(std::move(root)), opts_(std::move(opts)) {
  if (!opts_.print) opts_.print = [](std::string_view s) { outLine(s); };
}

Manager::~Manager() { StopAllAndWait(); }

void Manager::StopAllAndWait() {
  StopAll();
  std::vector<Watch> watches;
  {
    std::lock_guard lock(mu);
    watches.swap(watches_);
  }
  // Every child is dead and every pending restart cancelled, so each watch
  // task is about to return.
  for (auto& w : watches) w.thread.join();
}

void Manager::print(std::string_view line) const { opts_.print(line); }

Result<void> Manager::StartACEStepAPI(const fs::path& dir, int port) {
  platform::ChildCommand command;
  // The embedded interpreter sits where the installation's layout puts it,
  // whatever the OS; without it, uv runs the project.
  const fs::path python = dir / "python_embeded" / "python.exe";
  std::error_code ec;
  const auto st = fs::status(python, ec);
  if (!ec && st.type() != fs::file_type::not_found) {
    command.program = sys::fromPath(python);
    command.args = {"acestep/api_server.py", fmt::format("--port={}", port)};
  } else {
    command.program = "uv";
    command.args = {"run", "acestep-api", fmt::format("--port={}", port)};
  }
  command.dir = dir;
  command.env = serviceEnvironment({});
  return start("acestep-api", "ACE-Step API", "failed to start ACE-Step API", std::move(command), port);
}

std::vector<std::string> Manager::serviceEnvironment(std::vector<std::string> overrides) const {
  auto proxies = platform::proxyEnvironment(opts_.systemProxy.get());
  overrides.insert(overrides.begin(), proxies.begin(), proxies.end());
  return platform::environmentWith(overrides);
}

Result<void> Manager::StartUIBackend(const fs::path& dir, int port) {
  platform::ChildCommand command;
  command.program = "npx";
  command.args = {"tsx", "src/index.ts"};
  command.dir = dir;
  command.env = serviceEnvironment({fmt::format("PORT={}", port)});
  return start("ui-backend", "UI Backend", "failed to start UI backend", std::move(command), port);
}

Result<void> Manager::StartUIFrontend(const fs::path& dir, int port) {
  platform::ChildCommand command;
  command.program = "npx";
  command.args = {"vite", "--port", std::to_string(port), "--host", "0.0.0.0"};
  command.dir = dir;
  command.env = serviceEnvironment({});
  return start("ui-frontend", "UI Frontend", "failed to start UI frontend", std::move(command), port);
}

Result<void> Manager::start(const std::string& key, const std::string& name,
                            const std::string& failPrefix, platform::ChildCommand command, int port) {
  reportPortHolder(key, port);
  Signal announced;
  Result<void> r = startLocked(key, name, failPrefix, std::move(command), port, announced);
  if (r) notifyState(key, "starting");
  announced.fire();
  return r;
}

Result<void> Manager::startLocked(const std::string& key, const std::string& name,
                                  const std::string& failPrefix, platform::ChildCommand command, int port,
                                  Signal announced) {
  std::lock_guard lock(mu);
  auto existing = processes.find(key);
  if (existing != processes.end() && existing->second.Running)
    return fail("{} already running", key);

  auto [lifetime, endLifetime] = withCancel(Context::background());
  // The program is resolved once, so a restart runs the very same file.
  auto program = platform::lookPath(command.program);
  if (!program) {
    endLifetime();
    return fail(Error::wrap(program.error(), "{}: {}", failPrefix, program.error()));
  }
  command.program = *program;
  std::unique_ptr<platform::OutputCapture> output;
  auto child = spawnCaptured(key, command, output);
  if (!child) {
    endLifetime();
    return fail(Error::wrap(child.error(), "{}: {}", failPrefix, child.error()));
  }

  // An ended entry is replaced; a restart it was waiting for is dropped.
  if (existing != processes.end()) existing->second.Cancel();
  ProcessInfo info;
  info.Name = name;
  info.Cmd = Command{std::move(command), *child};
  info.Cancel = cancelOf(endLifetime, *child);
  info.Running = true;
  info.lifetime = lifetime;
  info.endLifetime = endLifetime;
  info.started = Clock::now();
  info.port = port;
  info.state = "starting";
  processes[key] = std::move(info);

  if (auto w = startWatch(key, *child, std::move(output), announced); !w) {
    processes[key].Cancel();
    processes.erase(key);
    return fail(Error::wrap(w.error(), "{}: {}", failPrefix, w.error()));
  }
  if (auto w = startReadiness(key, *child, announced); !w)
    print(fmt::format("[Process] {}: {}\n", key, w.error()));
  return {};
}

// A program already on the service's port (often a service left from an
// earlier run) makes it fail; say which one, on the console and in the
// service's log, and start the service all the same.
void Manager::reportPortHolder(const std::string& key, int port) {
  std::shared_ptr<LogRing> ring;
  {
    std::lock_guard lock(mu);
    auto it = processes.find(key);
    if (port <= 0 || (it != processes.end() && it->second.Running)) return;
    auto& r = logs_[key];
    if (!r) r = std::make_shared<LogRing>(opts_.logLines);
    ring = r;
  }
  const auto holder = platform::portHolder(port);
  if (!holder) return;
  const std::string text = platform::portInUseMessage(port, *holder);
  print(fmt::format("[Process] {}: {}\n", key, text));
  LogLine l{"launcher", text, std::chrono::system_clock::now()};
  ring->add(l);
  if (opts_.onLog) opts_.onLog(key, l);
}

Result<std::shared_ptr<platform::Child>> Manager::spawnCaptured(
    const std::string& key, const platform::ChildCommand& command,
    std::unique_ptr<platform::OutputCapture>& output) {
  auto& ring = logs_[key];
  if (!ring) ring = std::make_shared<LogRing>(opts_.logLines);
  auto capture = platform::OutputCapture::open(
      [this, key, ring](std::string_view stream, std::string_view text) {
        LogLine l{std::string(stream), std::string(text), std::chrono::system_clock::now()};
        // The console still shows everything, on the stream it came on.
        if (l.stream == "stderr")
          fmt::print(stderr, "{}\n", text);
        else
          outLine(fmt::format("{}\n", text));
        ring->add(l);
        if (opts_.onLog) opts_.onLog(key, l);
      });
  if (!capture) return spawner_.spawn(command);  // the console's streams, as before
  platform::ChildCommand withPipes = command;
  withPipes.stdoutFd = (*capture)->childStdout();
  withPipes.stderrFd = (*capture)->childStderr();
  auto child = spawner_.spawn(withPipes);
  if (child && (*capture)->start()) output = std::move(*capture);
  return child;
}

Result<void> Manager::startReadiness(const std::string& key, std::shared_ptr<platform::Child> child,
                                     Signal announced) {
  Context lifetime = processes[key].lifetime;
  return startThread([this, key, child = std::move(child), lifetime, announced] {
    watchReadiness(key, child, lifetime, announced);
  });
}

void Manager::watchReadiness(std::string key, std::shared_ptr<platform::Child> child, Context lifetime,
                             Signal announced) {
  int port = 0;
  for (;;) {
    {
      std::lock_guard lock(mu);
      auto it = processes.find(key);
      if (it == processes.end() || it->second.Cmd.process != child || !it->second.Running) return;
      port = it->second.port;
    }
    if (port > 0 && portAccepts(port)) break;
    if (!sleepFor(lifetime, opts_.readyPollInterval)) return;
  }
  {
    std::lock_guard lock(mu);
    auto it = processes.find(key);
    if (it == processes.end() || it->second.Cmd.process != child || !it->second.Running) return;
    it->second.state = "ready";
  }
  announced.wait();
  notifyState(key, "ready");
}

void Manager::notifyState(const std::string& key, const std::string& state) const {
  if (opts_.onState) opts_.onState(key, state);
}

Result<void> Manager::startWatch(const std::string& key, std::shared_ptr<platform::Child> child,
                                 std::unique_ptr<platform::OutputCapture> output, Signal announced) {
  auto out = std::make_shared<std::unique_ptr<platform::OutputCapture>>(std::move(output));
  return startThread([this, key, child = std::move(child), out, announced] {
    monitorProcess(key, child, std::move(*out), announced);
  });
}

Result<void> Manager::startThread(std::function<void()> fn) {
  // Join the watch tasks that have ended, so the list stays short.
  for (auto it = watches_.begin(); it != watches_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = watches_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread t([fn = std::move(fn), done] {
      fn();
      done->store(true);
    });
    watches_.push_back(Watch{std::move(t), done});
  } catch (const std::system_error& e) {
    return fail("cannot start the watch task: {}", e.what());
  }
  return {};
}

void Manager::monitorProcess(std::string key, std::shared_ptr<platform::Child> child,
                             std::unique_ptr<platform::OutputCapture> output, Signal announced) {
  for (;;) {
    // 1. Wait for the end, without the lock; then take the last lines the
    // child wrote, so they are in the ring before the end is reported.
    const platform::ChildExit out = child->wait();
    output.reset();

    Context lifetime;
    Clock::duration delay{};
    std::string state;  // announced after the lock is released
    bool restart = false;
    {
      std::lock_guard lock(mu);
      auto it = processes.find(key);
      // Stopped by StopAll, or replaced by a newer start: not ours to report.
      if (it == processes.end() || it->second.Cmd.process != child) return;
      ProcessInfo& e = it->second;
      e.Running = false;
      if (out.success || out.description == "signal: killed") {
        print(fmt::format("[Process] {} stopped\n", key));
        e.state = "stopped";
      } else {
        print(fmt::format("[Process] {} exited with error: {}\n", key, out.description));
        e.state = "failed";
        if (Clock::now() - e.started >= opts_.stableRun) e.restarts = 0;
        if (e.restarts >= opts_.restartDelays.size()) {
          print(fmt::format("[Process] {} keeps failing, giving up\n", key));
        } else {
          delay = opts_.restartDelays[e.restarts];
          lifetime = e.lifetime;
          restart = true;
        }
      }
      state = e.state;
    }
    announced.wait();
    notifyState(key, state);
    if (!restart) return;

    // 2. Restart after the pause, unless StopAll or a new start of the
    // service cancels the entry first.
    for (;;) {
      if (!sleepFor(lifetime, delay)) return;
      {
        std::lock_guard lock(mu);
        auto it = processes.find(key);
        if (it == processes.end() || it->second.Cmd.process != child || lifetime.done()) return;
        ProcessInfo& e = it->second;
        print(fmt::format("[Process] Attempting to restart {}...\n", key));
        ++e.restarts;
        auto c = spawnCaptured(key, e.Cmd.command, output);
        announced = Signal();
        if (c) {
          child = *c;
          e.Cmd.process = child;
          e.Cancel = cancelOf(e.endLifetime, child);
          e.Running = true;
          e.started = Clock::now();
          e.state = "starting";
          if (auto w = startReadiness(key, child, announced); !w)
            print(fmt::format("[Process] {}: {}\n", key, w.error()));
        } else {
          print(fmt::format("[Process] {} could not be restarted: {}\n", key, c.error()));
          if (e.restarts >= opts_.restartDelays.size()) {
            print(fmt::format("[Process] {} keeps failing, giving up\n", key));
            return;
          }
          delay = opts_.restartDelays[e.restarts];
          continue;
        }
      }
      notifyState(key, "starting");
      announced.fire();
      break;  // watch the new child
    }
  }
}

void Manager::StopAll() {
  std::lock_guard lock(mu);
  for (auto& [key, e] : processes) {
    if (!e.Running) {
      e.Cancel();  // an ended child may still wait for its restart
      continue;
    }
    print(fmt::format("Stopping {}...\n", key));
    e.Cancel();
    e.Cmd.process->kill();
    e.Running = false;
  }
  processes = {};
}

std::map<std::string, std::string> Manager::GetStates() {
  std::lock_guard lock(mu);
  std::map<std::string, std::string> out;
  for (const auto& [key, e] : processes) out[key] = e.state;
  return out;
}

std::vector<LogLine> Manager::GetLogs(const std::string& key) {
  std::shared_ptr<LogRing> ring;
  {
    std::lock_guard lock(mu);
    if (auto it = logs_.find(key); it != logs_.end()) ring = it->second;
  }
  return ring ? ring->lines() : std::vector<LogLine>{};
}

std::map<std::string, bool> Manager::GetStatus() {
  std::lock_guard lock(mu);
  std::map<std::string, bool> out;
  for (const auto& [key, e] : processes) out[key] = e.Running;
  return out;
}

}  // namespace vl::process
