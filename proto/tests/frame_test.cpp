#include "proto/frame.hpp"

#include <gtest/gtest.h>

#include "testing/run_task.hpp"

using proto::codec::Bytes;
using Socket = asio::local::stream_protocol::socket;

namespace {

using tl_test::run;

struct Pair {
  asio::io_context io;
  Socket a{io}, b{io};
  Pair() { asio::local::connect_pair(a, b); }
  void send_raw(const Bytes& bytes) { asio::write(a, asio::buffer(bytes)); }
};

Bytes prefix(std::uint32_t n) {
  auto p = proto::frame::length_prefix(n);
  return Bytes(p.begin(), p.end());
}

}  // namespace

TEST(Frame, ReadsUpToTheLimitAndRefusesOneMoreWithoutReadingTheBody) {
  Pair p;
  Bytes body(16384, 0xAB);
  auto f = prefix(16384);
  f.insert(f.end(), body.begin(), body.end());
  p.send_raw(f);
  auto got = run(p.io, proto::frame::read_frame(p.b, 16384));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, body);

  // Only the 4 length bytes are sent: a reader that tried to read the body would wait forever.
  p.send_raw(prefix(16385));
  auto refused = run(p.io, proto::frame::read_frame(p.b, 16384));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "frame of 16385 bytes exceeds the 16384 byte limit");
}

TEST(Frame, EmptyFrameAndEarlyEnd) {
  Pair p;
  p.send_raw(prefix(0));
  auto empty = run(p.io, proto::frame::read_frame(p.b, 16));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Decoding a message from an empty body fails because the input ends.
  p.send_raw(prefix(0));
  auto msg = run(p.io, proto::frame::read_msg(p.b));
  ASSERT_FALSE(msg);

  // The stream ends after 2 of the 4 length bytes.
  p.send_raw({0x01, 0x00});
  p.a.close();
  auto eof = run(p.io, proto::frame::read_frame(p.b, 16));
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().code(), std::error_code(boost::system::error_code(asio::error::eof)));
}

TEST(Frame, WriteMsgIsLengthThenExactlyTheEncodedBytes) {
  Pair p;
  proto::PeerToServer ping = proto::PeerToServer::Ping{};
  auto ok = run(p.io, proto::frame::write_msg(p.a, ping));
  ASSERT_TRUE(ok);
  Bytes got(5);
  asio::read(p.b, asio::buffer(got));
  EXPECT_EQ(got, (Bytes{0x01, 0x00, 0x00, 0x00, 0x05}));
}

TEST(Frame, ReadMsgDecodesAndIgnoresTrailingBytes) {
  Pair p;
  Bytes f = prefix(3);
  f.insert(f.end(), {0x06, 0x07, 0xEE});
  p.send_raw(f);
  auto msg = run(p.io, proto::frame::read_msg(p.b));
  ASSERT_TRUE(msg) << msg.error().message();
  ASSERT_TRUE(msg->is<proto::ServerToPeer::Error>());
  EXPECT_EQ(msg->get_if<proto::ServerToPeer::Error>()->value, proto::ServerError::Internal);
}

TEST(FrameBuffer, KeepsPartialFramesAcrossFeeds) {
  proto::frame::FrameBuffer fb(16);
  Bytes f = prefix(3);
  f.insert(f.end(), {1, 2, 3});
  f.insert(f.end(), {0x02, 0x00});  // part of the next prefix
  for (std::uint8_t byte : f) {
    fb.feed(std::span(&byte, 1));
  }
  auto first = fb.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, (Bytes{1, 2, 3}));
  auto none = fb.next();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  Bytes rest{0x00, 0x00, 9, 8};
  fb.feed(rest);
  auto second = fb.next();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, (Bytes{9, 8}));

  proto::frame::FrameBuffer small(16);
  auto big = prefix(17);
  small.feed(big);
  auto refused = small.next();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "frame of 17 bytes exceeds the 16 byte limit");
}

TEST(Frame, TooLargeFrameIsRefusedUnwrittenAndTheNextOneArrives) {
  Pair p;
  Bytes big(101, 0x11);
  auto refused = run(p.io, proto::frame::write_frame(p.a, big, 100, "test body"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(proto::frame::refused_too_large(refused.error()));
  EXPECT_EQ(refused.error().message(),
            "test body of 101 bytes not sent: its frame of 101 bytes exceeds the 100 byte limit");

  Bytes fits(100, 0x22);
  ASSERT_TRUE(run(p.io, proto::frame::write_frame(p.a, fits, 100)));
  auto got = run(p.io, proto::frame::read_frame(p.b, 100));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, fits);  // the refused frame left nothing on the stream
}

TEST(Frame, ServerMessageOverTheServerLimitIsRefusedAndTheNextOneArrives) {
  Pair p;
  proto::PeerToServer::Presence many;
  many.ids.assign(2000, 1ull << 40);  // 9 bytes each: past 16,384
  auto refused = run(p.io, proto::frame::write_msg(p.a, proto::PeerToServer(many)));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(proto::frame::refused_too_large(refused.error()));
  EXPECT_NE(refused.error().message().find("Presence of 18004 bytes not sent"), std::string::npos)
      << refused.error().message();

  ASSERT_TRUE(run(p.io, proto::frame::write_msg(p.a, proto::PeerToServer::Ping{})));
  auto got = run(p.io, proto::frame::read_frame(p.b, proto::frame::server_limit));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (Bytes{0x05}));
  // A stream error is not a refusal.
  EXPECT_FALSE(proto::frame::refused_too_large(proto::frame::stream_error(asio::error::eof)));
}
