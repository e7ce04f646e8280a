#include "proto/secure.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "proto/tests/memory_stream.hpp"
#include "proto/hex.hpp"

using proto::codec::Bytes;
using namespace proto::secure;
using tl_test::MemoryPipe;

namespace {

using proto::hex;

Bytes range(int from, int to) {
  Bytes b;
  for (int i = from; i < to; ++i) b.push_back(static_cast<std::uint8_t>(i));
  return b;
}

Key key_of(std::uint8_t fill) {
  Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(fill + i);
  return k;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A whole sealed stream frame: length prefix and sealed body.
Bytes sealed_frame(SecureSender& s, std::string_view plaintext) {
  auto body = s.seal(text(plaintext));
  EXPECT_TRUE(body);
  auto p = proto::frame::length_prefix(static_cast<std::uint32_t>(body->size()));
  Bytes f(p.begin(), p.end());
  f.insert(f.end(), body->begin(), body->end());
  return f;
}

}  // namespace

TEST(Hkdf, Rfc5869Cases1To3) {
  struct Case {
    Bytes salt, ikm, info;
    std::string prk, okm;
  };
  const Case cases[] = {
      {range(0, 13), Bytes(22, 0x0b), range(0xf0, 0xfa),
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {range(0x60, 0xb0), range(0, 0x50), range(0xb0, 0x100),
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09"
       "b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {{}, Bytes(22, 0x0b), {},
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    auto prk = hkdf_extract(c.salt, c.ikm);
    EXPECT_EQ(hex(prk.span()), c.prk);
    Bytes okm(c.okm.size() / 2);
    ASSERT_TRUE(hkdf_expand(prk, c.info, okm));
    EXPECT_EQ(hex(okm), c.okm);
  }
  Bytes too_long(255 * 32 + 1);
  EXPECT_FALSE(hkdf_expand(hkdf_extract({}, {}), {}, too_long));
}

TEST(Derive, KnownKeysWithAndWithoutSpakeKey) {
  // Computed with an independent HKDF (Python's hmac and hashlib).
  Key shared;
  for (std::size_t i = 0; i < 32; ++i) shared[i] = static_cast<std::uint8_t>(i);
  X25519Public ve, he;
  ve.fill(0x11);
  he.fill(0x22);
  const Bytes five{1, 2, 3, 4, 5}, long_key(32, 0x33);
  struct Row {
    std::optional<std::span<const std::uint8_t>> spake;
    std::array<const char*, 4> keys;
  };
  const Row rows[] = {
      {std::nullopt,
       {"b977bd3ff92f9a75ea2328e4227f7ed59b680af9eb55241d613c08ccfb7aefd7",
        "138dd40664f1101753474373a5622bf638f99a4cca25d8bd9bf03537b08ff466",
        "51960599ee6e98c0415ea921ed6840990a97ca49b4ffaa8cec62f84307238292",
        "439f74bc1fbb7e5e468763e1984013cb04677e90139741621266794b80559a95"}},
      {std::span<const std::uint8_t>(five),
       {"ba4583e635d8cdbaee4a24c74c1a136ea0df047ed531da0d2898a4a0a3635973",
        "672e645f6a3e6e38b33503ec44a93e133a06f07205fc94b5c5e1cbaef275eac3",
        "3df7d6ff931cadbf944b7bf29a3cf4ee9de1f95fd527a0c22aab364e312861fd",
        "c9dd848b021da59478aec81826dd9a3293fe36700c1a73ea2baef8e04474dc94"}},
      {std::span<const std::uint8_t>(long_key),
       {"fa60fb7622c97f40a78e7904d085dde85392d20b1eb45adb05ee5d95a4a409e3",
        "9e953596bee0d524888b8bd5839bd80b0716497386c51cbd08f3f4a943d3317b",
        "72ed5df2f80d284938aece87ff2175a7afc8f4be5e40334f3cddf6ec7a7423a5",
        "f86cc8da13d96317db47d65a51a79b35eee90e6030b318c361c774a7669dcc4a"}},
  };
  for (const auto& r : rows) {
    auto k = derive(shared, r.spake, ve, he);
    ASSERT_TRUE(k);
    EXPECT_EQ(hex(k->viewer_to_host.span()), r.keys[0]);
    EXPECT_EQ(hex(k->host_to_viewer.span()), r.keys[1]);
    EXPECT_EQ(hex(k->datagram_viewer_to_host.span()), r.keys[2]);
    EXPECT_EQ(hex(k->datagram_host_to_viewer.span()), r.keys[3]);
  }
  auto swapped = derive(shared, std::nullopt, he, ve);
  ASSERT_TRUE(swapped);
  EXPECT_NE(hex(swapped->viewer_to_host.span()), rows[0].keys[0]);
}

TEST(Sealing, RoundTripAndEveryFlippedBitFails) {
  SecureSender sender(key_of(7));
  auto plain = text("a session message");
  auto sealed = sender.seal(plain);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), plain.size() + 16);
  EXPECT_EQ(sender.counter(), 1u);

  for (std::size_t bit = 0; bit < sealed->size() * 8; ++bit) {
    auto bad = *sealed;
    bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    SecureReceiver r(key_of(7));
    EXPECT_FALSE(r.open(bad)) << bit;
    EXPECT_EQ(r.counter(), 0u);
  }
  SecureReceiver good(key_of(7));
  auto opened = good.open(*sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plain);
  EXPECT_EQ(good.counter(), 1u);
  // The same bytes at the next counter do not open: the counter is part of the nonce.
  auto again = good.open(*sealed);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "decrypt failed");

  DatagramSealer sealer(key_of(9));
  auto d = sealer.seal(plain);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size(), plain.size() + 24);
  for (std::size_t bit = 0; bit < d->size() * 8; ++bit) {
    auto bad = *d;
    bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    auto o = opener(key_of(9));
    EXPECT_FALSE(o.open(bad)) << bit;
  }
  auto o = opener(key_of(9));
  EXPECT_EQ(o.open(*d), plain);
}

// The peer's sealing is libsodium's ChaCha20-Poly1305 (IETF): ours gives the same bytes at every
// counter and size, and opens what libsodium seals.
TEST(Sealing, SameBytesAsLibsodiumAtEverySize) {
  ASSERT_GE(sodium_init(), 0);
  const Key key = key_of(3);
  for (std::size_t size : {0u, 1u, 63u, 64u, 1420u, 4096u, 65536u + 5u}) {
    Bytes plain(size);
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 31 + size);
    for (std::uint64_t counter : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{0x0102030405060708}}) {
      const auto nonce = nonce_for(counter);
      Bytes theirs(size + tag_size);
      unsigned long long n = 0;
      ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_encrypt(theirs.data(), &n, plain.data(), size, nullptr, 0, nullptr,
                                                          nonce.data(), key.data()),
                0);
      SecureSender sender(key, counter);
      auto ours = sender.seal(plain);
      ASSERT_TRUE(ours);
      EXPECT_EQ(*ours, theirs) << size << " bytes at " << counter;
      SecureReceiver receiver(key, counter);
      auto opened = receiver.open(theirs);
      ASSERT_TRUE(opened) << size << " bytes at " << counter;
      EXPECT_EQ(*opened, plain);
    }
  }
}

TEST(DatagramOpener, ReplayWindowRows) {
  DatagramSealer sealer(key_of(3));
  auto at = [&](std::uint64_t seq, std::span<const std::uint8_t> plain = {}) {
    DatagramSealer s(key_of(3), seq);
    return *s.seal(plain);
  };
  auto o = opener(key_of(3));

  // The first datagram is accepted whatever its sequence number.
  EXPECT_TRUE(o.open(at(5000)));
  EXPECT_EQ(o.highest(), 5000u);
  EXPECT_TRUE(o.open(at(3977)));   // 1,023 behind: delivered once
  EXPECT_FALSE(o.open(at(3977)));  // a second copy
  EXPECT_FALSE(o.open(at(3976)));  // 1,024 behind: too old
  EXPECT_FALSE(o.open(at(5000)));  // repeat of the newest
  EXPECT_TRUE(o.open(at(4999)));   // older but new: any order is fine
  EXPECT_TRUE(o.open(at(6000)));
  EXPECT_EQ(o.highest(), 6000u);
  EXPECT_FALSE(o.open(at(4976)));  // now too old

  // A tampered tag does not claim its slot: the genuine datagram still opens afterwards.
  Bytes payload = text("voice");
  auto genuine = at(6001, payload);
  auto forged = genuine;
  forged.back() ^= 0x01;
  EXPECT_FALSE(o.open(forged));
  EXPECT_EQ(o.highest(), 6000u);
  EXPECT_EQ(o.open(genuine), payload);

  // Sizes: 23 bytes are dropped, 24 bytes carry an empty plaintext.
  auto empty = at(7000);
  ASSERT_EQ(empty.size(), 24u);
  EXPECT_FALSE(o.open(std::span<const std::uint8_t>(empty).first(23)));
  auto opened = o.open(empty);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());

  // A sealer numbers its datagrams from 0 up.
  EXPECT_EQ(sealer.next(), 0u);
  auto first = sealer.seal(payload);
  EXPECT_EQ((*first)[0], 0);
  auto second = sealer.seal(payload);
  EXPECT_EQ((*second)[0], 1);
  EXPECT_EQ(sealer.next(), 2u);
}

class Receiver : public ::testing::Test {
protected:
  asio::io_context io;
  MemoryPipe pipe{io.get_executor()};
  SecureSender sender{key_of(1)};
  SecureReceiver receiver{key_of(1)};

  base::Result<Bytes> recv() { return tl_test::run(io, receiver.recv(pipe)); }
};

TEST_F(Receiver, LargestFrameIsReadAndOneByteMoreIsRefused) {
  // A sealed body of exactly 16 MiB (plaintext 16 MiB − 16).
  Bytes big(stream_limit - 16, 0x5A);
  auto f = sealed_frame(sender, std::string_view(reinterpret_cast<const char*>(big.data()), big.size()));
  pipe.push(f);
  auto got = recv();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, big);

  auto p = proto::frame::length_prefix(stream_limit + 1);
  pipe.push(p);
  auto refused = recv();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "frame of 16777217 bytes exceeds the 16777216 byte limit");
}

TEST_F(Receiver, TwoFramesInOneReadComeOutOfTwoCalls) {
  auto a = sealed_frame(sender, "first");
  auto b = sealed_frame(sender, "second");
  a.insert(a.end(), b.begin(), b.end());
  pipe.push(a);
  EXPECT_EQ(recv(), text("first"));
  EXPECT_EQ(pipe.pending(), 0u);  // both frames came in that one read
  EXPECT_EQ(recv(), text("second"));
  EXPECT_EQ(receiver.counter(), 2u);
}

TEST_F(Receiver, FrameArrivingOneByteAtATimeComesOutOnce) {
  auto f = sealed_frame(sender, "slowly");
  std::optional<base::Result<Bytes>> out;
  int completions = 0;
  asio::co_spawn(io, receiver.recv(pipe), [&](std::exception_ptr, base::Result<Bytes> r) {
    out = std::move(r);
    ++completions;
  });
  for (std::size_t i = 0; i < f.size(); ++i) {
    io.poll();
    EXPECT_FALSE(out.has_value()) << i;
    pipe.push(std::span<const std::uint8_t>(f).subspan(i, 1));
  }
  io.run();
  ASSERT_EQ(completions, 1);
  EXPECT_EQ(*out, text("slowly"));
}

TEST_F(Receiver, ReceiveCancelledMidFrameResumesIntact) {
  auto f = sealed_frame(sender, "survives a cancelled wait");
  auto g = sealed_frame(sender, "and the next one");
  pipe.push(std::span<const std::uint8_t>(f).first(2));  // half a length prefix

  for (std::size_t cut : {std::size_t{2}, std::size_t{9}}) {
    asio::cancellation_signal cancel;
    std::optional<base::Result<Bytes>> out;
    asio::co_spawn(io, receiver.recv(pipe),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, base::Result<Bytes> r) {
                     out = std::move(r);
                   }));
    io.poll();
    EXPECT_FALSE(out.has_value());
    cancel.emit(asio::cancellation_type::terminal);
    io.poll();
    io.restart();
    ASSERT_TRUE(out.has_value());
    EXPECT_FALSE(*out);
    // The next piece arrives after the cancelled wait: through the prefix, then into the body.
    if (cut == 2) pipe.push(std::span<const std::uint8_t>(f).subspan(2, 7));
  }
  pipe.push(std::span<const std::uint8_t>(f).subspan(9));
  pipe.push(g);
  EXPECT_EQ(recv(), text("survives a cancelled wait"));
  EXPECT_EQ(recv(), text("and the next one"));
}

TEST_F(Receiver, FrameThatDoesNotOpenIsConsumedAndCleanEndIsAnError) {
  auto f = sealed_frame(sender, "one");
  f.back() ^= 1;
  auto g = sealed_frame(sender, "two");
  pipe.push(f);
  pipe.push(g);
  auto bad = recv();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "decrypt failed");
  EXPECT_EQ(receiver.counter(), 0u);
  // The counter stays where it was, so the session cannot continue past a bad frame.
  EXPECT_FALSE(recv());

  SecureReceiver fresh(key_of(1));
  pipe.close();
  auto end = tl_test::run(io, fresh.recv(pipe));
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().code(), std::error_code(boost::system::error_code(asio::error::eof)));
}

TEST_F(Receiver, SendWritesOneFrameAndAdvancesTheCounter) {
  auto ok = tl_test::run(io, sender.send(pipe, text("hello")));
  ASSERT_TRUE(ok);
  EXPECT_EQ(sender.counter(), 1u);
  EXPECT_EQ(pipe.written().size(), 4u + 5u + 16u);
  EXPECT_EQ(recv(), text("hello"));

  pipe.break_writes();
  auto failed = tl_test::run(io, sender.send(pipe, text("lost")));
  EXPECT_FALSE(failed);
  EXPECT_EQ(sender.counter(), 2u);
}

TEST_F(Receiver, MessageTooLargeForAFrameIsRefusedAndTheNextOneArrives) {
  // The largest message whose sealed frame fits, then one byte more.
  Bytes largest(stream_limit - tag_size, 0x5A);
  ASSERT_TRUE(tl_test::run(io, sender.send(pipe, largest, "Video")));
  Bytes over(stream_limit - tag_size + 1, 0x5B);
  auto refused = tl_test::run(io, sender.send(pipe, over, "Video"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(proto::frame::refused_too_large(refused.error()));
  EXPECT_EQ(refused.error().message(),
            "Video of 16777201 bytes not sent: its frame of 16777217 bytes exceeds the 16777216 byte limit");
  EXPECT_EQ(sender.counter(), 1u);  // nothing sealed, nothing written
  EXPECT_EQ(pipe.written().size(), 4 + stream_limit);

  ASSERT_TRUE(tl_test::run(io, sender.send(pipe, text("next"))));
  auto first = recv();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, largest);
  EXPECT_EQ(recv(), text("next"));
}

TEST(AuthError, CodesNamesAndFindingInAChain) {
  const std::pair<AuthError, const char*> rows[] = {
      {AuthError::WrongPassword, "wrong_password"}, {AuthError::Busy, "busy"},
      {AuthError::LockedOut, "locked_out"},         {AuthError::Rejected, "rejected"},
      {AuthError::NoAnswer, "no_answer"},           {AuthError::TryLater, "try_later"},
      {AuthError::BadIdentity, "bad_identity"},     {AuthError::PasswordOnly, "password_only"},
      {AuthError::AccessDenied, "access_denied"},
  };
  for (auto [e, code] : rows) {
    auto err = auth_error(e);
    EXPECT_EQ(err.message(), code);
    err.context("handshake timeout").context("admission");
    EXPECT_EQ(find_auth_error(err), e);
    EXPECT_EQ(err.find(auth_category()), make_error_code(e));
  }
  EXPECT_EQ(debug_name(AuthError::WrongPassword), "WrongPassword");
  EXPECT_EQ(find_auth_error(base::Error("plain")), std::nullopt);
}
