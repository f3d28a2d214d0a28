/*
 * Starts the host as a line-protocol child and turns a failed start into an error that names the
 * program.
 */
#include "daemon/vendors/muse/muse_msp_child.h"

#include <string>
#include <utility>

#include "core/fs/path_text.h"

namespace drav {

Result<std::unique_ptr<LineProtocolChild>> StartMuseMspChild(const boost::asio::any_io_executor& executor,
                                                             SpawnRequest request, const Clock& clock, Logger logger) {
  // Taken before `request` is moved into Start, after which its file name cannot be relied on.
  const std::string program = std::string(FileNamePart(request.file_name));
  Result<std::unique_ptr<LineProtocolChild>> child =
      LineProtocolChild::Start(executor, std::move(request), clock, std::move(logger), std::string(kMuseMspProtocol));
  if (!child) return LineProtocolChild::DidNotStart("muse_msp_spawn_failed", program, child.error());
  return child;
}

}  // namespace drav
