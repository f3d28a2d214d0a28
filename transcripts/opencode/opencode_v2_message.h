#pragma once

// The V2 message form of an OpenCode transcript line (OpenCode v2): one flat
// object of type "user", "assistant" or "shell", projected by the rules of
// the message-and-parts form (opencode_message_events.h) with ids of its
// own: a content item by the message id and its position, a tool call and
// its result by the message id and the call id. A shell run becomes a
// "shell" tool call with its result once it has ended. Stateless.

#include <memory>

#include "core/json/values.h"
#include "transcripts/canonical_event.h"
#include "transcripts/json_element_extensions.h"

namespace drav {

struct OpenCodeV2Message {
  // `root` is the line's object, which has no "info" object. The only
  // rejections are "time.created is out of range" and the converter's
  // message for tool input too deep for a Struct.
  static std::shared_ptr<const ProjectionResult> Project(const JsonMembers& root,
                                                         const json::DateTimeOffset& fallback_time);
};

}  // namespace drav
