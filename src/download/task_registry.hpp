#pragma once

// The running pipeline runs by resource key: their tasks (what Pause and
// Resume reach) and the run slots that keep one run per key at a time.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "download/pause.hpp"

namespace vl::download {

// The registry entry of one running pipeline run.
struct DownloadTask {
  std::string ResourceID;
  CancelFunc Cancel;
  bool Paused = false;
  Signal PauseChan;
  Signal ResumeChan;
  // Written under the registry's lock and the task's own.
  std::shared_ptr<PauseController> pauseController;
  std::mutex mu;  // guards Paused, the two signals and pauseController
};

class TaskRegistry {
 public:
  // The registered task of a running download, or null.
  std::shared_ptr<DownloadTask> find(const std::string& id) const;
  // Registers a fresh task for a starting run (replacing any under the id).
  std::shared_ptr<DownloadTask> add(const std::string& id, CancelFunc cancel);
  // Removes the run's task; a task that has since replaced it stays.
  void remove(const std::string& id, const std::shared_ptr<DownloadTask>& task);
  // Attaches a chunked transfer's pause gate to the id's task, if registered.
  void attachPauseController(const std::string& id, std::shared_ptr<PauseController> pc);
  // The keys of the registered tasks.
  std::vector<std::string> ids() const;

  // One pipeline run per key at a time: waits until no other run holds the
  // key (or the context ends), then holds it until releaseRunSlot.
  Result<void> waitForRunSlot(const Context& ctx, const std::string& id);
  void releaseRunSlot(const std::string& id);
  // Whether a run holds the key's slot now.
  bool running(const std::string& id) const;
  // Fires at the next start or end of any run. Take it before looking at
  // what a run decides (a record, running()), then wait on it.
  Signal runsChanged() const;

 private:
  mutable std::mutex mu_;  // guards both maps; never held across a wait
  std::map<std::string, std::shared_ptr<DownloadTask>> tasks_;
  // Keys with a pipeline run under way; each signal fires when its run ends.
  std::map<std::string, Signal> runningRuns_;
  Signal runsChanged_;  // replaced by a fresh one each time it fires
};

}  // namespace vl::download
