/*
 * Builds the shared state of one hosted ACP runtime and the incarnations that pair a child with
 * its connection. The constructor puts the signals and the update channel on one executor, and
 * UpdateBytes tells that channel how much of its byte budget an update takes. MakeIncarnation
 * links each incarnation's cancellation to the runtime's shutdown.
 */
#include "daemon/acp/runtime/acp_runtime_state.h"

namespace drav {

namespace {

// What one reduced update keeps: its texts and its raw JSON.
size_t UpdateBytes(const AcpSessionUpdate& update) {
  // An update with a 5-byte text, a 7-byte title and 40 bytes of raw JSON counts 52; unset texts
  // add nothing.
  size_t bytes = update.raw ? update.raw->text().size() : 0;
  for (const std::optional<std::string>* text :
       {&update.text, &update.title, &update.tool_call_id, &update.tool_title, &update.tool_kind, &update.tool_status,
        &update.tool_input_json, &update.tool_result_text}) {
    if (*text) bytes += (*text)->size();
  }
  return bytes;
}

}  // namespace

// The logger is read from the options member, since options_in has been moved from by then.
AcpRuntimeState::AcpRuntimeState(boost::asio::any_io_executor executor_in, const AcpVendorDescriptor& descriptor_in,
                                 AcpHostedRuntimeOptions options_in, const Clock& clock_in)
    : executor(std::move(executor_in)),
      descriptor(descriptor_in),
      options(std::move(options_in)),
      clock(clock_in),
      vendor(descriptor_in.Vendor()),
      logger(options.logger),
      updates(executor, kUpdateCapacity, ChannelFull::kDropOldest,
              {.measure = &UpdateBytes, .capacity = kUpdateBytes, .drops_oversized = true}),
      first_turn_settled(executor),
      reconnect_settled(Completion<Done>::Completed(executor, Done{})),
      exited(executor) {}

std::shared_ptr<AcpIncarnation> AcpRuntimeState::MakeIncarnation(std::unique_ptr<AcpChildProcess> child,
                                                                 std::unique_ptr<AcpConnection> connection) {
  return std::make_shared<AcpIncarnation>(executor, ++next_incarnation, std::move(child), std::move(connection),
                                          shutdown.Token());
}

}  // namespace drav
