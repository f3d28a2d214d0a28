#include "core/signalr/hub_link.h"

#include <utility>

namespace drav::signalr {

HubLink::HubLink(boost::asio::any_io_executor executor, std::unique_ptr<HubSocket> hub_socket, std::string id,
                 const Clock& clock, size_t max_queued_write_bytes)
    : writer(MakeShared<HubWriter>(executor, std::move(hub_socket), *this, clock, max_queued_write_bytes)),
      socket(writer->socket()),
      connection_id(std::move(id)),
      dispatch_wake(executor),
      close_done(executor) {}

// A link given up before it was used (a failed handshake) ends here; the
// writer must not call back into it from then on.
HubLink::~HubLink() { writer->Abandon(Error::Make(HubReason::kCancelled, kLinkLost)); }

void HubLink::End(std::optional<Error> why) {
  if (ended) return;
  ended = true;
  if (!reason) reason = std::move(why);
  socket.Abort();
  for (auto& [id, invocation] : pending) {
    invocation->outcome = Error::Make(HubReason::kCancelled, kLinkLost);
    invocation->done.Set();
  }
  pending.clear();
  for (auto& invocation : std::exchange(answered, {})) invocation->done.Set();
  writer->Abandon(Error::Make(HubReason::kCancelled, kLinkLost));
  dispatch_wake.Set();
}

bool HubLink::Answer(const std::string& id, Result<std::string> outcome) {
  auto it = pending.find(id);
  if (it == pending.end()) return false;
  it->second->outcome = std::move(outcome);
  it->second->done.Set();
  pending.erase(it);
  return true;
}

bool HubLink::AnswerAfterRead(const HubMessage& completion) {
  auto it = pending.find(*completion.invocation_id);
  if (it == pending.end()) return false;
  if (completion.error) {
    it->second->outcome = Error::Make(HubReason::kServer, *completion.error);
  } else {
    it->second->outcome = completion.result.value_or("null");
  }
  answered.push_back(std::move(it->second));
  pending.erase(it);
  return true;
}

}  // namespace drav::signalr
