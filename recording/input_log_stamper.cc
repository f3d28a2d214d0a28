#include "recording/input_log_stamper.h"

#include <utility>

namespace drav {

InputLogStamper::InputLogStamper(std::shared_ptr<InputLog> log, const ITranscriptProjection& projection,
                                 std::string session_id)
    : log_(std::move(log)), rows_(projection, std::move(session_id)) {}

std::optional<LineStamp> InputLogStamper::Stamp(int32_t line_number, std::string_view line) {
  // Only a row the log still compares is read for its person text; a row
  // placed earlier is answered from the log either way.
  std::optional<std::string> person;
  if (log_->Compares(line_number)) person = rows_.Text(line, line_number);
  std::optional<std::string_view> person_text;
  if (person) person_text = *person;
  return log_->Match(line_number, line, person_text);
}

void InputLogStamper::Acknowledge(int32_t line_number) { log_->Acknowledge(line_number); }

}  // namespace drav
