#include "daemon/control/peer_uid.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace drav {
namespace {

// As the kernel writes an address and port: "0100007F:1F90".
std::string TableForm(TcpEnd end) {
  char text[16];
  std::snprintf(text, sizeof(text), "%08X:%04X", static_cast<unsigned>(end.address), static_cast<unsigned>(end.port));
  return text;
}

}  // namespace

std::optional<uid_t> TcpPeerUidIn(std::string_view table, TcpEnd peer, TcpEnd local) {
  const std::string wanted_local = TableForm(peer);
  const std::string wanted_remote = TableForm(local);
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the column names
  while (std::getline(lines, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid
    std::istringstream fields(line);
    std::string slot, from, to, state, queues, timer, retransmits;
    long long uid = -1;
    if (!(fields >> slot >> from >> to >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (from == wanted_local && to == wanted_remote && uid >= 0) return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

std::optional<uid_t> TcpPeerUid(TcpEnd peer, TcpEnd local) {
  std::ifstream file("/proc/net/tcp");
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return TcpPeerUidIn(text.str(), peer, local);
}

}  // namespace drav
