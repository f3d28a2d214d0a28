#include "core/control/frame_io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "tests/core/async/await_in_test.h"
#include "tests/support/test_task.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;

class FrameIoTest : public ::testing::Test {
 protected:
  FrameIoTest() : reader_(io_), writer_(io_) { asio::local::connect_pair(reader_, writer_); }

  void SendRaw(std::string_view bytes) {
    ASSERT_EQ(::send(writer_.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  Result<std::optional<LocalFrame>> ReadOne() {
    return testing_support::AwaitInTest(io_, FrameIo::Read(reader_)).value();
  }

  asio::io_context io_;
  stream_protocol::socket reader_;
  stream_protocol::socket writer_;
};

TEST_F(FrameIoTest, FramesCrossASocketWhole) {
  LocalFrame resize = LocalFrame::Text(FrameType::kResize, "");
  resize.cols = 120;
  resize.rows = 40;
  const LocalFrame frames[] = {
      LocalFrame::Text(FrameType::kHello, R"({"client_name":"t"})"),
      LocalFrame::Text(FrameType::kStatusSubscribe, ""),
      LocalFrame::Raw(FrameType::kStdout, std::string(200'000, '\x1b')),
      resize,
      FrameCodec::Attached("a1", "replay"),
  };
  for (const auto& frame : frames) {
    ASSERT_TRUE(testing_support::AwaitInTest(io_, FrameIo::Write(writer_, frame)).value()) << frame.ToString();
  }
  writer_.shutdown(stream_protocol::socket::shutdown_send);
  for (const auto& frame : frames) {
    auto read = ReadOne();
    ASSERT_TRUE(read && *read) << frame.ToString();
    LocalFrame expected = frame;
    if (frame.type == FrameType::kAttached) expected.text.clear();  // the id travels inside the bytes only
    EXPECT_EQ(**read, expected);
  }
  // Ended exactly between frames: nothing, not an error.
  auto end = ReadOne();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST_F(FrameIoTest, TruncationsAndBadLengthsGiveTheirTexts) {
  struct Case {
    const char* label;
    std::string bytes;
    const char* text;
  };
  const std::string header10 = {static_cast<char>(15), 0, 0, 0, 10};
  const Case cases[] = {
      {"three header bytes", header10.substr(0, 3), "truncated frame header"},
      {"header of a 10-byte payload", header10, "truncated frame payload"},
      {"4 of its 10 bytes", header10 + "abcd", "truncated frame payload"},
      {"length -1", std::string{15, '\xff', '\xff', '\xff', '\xff'}, "frame len -1"},
      {"length 8388609", std::string{15, 0, '\x80', 0, 1}, "frame len 8388609"},
      {"type 43", std::string{43, 0, 0, 0, 0}, "undecodable frame 43"},
  };
  for (const auto& c : cases) {
    stream_protocol::socket reader(io_), writer(io_);
    asio::local::connect_pair(reader, writer);
    ASSERT_EQ(::send(writer.native_handle(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.bytes.size()));
    writer.close();
    auto read = testing_support::AwaitInTest(io_, FrameIo::Read(reader)).value();
    ASSERT_FALSE(read) << c.label;
    EXPECT_EQ(read.error().message, c.text) << c.label;
  }
}

TEST_F(FrameIoTest, ALengthOf8MiBIsReadAndTheWriterRefusesMore) {
  LocalFrame largest = LocalFrame::Raw(FrameType::kStdout, std::string(FrameCodec::kMaxPayload, 'x'));
  std::optional<Result<std::optional<LocalFrame>>> read;
  asio::co_spawn(io_, FrameIo::Read(reader_), [&](std::exception_ptr, auto r) { read = std::move(r); });
  ASSERT_TRUE(testing_support::AwaitInTest(io_, FrameIo::Write(writer_, largest)).value());
  while (!read) io_.run_one();
  ASSERT_TRUE(*read && **read);
  EXPECT_EQ((**read)->bytes.size(), static_cast<size_t>(FrameCodec::kMaxPayload));

  largest.bytes.push_back('x');
  auto refused = testing_support::AwaitInTest(io_, FrameIo::Write(writer_, largest)).value();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "frame len 8388609");
  // Nothing was written: the connection still carries whole frames.
  ASSERT_TRUE(testing_support::AwaitInTest(io_, FrameIo::Write(writer_, LocalFrame::Error("after"))).value());
  auto after = ReadOne();
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->text, "after");
}

TEST_F(FrameIoTest, RawFramesInOneGatheredWriteAreTheBytesOfOneWriteEach) {
  using Payload = std::shared_ptr<const std::string>;
  auto payload = [](std::string bytes) -> Payload { return std::make_shared<const std::string>(std::move(bytes)); };
  std::string received;
  bool reader_done = false;
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
    std::array<char, 65536> buffer;
    for (;;) {
      boost::system::error_code ec;
      const size_t n =
          co_await reader_.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      received.append(buffer.data(), n);
      if (ec) break;
    }
    reader_done = true;
  }, testing_support::FailTestOnException{"frame reader"});

  struct Batch {
    const char* label;
    std::vector<Payload> payloads;
    size_t sent;  // the leading payloads that go out
    const char* refusal;
  };
  std::vector<Payload> many;
  for (int i = 0; i < 40; ++i) many.push_back(payload(std::to_string(i) + ","));
  const Batch batches[] = {
      // More buffers than one socket write sends, an empty payload, and one
      // larger than the socket's buffer.
      {"many", [&] {
         std::vector<Payload> p = many;
         p.insert(p.begin() + 3, payload(""));
         p.push_back(payload(std::string(300'000, 'y')));
         return p;
       }(), 42, nullptr},
      // The same scratch, now smaller: nothing of the last write is left.
      {"two", {payload("a"), payload("bc")}, 2, nullptr},
      {"over the limit", {payload("before"), payload(std::string(FrameCodec::kMaxPayload + 1, 'z')), payload("never")},
       1, "frame len 8388609"},
  };
  std::string expected;
  FrameIo::Scratch scratch;
  for (const Batch& batch : batches) {
    for (size_t i = 0; i < batch.sent; ++i) {
      expected += FrameCodec::EncodeFrame(LocalFrame::Raw(FrameType::kStdout, *batch.payloads[i])).value();
    }
    const std::span<const Payload> payloads(batch.payloads);
    auto write = FrameIo::WriteRawFrames(writer_, FrameType::kStdout, payloads, scratch);
    auto written = testing_support::AwaitInTest(io_, std::move(write)).value();
    if (batch.refusal) {
      ASSERT_FALSE(written) << batch.label;
      EXPECT_EQ(written.error().message, batch.refusal);
    } else {
      EXPECT_TRUE(written) << batch.label;
    }
  }
  writer_.shutdown(stream_protocol::socket::shutdown_send);
  while (!reader_done) io_.run_one();
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
}

}  // namespace
}  // namespace drav
