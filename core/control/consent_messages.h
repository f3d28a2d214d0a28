#pragma once

// Launch-consent prompts, answers and the consent policy on the control
// socket.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"

namespace drav {

struct ConsentPendingDto {
  std::string request_id;  // the agent id of the launch
  std::optional<std::string> requester;
  std::string kind;  // "agent", "review" or "review-flow"
  std::string repo_path;
  std::string vendor;
  std::string requested_at;  // FormatRoundTripUtc
  int32_t timeout_seconds = 0;
  std::optional<std::string> requester_display;
  std::optional<std::string> prompt_id;  // 32 lower-case hex digits

  bool operator==(const ConsentPendingDto&) const = default;
  static constexpr auto kJson = json::Record(
      "ConsentPendingDto", json::Member("request_id", &ConsentPendingDto::request_id),
      json::Member("requester", &ConsentPendingDto::requester), json::Member("kind", &ConsentPendingDto::kind),
      json::Member("repo_path", &ConsentPendingDto::repo_path), json::Member("vendor", &ConsentPendingDto::vendor),
      json::Member("requested_at", &ConsentPendingDto::requested_at),
      json::Member("timeout_seconds", &ConsentPendingDto::timeout_seconds),
      json::Member("requester_display", &ConsentPendingDto::requester_display),
      json::Member("prompt_id", &ConsentPendingDto::prompt_id));
};

// A rule matches a launch when every member that is not null matches.
struct ConsentRuleDto {
  std::optional<std::string> action;  // "allow" or "deny"
  std::optional<std::string> requester;
  std::optional<std::string> kind;
  std::optional<std::string> repo;  // absolute path, or a prefix ending in "/*"
  std::optional<std::string> vendor;

  bool operator==(const ConsentRuleDto&) const = default;
  static constexpr auto kJson = json::Record(
      "ConsentRuleDto", json::Member("action", &ConsentRuleDto::action),
      json::Member("requester", &ConsentRuleDto::requester), json::Member("kind", &ConsentRuleDto::kind),
      json::Member("repo", &ConsentRuleDto::repo), json::Member("vendor", &ConsentRuleDto::vendor));
};

struct ConsentResolveDto {
  std::optional<std::string> request_id;
  std::optional<std::string> decision;  // "allow" or "deny"
  std::optional<ConsentRuleDto> save_rule;
  std::optional<std::string> prompt_id;

  bool operator==(const ConsentResolveDto&) const = default;
  static constexpr auto kJson = json::Record(
      "ConsentResolveDto", json::Member("request_id", &ConsentResolveDto::request_id),
      json::Member("decision", &ConsentResolveDto::decision),
      json::Member("save_rule", &ConsentResolveDto::save_rule),
      json::Member("prompt_id", &ConsentResolveDto::prompt_id));
};

// A rule that arrives as null stays a null element, so the policy check can
// refuse it rather than the reader.
struct ConsentPolicyDto {
  std::optional<std::string> default_verdict;  // "allow", "deny" or "prompt"
  int32_t prompt_timeout_seconds = 0;
  std::optional<std::vector<std::optional<ConsentRuleDto>>> rules;

  bool operator==(const ConsentPolicyDto&) const = default;
  static constexpr auto kJson = json::Record(
      "ConsentPolicyDto", json::Member("default", &ConsentPolicyDto::default_verdict),
      json::Member("prompt_timeout_seconds", &ConsentPolicyDto::prompt_timeout_seconds),
      json::Member("rules", &ConsentPolicyDto::rules));
};

struct ConsentPolicyPutV2Dto {
  std::optional<std::string> expected_name;
  std::optional<std::string> expected_server_url;
  std::optional<ConsentPolicyDto> policy;

  bool operator==(const ConsentPolicyPutV2Dto&) const = default;
  static constexpr auto kJson = json::Record(
      "ConsentPolicyPutV2Dto", json::Member("expected_name", &ConsentPolicyPutV2Dto::expected_name),
      json::Member("expected_server_url", &ConsentPolicyPutV2Dto::expected_server_url),
      json::Member("policy", &ConsentPolicyPutV2Dto::policy));
};

struct ConsentAckDto {
  bool ok = false;
  std::optional<std::string> error;
  // Null when no rule was sent; whether the rule sent was stored.
  std::optional<bool> rule_saved;

  bool operator==(const ConsentAckDto&) const = default;
  static constexpr auto kJson =
      json::Record("ConsentAckDto", json::Member("ok", &ConsentAckDto::ok), json::Member("error", &ConsentAckDto::error),
                   json::Member("rule_saved", &ConsentAckDto::rule_saved));
};

struct ConsentWire {
  static constexpr std::string_view kMalformedResolve = "malformed resolve payload";
  static constexpr std::string_view kInvalidResolve = "invalid resolve payload (decision must be allow|deny)";
  static constexpr std::string_view kPromptIdRequired = "invalid resolve payload (prompt_id required)";
  static constexpr std::string_view kNotPending = "no pending consent request with that id";
  static constexpr std::string_view kMalformedPolicy = "malformed policy payload";
  static constexpr std::string_view kInvalidDefault = "invalid default (allow|deny|prompt)";
  static constexpr std::string_view kIdentityMismatch = "identity_mismatch";
};

}  // namespace drav
