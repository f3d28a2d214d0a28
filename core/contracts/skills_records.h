#pragma once

// Agent skills: what the server offers (the snapshot), what is installed on
// this machine (the manifest) and which skill files the tool owns, in which
// state and under which account and server (the ledger). Stored members are
// written under their wire names, the optional ones as null when absent; no
// member is required on read (an absent one keeps its default). The computed
// members (Receipts, Document, HoldsAClaim, Rows) are derived on every call
// and never written. The daemon carries these records for the command-line
// tool.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"

namespace drav {

enum class OwnedSkillState { kReserved = 0, kPublished = 1, kUnverified = 2, kOwed = 3, kSettled = 4 };
constexpr auto JsonEnum(OwnedSkillState) {
  return json::Enum("OwnedSkillState", json::EnumName(OwnedSkillState::kReserved, "Reserved"),
                    json::EnumName(OwnedSkillState::kPublished, "Published"),
                    json::EnumName(OwnedSkillState::kUnverified, "Unverified"),
                    json::EnumName(OwnedSkillState::kOwed, "Owed"),
                    json::EnumName(OwnedSkillState::kSettled, "Settled"));
}

enum class SkillDeletionCause { kSuperseded = 0, kRevoked = 1, kRetired = 2 };
constexpr auto JsonEnum(SkillDeletionCause) {
  return json::Enum("SkillDeletionCause", json::EnumName(SkillDeletionCause::kSuperseded, "Superseded"),
                    json::EnumName(SkillDeletionCause::kRevoked, "Revoked"),
                    json::EnumName(SkillDeletionCause::kRetired, "Retired"));
}

enum class SkillOrigin { kRepository = 0, kLegacy = 1 };
constexpr auto JsonEnum(SkillOrigin) {
  return json::Enum("SkillOrigin", json::EnumName(SkillOrigin::kRepository, "Repository"),
                    json::EnumName(SkillOrigin::kLegacy, "Legacy"));
}

struct SkillApplicability {
  std::vector<std::string> vendors;
  std::vector<std::string> platforms;
  std::vector<std::string> session_kinds;
  std::vector<std::string> flow_roles;

  bool operator==(const SkillApplicability&) const = default;
  static constexpr auto kJson = json::Record(
      "SkillApplicability", json::Member("vendors", &SkillApplicability::vendors),
      json::Member("platforms", &SkillApplicability::platforms),
      json::Member("session_kinds", &SkillApplicability::session_kinds),
      json::Member("flow_roles", &SkillApplicability::flow_roles));
};

struct SkillDocument {
  json::Guid doc_id;
  std::string slug;
  int32_t version = 0;
  std::string content_hash;
  std::string home;
  SkillApplicability applicability;

  bool operator==(const SkillDocument&) const = default;
  static constexpr auto kJson = json::Record(
      "SkillDocument", json::Member("doc_id", &SkillDocument::doc_id), json::Member("slug", &SkillDocument::slug),
      json::Member("version", &SkillDocument::version), json::Member("content_hash", &SkillDocument::content_hash),
      json::Member("home", &SkillDocument::home), json::Member("applicability", &SkillDocument::applicability));
};

struct SkillSnapshotItem {
  json::Guid doc_id;
  std::string slug;
  std::string title;
  std::string description;
  std::string body;
  int32_t version = 0;
  std::string content_hash;
  std::string home;
  SkillApplicability applicability;

  bool operator==(const SkillSnapshotItem&) const = default;
  static constexpr auto kJson = json::Record(
      "SkillSnapshotItem", json::Member("doc_id", &SkillSnapshotItem::doc_id),
      json::Member("slug", &SkillSnapshotItem::slug), json::Member("title", &SkillSnapshotItem::title),
      json::Member("description", &SkillSnapshotItem::description), json::Member("body", &SkillSnapshotItem::body),
      json::Member("version", &SkillSnapshotItem::version),
      json::Member("content_hash", &SkillSnapshotItem::content_hash), json::Member("home", &SkillSnapshotItem::home),
      json::Member("applicability", &SkillSnapshotItem::applicability));
};

struct SkillsSnapshotResponse {
  std::string etag;
  std::vector<SkillSnapshotItem> skills;

  bool operator==(const SkillsSnapshotResponse&) const = default;
  static constexpr auto kJson =
      json::Record("SkillsSnapshotResponse", json::Member("etag", &SkillsSnapshotResponse::etag),
                   json::Member("skills", &SkillsSnapshotResponse::skills));
};

struct SkillsManifestEntry {
  json::Guid doc_id;
  std::string slug;
  int32_t version = 0;
  std::string content_hash;
  std::string path;
  std::string file_hash;

  bool operator==(const SkillsManifestEntry&) const = default;
  static constexpr auto kJson = json::Record(
      "SkillsManifestEntry", json::Member("doc_id", &SkillsManifestEntry::doc_id),
      json::Member("slug", &SkillsManifestEntry::slug), json::Member("version", &SkillsManifestEntry::version),
      json::Member("content_hash", &SkillsManifestEntry::content_hash),
      json::Member("path", &SkillsManifestEntry::path), json::Member("file_hash", &SkillsManifestEntry::file_hash));
};

struct SkillsManifest {
  std::string etag;
  std::optional<json::DateTimeOffset> synced_at;
  std::vector<SkillsManifestEntry> skills;

  bool operator==(const SkillsManifest&) const = default;
  static constexpr auto kJson =
      json::Record("SkillsManifest", json::Member("etag", &SkillsManifest::etag),
                   json::Member("synced_at", &SkillsManifest::synced_at), json::Member("skills", &SkillsManifest::skills));
};

struct SkillsIdentity {
  std::string account;
  std::string server;

  bool operator==(const SkillsIdentity&) const = default;
  static constexpr auto kJson = json::Record("SkillsIdentity", json::Member("account", &SkillsIdentity::account),
                                             json::Member("server", &SkillsIdentity::server));
};

struct SkillReceipt {
  std::string file_hash;
  SkillDocument document;

  bool operator==(const SkillReceipt&) const = default;
  static constexpr auto kJson =
      json::Record("SkillReceipt", json::Member("file_hash", &SkillReceipt::file_hash),
                   json::Member("document", &SkillReceipt::document));
};

struct PreparedSkillWrite {
  json::Guid operation;
  SkillReceipt intended;
  SkillsIdentity identity;

  bool operator==(const PreparedSkillWrite&) const = default;
  static constexpr auto kJson =
      json::Record("PreparedSkillWrite", json::Member("operation", &PreparedSkillWrite::operation),
                   json::Member("intended", &PreparedSkillWrite::intended),
                   json::Member("identity", &PreparedSkillWrite::identity));
};

struct OwnedSkillRow {
  std::string path;
  std::string root;
  std::optional<std::string> anchor;
  SkillOrigin origin = SkillOrigin::kRepository;
  OwnedSkillState state = OwnedSkillState::kReserved;
  std::optional<SkillReceipt> confirmed;
  std::optional<std::vector<SkillReceipt>> inherited;
  std::optional<PreparedSkillWrite> prepared;
  std::optional<SkillDeletionCause> cause;
  std::optional<SkillsIdentity> identity_retired;

  // The confirmed receipt (when there is one) followed by the inherited ones.
  std::vector<SkillReceipt> Receipts() const;
  // The confirmed receipt's document, else the prepared write's, else none.
  std::optional<SkillDocument> Document() const;
  // Published or owed.
  bool HoldsAClaim() const;

  bool operator==(const OwnedSkillRow&) const = default;
  static constexpr auto kJson = json::Record(
      "OwnedSkillRow", json::Member("path", &OwnedSkillRow::path), json::Member("root", &OwnedSkillRow::root),
      json::Member("anchor", &OwnedSkillRow::anchor), json::Member("origin", &OwnedSkillRow::origin),
      json::Member("state", &OwnedSkillRow::state), json::Member("confirmed", &OwnedSkillRow::confirmed),
      json::Member("inherited", &OwnedSkillRow::inherited), json::Member("prepared", &OwnedSkillRow::prepared),
      json::Member("cause", &OwnedSkillRow::cause), json::Member("identity_retired", &OwnedSkillRow::identity_retired));
};

struct SkillsLedger {
  std::string etag;
  std::optional<json::DateTimeOffset> synced_at;
  SkillsIdentity identity;
  std::vector<std::string> exposure;
  std::optional<std::vector<OwnedSkillRow>> owned;
  std::optional<SkillsIdentity> legacy_retirement;

  // `owned`, or an empty list when it is absent.
  const std::vector<OwnedSkillRow>& Rows() const;

  bool operator==(const SkillsLedger&) const = default;
  static constexpr auto kJson = json::Record(
      "SkillsLedger", json::Member("etag", &SkillsLedger::etag), json::Member("synced_at", &SkillsLedger::synced_at),
      json::Member("identity", &SkillsLedger::identity), json::Member("exposure", &SkillsLedger::exposure),
      json::Member("owned", &SkillsLedger::owned),
      json::Member("legacy_retirement", &SkillsLedger::legacy_retirement));
};

}  // namespace drav
