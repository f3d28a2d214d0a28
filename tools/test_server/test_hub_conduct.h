#pragma once

// How the loopback hub treats its clients beyond answering them: whether it
// answers pings and handshakes, closes each connection right after its
// handshake, and shuts the socket of a registered connection after a
// while. Tests of a client's defences set it; the server's thread reads it.
// Every member may be called from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace drav::test_server {

class TestHubConduct {
 public:
  // Whether a client's ping is answered with a ping (on by default). Off,
  // the server sends nothing unasked.
  void SetAnswerPings(bool answer) { answer_pings_ = answer; }
  bool AnswersPings() const { return answer_pings_; }
  // Off: handshakes are read and recorded but never answered.
  void SetAnswerHandshakes(bool answer) { answer_handshakes_ = answer; }
  bool AnswersHandshakes() const { return answer_handshakes_; }
  // On: every connection gets a Close without allowReconnect right after its
  // handshake.
  void SetCloseAtOnce(bool close) { close_at_once_ = close; }
  bool ClosesAtOnce() const { return close_at_once_; }
  // Set: every connection whose DaemonConnect was accepted has its socket
  // shut `after` the answer, without a Close (none: never).
  void SetDropAfterRegistration(std::optional<std::chrono::milliseconds> after) {
    drop_after_registration_ms_ = after ? after->count() : -1;
  }
  std::optional<std::chrono::milliseconds> DropAfterRegistration() const {
    const int64_t after = drop_after_registration_ms_;
    if (after < 0) return std::nullopt;
    return std::chrono::milliseconds(after);
  }

 private:
  std::atomic<bool> answer_pings_{true};
  std::atomic<bool> answer_handshakes_{true};
  std::atomic<bool> close_at_once_{false};
  // Negative: never.
  std::atomic<int64_t> drop_after_registration_ms_{-1};
};

}  // namespace drav::test_server
