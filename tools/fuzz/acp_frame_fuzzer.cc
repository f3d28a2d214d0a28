// What an ACP agent or a Muse host sends us: whole lines as the connections
// classify them, and the params and results they read into records. The first byte picks the
// target, the rest is the input; a record that reads writes back and reads
// again equal.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/contracts/acp_records.h"
#include "core/json/element_access.h"
#include "core/json/reader.h"
#include "daemon/acp/acp_frame.h"
#include "daemon/vendors/muse/muse_msp.h"

namespace {

using namespace drav;

template <class T>
void RoundTrip(std::string_view input) {
  auto first = json::Read<T>(input);
  if (!first) return;
  auto text = json::Write(*first);
  if (!text) return;  // an undefined toolCall cannot be written
  auto second = json::Read<T>(*text);
  if (!second || !(*second == *first)) std::abort();
}

void Classify(std::string_view line) {
  const AcpFrame frame = ClassifyAcpFrame(line);
  switch (frame.kind) {
    case AcpFrameKind::kResponse:
      if (!frame.id || frame.method || (!frame.result && !frame.error)) std::abort();
      break;
    case AcpFrameKind::kRequest:
      if (!frame.id || !frame.method) std::abort();
      break;
    case AcpFrameKind::kNotification:
      if (frame.id || !frame.method) std::abort();
      break;
    case AcpFrameKind::kUnparseable:
      if (frame.failure.empty()) std::abort();
      break;
    default:
      break;
  }
  // Every copied member is itself one valid JSON value.
  for (const auto* member : {&frame.id, &frame.method, &frame.result, &frame.error, &frame.params}) {
    if (*member && !json::ParseElement((*member)->text())) std::abort();
  }
  // A params member's text read out with the line: the same frame, and the
  // text the params give.
  const AcpFrame taking = ClassifyAcpFrame(line, "delta");
  if (taking.kind != frame.kind || taking.params != frame.params || taking.failure != frame.failure) std::abort();
  std::optional<std::string> expected;
  if (frame.params && frame.params->kind() == json::JsonElement::Kind::kObject) {
    json::Reader reader(frame.params->text(), json::ContextOptions());
    bool read = reader.Read();
    while (read && reader.Read() && reader.token() == json::Token::kPropertyName) {
      const bool named = reader.Text() == "delta";
      read = reader.Read();
      if (read && named) {
        expected = reader.token() == json::Token::kString ? std::optional(std::string(reader.Text())) : std::nullopt;
      }
      read = read && reader.Skip();
    }
  }
  if (taking.params_text != expected) std::abort();
}

// A Muse host line: a frame exactly when the line is a JSON object, with an
// id only for what reads as a 64-bit integer.
void MuseLine(std::string_view line) {
  const std::optional<MuseMspFrame> frame = MuseMspFrame::TryParse(line);
  std::string_view bare = line;
  while (!bare.empty() && bare.back() == '\r') bare.remove_suffix(1);
  const AcpFrame classified = ClassifyAcpFrame(bare);
  const bool object = classified.kind != AcpFrameKind::kUnparseable && classified.kind != AcpFrameKind::kNonObject;
  if (frame.has_value() != object) std::abort();
  if (!frame) return;
  if (frame->id && (!classified.id || json::Int64Of(*classified.id) != frame->id)) std::abort();
  if (frame->IsResponse() && frame->IsNotification()) std::abort();
  if (frame->result != classified.result || frame->params != classified.params) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 9) {
    case 0: Classify(input); break;
    case 1: RoundTrip<SessionRequestPermissionParams>(input); break;
    case 2: RoundTrip<ElicitationCreateParams>(input); break;
    case 3: RoundTrip<InitializeResult>(input); break;
    case 4: RoundTrip<SessionModelsInfo>(input); break;
    case 5: RoundTrip<SessionConfigOptionDto>(input); break;
    case 6: RoundTrip<AcpRequest>(input); break;
    case 7: RoundTrip<ElicitationResponse>(input); break;
    case 8:
      MuseLine(input);
      break;
  }
  return 0;
}
