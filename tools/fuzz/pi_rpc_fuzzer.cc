// Arbitrary bytes as the lines a `pi --mode rpc` child writes: each line is
// classified and translated into envelopes, its dialogs turned into
// interactions and answers. Nothing crashes, a frame's kind follows its
// type, only events give envelopes, every envelope writes as JSON, and a
// note made of Pi's text stays within its cap.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base/utf16_length.h"
#include "core/json/json.h"
#include "daemon/vendors/pi/pi_dialog_bridge.h"
#include "daemon/vendors/pi/pi_rpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace drav;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(start, end - start);
    start = end + 1;
    const std::optional<PiRpcFrame> frame = PiRpc::TryParseLine(line);
    if (!frame) continue;
    if ((frame->kind == PiRpcFrameKind::kUnknown) != frame->type.empty()) std::abort();
    if ((frame->kind == PiRpcFrameKind::kResponse) != (frame->type == "response")) std::abort();
    const std::vector<AcpEventEnvelope> envelopes = PiRpc::ToEnvelopes(*frame, std::string("fallback"));
    if (frame->kind != PiRpcFrameKind::kEvent && !envelopes.empty()) std::abort();
    for (const AcpEventEnvelope& envelope : envelopes) {
      if (!json::Write(envelope)) std::abort();
      if (envelope.kind == "system_note" && envelope.text && Utf16Length(*envelope.text) > PiRpc::kNoteLimit) {
        std::abort();
      }
    }
    (void)PiRpc::ExtractCommands(*frame);
    if (std::optional<AcpInteractionRequest> asked = PiDialogBridge::ToInteraction("a", "s", frame->root)) {
      if (!asked->prompt || Utf16Length(*asked->prompt) > PiDialogBridge::kPromptLimit) std::abort();
      const std::string answer = PiDialogBridge::ToResponse(
          frame->id.value_or(""),
          AcpInteractionDecision{
              .outcome = "answered", .selected_option_id = "0", .free_text = std::string(line.substr(0, 16))},
          frame->root);
      if (!json::ParseElement(answer)) std::abort();
    }
  }
  return 0;
}
