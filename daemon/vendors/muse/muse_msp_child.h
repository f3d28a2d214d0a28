#pragma once

// The `muse serve` child: a line-protocol child whose standard streams
// carry the host protocol and whose log lines name it "Muse MSP".

#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/logging/log.h"
#include "core/process/line_protocol_child.h"
#include "core/process/process_spawn.h"

namespace drav {

inline constexpr std::string_view kMuseMspProtocol = "Muse MSP";

// Starts the child with its standard input on a pipe. A child that does not
// start fails with "muse_msp_spawn_failed: '<program file name>' did not
// start (...)."
Result<std::unique_ptr<LineProtocolChild>> StartMuseMspChild(const boost::asio::any_io_executor& executor,
                                                             SpawnRequest request, const Clock& clock, Logger logger);

}  // namespace drav
