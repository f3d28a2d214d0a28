#pragma once

// Records of sharing: grants of one relation to one audience on one object,
// each object and audience addressed by the server's own opaque key.

#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"

namespace drav {

struct SharingAudienceDto {
  std::string key;  // passed back exactly as received
  std::string name;
  std::string kind;
  std::optional<std::string> detail;
  std::optional<std::string> avatar_url;
  bool inactive = false;

  bool operator==(const SharingAudienceDto&) const = default;
  static constexpr auto kJson = json::Record(
      "SharingAudienceDto", json::Member("key", &SharingAudienceDto::key),
      json::Member("name", &SharingAudienceDto::name), json::Member("kind", &SharingAudienceDto::kind),
      json::Member("detail", &SharingAudienceDto::detail), json::Member("avatar_url", &SharingAudienceDto::avatar_url),
      json::Member("inactive", &SharingAudienceDto::inactive));
};

struct SharingRelationDto {
  std::string relation;  // the id a grant request sends
  std::string label;

  bool operator==(const SharingRelationDto&) const = default;
  static constexpr auto kJson = json::Record("SharingRelationDto",
                                             json::Member("relation", &SharingRelationDto::relation),
                                             json::Member("label", &SharingRelationDto::label));
};

// One grant as the shared object's own record lists it.
struct SharedGrantDto {
  SharingAudienceDto audience;
  SharingRelationDto relation;

  bool operator==(const SharedGrantDto&) const = default;
  static constexpr auto kJson = json::Record("SharedGrantDto", json::Member("audience", &SharedGrantDto::audience),
                                             json::Member("relation", &SharedGrantDto::relation));
};

struct SharingGrantDto {
  SharingAudienceDto audience;
  SharingRelationDto relation;
  std::vector<SharingRelationDto> relations;  // those the grant may be moved to
  bool removable = false;

  bool operator==(const SharingGrantDto&) const = default;
  static constexpr auto kJson = json::Record(
      "SharingGrantDto", json::Member("audience", &SharingGrantDto::audience),
      json::Member("relation", &SharingGrantDto::relation), json::Member("relations", &SharingGrantDto::relations),
      json::Member("removable", &SharingGrantDto::removable));
};

struct SharingDto {
  bool can_manage = false;
  std::optional<std::string> manage_refusal;
  std::vector<SharingGrantDto> grants;

  bool operator==(const SharingDto&) const = default;
  static constexpr auto kJson =
      json::Record("SharingDto", json::Member("can_manage", &SharingDto::can_manage),
                   json::Member("manage_refusal", &SharingDto::manage_refusal),
                   json::Member("grants", &SharingDto::grants));
};

struct SharingCandidateDto {
  SharingAudienceDto audience;
  std::vector<SharingRelationDto> relations;
  std::string default_relation;

  bool operator==(const SharingCandidateDto&) const = default;
  static constexpr auto kJson = json::Record(
      "SharingCandidateDto", json::Member("audience", &SharingCandidateDto::audience),
      json::Member("relations", &SharingCandidateDto::relations),
      json::Member("default_relation", &SharingCandidateDto::default_relation));
};

struct SharingCandidatesDto {
  std::vector<SharingCandidateDto> candidates;

  bool operator==(const SharingCandidatesDto&) const = default;
  static constexpr auto kJson =
      json::Record("SharingCandidatesDto", json::Member("candidates", &SharingCandidatesDto::candidates));
};

struct SetSharingGrantBody {
  std::string relation;

  bool operator==(const SetSharingGrantBody&) const = default;
  static constexpr auto kJson =
      json::Record("SetSharingGrantBody", json::Member("relation", &SetSharingGrantBody::relation));
};

struct SharingErrorDto {
  std::string code;
  std::string message;

  bool operator==(const SharingErrorDto&) const = default;
  static constexpr auto kJson = json::Record("SharingErrorDto", json::Member("code", &SharingErrorDto::code),
                                             json::Member("message", &SharingErrorDto::message));
};

}  // namespace drav
