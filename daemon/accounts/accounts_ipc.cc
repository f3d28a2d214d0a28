/*
 * Streams account snapshots to one subscribed control connection: a loop reads the publisher's
 * current snapshot, writes it if it is new, then waits for the notifier to move on. A slow client
 * gets the newest snapshot, not every one in between.
 */
#include "daemon/accounts/accounts_ipc.h"

#include "core/async/event.h"
#include "core/async/spawn.h"
#include "core/control/control_json.h"
#include "daemon/control/control_connection.h"

namespace drav {

namespace asio = boost::asio;

asio::awaitable<void> AccountsIpc::HandleSubscribeAsync(std::shared_ptr<ControlConnection> connection,
                                                        CancelToken token) {
  co_await ServeSubscriptionAsync(
      connection, std::move(token), "accounts subscription hang-up watch",
      [this, connection](CancelToken ends) -> asio::awaitable<void> {
        std::shared_ptr<const AccountsSnapshotDto> sent;
        DaemonStatusNotifier& notifier = publisher_.Notifier();
        while (!ends.IsCancelled()) {
          // The version before the snapshot: a change in between is not missed.
          const uint64_t version = notifier.Version();
          std::shared_ptr<const AccountsSnapshotDto> current = publisher_.Current();
          // Compares pointers, not contents: the publisher makes a new object for each published
          // change, so other wake-ups send nothing. Holding `sent` also keeps its address from
          // being reused.
          if (current && current != sent) {
            if (!co_await connection->Write(
                    LocalFrame::Text(FrameType::kAccountsSnapshot, WriteControlMessage(*current)))) {
              break;
            }
            sent = std::move(current);
          }
          if (!co_await notifier.WaitBeyond(version, ends)) break;
        }
      });
}

}  // namespace drav
