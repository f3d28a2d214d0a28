/*
 * Checks how the user id behind a TCP peer is looked up, first against a fixed kernel-style table
 * and then against a live loopback connection. The first test hands text to TcpPeerUidIn, so the
 * result doesn't depend on the machine's sockets. The second lets TcpPeerUid find a connection
 * this process made itself.
 */
#include "daemon/control/peer_uid.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace drav {
namespace {

using tcp = boost::asio::ip::tcp;

TcpEnd EndOf(const tcp::endpoint& endpoint) {
  // TcpEnd holds the address in network byte order but the port in host order, so only the address
  // goes through htonl.
  return TcpEnd{htonl(endpoint.address().to_v4().to_uint()), endpoint.port()};
}

TEST(TcpPeerUidTest, ReadsTheOwnerOfThePeersRowOnly) {
  // Rows as the kernel writes them: 127.0.0.1:40000 -> 127.0.0.1:8080 owned
  // by 1001, the accepted side owned by 0, and a listener.
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n"
      "   1: 0100007F:1F90 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 2 1\n"
      "   2: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1001        0 3 1\n"
      "   3: damaged\n";
  const TcpEnd server{htonl(0x7F000001), 8080};
  const TcpEnd client{htonl(0x7F000001), 40000};
  // The peer comes first and is matched as the row's local side: 9C40 is 40000 and 1F90 is 8080,
  // so row 2 gives 1001. Swapping the ends selects row 1 and its uid 0.
  EXPECT_EQ(TcpPeerUidIn(table, client, server), uid_t{1001});
  EXPECT_EQ(TcpPeerUidIn(table, server, client), uid_t{0});
  EXPECT_EQ(TcpPeerUidIn(table, TcpEnd{htonl(0x7F000001), 40001}, server), std::nullopt);
  EXPECT_EQ(TcpPeerUidIn("", client, server), std::nullopt);
}

TEST(TcpPeerUidTest, AConnectionOfThisProcessIsItsOwnUsers) {
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket accepted = acceptor.accept();
  EXPECT_EQ(TcpPeerUid(EndOf(accepted.remote_endpoint()), EndOf(accepted.local_endpoint())), ::geteuid());
}

}  // namespace
}  // namespace drav
