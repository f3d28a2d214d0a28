#include "daemon/vendors/pi/pi_rpc_process.h"

#include <utility>

namespace drav {

Result<std::unique_ptr<PiRpcProcess>> PiRpcProcess::Start(const boost::asio::any_io_executor& executor,
                                                          SpawnRequest request, const Clock& clock, Logger logger) {
  request.pipe_stdin = true;
  auto head = std::make_shared<StderrHead>(kStderrCapacity);
  Result<std::unique_ptr<ManagedChildProcess>> child = ManagedChildProcess::Start(
      executor, std::move(request), clock, [head, logger = std::move(logger)](std::string_view line) {
        head->Capture(line);
        logger.Log(kLogStderrShape, line.size());
      });
  if (!child) return child.error();
  return std::unique_ptr<PiRpcProcess>(new PiRpcProcess(std::move(head), std::move(*child)));
}

}  // namespace drav
