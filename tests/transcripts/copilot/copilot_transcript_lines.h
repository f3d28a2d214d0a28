/*
 * Builds Copilot transcript lines as JSON text and feeds them through the projector with one
 * context per transcript. The builders go through one function with a fixed member order, so equal
 * arguments give equal text and therefore equal hashed ids. Their arguments are pasted in
 * unescaped.
 */
#pragma once

// Copilot CLI transcript lines and a transcript projected line by line, for
// the tests of the "copilot" projector.

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/message_differencer.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "transcripts/canonical_event_json.h"
#include "transcripts/copilot/copilot_transcript_events.h"

namespace drav::testing_support {

// Each session is spelled twice, with hyphens as transcripts write it and as the bare digits that
// events report.
constexpr std::string_view kForkSession = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr std::string_view kForkDigits = "6f1c2b3a4d5e4f608a7b9c0d1e2f3a4b";
constexpr std::string_view kParentSession = "0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9";
constexpr std::string_view kParentDigits = "0a1b2c3d4e5f4061827394a5b6c7d8e9";

// One transcript's projection in a fresh context, lines numbered from 1
// unless a number is given.
class CopilotTranscript {
 public:
  explicit CopilotTranscript(std::string_view session = kForkSession)
      : context_(CopilotTranscriptEvents::Instance().CreateContext(std::string(session), std::nullopt)) {}
  // Feeds the line under the next number and stores it through the overload below.
  std::shared_ptr<const ProjectionResult> Project(std::string_view line) { return Project(line, ++line_number_); }
  std::shared_ptr<const ProjectionResult> Project(std::string_view line, int32_t number) {
    // An explicit number also moves the counter, so a line given without one afterwards continues
    // from there.
    line_number_ = number;
    return CopilotTranscriptEvents::Instance().Project(line, number, json::DateTimeOffset{}, *context_);
  }
  std::vector<CanonicalEvent> Events(std::string_view line) { return Project(line)->events(); }
  // The cast relies on the context having been created by the Copilot projector in the
  // constructor. The reference lives only as long as this object.
  CopilotContext& context() { return static_cast<CopilotContext&>(*context_); }

 private:
  std::unique_ptr<TranscriptContext> context_;
  int32_t line_number_ = 0;
};

// `data` is raw JSON and `extra` holds raw members without a leading comma. An empty timestamp
// leaves the member out, which is how tests make untimed lines.
inline std::string CopilotLine(std::string_view type, std::string_view data, std::string_view timestamp = "",
                        std::string_view extra = "") {
  std::string line = R"({"type":")" + std::string(type) + R"(","data":)" + std::string(data);
  if (!timestamp.empty()) line += R"(,"timestamp":")" + std::string(timestamp) + "\"";
  if (!extra.empty()) line += "," + std::string(extra);
  return line + "}";
}

// The one time is used both as the session's start and as the record's own timestamp.
inline std::string StartLine(std::string_view start_time, std::string_view producer = "copilot-agent") {
  return CopilotLine("session.start",
                     R"({"startTime":")" + std::string(start_time) + R"(","producer":")" + std::string(producer) +
                         R"(","copilotVersion":"1.0.102","context":{"cwd":"/w","gitRoot":"/w","branch":"main"}})",
                     start_time);
}

inline std::string UserLine(std::string_view text, std::string_view timestamp) {
  return CopilotLine("user.message", R"({"content":")" + std::string(text) + "\"}", timestamp);
}

// The final full stop is part of the form that the projector recognises.
inline std::string ForkMessage(std::string_view parent, std::string_view fork) {
  return "Forked from " + std::string(parent) + " as " + std::string(fork) + ".";
}

// Quotes in the message must already be escaped. The line has no timestamp, so the start time
// can't mark it as copied.
inline std::string ForkLine(std::string_view message, std::string_view info_type = "fork") {
  return CopilotLine("session.info",
                     R"({"infoType":")" + std::string(info_type) + R"(","message":")" + std::string(message) + "\"}");
}

// Throws on text that isn't a valid time, so a typing error in a test shows at once.
inline json::DateTimeOffset CopilotTime(std::string_view text) { return json::DateTimeOffset::Parse(text).value(); }

// The Struct equals the one `json` spells (members in any order).
inline bool SameStruct(const google::protobuf::Struct& value, std::string_view json) {
  // JSON text that can't be read makes the comparison false, so a malformed expectation fails the
  // test.
  auto expected = StructFromJsonText(json);
  return expected && google::protobuf::util::MessageDifferencer::Equals(value, *expected);
}

}  // namespace drav::testing_support
