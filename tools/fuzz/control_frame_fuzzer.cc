// Arbitrary bytes read as a stream of control-socket frames, through each
// binary payload layout and each message reader: never a crash, never more
// than 8 MiB set aside for a frame, and a frame that decodes re-encodes and
// decodes to the same frame.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/control/control_json.h"
#include "core/control/handoff_messages.h"
#include "core/control/hello_messages.h"
#include "core/control/input_messages.h"
#include "core/control/local_frame.h"
#include "core/control/recording_messages.h"
#include "core/control/rename_messages.h"
#include "core/control/settings_messages.h"
#include "core/control/status_messages.h"
#include "core/control/steering_messages.h"

namespace {

using namespace drav;

void Check(bool condition) {
  if (!condition) std::abort();
}

template <class T>
void ReadMessage(std::string_view text) {
  auto read = ReadControlMessage<T>(text);
  if (!read || !*read) return;
  // What reads writes, and what it writes reads back the same.
  auto again = ReadControlMessage<T>(WriteControlMessage(**read));
  Check(again && *again && **again == **read);
}

void ThroughEveryLayout(const LocalFrame& frame) {
  const std::string_view bytes = frame.bytes;
  if (auto spawn = FrameCodec::ParseSpawn(bytes)) {
    Check(spawn->args.size() <= static_cast<size_t>(FrameCodec::kMaxSpawnArgs));
    Check(FrameCodec::ParseSpawn(FrameCodec::BuildSpawn(*spawn)).value() == *spawn);
  }
  if (auto stop = FrameCodec::StopV2(frame)) {
    Check(FrameCodec::StopV2(LocalFrame::Raw(FrameType::kStopV2, FrameCodec::BuildStopV2(*stop))).value() == *stop);
  }
  (void)FrameCodec::ParseAttached(frame);
  (void)FrameCodec::StartedAt(bytes);
  const std::string_view text = frame.text.empty() ? bytes : std::string_view(frame.text);
  ReadMessage<ClientHelloDto>(text);
  ReadMessage<HelloReplyDto>(text);
  ReadMessage<DaemonStatusDto>(text);
  ReadMessage<DaemonSettingsPutDto>(text);
  ReadMessage<ShutdownRequestDto>(text);
  ReadMessage<HandoffProbeRequestDto>(text);
  ReadMessage<HandoffProbeReplyDto>(text);
  ReadMessage<HandoffOutcomeReplyDto>(text);
  ReadMessage<ResumeProbeRequestDto>(text);
  ReadMessage<SendTextDto>(text);
  ReadMessage<SendTextWithAttachmentsDto>(text);
  ReadMessage<SessionRenameDto>(text);
  ReadMessage<RecordSourceDto>(text);
  ReadMessage<RecordTerminalSourceDto>(text);
  ReadMessage<SteeringSetAckDto>(text);
  (void)ShutdownIpc::Parse(text);
  (void)RenameWire::NormalizeTitle(std::string(text));
  (void)RecordingIpc::ReadFinish(text);
  (void)RemoveUrlUserInfo(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  while (input.size() - at >= FrameCodec::kHeaderSize) {
    std::array<uint8_t, FrameCodec::kHeaderSize> header{};
    for (size_t i = 0; i < header.size(); ++i) header[i] = static_cast<uint8_t>(input[at + i]);
    at += FrameCodec::kHeaderSize;
    const FrameHeader decoded = FrameCodec::ParseHeader(header);
    if (!FrameCodec::CheckLength(decoded.length)) return 0;  // refused before anything is allocated
    Check(decoded.length >= 0 && decoded.length <= FrameCodec::kMaxPayload);
    const auto length = static_cast<size_t>(decoded.length);
    if (input.size() - at < length) return 0;  // a truncated payload
    auto frame = FrameCodec::Decode(decoded.type, std::string(input.substr(at, length)));
    at += length;
    if (!frame) return 0;  // that connection is not read again
    auto encoded = FrameCodec::Encode(*frame);
    Check(encoded.has_value());
    auto again = FrameCodec::Decode(decoded.type, *encoded);
    Check(again && *again == *frame);
    ThroughEveryLayout(*frame);
  }
  return 0;
}
