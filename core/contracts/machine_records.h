/*
 * Describes the JSON bodies of feedback, machine application, registration and listing as plain
 * structs that hold data and no behaviour. In each struct, kJson ties a JSON key to a member
 * pointer, and the defaulted operator== compares the fields one by one. A new field therefore
 * needs its own json::Member entry: without it, equality sees the field but the JSON never carries
 * it. kJson has to stay below the fields it names, because its initializer can only refer to
 * members already declared.
 */
#pragma once

// Records of machine registration (the identity-service application whose
// client id and secret a machine signs in with, its registration with the
// server, the list of machines) and of user feedback. The command-line tool
// sends them; the daemon only carries their contract.

#include <optional>
#include <string>

#include "core/json/json.h"

namespace drav {

// An unknown client version or system stays null, whereas source is a plain string and has no null
// state. With only source set, the other two keys are still written, as null, since neither is
// marked OmitWhenNull.
struct FeedbackSubmitContext {
  std::string source;
  std::optional<std::string> client_version;
  std::optional<std::string> os;

  bool operator==(const FeedbackSubmitContext&) const = default;
  static constexpr auto kJson =
      json::Record("FeedbackSubmitContext", json::Member("source", &FeedbackSubmitContext::source),
                   json::Member("client_version", &FeedbackSubmitContext::client_version),
                   json::Member("os", &FeedbackSubmitContext::os));
};

struct FeedbackSubmitRequest {
  std::string category;
  std::string message;
  json::Guid client_request_id;  // chosen by the sender; all zero when absent
  // The whole block can be missing. A null context and a context whose fields were left at their
  // defaults are different values, and operator== tells them apart.
  std::optional<FeedbackSubmitContext> context;

  bool operator==(const FeedbackSubmitRequest&) const = default;
  static constexpr auto kJson = json::Record(
      "FeedbackSubmitRequest", json::Member("category", &FeedbackSubmitRequest::category),
      json::Member("message", &FeedbackSubmitRequest::message),
      json::Member("client_request_id", &FeedbackSubmitRequest::client_request_id),
      json::Member("context", &FeedbackSubmitRequest::context));
};

struct FeedbackSubmitResponse {
  std::string reporter_email;

  bool operator==(const FeedbackSubmitResponse&) const = default;
  static constexpr auto kJson =
      json::Record("FeedbackSubmitResponse", json::Member("reporter_email", &FeedbackSubmitResponse::reporter_email));
};

struct CreateMachineApplicationRequest {
  std::string name;

  bool operator==(const CreateMachineApplicationRequest&) const = default;
  static constexpr auto kJson =
      json::Record("CreateMachineApplicationRequest", json::Member("name", &CreateMachineApplicationRequest::name));
};

// The created (or found) application: its client id and secret are the
// machine's DRAV_CLIENT_ID and DRAV_CLIENT_SECRET.
struct CreateMachineApplicationResponse {
  std::string application_id;
  std::string client_id;
  std::optional<std::string> client_secret;  // absent when the service sends none
  std::string organization_id;
  // Starts as false, so a reply that lacks the member reads the same as one that says false.
  bool created = false;

  bool operator==(const CreateMachineApplicationResponse&) const = default;
  static constexpr auto kJson = json::Record(
      "CreateMachineApplicationResponse",
      json::Member("application_id", &CreateMachineApplicationResponse::application_id),
      json::Member("client_id", &CreateMachineApplicationResponse::client_id),
      json::Member("client_secret", &CreateMachineApplicationResponse::client_secret),
      json::Member("organization_id", &CreateMachineApplicationResponse::organization_id),
      json::Member("created", &CreateMachineApplicationResponse::created));
};

// "workos_client_id" keeps "workos" in one piece.
struct RegisterMachineRequest {
  std::string workos_client_id;
  std::string display_name;
  // Null leaves the role unstated in the request. MachineSummary holds role as a plain string, so
  // that side has no null to compare with; code matching the two must handle the difference.
  std::optional<std::string> role;

  bool operator==(const RegisterMachineRequest&) const = default;
  static constexpr auto kJson =
      json::Record("RegisterMachineRequest",
                   json::Member("workos_client_id", &RegisterMachineRequest::workos_client_id),
                   json::Member("display_name", &RegisterMachineRequest::display_name),
                   json::Member("role", &RegisterMachineRequest::role));
};

// The same two keys, service_id and user_id, appear in MachineSummary, so a fresh registration can
// be matched to its row in a listing by comparing these strings.
struct RegisterMachineResponse {
  std::string service_id;
  std::string user_id;

  bool operator==(const RegisterMachineResponse&) const = default;
  static constexpr auto kJson =
      json::Record("RegisterMachineResponse", json::Member("service_id", &RegisterMachineResponse::service_id),
                   json::Member("user_id", &RegisterMachineResponse::user_id));
};

struct MachineSummary {
  std::string service_id;
  std::string user_id;
  // Uses the same key as RegisterMachineRequest. The key is the string given in kJson, so renaming
  // the C++ field alone leaves the JSON unchanged, while changing the string breaks the exchange
  // with the other side.
  std::string workos_client_id;
  std::string display_name;
  std::string role;
  std::string created_by;
  json::DateTimeOffset created_at;
  std::optional<json::DateTimeOffset> revoked_at;  // none while the machine is active
  // Carried separately from revoked_at: nothing in this record derives one from the other or keeps
  // them in agreement, so code that builds a summary has to set both.
  bool usable = false;

  bool operator==(const MachineSummary&) const = default;
  static constexpr auto kJson = json::Record(
      "MachineSummary", json::Member("service_id", &MachineSummary::service_id),
      json::Member("user_id", &MachineSummary::user_id),
      json::Member("workos_client_id", &MachineSummary::workos_client_id),
      json::Member("display_name", &MachineSummary::display_name), json::Member("role", &MachineSummary::role),
      json::Member("created_by", &MachineSummary::created_by), json::Member("created_at", &MachineSummary::created_at),
      json::Member("revoked_at", &MachineSummary::revoked_at), json::Member("usable", &MachineSummary::usable));
};

}  // namespace drav
