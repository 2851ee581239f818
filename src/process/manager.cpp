#include "process/manager.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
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

bool Manager::StopAllAndWait(std::optional<Clock::duration> limit) {
  StopAll();
  std::vector<Watch> watches;
  {
    std::lock_guard lock(mu);
    watches.swap(watches_);
  }
  // Every child has been told to die and every pending restart is
  // cancelled, so each watch task returns once its tree is gone (a process
  // stuck in the kernel can hold it: hence the limit).
  const auto deadline = limit ? std::optional(Clock::now() + *limit) : std::nullopt;
  std::vector<Watch> left;
  for (auto& w : watches) {
    if (deadline && !w.done.waitFor(std::max(Clock::duration::zero(), *deadline - Clock::now()))) {
      left.push_back(std::move(w));
      continue;
    }
    w.thread.join();
  }
  if (left.empty()) return true;
  std::lock_guard lock(mu);  // joined by a later call or the destructor
  for (auto& w : left) watches_.push_back(std::move(w));
  return false;
}

void Manager::print(std::string_view line) const { opts_.print(line); }

Result<void> Manager::StartACEStepAPI(const fs::path& dir, int port, const Context& ctx) {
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
  return start("acestep-api", "ACE-Step API", "failed to start ACE-Step API", std::move(command), port, ctx);
}

std::vector<std::string> Manager::serviceEnvironment(std::vector<std::string> overrides) const {
  auto proxies = platform::proxyEnvironment(opts_.systemProxy.get());
  overrides.insert(overrides.begin(), proxies.begin(), proxies.end());
  return platform::environmentWith(overrides);
}

Result<void> Manager::StartUIBackend(const fs::path& dir, int port, const Context& ctx) {
  platform::ChildCommand command;
  command.program = "npx";
  command.args = {"tsx", "src/index.ts"};
  command.dir = dir;
  command.env = serviceEnvironment({fmt::format("PORT={}", port)});
  return start("ui-backend", "UI Backend", "failed to start UI backend", std::move(command), port, ctx);
}

Result<void> Manager::StartUIFrontend(const fs::path& dir, int port, const Context& ctx) {
  platform::ChildCommand command;
  command.program = "npx";
  command.args = {"vite", "--port", std::to_string(port), "--host", "0.0.0.0"};
  command.dir = dir;
  command.env = serviceEnvironment({});
  return start("ui-frontend", "UI Frontend", "failed to start UI frontend", std::move(command), port, ctx);
}

Result<void> Manager::start(const std::string& key, const std::string& name,
                            const std::string& failPrefix, platform::ChildCommand command, int port,
                            const Context& ctx) {
  if (ctx.done()) return fail(*ctx.err());
  reportPortHolder(key, port);
  Signal announced;
  Result<void> r = startLocked(key, name, failPrefix, std::move(command), port, ctx, announced);
  if (r) notifyState(key, "starting");
  announced.fire();
  // A program missing from PATH or a missing folder: the page's log view
  // says so, not only the console.
  if (!r && r.error().message().starts_with(failPrefix)) tell(key, r.error().message());
  return r;
}

void Manager::tell(const std::string& key, const std::string& text) {
  std::shared_ptr<LogRing> ring;
  {
    std::lock_guard lock(mu);
    auto& r = logs_[key];
    if (!r) r = std::make_shared<LogRing>(opts_.logLines);
    ring = r;
  }
  LogLine l{"launcher", text, std::chrono::system_clock::now()};
  ring->add(l);
  if (opts_.onLog) opts_.onLog(key, l);
}

Result<void> Manager::startLocked(const std::string& key, const std::string& name,
                                  const std::string& failPrefix, platform::ChildCommand command, int port,
                                  const Context& ctx, Signal announced) {
  std::lock_guard lock(mu);
  // Checked under mu: a stop cancels the launch before it takes mu, so a
  // start either comes before the stop's kills or not at all.
  if (ctx.done()) return fail(*ctx.err());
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
  {
    std::lock_guard lock(mu);
    auto it = processes.find(key);
    if (port <= 0 || (it != processes.end() && it->second.Running)) return;
  }
  const auto holder = platform::portHolder(port);
  if (!holder) return;
  const std::string text = platform::portInUseMessage(port, *holder);
  print(fmt::format("[Process] {}: {}\n", key, text));
  tell(key, text);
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

namespace {

// Whether the service's own tree listens on the port: the holders' ids say
// so. Where the system cannot tell who holds it, a port that was closed
// during this run and now accepts counts as the service's.
bool listensInTree(const platform::Child& child, int port, bool closedDuringRun) {
  bool foreign = false;
  for (const auto& h : platform::portHolders(port)) {
    if (h.pid <= 0) continue;
    if (child.owns(h.pid)) return true;
    foreign = true;
  }
  return !foreign && closedDuringRun;
}

}  // namespace

void Manager::watchReadiness(std::string key, std::shared_ptr<platform::Child> child, Context lifetime,
                             Signal announced) {
  int port = 0;
  // Another program on the port (one left from an earlier run) answers
  // too: only the service's own listener makes it ready.
  bool closedDuringRun = false;
  for (;;) {
    {
      std::lock_guard lock(mu);
      auto it = processes.find(key);
      if (it == processes.end() || it->second.Cmd.process != child || !it->second.Running) return;
      port = it->second.port;
    }
    if (port > 0) {
      if (!portAccepts(port)) closedDuringRun = true;
      else if (listensInTree(*child, port, closedDuringRun)) break;
    }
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
    if (it->done.fired()) {
      it->thread.join();
      it = watches_.erase(it);
    } else {
      ++it;
    }
  }
  Signal done;
  try {
    std::thread t([fn = std::move(fn), done] {
      fn();
      done.fire();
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
    std::vector<std::string> said;  // for the service's log, after the lock
    bool restart = false;
    {
      std::lock_guard lock(mu);
      auto it = processes.find(key);
      // Stopped by StopAll, or replaced by a newer start: the launcher
      // asked for this end, and it is not ours to report.
      if (it == processes.end() || it->second.Cmd.process != child) return;
      // Any other end was not asked for, whatever its status or signal (a
      // kill from outside, the out-of-memory killer, a clean exit): the
      // service is gone while it was meant to run.
      ProcessInfo& e = it->second;
      e.Running = false;
      e.state = "failed";
      said.push_back(fmt::format("exited with error: {}", out.description));
      print(fmt::format("[Process] {} exited with error: {}\n", key, out.description));
      if (Clock::now() - e.started >= opts_.stableRun) e.restarts = 0;
      if (e.restarts >= opts_.restartDelays.size()) {
        print(fmt::format("[Process] {} keeps failing, giving up\n", key));
        said.push_back("keeps failing, giving up");
      } else {
        delay = opts_.restartDelays[e.restarts];
        lifetime = e.lifetime;
        restart = true;
      }
    }
    for (const auto& text : said) tell(key, text);
    announced.wait();
    notifyState(key, "failed");
    if (!restart) return;

    // 2. Restart after the pause, unless StopAll or a new start of the
    // service cancels the entry first.
    for (;;) {
      if (!sleepFor(lifetime, delay)) return;
      said.clear();
      bool givenUp = false;
      bool restarted = false;
      {
        std::lock_guard lock(mu);
        auto it = processes.find(key);
        if (it == processes.end() || it->second.Cmd.process != child || lifetime.done()) return;
        ProcessInfo& e = it->second;
        print(fmt::format("[Process] Attempting to restart {}...\n", key));
        said.push_back("Attempting to restart...");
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
          restarted = true;
          if (auto w = startReadiness(key, child, announced); !w)
            print(fmt::format("[Process] {}: {}\n", key, w.error()));
        } else {
          print(fmt::format("[Process] {} could not be restarted: {}\n", key, c.error()));
          said.push_back(fmt::format("could not be restarted: {}", c.error()));
          if (e.restarts >= opts_.restartDelays.size()) {
            print(fmt::format("[Process] {} keeps failing, giving up\n", key));
            said.push_back("keeps failing, giving up");
            givenUp = true;
          } else {
            delay = opts_.restartDelays[e.restarts];
          }
        }
      }
      for (const auto& text : said) tell(key, text);
      if (givenUp) return;
      if (!restarted) continue;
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
