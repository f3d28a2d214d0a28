// The main of every test executable. The daemon (daemon/main.cc) and the
// command-line tool ignore SIGPIPE, so that a child or peer that goes away
// before reading what is written to it makes the write fail with EPIPE
// instead of killing the process; the code under test relies on that, so
// the tests run with the same disposition.
#include <csignal>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
