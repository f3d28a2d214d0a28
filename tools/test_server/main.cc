// drav-test-server: the loopback stand-in for the team server.
//
//   drav-test-server [--port N] [--port-file PATH] [--require-known-bearer]
//                    [--refuse-registration TEXT | --name-in-use |
//                     --no-registration-method] [--accept-registrations N]
//                    [--ping true|false|never] [--send-commands SCRIPT]
//                    [--drop-after-registration MS] [--verbose]
//
// Listens on 127.0.0.1, writes the bound port to PATH when asked, prints a
// line per sign-in request (method, path, grant type and status: never a
// token or a secret) and, with --verbose, every hub message it receives
// ("<connection id> <record>"), and runs until SIGINT or SIGTERM. The machine pair its token
// endpoint accepts comes from the environment, never the command line:
// DRAV_TEST_SERVER_CLIENT_ID and DRAV_TEST_SERVER_CLIENT_SECRET. With
// --require-known-bearer the hub accepts only bearers this server issued.
// DaemonConnect is accepted unless a refusal is given: any text, the
// name-in-use refusal, or the hub's answer for a method it does not have;
// --accept-registrations N accepts the first N before refusing. DaemonPing
// is answered true unless --ping says false or never (left unanswered).
// --drop-after-registration MS shuts the socket of every connection MS
// milliseconds after its DaemonConnect was accepted, without a Close.
// --send-commands sends numbered commands after every accepted registration,
// under the epoch it carried: a comma-separated script of next, gap, dup,
// other-epoch, stop, prefix and status (see numbered_commands.h); the daemon's
// CommandAck and CommandRejected answers are among the printed messages.
// Hosted ACP sessions are bound and claimed, their event batches accepted in
// order and printed as one line each ("ACP batch <agent>/<session> seq
// a..b: <kinds>"), and their interactions answered (a permission with its
// first allowing option) with AcpInteractionResolved.
// The recording hub holds the transcript lines each source sends and
// answers WatcherConnect with the next line it lacks (test_recording_hub.h);
// with --record each batch it receives is printed on standard error as one
// line ("Recording <key> canonical lines 0..4, 6 events").
// Agent-run event posts are answered 200 and printed one line each (path,
// event type and status: never a header or the body).
// --demo-launch VENDOR --demo-repo PATH launches a demo agent of VENDOR in
// PATH (a git repository the daemon borrows) after the first accepted
// registration of each daemon epoch, and prints the agent's terminal output, its run events and
// its ACP event batches to standard error; each run event is printed once,
// there, instead of on standard output.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "tools/test_server/demo_launch.h"
#include "tools/test_server/numbered_commands.h"
#include "tools/test_server/test_acp_hub.h"
#include "tools/test_server/test_recording_hub.h"
#include "tools/test_server/test_hub_server.h"

namespace {

int Usage() {
  std::cerr << "usage: drav-test-server [--port N] [--port-file PATH] [--require-known-bearer]\n"
               "                        [--refuse-registration TEXT | --name-in-use | --no-registration-method]\n"
               "                        [--accept-registrations N] [--ping true|false|never]\n"
               "                        [--drop-after-registration MS]\n"
               "                        [--send-commands next,gap,dup,other-epoch,stop,prefix,status,...]\n"
               "                        [--demo-launch VENDOR --demo-repo PATH] [--record] [--verbose]\n";
  return 2;
}

bool WritePortFile(const std::string& path, uint16_t port) {
  // Written aside and renamed, so a reader never sees a partial number.
  std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << port << '\n';
    if (!out.flush()) return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string port_file;
  bool require_known_bearer = false;
  std::optional<std::string> refusal;
  size_t accept_first = 0;
  std::string ping = "true";
  std::optional<std::string> commands;
  std::optional<std::string> demo_vendor;
  std::optional<std::string> demo_repo;
  std::optional<long> drop_after_registration_ms;
  bool record = false;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      long value = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || value < 0 || value > 65535) return Usage();
      port = static_cast<int>(value);
    } else if (arg == "--port-file" && i + 1 < argc) {
      port_file = argv[++i];
    } else if (arg == "--require-known-bearer") {
      require_known_bearer = true;
    } else if (arg == "--refuse-registration" && i + 1 < argc) {
      refusal = argv[++i];
    } else if (arg == "--name-in-use") {
      refusal = std::string(drav::test_server::kNameInUseRefusal);
    } else if (arg == "--no-registration-method") {
      refusal = drav::test_server::UnknownMethodError("DaemonConnect");
    } else if (arg == "--ping" && i + 1 < argc) {
      ping = argv[++i];
      if (ping != "true" && ping != "false" && ping != "never") return Usage();
    } else if (arg == "--send-commands" && i + 1 < argc) {
      commands = argv[++i];
      if (!drav::test_server::NumberedCommandScript(*commands, "epoch")) return Usage();
    } else if (arg == "--accept-registrations" && i + 1 < argc) {
      char* end = nullptr;
      long value = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || value < 0) return Usage();
      accept_first = static_cast<size_t>(value);
    } else if (arg == "--drop-after-registration" && i + 1 < argc) {
      char* end = nullptr;
      long value = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || value < 0) return Usage();
      drop_after_registration_ms = value;
    } else if (arg == "--demo-launch" && i + 1 < argc) {
      demo_vendor = argv[++i];
      if (!drav::test_server::FindDemoVendor(*demo_vendor)) return Usage();
    } else if (arg == "--demo-repo" && i + 1 < argc) {
      demo_repo = argv[++i];
    } else if (arg == "--record") {
      record = true;
    } else if (arg == "--verbose") {
      verbose = true;
    } else {
      return Usage();
    }
  }
  // The demo launches through the registration hook the command script uses.
  if (demo_vendor.has_value() != demo_repo.has_value() || (demo_vendor && commands)) return Usage();

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server's thread starts

  drav::test_server::TestHubServer server;
  // Hub traffic (pings every few seconds among it) only when asked for.
  std::function<void(const drav::test_server::ReceivedMessage&)> print_message;
  if (verbose) {
    print_message = [](const drav::test_server::ReceivedMessage& received) {
      std::cout << received.connection_id << ' ' << received.record << std::endl;
    };
  }
  auto print_run_event = [](const drav::test_server::RunEventPost& post) {
    std::cout << drav::test_server::TestRunEvents::Describe(post) << std::endl;
  };
  if (print_message) server.SetMessageObserver(print_message);
  server.run_events().SetObserver(print_run_event);
  server.auth().SetObserver([](const drav::test_server::AuthExchange& exchange) {
    std::cout << drav::test_server::TestAuthEndpoints::Describe(exchange) << std::endl;
  });
  const char* client_id = std::getenv("DRAV_TEST_SERVER_CLIENT_ID");
  const char* client_secret = std::getenv("DRAV_TEST_SERVER_CLIENT_SECRET");
  if (client_id != nullptr && client_secret != nullptr) server.auth().AcceptClientCredentials(client_id, client_secret);
  server.auth().RequireKnownBearer(require_known_bearer);
  if (refusal) server.ScriptRegistration(accept_first, refusal);
  server.AnswerInvocations("DaemonPing", [ping](const drav::signalr::HubMessage&) {
    if (ping == "never") return std::optional<drav::test_server::InvocationAnswer>();
    return std::optional<drav::test_server::InvocationAnswer>(drav::test_server::InvocationAnswer{.result = ping});
  });
  if (commands) drav::test_server::SendAfterRegistration(server, *commands);
  if (drop_after_registration_ms) {
    server.conduct().SetDropAfterRegistration(std::chrono::milliseconds(*drop_after_registration_ms));
  }
  // ACP sessions; a demo's batches go beside the demo's own output.
  drav::test_server::TestAcpHub acp_hub(server);
  acp_hub.PrintTo(demo_vendor ? &std::cerr : &std::cout);
  // The recording hub (transcript lines, titles, detaches).
  drav::test_server::TestRecordingHub recording_hub(server);
  // Beside the demo's own output.
  if (record) recording_hub.PrintBatchesTo([](const std::string& line) { std::cerr << line << std::endl; });
  if (demo_vendor) {
    drav::test_server::StartDemo(server, {.vendor = *demo_vendor,
                                          .repo = *demo_repo,
                                          .show = [](std::string_view text) { std::cerr << text << std::flush; },
                                          .messages = print_message,
                                          // The demo prints its own agent's.
                                          .run_events =
                                              [print_run_event, agent = drav::test_server::DemoAgentId(*demo_vendor)](
                                                  const drav::test_server::RunEventPost& post) {
                                                if (post.agent_id != agent) print_run_event(post);
                                              },
                                          .record = record});
  }
  if (!server.Start(static_cast<uint16_t>(port))) {
    std::cerr << "drav-test-server: cannot listen on 127.0.0.1:" << port << '\n';
    return 1;
  }
  if (!port_file.empty() && !WritePortFile(port_file, server.port())) {
    std::cerr << "drav-test-server: cannot write " << port_file << '\n';
    return 1;
  }
  std::cerr << "drav-test-server: listening on " << server.base_url() << '\n';
  int received = 0;
  sigwait(&signals, &received);
  server.Stop();
  return 0;
}
