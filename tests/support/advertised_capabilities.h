#pragma once

// What the daemon advertised to the loopback test server: its registration
// (DaemonConnect) and every capabilities update after it, the latter
// carrying what the registration could not know yet.

#include <optional>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "tools/test_server/test_hub_server.h"

namespace drav::testing_support {

// Each registration and capabilities update the server received, in order.
inline std::vector<boost::json::object> Advertisements(const test_server::ServerRecords& records) {
  std::vector<boost::json::object> sent;
  for (const auto& m : records.messages) {
    if ((m.message.target != "DaemonConnect" && m.message.target != "DaemonUpdateCapabilities") ||
        m.message.arguments.empty()) {
      continue;
    }
    const boost::json::value argument = boost::json::parse(m.message.arguments[0]);
    if (argument.is_object()) sent.push_back(argument.as_object());
  }
  return sent;
}

// The models of `vendor` in the last advertisement that listed them.
inline std::optional<boost::json::value> LastAdvertisedModels(const test_server::ServerRecords& records,
                                                              std::string_view vendor) {
  std::optional<boost::json::value> last;
  for (const boost::json::object& sent : Advertisements(records)) {
    const boost::json::value* vendors = sent.if_contains("vendor_models");
    if (vendors == nullptr || !vendors->is_object()) continue;
    if (const boost::json::value* models = vendors->as_object().if_contains(vendor)) last = *models;
  }
  return last;
}

// Whether the last advertisement offered `vendor` for headless prompts;
// none before the first.
inline std::optional<bool> LastOfferedForHeadlessPrompts(const test_server::ServerRecords& records,
                                                         std::string_view vendor) {
  std::optional<bool> offered;
  for (const boost::json::object& sent : Advertisements(records)) {
    const boost::json::value* listed = sent.if_contains("headless_vendors");
    if (listed == nullptr || !listed->is_array()) continue;
    offered = false;
    for (const boost::json::value& name : listed->as_array()) {
      if (name.is_string() && name.as_string() == vendor) offered = true;
    }
  }
  return offered;
}

// Whether the last advertisement that listed the unattended vendors named
// `vendor`: a server sends a review flow only to a daemon that offers its
// vendor as a reviewer.
inline bool LastAdvertisedUnattended(const test_server::ServerRecords& records, std::string_view vendor) {
  bool offered = false;
  for (const boost::json::object& sent : Advertisements(records)) {
    const boost::json::value* listed = sent.if_contains("unattended_vendor_capabilities");
    if (listed == nullptr || !listed->is_array()) continue;
    offered = false;
    for (const boost::json::value& capability : listed->as_array()) {
      const boost::json::value* name = capability.is_object() ? capability.as_object().if_contains("vendor") : nullptr;
      if (name != nullptr && name->is_string() && name->as_string() == vendor) offered = true;
    }
  }
  return offered;
}

}  // namespace drav::testing_support
