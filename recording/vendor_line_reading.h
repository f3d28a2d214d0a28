#pragma once

// How one vendor's raw transcript lines carry the person's text, the agent's
// text and the conversation's events, each read by the vendor's own record
// text reader (transcripts/<vendor>/), and what decides a real turn beyond
// the text. The rows are in recording/vendor_tables/vendor_line_readers.cc,
// one a harness, so that a vendor without its row does not compile.

#include <optional>
#include <string>
#include <string_view>

#include "core/contracts/vendor_facts.h"

namespace drav {

class JsonNode;
class OnceLog;

struct VendorLineReading {
  HarnessId harness;
  // The person's text of a line; a line that does not parse answers none
  // (logged once a recorder where the row says so).
  std::optional<std::string> (*user)(std::string_view line, OnceLog& log);
  std::optional<std::string> (*assistant)(const JsonNode& root);
  bool (*is_event)(const JsonNode& root);
  // None: the text alone decides a real turn. Else a line it accepts is a
  // real turn too, or, where `turn_rule_replaces_text`, it alone decides.
  bool (*is_real_turn)(std::string_view line) = nullptr;
  bool turn_rule_replaces_text = false;

  // The row of `vendor`; a vendor id that names no harness reads its lines
  // as the row for unknown vendors says.
  static const VendorLineReading& For(std::string_view vendor);
};

}  // namespace drav
