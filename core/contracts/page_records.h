/*
 * Describes the JSON exchanged for pages: the bodies that publish a page or a further version, the
 * records that come back from a listing, a search or a detail read, the answer to a page, and the
 * error. The structs only hold data; kJson maps their fields to keys and operator== compares them
 * field by field. ArtefactDto is the shared core, nested by the detail and list records, so it
 * must be declared before them. A change to its keys shows up in both, but not in the search hit,
 * which spells out its own fields.
 */
#pragma once

// Records of pages: self-contained HTML documents published to the server
// (its "artefacts"), listed, searched, read back and answered.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/contracts/sharing_records.h"
#include "core/json/json.h"

namespace drav {

struct ArtefactDto {
  std::string artefact_id;
  std::string title;
  std::string owner_user_id;
  std::string visibility;
  int32_t latest_version = 0;
  json::DateTimeOffset updated_at;
  bool is_owner = false;
  // Null from a server too old to send it; such a page cannot be shared.
  std::optional<std::string> object_key;
  // Null and an empty list are different values here: null means no list was given, an empty one
  // that the list has no grants. Check for presence before looping over it.
  std::optional<std::vector<SharedGrantDto>> shared_with;
  std::string url;  // stays the same across versions

  bool operator==(const ArtefactDto&) const = default;
  static constexpr auto kJson = json::Record(
      "ArtefactDto", json::Member("artefact_id", &ArtefactDto::artefact_id), json::Member("title", &ArtefactDto::title),
      json::Member("owner_user_id", &ArtefactDto::owner_user_id),
      json::Member("visibility", &ArtefactDto::visibility),
      json::Member("latest_version", &ArtefactDto::latest_version),
      json::Member("updated_at", &ArtefactDto::updated_at), json::Member("is_owner", &ArtefactDto::is_owner),
      json::Member("object_key", &ArtefactDto::object_key), json::Member("shared_with", &ArtefactDto::shared_with),
      json::Member("url", &ArtefactDto::url));
};

// The page sits under its own "artefact" key and is not flattened into this object, so the title
// is read at artefact.title and not at the top level.
struct ArtefactDetailDto {
  ArtefactDto artefact;
  // Kept beside the page and not inside it, so the entries of an ArtefactListDto have no place for
  // it.
  std::optional<std::vector<std::string>> work_items_not_linked;

  bool operator==(const ArtefactDetailDto&) const = default;
  static constexpr auto kJson =
      json::Record("ArtefactDetailDto", json::Member("artefact", &ArtefactDetailDto::artefact),
                   json::Member("work_items_not_linked", &ArtefactDetailDto::work_items_not_linked));
};

struct ArtefactListDto {
  // A plain vector, unlike the optional one in PageSearchResponseDto. Callers can loop over it
  // without a presence check, but a missing list cannot be told from an empty one.
  std::vector<ArtefactDto> artefacts;

  bool operator==(const ArtefactListDto&) const = default;
  static constexpr auto kJson = json::Record("ArtefactListDto", json::Member("artefacts", &ArtefactListDto::artefacts));
};

// Repeats the ArtefactDto fields except shared_with, then adds the owner's display name, the
// excerpt and matched_in. Nothing links the two structs, so a field added to ArtefactDto must be
// added here by hand if search results should carry it too.
struct PageSearchHitDto {
  std::string artefact_id;
  std::string title;
  std::string owner_user_id;
  std::optional<std::string> owner_display_name;
  std::string visibility;
  int32_t latest_version = 0;
  json::DateTimeOffset updated_at;
  bool is_owner = false;
  std::string url;
  std::string excerpt;
  // Optional as in ArtefactDto, so code that shares a page straight from a search hit needs the
  // same null check.
  std::optional<std::string> object_key;
  std::string matched_in;

  bool operator==(const PageSearchHitDto&) const = default;
  static constexpr auto kJson = json::Record(
      "PageSearchHitDto", json::Member("artefact_id", &PageSearchHitDto::artefact_id),
      json::Member("title", &PageSearchHitDto::title), json::Member("owner_user_id", &PageSearchHitDto::owner_user_id),
      json::Member("owner_display_name", &PageSearchHitDto::owner_display_name),
      json::Member("visibility", &PageSearchHitDto::visibility),
      json::Member("latest_version", &PageSearchHitDto::latest_version),
      json::Member("updated_at", &PageSearchHitDto::updated_at), json::Member("is_owner", &PageSearchHitDto::is_owner),
      json::Member("url", &PageSearchHitDto::url), json::Member("excerpt", &PageSearchHitDto::excerpt),
      json::Member("object_key", &PageSearchHitDto::object_key),
      json::Member("matched_in", &PageSearchHitDto::matched_in));
};

struct PageSearchResponseDto {
  // The order carries meaning and the comparison respects it: two responses with the same hits in
  // a different order are not equal.
  std::optional<std::vector<PageSearchHitDto>> pages;  // best match first

  bool operator==(const PageSearchResponseDto&) const = default;
  static constexpr auto kJson =
      json::Record("PageSearchResponseDto", json::Member("pages", &PageSearchResponseDto::pages));
};

// One answer to an answerable page. The payload is kept exactly as read; a
// record read without one holds no value and does not write.
struct PageResponseBody {
  int32_t version = 0;
  // Not wrapped in std::optional, so the usual route of an empty member being written as null is
  // not open to it. Give it a value before writing the body.
  json::JsonElement payload;

  bool operator==(const PageResponseBody&) const = default;
  static constexpr auto kJson = json::Record("PageResponseBody", json::Member("version", &PageResponseBody::version),
                                             json::Member("payload", &PageResponseBody::payload));
};

struct ArtefactErrorDto {
  std::string code;
  std::string message;
  // A limit of 0 is a real value and differs from null, so test has_value() and not whether the
  // number is zero. It is 64 bits wide, while the version numbers in these records have 32.
  std::optional<int64_t> limit;  // the limit the request hit, when that was the cause

  bool operator==(const ArtefactErrorDto&) const = default;
  static constexpr auto kJson =
      json::Record("ArtefactErrorDto", json::Member("code", &ArtefactErrorDto::code),
                   json::Member("message", &ArtefactErrorDto::message),
                   json::Member("limit", &ArtefactErrorDto::limit));
};

// Title and html are plain strings and have no null state; the other four members can stay null,
// and their keys are then still written. An empty sources list and a null one therefore produce
// different JSON.
struct PublishArtefactBody {
  std::string title;
  std::string html;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> sources;  // session ids
  std::optional<std::string> kind;
  std::optional<std::vector<std::string>> work_items;

  bool operator==(const PublishArtefactBody&) const = default;
  static constexpr auto kJson = json::Record(
      "PublishArtefactBody", json::Member("title", &PublishArtefactBody::title),
      json::Member("html", &PublishArtefactBody::html), json::Member("description", &PublishArtefactBody::description),
      json::Member("sources", &PublishArtefactBody::sources), json::Member("kind", &PublishArtefactBody::kind),
      json::Member("work_items", &PublishArtefactBody::work_items));
};

// A new version of a published page; its title cannot change.
struct PublishArtefactVersionBody {
  // The three keys here match those of PublishArtefactBody. Description and work_items have no
  // field, so like the title they cannot be sent with a new version.
  std::string html;
  std::optional<std::vector<std::string>> sources;
  std::optional<std::string> kind;

  bool operator==(const PublishArtefactVersionBody&) const = default;
  static constexpr auto kJson = json::Record(
      "PublishArtefactVersionBody", json::Member("html", &PublishArtefactVersionBody::html),
      json::Member("sources", &PublishArtefactVersionBody::sources),
      json::Member("kind", &PublishArtefactVersionBody::kind));
};

}  // namespace drav
