#pragma once

// Frames of the control socket: a type byte, the payload length as an
// unsigned 32-bit big-endian integer, then the payload (UTF-8 JSON text for
// the frames used here).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drav {

enum class FrameType : uint8_t {
  kSpawn = 1,
  kHello = 15,
  kAgentResume = 29,
  kError = 67,
  kHelloReply = 75,
};

struct LocalFrame {
  uint8_t type = 0;
  std::string text;

  bool operator==(const LocalFrame&) const = default;
  static LocalFrame Error(std::string text) { return {static_cast<uint8_t>(FrameType::kError), std::move(text)}; }
};

inline constexpr size_t kFrameHeaderSize = 5;
inline constexpr uint32_t kMaxFramePayload = 8u * 1024 * 1024;

struct FrameHeader {
  uint8_t type = 0;
  uint32_t length = 0;
};

FrameHeader DecodeFrameHeader(const std::array<uint8_t, kFrameHeaderSize>& bytes);
// None when the declared length is acceptable, else "frame len <length>".
std::optional<std::string> RefuseFrameLength(uint32_t length);
std::string EncodeFrame(const LocalFrame& frame);

}  // namespace drav
