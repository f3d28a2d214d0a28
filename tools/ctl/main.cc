// drav-ctl SOCKET TYPE [PAYLOAD]: writes one frame to a daemon's control
// socket and prints each reply frame until the daemon closes the
// connection. TYPE is a frame type's name ("Hello") or number (15); the
// payload is taken as the frame's text (or raw bytes for raw frame types).
// Each reply is printed as "<number> <Name>" and then its text, or its
// bytes in hexadecimal for binary frames.
//
// Exit codes: 0 when the daemon answered, 1 when it answered with an Error
// frame (printed like any reply), closed the connection without a reply, or
// the exchange failed; 2 when the socket could not be reached or written;
// 64 for a command line it does not understand.
//
// Shorthands:
//   drav-ctl SOCKET hello          a Hello introducing drav-ctl
//   drav-ctl SOCKET status         the first item of the status stream
//   drav-ctl SOCKET max-agents N   sets the running daemon's agent limit
//   drav-ctl SOCKET stop [keep|end] [final|relaunch] [when-idle] [at-turn-boundary]
//                                  stops the daemon (default: keep, final)
//   drav-ctl SOCKET restart [now|force|turn-boundary|when-idle]
//                                  asks for a restart (default: now)
//   drav-ctl SOCKET fence NAME commit|abort
//                                  takes the admission fence of the daemon
//                                  named NAME and, once it is held, commits
//                                  or aborts it on the same connection

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/spawn.h"
#include "core/control/control_json.h"
#include "core/control/fence_messages.h"
#include "core/control/frame_io.h"
#include "core/control/settings_messages.h"

namespace {

namespace asio = boost::asio;
using drav::FrameCodec;
using drav::FrameType;
using drav::LocalFrame;

std::optional<FrameType> ParseType(std::string_view text) {
  for (int value = 0; value < 256; ++value) {
    const auto type = static_cast<uint8_t>(value);
    if (drav::IsFrameType(type) && drav::FrameTypeName(type) == text) return static_cast<FrameType>(type);
  }
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const int value = std::atoi(std::string(text).c_str());
  if (value > 255 || !drav::IsFrameType(static_cast<uint8_t>(value))) return std::nullopt;
  return static_cast<FrameType>(value);
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

void Print(const LocalFrame& frame) {
  const auto number = static_cast<int>(frame.type);
  std::printf("%d %s\n", number, std::string(drav::FrameTypeName(static_cast<uint8_t>(number))).c_str());
  switch (frame.type) {
    case FrameType::kResize: std::printf("cols %u rows %u\n", frame.cols, frame.rows); break;
    case FrameType::kExited: std::printf("exit code %d\n", frame.exit_code); break;
    case FrameType::kRuntimeStarted: std::printf("%s\n", frame.started_at.ToString().c_str()); break;
    default:
      if (!frame.bytes.empty()) {
        std::printf("%s\n", Hex(frame.bytes).c_str());
      } else {
        std::printf("%s\n", frame.text.c_str());
      }
  }
  std::fflush(stdout);
}

// `max_replies` 0: until the daemon closes the connection. Each of
// `followups` is sent after a reply that accepted the previous frame
// ("ok":true), and the exchange ends after the reply to the last one.
asio::awaitable<int> Run(std::string socket_path, LocalFrame request, int max_replies,
                         std::vector<LocalFrame> followups) {
  asio::local::stream_protocol::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  co_await socket.async_connect(asio::local::stream_protocol::endpoint(socket_path),
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    std::fprintf(stderr, "drav-ctl: cannot connect to %s: %s\n", socket_path.c_str(), ec.message().c_str());
    co_return 2;
  }
  if (auto written = co_await drav::FrameIo::Write(socket, request); !written) {
    std::fprintf(stderr, "drav-ctl: %s\n", written.error().message.c_str());
    co_return 2;
  }
  bool replied = false;
  // An exchange of several steps answers "ok" at each; any other answer is
  // a refusal, and the exit code says so.
  const bool steps = !followups.empty();
  while (true) {
    auto frame = co_await drav::FrameIo::Read(socket);
    if (!frame) {
      std::fprintf(stderr, "drav-ctl: %s\n", frame.error().message.c_str());
      co_return 1;
    }
    if (!*frame) {
      if (replied) co_return 0;
      std::fprintf(stderr, "drav-ctl: the daemon closed the connection without a reply\n");
      co_return 1;
    }
    replied = true;
    Print(**frame);
    // A refusal ends the exchange: nothing after it answers the request.
    if ((*frame)->type == FrameType::kError) co_return 1;
    const bool accepted = (*frame)->text.find("\"ok\":true") != std::string::npos;
    if (steps && !accepted) co_return 1;
    if (--max_replies == 0) co_return 0;
    if (!followups.empty()) {
      if (auto written = co_await drav::FrameIo::Write(socket, followups.front()); !written) {
        std::fprintf(stderr, "drav-ctl: %s\n", written.error().message.c_str());
        co_return 2;
      }
      followups.erase(followups.begin());
      if (followups.empty()) max_replies = 1;
    }
  }
}

}  // namespace

constexpr const char* kUsage =
    "usage: drav-ctl SOCKET TYPE [PAYLOAD] | SOCKET hello | SOCKET status | SOCKET accounts\n"
    "       | SOCKET max-agents N\n"
    "       | SOCKET stop [keep|end] [final|relaunch] [when-idle] [at-turn-boundary]\n"
    "       | SOCKET restart [now|force|turn-boundary|when-idle] | SOCKET fence NAME commit|abort\n";

// The Shutdown request of `words`; none when a word is not one of the four
// kinds.
std::optional<std::string> StopRequest(const std::vector<std::string_view>& words) {
  drav::ShutdownRequestDto request{.agents = "keep", .exit = "final"};
  for (std::string_view word : words) {
    if (word == "keep" || word == "end") {
      request.agents = std::string(word);
    } else if (word == "final" || word == "relaunch") {
      request.exit = std::string(word);
    } else if (word == "when-idle") {
      request.when_idle = true;
    } else if (word == "at-turn-boundary") {
      request.at_turn_boundary = true;
    } else {
      return std::nullopt;
    }
  }
  return drav::WriteControlMessage(request);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "%s", kUsage);
    return 64;
  }
  const std::string_view word = argv[2];
  const std::vector<std::string_view> rest(argv + 3, argv + argc);
  std::string type_text = argv[2];
  std::string payload = rest.empty() ? "" : std::string(rest[0]);
  int max_replies = 0;
  std::vector<LocalFrame> followups;
  if (word == "hello" && rest.empty()) {
    type_text = "Hello";
    payload = R"({"client_name":"drav-ctl","client_version":"1"})";
  } else if (word == "status" && rest.empty()) {
    type_text = "StatusSubscribe";
    max_replies = 1;
  } else if (word == "accounts" && rest.empty()) {
    type_text = "AccountsSubscribe";
    max_replies = 1;
  } else if (word == "max-agents" && rest.size() == 1) {
    const std::string_view limit = rest[0];
    if (limit.empty() || limit.size() > 9 || limit.find_first_not_of("0123456789") != std::string_view::npos) {
      std::fprintf(stderr, "drav-ctl: max-agents takes a whole number\n");
      return 64;
    }
    type_text = "DaemonSettingsPut";
    payload = "{\"max_agents\":" + std::string(limit) + "}";
  } else if (word == "stop") {
    const std::optional<std::string> request = StopRequest(rest);
    if (!request) {
      std::fprintf(stderr, "%s", kUsage);
      return 64;
    }
    type_text = "Shutdown";
    payload = *request;
  } else if (word == "restart" && rest.size() <= 1) {
    type_text = "Restart";
    payload = rest.empty() ? "now" : std::string(rest[0]);
  } else if (word == "fence") {
    if (rest.size() != 2 || (rest[1] != "commit" && rest[1] != "abort")) {
      std::fprintf(stderr, "%s", kUsage);
      return 64;
    }
    type_text = "AdmissionFenceAcquire";
    payload = drav::WriteControlMessage(drav::AdmissionFenceAcquireDto{.expected_name = std::string(rest[0])});
    followups.push_back(
        LocalFrame::Text(rest[1] == "commit" ? FrameType::kAdmissionFenceCommit : FrameType::kAdmissionFenceAbort, ""));
  } else if (rest.size() > 1) {
    std::fprintf(stderr, "%s", kUsage);
    return 64;
  }
  const auto type = ParseType(type_text);
  if (!type) {
    std::fprintf(stderr, "drav-ctl: unknown frame type %s\n", argv[2]);
    return 64;
  }
  // Raw-byte frames take the payload as it is; the codec decides which.
  auto decoded = FrameCodec::Decode(static_cast<uint8_t>(*type), payload);
  if (!decoded) {
    std::fprintf(stderr, "drav-ctl: %s\n", decoded.error().message.c_str());
    return 64;
  }
  // A failure of the exchange is reported on standard error and exits 1.
  return drav::RunToCompletion("drav-ctl", Run(argv[1], std::move(*decoded), max_replies, std::move(followups)))
      .value_or(1);
}
