/*
 * Parses one line in a single forward pass and classifies it by which members were present, not by
 * their values. A caller gets either a complete frame or one holding only a failure message. The
 * other functions shorten text and name JSON kinds for logging.
 */
#include "daemon/acp/acp_frame.h"

#include "core/base/utf16_length.h"
#include "core/json/reader.h"

namespace drav {

namespace {

// Has no case for an object, because its caller handles kBeginObject before asking.
std::string_view TokenKindName(json::Token token) {
  switch (token) {
    case json::Token::kBeginArray: return "Array";
    case json::Token::kString: return "String";
    case json::Token::kNumber: return "Number";
    case json::Token::kTrue: return "True";
    case json::Token::kFalse: return "False";
    case json::Token::kNull: return "Null";
    default: return "Undefined";
  }
}

}  // namespace

std::string AcpDebugFrameLog::Cap(std::string_view text) {
  const size_t length = Utf16Length(text);
  if (length <= kMaxChars) return std::string(text);
  const std::string_view kept = Utf16Prefix(text, kMaxChars);
  // The kept part is measured again because it can be one unit short of the limit. With 5000 units
  // and a surrogate pair across the boundary, 4095 are kept and 905 are reported as cut.
  return std::string(kept) + "...[+" + std::to_string(length - Utf16Length(kept)) + " chars truncated]";
}

std::string_view AcpJsonKindName(const std::optional<json::JsonElement>& member) {
  if (!member) return "<absent>";
  using Kind = json::JsonElement::Kind;
  switch (member->kind()) {
    case Kind::kNull: return "Null";
    case Kind::kFalse: return "False";
    case Kind::kTrue: return "True";
    case Kind::kNumber: return "Number";
    case Kind::kString: return "String";
    case Kind::kArray: return "Array";
    case Kind::kObject: return "Object";
    case Kind::kUndefined: break;
  }
  return "Undefined";
}

AcpFrame ClassifyAcpFrame(std::string_view line, std::string_view params_text_member) {
  AcpFrame frame;
  json::Reader reader(line, json::VendorInputOptions());
  bool parsed = reader.Read();
  if (parsed && reader.token() != json::Token::kBeginObject) {
    // Taken before Skip, which moves the reader off this token.
    const std::string_view kind = TokenKindName(reader.token());
    // Content after the value makes Finish fail, and the line then counts as unparseable, not as a
    // non-object.
    if (reader.Skip() && reader.Finish()) {
      frame.kind = AcpFrameKind::kNonObject;
      frame.value_kind = kind;
      return frame;
    }
    parsed = false;
  }
  while (parsed) {
    if (!reader.Read()) {
      parsed = false;
      break;
    }
    if (reader.token() == json::Token::kEndObject) break;
    const std::string_view name = reader.Text();
    std::optional<json::JsonElement>* slot = name == "id"       ? &frame.id
                                             : name == "method" ? &frame.method
                                             : name == "result" ? &frame.result
                                             : name == "error"  ? &frame.error
                                             : name == "params" ? &frame.params
                                                                : nullptr;
    if (!reader.Read()) {
      parsed = false;
      break;
    }
    if (slot == nullptr) {
      // A skipped value is still read through, so malformed JSON inside an unknown member fails
      // the line too.
      parsed = reader.Skip();
    } else if (slot == &frame.params && !params_text_member.empty()) {
      json::JsonElement value;
      parsed = ReadElement(reader, value, params_text_member, frame.params_text);
      *slot = std::move(value);
    } else {
      json::JsonElement value;
      parsed = ReadElement(reader, value);
      *slot = std::move(value);
    }
  }
  if (parsed) parsed = reader.Finish();
  if (!parsed) {
    // A fresh frame drops members stored before the error, and its default kind is already
    // kUnparseable.
    AcpFrame failed;
    failed.failure = reader.TakeError().message;
    return failed;
  }
  // A method outranks a result: id, method and result together make a request. An id of null with
  // a method is a request too, since null counts as present. An id alone is unrecognized.
  if (frame.id && (frame.result || frame.error) && !frame.method) {
    frame.kind = AcpFrameKind::kResponse;
  } else if (frame.id && frame.method) {
    frame.kind = AcpFrameKind::kRequest;
  } else if (frame.method && !frame.id) {
    frame.kind = AcpFrameKind::kNotification;
  } else {
    frame.kind = AcpFrameKind::kUnrecognized;
  }
  return frame;
}

}  // namespace drav
