#pragma once

// Typed input for a hosted agent, with or without attachments held by the
// server, and its acknowledgement.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"

namespace drav {

struct SendTextDto {
  std::optional<std::string> agent_id;
  std::optional<std::string> text;

  bool operator==(const SendTextDto&) const = default;
  static constexpr auto kJson = json::Record("SendTextDto", json::Member("agent_id", &SendTextDto::agent_id),
                                             json::Member("text", &SendTextDto::text));
};

struct SendTextWithAttachmentsDto {
  std::optional<std::string> agent_id;
  std::optional<std::string> text;
  // An element may be null; the id check refuses it.
  std::optional<std::vector<std::optional<std::string>>> attachment_ids;

  bool operator==(const SendTextWithAttachmentsDto&) const = default;
  static constexpr auto kJson = json::Record(
      "SendTextWithAttachmentsDto", json::Member("agent_id", &SendTextWithAttachmentsDto::agent_id),
      json::Member("text", &SendTextWithAttachmentsDto::text),
      json::Member("attachment_ids", &SendTextWithAttachmentsDto::attachment_ids));
};

struct SendTextAckDto {
  bool ok = false;
  std::optional<std::string> reason;
  std::optional<std::string> error;
  std::optional<std::string> outcome;  // "delivered" or "stopped" when ok

  bool operator==(const SendTextAckDto&) const = default;
  static constexpr auto kJson = json::Record(
      "SendTextAckDto", json::Member("ok", &SendTextAckDto::ok), json::Member("reason", &SendTextAckDto::reason),
      json::Member("error", &SendTextAckDto::error), json::Member("outcome", &SendTextAckDto::outcome));
};

struct InputWire {
  static constexpr size_t kMaxTextBytes = 262'144;
  // The error texts of a request that does not have the expected shape.
  static constexpr std::string_view kExpectedSendText = R"(expected {"agent_id","text"})";
  static constexpr std::string_view kExpectedWithAttachments = R"(expected {"agent_id","text","attachment_ids"})";
  static constexpr std::string_view kNoAttachments = "send_text carries no attachments";

  static bool IsStructurallyValid(const std::optional<SendTextDto>& request);
  static bool IsStructurallyValid(const std::optional<SendTextWithAttachmentsDto>& request);
  // 32 hexadecimal digits, either case, no hyphens or braces.
  static bool IsValidAttachmentId(const std::optional<std::string>& id);
  // "/quit" or "/exit" in any letter case, surrounding white space aside.
  static bool IsQuitCommand(std::string_view text);
};

struct AttachmentIds {
  static constexpr size_t kMaxPerMessage = 10;

  // None when acceptable, else the first problem: the count is checked
  // before any id; ids differing only in letter case are duplicates.
  static std::optional<std::string> Validate(const std::optional<std::vector<std::optional<std::string>>>& ids);
};

struct AttachmentTrailer {
  // "[Attached files: a, b]".
  static std::string For(std::span<const std::string> paths);
  // `text` naming the attachments: the trailer alone when the text is empty
  // or white space, else the text, two line feeds and the trailer.
  static std::string Append(std::string_view text, std::span<const std::string> paths);
};

}  // namespace drav
