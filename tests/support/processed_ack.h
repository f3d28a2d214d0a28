#pragma once

// The daemon's processed acknowledgement of a numbered command, as the
// loopback test server recorded it.

#include <cstdint>
#include <optional>

#include <boost/json.hpp>

#include "tools/test_server/test_hub_server.h"

namespace drav::testing_support {

// The first "CommandAck" of `seq` whose state is "processed", or none.
inline std::optional<boost::json::object> ProcessedAck(const test_server::ServerRecords& records, int64_t seq) {
  for (const auto& m : records.messages) {
    if (m.message.target != "CommandAck") continue;
    boost::json::object ack = boost::json::parse(m.message.arguments.at(0)).as_object();
    if (ack.at("seq").to_number<int64_t>() == seq && ack.at("state").as_string() == "processed") return ack;
  }
  return std::nullopt;
}

}  // namespace drav::testing_support
