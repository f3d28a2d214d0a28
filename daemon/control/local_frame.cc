#include "daemon/control/local_frame.h"

namespace drav {

FrameHeader DecodeFrameHeader(const std::array<uint8_t, kFrameHeaderSize>& bytes) {
  return {bytes[0], (uint32_t{bytes[1]} << 24) | (uint32_t{bytes[2]} << 16) | (uint32_t{bytes[3]} << 8) |
                        uint32_t{bytes[4]}};
}

std::optional<std::string> RefuseFrameLength(uint32_t length) {
  if (length <= kMaxFramePayload) return std::nullopt;
  return "frame len " + std::to_string(length);
}

std::string EncodeFrame(const LocalFrame& frame) {
  const auto length = static_cast<uint32_t>(frame.text.size());
  std::string out;
  out.reserve(kFrameHeaderSize + frame.text.size());
  out.push_back(static_cast<char>(frame.type));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((length >> shift) & 0xff));
  out += frame.text;
  return out;
}

}  // namespace drav
