#pragma once

// A WebSocket client for the server tests: connects to "/ws", collects the
// text messages on a reader thread, and reports how the connection ended.
// The reader classifies and counts each message as it arrives and never
// waits on a test's predicate, so a test that watches large messages cannot
// slow it into being dropped as a slow client.

#include <chrono>
#include <cstdint>
#include <functional>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace vl::test {

struct WsClientOptions {
  std::string origin;           // empty: no "Origin" header
  bool read = true;             // false: connect and leave everything unread
  int receiveBufferBytes = 0;   // set before connecting when positive
};

class WsTestClient {
 public:
  static Result<std::unique_ptr<WsTestClient>> connect(std::uint16_t port,
                                                       WsClientOptions opts = {});
  ~WsTestClient();
  WsTestClient(const WsTestClient&) = delete;
  WsTestClient& operator=(const WsTestClient&) = delete;

  // Sends a text message; only before reading starts.
  Result<void> send(const std::string& text);
  // Starts the reader of a client connected with read = false.
  void startReading();

  std::vector<std::string> messages() const;
  // The messages whose "type" is `type`, and how many there are.
  std::vector<std::string> ofType(const std::string& type) const;
  std::size_t count(const std::string& type) const;
  // Waits (up to `limit`) until `n` messages of `type` have come.
  bool waitForCount(const std::string& type, std::size_t n,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Waits (up to `limit`) until every one of `texts` has come, each exactly.
  bool waitForMessages(const std::vector<std::string>& texts,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Waits (up to `limit`) until `pred` holds for the messages so far. The
  // predicate runs on a copy, outside the reader's lock.
  bool waitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Waits until the server has ended the connection.
  bool waitEnded(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // True once the server has reset the connection; reads nothing, so it
  // also works for a client that is not reading.
  bool resetByPeer() const;
  // True once the server has ended the connection, by a close or a reset;
  // reads nothing through the WebSocket, so it also works for a client that
  // is not reading (on Windows it takes the queued bytes raw to see the end).
  bool closedByServer() const;
  // After the end: whether the server sent a close frame.
  bool endedWithCloseFrame() const;
  // Drops the connection from this side.
  void disconnect();

 private:
  WsTestClient();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vl::test
