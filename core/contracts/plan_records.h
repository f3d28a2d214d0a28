#pragma once

// Server resource records of the command-line tool that the daemon's
// contract carries: a session's plans with their documents and task ledger,
// the senders of given messages, and a hosted agent's scheduled wake-ups.
// The daemon itself builds and reads none of them. Their codec is
// instantiated with the listing records (core/wire/listing_contracts.cc).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"

namespace drav {

struct PlanDocumentDto {
  std::string document_key;
  std::string kind;
  std::string path;

  bool operator==(const PlanDocumentDto&) const = default;

  using R = PlanDocumentDto;
  static constexpr auto kJson =
      json::Record("PlanDocumentDto", json::Member("document_key", &R::document_key), json::Member("kind", &R::kind),
                   json::Member("path", &R::path));
};

struct PlanLedgerTaskDto {
  std::optional<std::string> task_id;
  int32_t ordinal = 0;  // 1-based
  std::string title;
  std::string status;  // "pending", "in_progress", "completed", "skipped", "blocked"
  std::optional<std::string> note;
  std::string source;
  bool status_partial = false;

  bool operator==(const PlanLedgerTaskDto&) const = default;

  using R = PlanLedgerTaskDto;
  static constexpr auto kJson = json::Record(
      "PlanLedgerTaskDto", json::Member("task_id", &R::task_id), json::Member("ordinal", &R::ordinal),
      json::Member("title", &R::title), json::Member("status", &R::status), json::Member("note", &R::note),
      json::Member("source", &R::source), json::Member("status_partial", &R::status_partial));
};

// A plan's task ledger. A ledger read without "is_complete" counts as
// complete.
struct PlanLedgerDto {
  std::optional<std::string> plan_id;
  std::vector<PlanLedgerTaskDto> tasks;
  int32_t completed = 0;
  int32_t total = 0;
  bool total_known = false;
  bool is_complete = true;
  int32_t withheld_contributions = 0;

  bool operator==(const PlanLedgerDto&) const = default;

  using R = PlanLedgerDto;
  static constexpr auto kJson = json::Record(
      "PlanLedgerDto", json::Member("plan_id", &R::plan_id), json::Member("tasks", &R::tasks),
      json::Member("completed", &R::completed), json::Member("total", &R::total),
      json::Member("total_known", &R::total_known), json::Member("is_complete", &R::is_complete),
      json::Member("withheld_contributions", &R::withheld_contributions));
};

struct SessionPlanDto {
  std::string plan_id;
  bool is_current = false;
  std::vector<PlanDocumentDto> documents;
  std::vector<PlanLedgerTaskDto> tasks;

  bool operator==(const SessionPlanDto&) const = default;

  using R = SessionPlanDto;
  static constexpr auto kJson =
      json::Record("SessionPlanDto", json::Member("plan_id", &R::plan_id), json::Member("is_current", &R::is_current),
                   json::Member("documents", &R::documents), json::Member("tasks", &R::tasks));
};

// Who sent given messages of a session, named by event id, event number or
// dispatch id (all three at once).
struct MessageSendersRequest {
  std::vector<json::Guid> event_ids;
  std::vector<int64_t> event_numbers;
  std::vector<json::Guid> dispatch_ids;

  bool operator==(const MessageSendersRequest&) const = default;

  using R = MessageSendersRequest;
  static constexpr auto kJson =
      json::Record("MessageSendersRequest", json::Member("event_ids", &R::event_ids),
                   json::Member("event_numbers", &R::event_numbers), json::Member("dispatch_ids", &R::dispatch_ids));
};

struct MessageSenderDto {
  std::optional<int64_t> event_number;
  std::optional<json::Guid> event_id;
  std::optional<json::Guid> dispatch_id;
  std::string sender_user_id;
  std::optional<std::string> sender_name;
  std::optional<std::string> avatar_url;
  bool sent_by_caller = false;

  bool operator==(const MessageSenderDto&) const = default;

  using R = MessageSenderDto;
  static constexpr auto kJson = json::Record(
      "MessageSenderDto", json::Member("event_number", &R::event_number), json::Member("event_id", &R::event_id),
      json::Member("dispatch_id", &R::dispatch_id), json::Member("sender_user_id", &R::sender_user_id),
      json::Member("sender_name", &R::sender_name), json::Member("avatar_url", &R::avatar_url),
      json::Member("sent_by_caller", &R::sent_by_caller));
};

// An answer without "senders" keeps it null, not empty.
struct MessageSendersResponseDto {
  std::optional<std::vector<MessageSenderDto>> senders;

  bool operator==(const MessageSendersResponseDto&) const = default;

  static constexpr auto kJson =
      json::Record("MessageSendersResponseDto", json::Member("senders", &MessageSendersResponseDto::senders));
};

// One scheduled wake-up. "wakeup_id" (and the listing's "wakeups") are one
// word on the wire; a split spelling is not recognised.
struct ListedWakeUpDto {
  json::Guid wake_up_id;
  std::string state;
  json::DateTimeOffset fire_at;
  json::DateTimeOffset scheduled_at;
  std::string prompt;
  std::optional<std::string> outcome;
  std::optional<json::DateTimeOffset> settled_at;

  bool operator==(const ListedWakeUpDto&) const = default;

  using R = ListedWakeUpDto;
  static constexpr auto kJson = json::Record(
      "ListedWakeUpDto", json::Member("wakeup_id", &R::wake_up_id), json::Member("state", &R::state),
      json::Member("fire_at", &R::fire_at), json::Member("scheduled_at", &R::scheduled_at),
      json::Member("prompt", &R::prompt), json::Member("outcome", &R::outcome),
      json::Member("settled_at", &R::settled_at));
};

struct ListWakeUpsDto {
  std::vector<ListedWakeUpDto> wake_ups;

  bool operator==(const ListWakeUpsDto&) const = default;

  static constexpr auto kJson = json::Record("ListWakeUpsDto", json::Member("wakeups", &ListWakeUpsDto::wake_ups));
};

}  // namespace drav
