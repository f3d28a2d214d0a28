#pragma once

// One incoming line of an ACP conversation, parsed once and classified by
// the members that matter (id, method, result, error, params); only those
// are copied out of the line, everything else is skipped.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/values.h"

namespace drav {

// The cut applied to every frame, standard-error line and raw update that is
// logged in full.
struct AcpDebugFrameLog {
  static constexpr size_t kMaxChars = 4096;
  // `text` unchanged when it is at most kMaxChars UTF-16 units long, else its
  // first kMaxChars units (never half a character) and
  // "...[+<cut> chars truncated]".
  static std::string Cap(std::string_view text);
};

enum class AcpFrameKind {
  kUnparseable,   // not one well-formed JSON value (depth at most 64)
  kNonObject,     // valid JSON, but not an object
  kResponse,      // id, and result or error, and no method
  kRequest,       // id and method
  kNotification,  // method without id
  kUnrecognized,  // any other object
};

struct AcpFrame {
  AcpFrameKind kind = AcpFrameKind::kUnparseable;
  // kUnparseable: the parser's message.
  std::string failure;
  // kNonObject: the value's kind ("Array", "String", ...).
  std::string_view value_kind;
  // Present members (JSON null counts as present); a later duplicate wins.
  std::optional<json::JsonElement> id;
  std::optional<json::JsonElement> method;
  std::optional<json::JsonElement> result;
  std::optional<json::JsonElement> error;
  std::optional<json::JsonElement> params;
  // With a params member named to ClassifyAcpFrame: the text of that string
  // member of the params object (of the last "params"), unescaped in the
  // pass that copied the params; none when absent or not a string.
  std::optional<std::string> params_text;
};

// `params_text_member`, when not empty, names the member of the params
// whose text the frame also carries (AcpFrame::params_text).
AcpFrame ClassifyAcpFrame(std::string_view line, std::string_view params_text_member = {});

// The kind name of a member for log lines: "Null", "Number", ..., or
// "<absent>" for a missing member.
std::string_view AcpJsonKindName(const std::optional<json::JsonElement>& member);

}  // namespace drav
