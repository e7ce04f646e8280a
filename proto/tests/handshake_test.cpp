#include <gtest/gtest.h>

#include "proto/secure.hpp"
#include "proto/tests/memory_stream.hpp"
#include "proto/tests/test_random.hpp"
#include "proto/hex.hpp"

using proto::SigningKey;
using proto::codec::Bytes;
using namespace proto::secure;
using tl_test::MemoryPipe;

namespace {

constexpr std::uint64_t host_id = 123456789;

SigningKey key_from(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return SigningKey::from_seed(seed);
}

std::optional<base::SecretBytes> pw(std::string_view s) {
  return base::SecretBytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

using proto::hex;

std::string sha256_hex(std::span<const std::uint8_t> b) {
  std::array<std::uint8_t, 32> h{};
  crypto_hash_sha256(h.data(), b.data(), b.size());
  return hex(h);
}

Bytes framed(std::span<const std::uint8_t> body) {
  auto p = proto::frame::length_prefix(static_cast<std::uint32_t>(body.size()));
  Bytes f(p.begin(), p.end());
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

template <typename T>
std::string outcome(const base::Result<T>& r) {
  return r ? "ok" : r.error().message();
}

// Frame access that stops after a number of writes: the next write closes the stream (or fails,
// keeping it open) instead, as a peer that goes away mid-handshake.
class Cut final : public FrameIo {
public:
  Cut(FrameIo& inner, MemoryPipe& out, int writes, bool fail_only) :
      inner_(inner), out_(out), writes_(writes), fail_only_(fail_only) {}
  base::Task<base::Result<Bytes>> read(std::size_t limit) override { co_return co_await inner_.read(limit); }
  base::Task<base::Status> write(std::span<const std::uint8_t> body) override {
    if (writes_ == 0) {
      if (!fail_only_) out_.close();
      co_return base::fail("write refused by the test");
    }
    if (writes_ > 0) --writes_;
    co_return co_await inner_.write(body);
  }

private:
  FrameIo& inner_;
  MemoryPipe& out_;
  int writes_;
  bool fail_only_;
};

class Handshake : public ::testing::Test {
protected:
  asio::io_context io;
  MemoryPipe v2h{io.get_executor()};
  MemoryPipe h2v{io.get_executor()};
  SigningKey viewer_key = key_from(0x11);
  SigningKey host_key = key_from(0x22);

  struct Setup {
    ViewerParams viewer;
    HostParams host;
    int viewer_writes = -1;  // writes before the viewer goes away; -1 for all
    int host_writes = -1;
    bool host_writes_fail = false;  // the host's later writes fail without closing the stream
  };

  Setup setup() {
    Setup s;
    s.viewer = ViewerParams{&viewer_key, host_key.public_key(), host_id, "Ada", std::nullopt, false};
    s.host = HostParams{&host_key, viewer_key.public_key(), host_id, std::nullopt, false, false, false};
    return s;
  }

  struct Outcome {
    base::Result<Channel> viewer;
    base::Result<HostResult> host;
  };

  // Runs both sides at once; a side that fails closes its outgoing stream, as its caller does.
  Outcome run(Setup s, proto::RandomSource viewer_random = proto::os_random,
              proto::RandomSource host_random = proto::os_random) {
    StreamFrames<MemoryPipe, MemoryPipe> vio(h2v, v2h), hio(v2h, h2v);
    Cut vcut(vio, v2h, s.viewer_writes, false), hcut(hio, h2v, s.host_writes, s.host_writes_fail);
    std::optional<base::Result<Channel>> v;
    std::optional<base::Result<HostResult>> h;
    tl_test::spawn(io, viewer_handshake(vcut, std::move(s.viewer), std::move(viewer_random)),
                   [&](base::Result<Channel> r) {
                     if (!r) v2h.close();
                     v = std::move(r);
                   });
    tl_test::spawn(io, host_handshake(hcut, std::move(s.host), std::move(host_random)),
                   [&](base::Result<HostResult> r) {
                     if (!r) h2v.close();
                     h = std::move(r);
                   });
    io.run();
    io.restart();
    EXPECT_TRUE(v && h) << "a side did not finish";
    return Outcome{std::move(*v), std::move(*h)};
  }

  // Runs only the viewer against bytes the test wrote into h2v (then closed).
  base::Result<Channel> viewer_against(std::vector<Bytes> frames, Setup s) {
    for (const auto& f : frames) h2v.push(framed(f));
    h2v.close();
    StreamFrames<MemoryPipe, MemoryPipe> vio(h2v, v2h);
    return tl_test::run(io, viewer_handshake(vio, std::move(s.viewer), proto::os_random));
  }

  // Runs only the host against bytes the test wrote into v2h (then closed).
  base::Result<HostResult> host_against(std::vector<Bytes> frames, Setup s) {
    for (const auto& f : frames) v2h.push(framed(f));
    v2h.close();
    StreamFrames<MemoryPipe, MemoryPipe> hio(v2h, h2v);
    return tl_test::run(io, host_handshake(hio, std::move(s.host), proto::os_random));
  }

  // A hello signed by the viewer's key.
  ViewerHello hello(std::string name, bool has_password, bool errand, bool sign_errand) {
    ViewerHello h{has_password, std::move(name), ephemeral().public_key, {}, errand};
    h.signature = viewer_key.sign(viewer_hello_message(host_id, h.ephemeral, has_password, h.name, sign_errand));
    return h;
  }
};

}  // namespace

TEST_F(Handshake, OutcomesOfBothSides) {
  struct Row {
    const char* what;
    std::optional<std::string_view> viewer_pw, host_pw;
    bool errand = false, locked_out = false, try_later = false, password_only = false;
    std::string viewer, host;
  };
  const Row rows[] = {
      {"no password", {}, {}, false, false, false, false, "ok", "ok"},
      {"matching password", "s3cret", "s3cret", false, false, false, false, "ok", "ok"},
      {"wrong password", "s3cret", "S3cret", false, false, false, false, "wrong_password", "wrong_password"},
      {"host without password", "s3cret", {}, false, false, false, false, "wrong_password", "wrong_password"},
      {"password only wins over try later", {}, "s3cret", false, false, true, true, "password_only", "password_only"},
      {"try later", {}, {}, false, false, true, false, "try_later", "try_later"},
      {"locked out with a password", "s3cret", "s3cret", false, true, false, false, "locked_out", "locked_out"},
      {"lockout spares a viewer without password", {}, "s3cret", false, true, false, false, "ok", "ok"},
      {"errand with password ignores try later", "s3cret", "s3cret", true, false, true, true, "ok", "ok"},
      {"errand without password", {}, "s3cret", true, false, false, false, "an errand needs the password",
       "read viewer hello: unexpected end of stream"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto s = setup();
    if (r.viewer_pw) s.viewer.password = pw(*r.viewer_pw);
    if (r.host_pw) s.host.password = pw(*r.host_pw);
    s.viewer.errand = r.errand;
    s.host.locked_out = r.locked_out;
    s.host.try_later = r.try_later;
    s.host.password_only = r.password_only;
    auto out = run(std::move(s));
    EXPECT_EQ(outcome(out.viewer), r.viewer);
    EXPECT_EQ(outcome(out.host), r.host);
    if (out.host) {
      EXPECT_EQ(out.host->viewer.name, "Ada");
      EXPECT_EQ(out.host->viewer.has_password, r.viewer_pw.has_value());
      EXPECT_EQ(out.host->viewer.errand, r.errand);
    }
    if (!out.viewer && out.viewer.error().code()) {
      // Refusals are typed causes that callers find in the chain.
      auto code = find_auth_error(out.viewer.error());
      ASSERT_TRUE(code);
      EXPECT_EQ(auth_code(*code), r.viewer);
    }
    v2h = MemoryPipe(io.get_executor());
    h2v = MemoryPipe(io.get_executor());
  }
}

TEST_F(Handshake, IdentitiesAndKeysAreChecked) {
  auto other = key_from(0x33);
  struct Row {
    const char* what;
    std::function<void(Setup&)> change;
    std::string viewer, host;
  };
  const Row rows[] = {
      {"host signs with another key", [&](Setup& s) { s.host.key = &other; }, "bad_identity",
       "read confirm: unexpected end of stream"},
      {"viewer signs with another key", [&](Setup& s) { s.viewer.key = &other; },
       "read host hello: unexpected end of stream", "bad_identity"},
      {"viewer dialled another ID", [&](Setup& s) { s.viewer.host_id = 987654321; },
       "read host hello: unexpected end of stream", "bad_identity"},
      {"host expects an all-zero viewer key", [&](Setup& s) { s.host.viewer_key.fill(0); },
       "read host hello: unexpected end of stream", "bad_identity"},
      {"viewer expects a low-order host key",
       [&](Setup& s) {
         s.viewer.host_key.fill(0);
         s.viewer.host_key[0] = 1;  // the identity point
       },
       "bad_identity", "read confirm: unexpected end of stream"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto s = setup();
    r.change(s);
    auto out = run(std::move(s));
    EXPECT_EQ(outcome(out.viewer), r.viewer);
    EXPECT_EQ(outcome(out.host), r.host);
    v2h = MemoryPipe(io.get_executor());
    h2v = MemoryPipe(io.get_executor());
  }
}

TEST_F(Handshake, EachReadFailureNamesItsStep) {
  struct Row {
    bool password;
    int viewer_writes, host_writes;
    std::string viewer, host;
  };
  const std::string cut = "write refused by the test";
  const std::string eof = ": unexpected end of stream";
  const Row rows[] = {
      {false, -1, 0, "read gate" + eof, cut},
      {false, -1, 1, "read host hello" + eof, cut},
      {true, -1, 2, "read spake" + eof, cut},
      {false, -1, 2, "read confirm" + eof, cut},
      {true, -1, 3, "read confirm" + eof, cut},
      {false, 0, -1, cut, "read viewer hello" + eof},
      {true, 1, -1, cut, "read spake" + eof},
      {false, 1, -1, cut, "read confirm" + eof},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(fmt::format("{} {} {}", r.password, r.viewer_writes, r.host_writes));
    auto s = setup();
    if (r.password) {
      s.viewer.password = pw("pw");
      s.host.password = pw("pw");
    }
    s.viewer_writes = r.viewer_writes;
    s.host_writes = r.host_writes;
    auto out = run(std::move(s));
    EXPECT_EQ(outcome(out.viewer), r.viewer);
    EXPECT_EQ(outcome(out.host), r.host);
    v2h = MemoryPipe(io.get_executor());
    h2v = MemoryPipe(io.get_executor());
  }
}

TEST_F(Handshake, RefusalStandsWhenItCannotBeWritten) {
  auto s = setup();
  s.host.password_only = true;
  s.host_writes = 1;  // the gate goes out, the refusal frame does not
  s.host_writes_fail = true;
  auto out = run(std::move(s));
  EXPECT_EQ(outcome(out.host), "password_only");
}

TEST_F(Handshake, ViewerReadsGateAndRefusalFrames) {
  struct Row {
    std::vector<Bytes> frames;
    std::string result;
  };
  const Row rows[] = {
      {{{1}}, "busy"},
      {{{2}}, "locked_out"},
      {{{3}}, "try_later"},
      {{{4}}, "bad_identity"},
      {{{5}}, "unexpected gate byte"},
      {{{}}, "unexpected gate byte"},
      {{{0}, {0xFF, 0x02}}, "locked_out"},
      {{{0}, {0xFF, 0x03}}, "try_later"},
      {{{0}, {0xFF, 0x04}}, "password_only"},
      // FF 01 means a wrong password only in place of the host's confirmation.
      {{{0}, {0xFF, 0x01}}, "decode HostHello: input ends 94 bytes early"},
      {{{0}, {0xFF, 0x05}}, "decode HostHello: input ends 94 bytes early"},
      {{{0}, {0xFF, 0x04, 0x00}}, "decode HostHello: input ends 93 bytes early"},
      // Only the first byte of the gate counts; then the host goes away.
      {{{0, 7}}, "read host hello: unexpected end of stream"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.result);
    EXPECT_EQ(outcome(viewer_against(r.frames, setup())), r.result);
    v2h = MemoryPipe(io.get_executor());
    h2v = MemoryPipe(io.get_executor());
  }
}

TEST_F(Handshake, HostChecksTheViewerHello) {
  const std::string name64 = [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += (i % 2) ? "é" : "ü";  // 64 characters, 128 bytes
    return s;
  }();
  struct Row {
    const char* what;
    std::vector<Bytes> frames;
    std::string host;
    std::size_t host_wrote;  // bytes the host wrote: gate frame, HostHello frame, SPAKE2 frame
  };
  auto full = encode_viewer_hello(hello(name64, false, false, false));
  auto no_errand_byte = full;
  no_errand_byte.pop_back();
  auto errand_unsigned = hello("Ada", true, true, false);
  // A low-order X25519 key (here all zeros) would make the shared secret known to anyone.
  ViewerHello low_order{false, "Ada", {}, {}, false};
  low_order.signature = viewer_key.sign(viewer_hello_message(host_id, low_order.ephemeral, false, "Ada", false));
  Bytes not_a_point(33, 0xFF);
  not_a_point[0] = 'A';
  not_a_point[32] = 0x7F;
  const Row rows[] = {
      {"64 characters", {full}, "read confirm: unexpected end of stream", 5 + 100},
      {"hello without the errand byte", {no_errand_byte}, "read confirm: unexpected end of stream", 5 + 100},
      {"65 characters", {encode_viewer_hello(hello(name64 + "x", false, false, false))}, "bad_identity", 5},
      {"errand left out of the signed text", {encode_viewer_hello(errand_unsigned)}, "bad_identity", 5},
      {"errand without password", {encode_viewer_hello(hello("Ada", false, true, true))}, "bad_identity", 5},
      {"bad bool", {Bytes{2}}, "decode ViewerHello: invalid bool byte 2", 5},
      {"short", {Bytes(full.begin(), full.begin() + 40)}, "decode ViewerHello: input ends 90 bytes early", 5},
      {"confirmation that does not open", {full, Bytes(43, 0)}, "bad_identity", 5 + 100},
      {"low-order ephemeral key", {encode_viewer_hello(low_order)}, "bad_identity", 5},
      {"SPAKE2 message off the curve", {encode_viewer_hello(hello("Ada", true, false, false)), not_a_point},
       "spake2: element is not in the group", 5 + 100 + 37},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto s = setup();
    s.host.password = pw("pw");
    EXPECT_EQ(outcome(host_against(r.frames, std::move(s))), r.host);
    EXPECT_EQ(h2v.written().size(), r.host_wrote);
    v2h = MemoryPipe(io.get_executor());
    h2v = MemoryPipe(io.get_executor());
  }
}

TEST_F(Handshake, ViewerCutsItsNameAtSixtyFourCharacters) {
  auto s = setup();
  std::string long_name;
  for (int i = 0; i < 70; ++i) long_name += "ж";
  s.viewer.name = long_name;
  auto out = run(std::move(s));
  ASSERT_TRUE(out.host) << out.host.error().message();
  EXPECT_EQ(out.host->viewer.name, long_name.substr(0, 128));
}

TEST_F(Handshake, StreamPairInterfaceAndFirstSessionMessages) {
  std::optional<base::Result<Channel>> v;
  std::optional<base::Result<HostResult>> h;
  tl_test::spawn(io,
                 viewer_handshake(h2v, v2h, viewer_key, host_key.public_key(), host_id, "Ada", pw("pin"), false),
                 [&](base::Result<Channel> r) { v = std::move(r); });
  tl_test::spawn(io,
                 host_handshake(v2h, h2v, host_key, viewer_key.public_key(), host_id, pw("pin"), false, false, false),
                 [&](base::Result<HostResult> r) { h = std::move(r); });
  io.run();
  io.restart();
  ASSERT_TRUE(*v) << (*v).error().message();
  ASSERT_TRUE(*h) << (*h).error().message();
  auto& viewer = **v;
  auto& host = (*h)->channel;
  for (auto c : {viewer.sender.counter(), viewer.receiver.counter(), host.sender.counter(), host.receiver.counter()})
    EXPECT_EQ(c, 1u);
  EXPECT_EQ(viewer.sealer.next(), 0u);
  EXPECT_EQ(viewer.receiver.buffered(), 0u);

  const Bytes ping{'p', 'i', 'n', 'g'}, pong{'p', 'o', 'n', 'g'};
  ASSERT_TRUE(tl_test::run(io, viewer.sender.send(v2h, ping)));
  EXPECT_EQ(tl_test::run(io, host.receiver.recv(v2h)), ping);
  ASSERT_TRUE(tl_test::run(io, host.sender.send(h2v, pong)));
  EXPECT_EQ(tl_test::run(io, viewer.receiver.recv(h2v)), pong);

  // The first session message was sealed with counter 1: a receiver at counter 0 with the
  // same key cannot open it, the channel's receiver (at 1) did.
  EXPECT_EQ(host.receiver.counter(), 2u);

  auto d = viewer.sealer.seal(ping);
  ASSERT_TRUE(d);
  EXPECT_EQ(host.opener.open(*d), ping);
  auto back = host.sealer.seal(pong);
  EXPECT_EQ(viewer.opener.open(*back), pong);
  EXPECT_FALSE(viewer.opener.open(*d));  // the directions have their own keys
}

// A complete password handshake with injected randomness, frozen: any change to the wire
// format, the signed texts, SPAKE2, the key schedule or the sealing shows here. The values were
// reproduced by an independent implementation (tests/data/handshake_golden.py).
TEST_F(Handshake, GoldenTranscript) {
  auto s = setup();
  s.viewer.password = pw("correct horse");
  s.host.password = pw("correct horse");
  auto out = run(std::move(s), tl_test::seeded_random("viewer"), tl_test::seeded_random("host"));
  ASSERT_TRUE(out.viewer) << out.viewer.error().message();
  ASSERT_TRUE(out.host) << out.host.error().message();
  const Bytes msg{'f', 'i', 'r', 's', 't'};
  ASSERT_TRUE(tl_test::run(io, out.viewer->sender.send(v2h, msg)));
  auto datagram = out.host->channel.sealer.seal(msg);

  // viewer → host: hello (4 + 1 + 1 + 3 + 32 + 64 + 1), SPAKE2 (4 + 33), confirmation (4 + 43),
  // then the first session frame (4 + 21).
  EXPECT_EQ(v2h.written().size(), 106u + 37u + 47u + 25u);
  // host → viewer: gate (4 + 1), hello (4 + 96), SPAKE2 (4 + 33), confirmation (4 + 41).
  EXPECT_EQ(h2v.written().size(), 5u + 100u + 37u + 45u);
  EXPECT_EQ(sha256_hex(v2h.written()), "1be94fb4ed11a7cc5bc3df62f06b6c65293642903b727dc6e12535c3853c702d");
  EXPECT_EQ(sha256_hex(h2v.written()), "781c2b8d4a72f7d46666859690678a9d832f82a1bed145ccdcabb1b7739fd149");
  EXPECT_EQ(hex(*datagram), "0000000000000000c9e948e541fcb16356ec433b831cfb727e69c973d8");
}
