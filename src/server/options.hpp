#pragma once

// The launcher server's settings, and the HTTP types every handler group
// uses.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "common/context.hpp"
#include "common/error.hpp"
#include "config/config.hpp"
#include "download/manager.hpp"
#include "http/server/http_server.hpp"
#include "http/server/message.hpp"
#include "http/server/router.hpp"
#include "manifest/manifest.hpp"
#include "network/monitor.hpp"
#include "network/throttler.hpp"
#include "network/traffic.hpp"
#include "process/manager.hpp"
#include "server/app_logs.hpp"
#include "server/progress_queue.hpp"
#include "server/task_group.hpp"
#include "updater/updater.hpp"

namespace vl::server {

// Request bodies of every API route; larger ones are answered 413 unread.
inline constexpr std::uint64_t kApiBodyLimit = 64 * 1024;

// The HTTP layer's types, as every API handler uses them.
using httpd::Handler;
using httpd::Request;
using httpd::Response;
using httpd::writeError;
using httpd::writeJSON;

// A handler of a handler group: `h` called on `self`.
template <class T>
Handler bindHandler(T* self, void (T::*h)(const Request&, Response&)) {
  return [self, h](const Request& q, Response& w) { (self->*h)(q, w); };
}

struct Options {
  // How long Stop waits for requests in progress.
  std::chrono::milliseconds shutdownTimeout{5000};
  // Port 0 (a free port chosen by the system) is refused unless set.
  bool allowEphemeralPort = false;
  httpd::HttpServerOptions http;
  // Timings and sizes of the download manager. The hub endpoints are taken
  // from the configuration.
  download::Options download;
  // Limit of a synchronous on-demand download.
  std::chrono::milliseconds onDemandTimeout = std::chrono::minutes(30);
  // A WebSocket client that takes longer than this to accept one message
  // (it stopped reading) is dropped, and so is one that lets more than
  // wsMaxQueuedBytes of messages wait for it.
  std::chrono::milliseconds wsWriteTimeout{10000};
  std::size_t wsMaxQueuedBytes = 4u << 20;
  // A client silent for this long is pinged, and dropped when it stays
  // silent for as long again.
  std::chrono::milliseconds wsPingInterval{30000};
  // Larger messages from a client end its connection.
  std::size_t wsMaxMessageBytes = 64 * 1024;
  // Download runs started through the API at once; beyond them a start or
  // on-demand request is answered 503.
  std::size_t maxDownloadRuns = 32;
  // An application launch pauses before the UI backend and before the UI
  // frontend, so each service finds the one before it listening.
  std::chrono::milliseconds launchBackendPause{3000};
  std::chrono::milliseconds launchFrontendPause{2000};
  // How long a stop request, and an update before the launcher ends, wait
  // for the services and all they started to be gone (a process stuck in
  // the kernel may never go).
  std::chrono::milliseconds servicesStopWait{10000};
  // Restart pauses of the application's services.
  process::Options process;
  // Lines of the services' output on the WebSocket channel.
  LogRateOptions appLogRate;
  // The network monitor (its probe URL is the configuration's), the
  // throttler (its counters follow "smart_throttle" unless set here), the
  // machine's traffic counters, and the pause after an address change.
  network::MonitorOptions monitor;
  network::ThrottlerOptions throttler;
  network::TrafficOptions traffic;
  std::chrono::milliseconds autoResumeDelay{5000};
  // The self-updater's timings and OS facts; its key comes from the
  // configuration.
  updater::Options updater;
  // Pause between the "applying" answer and the swap, so the answer
  // reaches the client.
  std::chrono::milliseconds updateApplyDelay{1000};
  // The system's proxy settings, shared by every HTTP client of the server
  // and passed on to the services; the system's own when empty.
  std::shared_ptr<platform::SystemProxy> systemProxy;
};

}  // namespace vl::server
