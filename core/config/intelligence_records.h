/*
 * Declares plain value records, each with a kJson table that ties a JSON key to the member holding
 * its value. A new field therefore needs an entry in its table as well as a declaration. Requests
 * keep their switches and counts optional, so that unset differs from false or 0, while the
 * settings and the setup answer hold them as plain values. Equality is defaulted and covers every
 * field. The records do not check their contents: modes, vendors and limits are taken as they
 * come.
 */
#pragma once

// Records the command-line tool exchanges with the server while setting up
// session visibility and the server's background model calls (titles,
// outcomes, evaluations). Every member is always written, an absent value
// as null.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/json/json.h"

namespace drav {

struct VisibilityOptionDto {
  std::string key;
  std::string label;
  // An absent detail and an empty one are different values: they compare unequal, and only the
  // first is written as null.
  std::optional<std::string> detail;

  bool operator==(const VisibilityOptionDto&) const = default;
  static constexpr auto kJson = json::Record(
      "VisibilityOptionDto", json::Member("key", &VisibilityOptionDto::key),
      json::Member("label", &VisibilityOptionDto::label), json::Member("detail", &VisibilityOptionDto::detail));
};

struct VisibilityOptionsResponse {
  std::vector<VisibilityOptionDto> options;
  // Nothing here ties this to a key in options, so a reader must cope with no default and with one
  // that matches no option.
  std::optional<std::string> default_visibility;

  bool operator==(const VisibilityOptionsResponse&) const = default;
  static constexpr auto kJson =
      json::Record("VisibilityOptionsResponse", json::Member("options", &VisibilityOptionsResponse::options),
                   json::Member("default_visibility", &VisibilityOptionsResponse::default_visibility));
};

// Either preference can be given without the other: import_outcomes set to false with no limit is
// written as {"import_outcomes": false, "backlog_session_touches_per_day": null}.
struct IntelligencePreferencesRequest {
  std::optional<bool> import_outcomes;
  // Null and 0 are distinct on the wire; a limit of 0 is a value, not a missing one.
  std::optional<int32_t> backlog_session_touches_per_day;

  bool operator==(const IntelligencePreferencesRequest&) const = default;
  static constexpr auto kJson = json::Record(
      "IntelligencePreferencesRequest",
      json::Member("import_outcomes", &IntelligencePreferencesRequest::import_outcomes),
      json::Member("backlog_session_touches_per_day", &IntelligencePreferencesRequest::backlog_session_touches_per_day));
};

struct IntelligenceSettings {
  std::string mode;
  std::optional<std::string> harness;
  std::optional<std::string> vendor;
  std::optional<std::string> model;
  // The false and 0 defaults here only give a newly made record defined values; they cannot
  // express "not set" as the optionals of IntelligencePreferencesRequest do.
  bool import_outcomes = false;
  bool import_outcomes_pinned = false;
  int32_t backlog_session_touches_per_day = 0;
  bool backlog_limit_pinned = false;
  std::vector<std::string> resolving;

  bool operator==(const IntelligenceSettings&) const = default;
  static constexpr auto kJson = json::Record(
      "IntelligenceSettings", json::Member("mode", &IntelligenceSettings::mode),
      json::Member("harness", &IntelligenceSettings::harness), json::Member("vendor", &IntelligenceSettings::vendor),
      json::Member("model", &IntelligenceSettings::model),
      json::Member("import_outcomes", &IntelligenceSettings::import_outcomes),
      json::Member("import_outcomes_pinned", &IntelligenceSettings::import_outcomes_pinned),
      json::Member("backlog_session_touches_per_day", &IntelligenceSettings::backlog_session_touches_per_day),
      json::Member("backlog_limit_pinned", &IntelligenceSettings::backlog_limit_pinned),
      json::Member("resolving", &IntelligenceSettings::resolving));
};

// Carries the user's model-provider API key: its text form never shows it.
struct IntelligenceSetupRequest {
  std::string mode;
  std::optional<std::string> harness;
  std::optional<std::string> vendor;
  std::optional<std::string> model;
  // Held and serialised as it is; the masking happens in ToString alone. Log the record through
  // that or operator<<, not through its JSON.
  std::optional<std::string> api_key;
  // Three states: unset, false and true. ToString prints them as nothing, "False" and "True".
  std::optional<bool> import_outcomes;

  // Compares the keys as well, so two requests that print alike can still be unequal.
  bool operator==(const IntelligenceSetupRequest&) const = default;
  static constexpr auto kJson = json::Record(
      "IntelligenceSetupRequest", json::Member("mode", &IntelligenceSetupRequest::mode),
      json::Member("harness", &IntelligenceSetupRequest::harness),
      json::Member("vendor", &IntelligenceSetupRequest::vendor),
      json::Member("model", &IntelligenceSetupRequest::model),
      json::Member("api_key", &IntelligenceSetupRequest::api_key),
      json::Member("import_outcomes", &IntelligenceSetupRequest::import_outcomes));

  // "IntelligenceSetupRequest { Mode = ..., ApiKey = ***, ... }": "***" for
  // any key, an empty one included, nothing when there is none.
  std::string ToString() const;
};

// Keeps the key out of log lines and test failure messages.
std::ostream& operator<<(std::ostream& out, const IntelligenceSetupRequest& request);

// Has no model or key member, so a caller that needs those must keep them from its own request.
struct IntelligenceSetupResponse {
  std::string mode;
  std::optional<std::string> harness;
  std::optional<std::string> vendor;
  bool import_outcomes = false;
  int32_t backlog_session_touches_per_day = 0;
  // Order and duplicates do not matter to ResolvesTitles, and an empty list means that titles are
  // not resolved.
  std::vector<std::string> resolving;

  // The server resolves session titles itself (exact "titles" in resolving).
  bool ResolvesTitles() const;

  bool operator==(const IntelligenceSetupResponse&) const = default;
  static constexpr auto kJson = json::Record(
      "IntelligenceSetupResponse", json::Member("mode", &IntelligenceSetupResponse::mode),
      json::Member("harness", &IntelligenceSetupResponse::harness),
      json::Member("vendor", &IntelligenceSetupResponse::vendor),
      json::Member("import_outcomes", &IntelligenceSetupResponse::import_outcomes),
      json::Member("backlog_session_touches_per_day", &IntelligenceSetupResponse::backlog_session_touches_per_day),
      json::Member("resolving", &IntelligenceSetupResponse::resolving));
};

struct IntelligenceSetupError {
  // May be absent, so a caller that shows it needs wording of its own for that case.
  std::optional<std::string> error;

  bool operator==(const IntelligenceSetupError&) const = default;
  static constexpr auto kJson =
      json::Record("IntelligenceSetupError", json::Member("error", &IntelligenceSetupError::error));
};

}  // namespace drav
