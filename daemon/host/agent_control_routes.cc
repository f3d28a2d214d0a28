/*
 * Binds the frame types of the local control socket to the agent control object that serves them.
 * One function hands it all in: each route gets a handler that holds a plain pointer to that
 * object and passes on the frame or its text, the connection and a cancel token. Session and stop
 * handlers give the connection away, so the reply is the callee's business. Source handlers keep
 * the connection, await an answer and write the acknowledgement themselves.
 */
#include "daemon/host/agent_control_routes.h"

#include <boost/asio/awaitable.hpp>

#include "daemon/control/control_connection.h"
#include "daemon/orchestrator/local/local_agent_control.h"

namespace drav {

namespace asio = boost::asio;

namespace {

using Connection = std::shared_ptr<ControlConnection>;

// Takes the connection and text by value, so the coroutine's own frame keeps both alive while the
// write is suspended.
asio::awaitable<void> WriteTextReply(Connection connection, FrameType type, std::string text) {
  co_await connection->Write(LocalFrame::Text(type, std::move(text)));
}

// Starting, listing, attaching to, writing to and renaming agents.
void AddAgentSessionRoutes(ControlRoutes& routes, LocalAgentControl* c) {
  // Spawn takes the whole frame, where the routes below take only its text. The lambda is no
  // coroutine: it returns the callee's awaitable, so its closure is not needed after the call.
  routes.Add(FrameType::kSpawn, [c](LocalFrame frame, Connection connection, CancelToken token) {
    return c->HandleSpawnAsync(std::move(frame), std::move(connection), std::move(token));
  });
  routes.AddText(FrameType::kList, [c](std::string text, Connection connection, CancelToken token) {
    return c->HandleListAsync(std::move(text), std::move(connection), std::move(token));
  });
  routes.AddText(FrameType::kAgentSession, [c](std::string text, Connection connection, CancelToken token) {
    return c->HandleAgentSessionAsync(std::move(text), std::move(connection), std::move(token));
  });
  routes.AddText(FrameType::kAgentCommands, [c](std::string text, Connection connection, CancelToken token) {
    return c->HandleAgentCommandsAsync(std::move(text), std::move(connection), std::move(token));
  });
  for (FrameType type : {FrameType::kAttach, FrameType::kAttachWithRuntime}) {
    // Worked out once per pass and captured by value, so each handler keeps its own answer: false
    // for kAttach, true for kAttachWithRuntime. Capturing the loop variable by reference would
    // dangle.
    const bool with_runtime = type == FrameType::kAttachWithRuntime;
    routes.AddText(type, [c, with_runtime](std::string text, Connection connection, CancelToken token) {
      return c->Attach().HandleAttachAsync(std::move(text), std::move(connection), std::move(token), with_runtime);
    });
  }
  for (FrameType type : {FrameType::kSendText, FrameType::kSendTextWithAttachments}) {
    const bool attachments = type == FrameType::kSendTextWithAttachments;
    routes.AddText(type, [c, attachments](std::string text, Connection connection, CancelToken token) {
      return c->HandleSendTextAsync(std::move(text), std::move(connection), std::move(token), attachments);
    });
  }
  routes.AddText(FrameType::kSessionRename, [c](std::string text, Connection connection, CancelToken token) {
    return c->HandleRenameAsync(std::move(text), std::move(connection), std::move(token));
  });
}

void AddStopRoutes(ControlRoutes& routes, LocalAgentControl* c) {
  // A legacy stop is always forced.
  routes.AddText(FrameType::kStop, [c](std::string text, Connection connection, CancelToken token) {
    // The leading true is the force flag, which kStopV2 reads from its request instead. The
    // trailing false tells the shared stop handler that the legacy frame asked; kStopV2 passes
    // true.
    return c->Stops().HandleStopAsync(true, std::move(text), std::move(connection), std::move(token), false);
  });
  routes.Add(FrameType::kStopV2,
             [c](LocalFrame frame, Connection connection, CancelToken token) -> asio::awaitable<void> {
               // The server answered a malformed request before it got here.
               Result<StopV2Request> request = FrameCodec::StopV2(frame);
               if (!request) co_return;
               // The request lives in this coroutine's frame until the stop has finished; only its
               // agent id is moved out.
               co_await c->Stops().HandleStopAsync(request->force, std::move(request->agent_id), std::move(connection),
                                                   std::move(token), true);
             });
}

// The sources a local tool hands over for recording, and their end.
void AddSourceRoutes(ControlRoutes& routes, LocalAgentControl* c) {
  routes.AddText(FrameType::kRecordSource,
                 [c](std::string text, Connection connection, CancelToken token) -> asio::awaitable<void> {
                   Result<RecordSourceDto> read = json::Read<RecordSourceDto>(text, json::ControlSocketOptions());
                   // Text that does not parse leaves this empty and is still passed on, so the
                   // source handler decides the answer and the client gets its acknowledgement
                   // either way.
                   std::optional<RecordSourceDto> request;
                   if (read) request = std::move(*read);
                   std::string answer = co_await c->Sources().RecordHandedSourceAsync(std::move(request), token);
                   co_await WriteTextReply(std::move(connection), FrameType::kRecordSourceAck, std::move(answer));
                 });
  routes.AddText(FrameType::kRecordTerminalSource,
                 [c](std::string text, Connection connection, CancelToken token) -> asio::awaitable<void> {
                   Result<RecordTerminalSourceDto> read =
                       json::Read<RecordTerminalSourceDto>(text, json::ControlSocketOptions());
                   std::optional<RecordTerminalSourceDto> request;
                   if (read) request = std::move(*read);
                   std::string answer = co_await c->Sources().RecordTerminalSourceAsync(std::move(request), token);
                   // Terminal sources share the acknowledgement type of kRecordSource, so a client
                   // tells the two apart by what it sent.
                   co_await WriteTextReply(std::move(connection), FrameType::kRecordSourceAck, std::move(answer));
                 });
  routes.AddText(FrameType::kFinishSource,
                 [c](std::string text, Connection connection, CancelToken token) -> asio::awaitable<void> {
                   // The text goes on unparsed, unlike in the two record routes.
                   std::string answer = co_await c->Sources().FinishSourceAsync(std::move(text), token);
                   co_await WriteTextReply(std::move(connection), FrameType::kFinishSourceAck, std::move(answer));
                 });
  routes.AddText(FrameType::kDisableSession,
                 [c](std::string text, Connection connection, CancelToken token) -> asio::awaitable<void> {
                   DisableSessionAckDto ack = co_await c->Sources().DisableSessionAsync(std::move(text), token);
                   // This call returns a structure where the other source calls return finished
                   // text, so it is serialised here, with the same options the record routes read
                   // with.
                   Result<std::string> body = json::Write(ack, json::ControlSocketOptions());
                   if (!body) co_return;
                   co_await WriteTextReply(std::move(connection), FrameType::kDisableSessionAck, std::move(*body));
                 });
}

}  // namespace

// The handlers keep the address of `control`, so it must outlive the routes and any call still
// running. The coroutine handlers also read the pointer from their closure when the body starts,
// so `routes` must keep them until then.
void AddAgentControlRoutes(ControlRoutes& routes, LocalAgentControl& control) {
  LocalAgentControl* c = &control;
  AddAgentSessionRoutes(routes, c);
  AddStopRoutes(routes, c);
  AddSourceRoutes(routes, c);
}

}  // namespace drav
