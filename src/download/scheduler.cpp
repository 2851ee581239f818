#include <algorithm>
#include <deque>
#include <functional>
#include <set>

#include <fmt/ranges.h>

#include "common/id_list.hpp"
#include "common/log.hpp"
#include "download/manager.hpp"
#include "download/pipeline.hpp"

namespace vl::download {

std::vector<std::string> topologicalSort(const Manifest& manifest,
                                         const std::vector<std::string>& ids) {
  std::vector<std::string> order;
  std::set<std::string> visited;
  std::vector<std::string> walking;  // the keys on the way to the current one
  // A key is marked before its dependencies are walked, so a cycle is cut
  // where the walk meets a key already on its way; the cut is reported, as
  // the pipeline will refuse to wait around it.
  std::function<void(const std::string&)> visit = [&](const std::string& id) {
    if (!visited.insert(id).second) {
      if (auto at = std::find(walking.begin(), walking.end(), id); at != walking.end()) {
        std::vector<std::string> cycle(at, walking.end());
        cycle.push_back(id);
        logf("[DownloadManager] Dependency cycle cut: {}", fmt::join(cycle, " -> "));
      }
      return;
    }
    walking.push_back(id);
    if (manifest.Resources) {
      if (auto it = manifest.Resources->find(id);
          it != manifest.Resources->end() && it->second.DependsOn) {
        for (const auto& dep : *it->second.DependsOn) visit(dep);
      }
    }
    walking.pop_back();
    order.push_back(id);
  };
  for (const auto& id : ids) visit(id);
  return order;
}

Result<void> DownloadManager::Start(const Context& ctx, std::vector<std::string> ids) {
  if (ids.empty() && manifest_.Resources) {
    for (const auto& [key, res] : *manifest_.Resources) {
      if (res.Priority == "blocking") ids.push_back(key);
    }
  }

  std::vector<std::string> selected;
  for (const auto& id : ids) {
    if (!isInstalled(id)) selected.push_back(id);
  }
  if (selected.empty()) {
    logf("[DownloadManager] All resources already completed");
    return {};
  }

  auto order = topologicalSort(manifest_, selected);
  logf("[DownloadManager] Download order: {}", idListText(order));

  auto report = [&](const std::string& id, const Result<void>& r) {
    if (!r) {
      logf("[DownloadManager] Download failed: {} - {}", id, r.error());
      notifyStatusChange(id, kStatusFailed);
      return;
    }
    logf("[DownloadManager] Download completed: {}", id);
  };
  // The next resource starts while the last one's "completed" record waits
  // for its save, so that records close together share one; each is
  // reported once saved, and the run ends when all are.
  std::deque<std::pair<std::string, StateFile::CommitPtr>> saving;
  auto reportSaved = [&](bool all) {
    while (!saving.empty() && (all || saving.front().second->done())) {
      report(saving.front().first, saving.front().second->wait());
      saving.pop_front();
    }
  };

  for (const auto& id : order) {
    if (auto err = ctx.err()) {
      reportSaved(true);
      return std::unexpected(*err);
    }
    logf("[DownloadManager] Starting download: {}", id);
    auto r = runResource(*this, ctx, id);
    if (!r) {
      report(id, fail(r.error()));
    } else if (*r) {
      saving.emplace_back(id, std::move(*r));
    } else {
      report(id, {});
    }
    reportSaved(false);
  }
  reportSaved(true);
  return {};
}

Result<void> DownloadManager::StartWithPriority(const Context& ctx, std::vector<std::string> ids,
                                                const std::string& priority) {
  logf("[Download] Starting on-demand download with {} priority: {}", priority, idListText(ids));
  return Start(ctx, std::move(ids));
}

}  // namespace vl::download
