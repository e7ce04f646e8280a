// Both sides of the signed key-agreement handshake.
//
// Frames on the stream (a password handshake; without a password 4 and 5 are absent):
//   1 host → viewer   gate byte (0 go on, 1 busy, 2 locked out, 3 try later, 4 bad identity)
//   2 viewer → host   ViewerHello
//   3 host → viewer   HostHello (96 bytes), or a refusal FF 04 / FF 03 / FF 02
//   4 viewer → host   SPAKE2 message of side A
//   5 host → viewer   SPAKE2 message of side B
//   6 viewer → host   sealed viewer confirmation (stream counter 0)
//   7 host → viewer   sealed host confirmation (stream counter 0), or FF 01
#include <sodium.h>

#include <cstring>

#include "proto/secure.hpp"
#include "proto/spake2.hpp"

namespace proto::secure {

namespace {

constexpr std::size_t max_name_chars = 64;
constexpr std::uint8_t refusal_marker = 0xFF;
constexpr std::uint8_t refuse_wrong_password = 0x01;
constexpr std::uint8_t refuse_locked_out = 0x02;
constexpr std::uint8_t refuse_try_later = 0x03;
constexpr std::uint8_t refuse_password_only = 0x04;

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if (!is_continuation(c)) ++n;
  return n;
}

// The first `limit` characters (Unicode scalar values) of a UTF-8 text.
std::string first_chars(std::string_view s, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(s[i]))) continue;
    if (chars == limit) return std::string(s.substr(0, i));
    ++chars;
  }
  return std::string(s);
}

base::Error with(base::Error e, std::string phrase) { return std::move(e).context(std::move(phrase)); }

bool is_refusal(const codec::Bytes& body, std::uint8_t code) {
  return body.size() == 2 && body[0] == refusal_marker && body[1] == code;
}

// A random 128-bit number in lower-case hexadecimal without leading zeros: the password the
// host runs SPAKE2 with when it has none, so the exchange runs and the confirmation fails.
base::SecretBytes stand_in_password(const RandomSource& random) {
  base::SecretArray<16> raw;
  random(raw.span());
  static constexpr char digits[] = "0123456789abcdef";
  base::SecretBytes text(32);
  std::size_t n = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    for (int half : {raw[i] >> 4, raw[i] & 0x0F}) {
      if (n == 0 && half == 0) continue;
      text.data()[n++] = static_cast<std::uint8_t>(digits[half]);
    }
  }
  if (n == 0) text.data()[n++] = '0';
  text.resize(n);
  return text;
}

// The refusal is the result whether or not the peer gets to read it: a write error is dropped.
base::Task<void> write_refusal(FrameIo& io, std::uint8_t code) {
  const std::array<std::uint8_t, 2> body{refusal_marker, code};
  auto ignored = co_await io.write(body);
  (void)ignored;
}

// The SPAKE2 key or the "spake2: ..." failure.
base::Result<spake2::Key> spake_finish(const spake2::Spake2& state, std::span<const std::uint8_t> inbound) {
  auto key = state.finish(inbound);
  if (!key) return base::failf("spake2: {}", key.error().message());
  return key;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

codec::Bytes encode_viewer_hello(const ViewerHello& h) {
  codec::Bytes out;
  codec::VecSink s{&out};
  codec::write(s, h.has_password);
  codec::write(s, h.name);
  codec::write(s, h.ephemeral);
  codec::write(s, h.signature);
  codec::write(s, h.errand);
  return out;
}

base::Result<ViewerHello> decode_viewer_hello(std::span<const std::uint8_t> body) {
  codec::Reader r(body, handshake_limit);
  ViewerHello h;
  bool ok = codec::read(r, h.has_password) && codec::read(r, h.name) && codec::read(r, h.ephemeral) &&
            codec::read(r, h.signature);
  // A hello that ends right after the signature is not for an errand.
  if (ok && r.remaining() > 0) ok = codec::read(r, h.errand);
  if (!ok || r.failed()) return base::failf("decode ViewerHello: {}", r.error());
  return h;
}

base::Result<HostHello> decode_host_hello(std::span<const std::uint8_t> body) {
  constexpr std::size_t size = 32 + 64;
  if (body.size() < size) return base::failf("decode HostHello: input ends {} bytes early", size - body.size());
  HostHello h;
  std::memcpy(h.ephemeral.data(), body.data(), 32);
  std::memcpy(h.signature.data(), body.data() + 32, 64);
  return h;
}

codec::Bytes viewer_hello_message(std::uint64_t host_id, const X25519Public& viewer_ephemeral, bool has_password,
                                  std::string_view name, bool errand) {
  codec::Bytes m;
  m.reserve(viewer_hello_label.size() + 8 + 32 + 1 + name.size() + 7);
  auto label = bytes_of(viewer_hello_label);
  m.insert(m.end(), label.begin(), label.end());
  for (int i = 0; i < 8; ++i) m.push_back(static_cast<std::uint8_t>(host_id >> (8 * i)));
  m.insert(m.end(), viewer_ephemeral.begin(), viewer_ephemeral.end());
  m.push_back(has_password ? 1 : 0);
  auto n = bytes_of(name);
  m.insert(m.end(), n.begin(), n.end());
  if (errand) {
    m.push_back(0);
    auto word = bytes_of("errand");
    m.insert(m.end(), word.begin(), word.end());
  }
  return m;
}

std::array<std::uint8_t, 95> host_hello_message(std::uint64_t host_id, const X25519Public& viewer_ephemeral,
                                                const X25519Public& host_ephemeral) {
  std::array<std::uint8_t, 95> m{};
  std::memcpy(m.data(), host_hello_label.data(), host_hello_label.size());
  for (int i = 0; i < 8; ++i) m[23 + i] = static_cast<std::uint8_t>(host_id >> (8 * i));
  std::memcpy(m.data() + 31, viewer_ephemeral.data(), 32);
  std::memcpy(m.data() + 63, host_ephemeral.data(), 32);
  return m;
}

std::pair<codec::Bytes, codec::Bytes> spake_identities(std::uint64_t host_id) {
  auto viewer = bytes_of(viewer_identity_label);
  auto host = fmt::format("{}{}", host_identity_label, host_id);
  auto h = bytes_of(host);
  return {codec::Bytes(viewer.begin(), viewer.end()), codec::Bytes(h.begin(), h.end())};
}

bool verify(const PublicKey& key, std::span<const std::uint8_t> message, const Signature& sig) {
  return proto::verify(key, message, sig);
}

EphemeralKey ephemeral(const RandomSource& random) {
  EphemeralKey k;
  random(k.secret.span());
  crypto_scalarmult_curve25519_base(k.public_key.data(), k.secret.data());
  return k;
}

EphemeralKey ephemeral() { return ephemeral(RandomSource(os_random)); }

std::optional<Key> agree(const EphemeralKey& own, const X25519Public& peer) {
  Key shared;
  // libsodium refuses a result of all zeros, which is what every low-order peer key gives.
  if (crypto_scalarmult_curve25519(shared.data(), own.secret.data(), peer.data()) != 0) return std::nullopt;
  return shared;
}

// ---------------------------------------------------------------------------------------------

base::Task<base::Result<Channel>> viewer_handshake(FrameIo& io, ViewerParams p, RandomSource random) {
  auto gate = co_await io.read(handshake_limit);
  if (!gate) co_return base::fail(with(std::move(gate).error(), "read gate"));
  if (gate->empty() || (*gate)[0] > 4) co_return base::fail("unexpected gate byte");
  switch ((*gate)[0]) {
    case 1: co_return base::fail(auth_error(AuthError::Busy));
    case 2: co_return base::fail(auth_error(AuthError::LockedOut));
    case 3: co_return base::fail(auth_error(AuthError::TryLater));
    case 4: co_return base::fail(auth_error(AuthError::BadIdentity));
    default: break;
  }

  std::string name = first_chars(p.name, max_name_chars);
  if (p.errand && !p.password) co_return base::fail("an errand needs the password");
  const bool has_password = p.password.has_value();

  auto own = ephemeral(random);
  ViewerHello hello{has_password, name, own.public_key, {}, p.errand};
  hello.signature = p.key->sign(viewer_hello_message(p.host_id, own.public_key, has_password, name, p.errand));
  if (auto w = co_await io.write(encode_viewer_hello(hello)); !w) co_return base::fail(std::move(w).error());

  auto reply = co_await io.read(handshake_limit);
  if (!reply) co_return base::fail(with(std::move(reply).error(), "read host hello"));
  if (is_refusal(*reply, refuse_locked_out)) co_return base::fail(auth_error(AuthError::LockedOut));
  if (is_refusal(*reply, refuse_try_later)) co_return base::fail(auth_error(AuthError::TryLater));
  if (is_refusal(*reply, refuse_password_only)) co_return base::fail(auth_error(AuthError::PasswordOnly));
  auto host_hello = decode_host_hello(*reply);
  if (!host_hello) co_return base::fail(std::move(host_hello).error());

  if (!verify(p.host_key, host_hello_message(p.host_id, own.public_key, host_hello->ephemeral), host_hello->signature))
    co_return base::fail(auth_error(AuthError::BadIdentity));
  auto shared = agree(own, host_hello->ephemeral);
  if (!shared) co_return base::fail(auth_error(AuthError::BadIdentity));

  std::optional<spake2::Key> spake_key;
  if (has_password) {
    auto [id_viewer, id_host] = spake_identities(p.host_id);
    auto state = spake2::Spake2::start(spake2::Side::A, p.password->span(), id_viewer, id_host, random);
    if (!state) co_return base::failf("spake2: {}", state.error().message());
    if (auto w = co_await io.write(state->message()); !w) co_return base::fail(std::move(w).error());
    auto theirs = co_await io.read(handshake_limit);
    if (!theirs) co_return base::fail(with(std::move(theirs).error(), "read spake"));
    auto key = spake_finish(*state, *theirs);
    if (!key) co_return base::fail(std::move(key).error());
    spake_key = std::move(*key);
  }

  std::optional<std::span<const std::uint8_t>> extra;
  if (spake_key) extra = std::span<const std::uint8_t>(spake_key->span());
  auto keys = derive(*shared, extra, own.public_key, host_hello->ephemeral);
  if (!keys) co_return base::fail(std::move(keys).error());

  SecureSender sender(keys->viewer_to_host);
  SecureReceiver receiver(keys->host_to_viewer);
  auto confirm = sender.seal(bytes_of(viewer_confirm_text));
  if (!confirm) co_return base::fail(std::move(confirm).error());
  if (auto w = co_await io.write(*confirm); !w) co_return base::fail(std::move(w).error());

  auto answer = co_await io.read(handshake_limit);
  if (!answer) co_return base::fail(with(std::move(answer).error(), "read confirm"));
  if (is_refusal(*answer, refuse_wrong_password)) co_return base::fail(auth_error(AuthError::WrongPassword));
  auto opened = receiver.open(*answer);
  auto expected = bytes_of(host_confirm_text);
  if (!opened || !std::equal(opened->begin(), opened->end(), expected.begin(), expected.end()))
    co_return base::fail(auth_error(has_password ? AuthError::WrongPassword : AuthError::BadIdentity));

  co_return Channel{std::move(sender), std::move(receiver), DatagramSealer(keys->datagram_viewer_to_host),
                    DatagramOpener(keys->datagram_host_to_viewer)};
}

base::Task<base::Result<HostResult>> host_handshake(FrameIo& io, HostParams p, RandomSource random) {
  const std::array<std::uint8_t, 1> go{0};
  if (auto w = co_await io.write(go); !w) co_return base::fail(std::move(w).error());

  auto body = co_await io.read(handshake_limit);
  if (!body) co_return base::fail(with(std::move(body).error(), "read viewer hello"));
  auto hello = decode_viewer_hello(*body);
  if (!hello) co_return base::fail(std::move(hello).error());

  if (count_chars(hello->name) > max_name_chars) co_return base::fail(auth_error(AuthError::BadIdentity));
  auto signed_text = viewer_hello_message(p.host_id, hello->ephemeral, hello->has_password, hello->name, hello->errand);
  if (!verify(p.viewer_key, signed_text, hello->signature)) co_return base::fail(auth_error(AuthError::BadIdentity));

  if (!hello->has_password && !hello->errand) {
    if (p.password_only) {
      co_await write_refusal(io, refuse_password_only);
      co_return base::fail(auth_error(AuthError::PasswordOnly));
    }
    if (p.try_later) {
      co_await write_refusal(io, refuse_try_later);
      co_return base::fail(auth_error(AuthError::TryLater));
    }
  }
  if (hello->has_password && p.locked_out) {
    co_await write_refusal(io, refuse_locked_out);
    co_return base::fail(auth_error(AuthError::LockedOut));
  }
  if (hello->errand && !hello->has_password) co_return base::fail(auth_error(AuthError::BadIdentity));

  auto own = ephemeral(random);
  // A low-order key from the viewer would leave the shared secret known to anyone.
  auto shared = agree(own, hello->ephemeral);
  if (!shared) co_return base::fail(auth_error(AuthError::BadIdentity));
  std::array<std::uint8_t, 96> host_hello{};
  std::memcpy(host_hello.data(), own.public_key.data(), 32);
  auto sig = p.key->sign(host_hello_message(p.host_id, hello->ephemeral, own.public_key));
  std::memcpy(host_hello.data() + 32, sig.data(), 64);
  if (auto w = co_await io.write(host_hello); !w) co_return base::fail(std::move(w).error());

  std::optional<spake2::Key> spake_key;
  if (hello->has_password) {
    base::SecretBytes password = p.password ? *p.password : stand_in_password(random);
    auto [id_viewer, id_host] = spake_identities(p.host_id);
    auto state = spake2::Spake2::start(spake2::Side::B, password.span(), id_viewer, id_host, random);
    if (!state) co_return base::failf("spake2: {}", state.error().message());
    auto theirs = co_await io.read(handshake_limit);
    if (!theirs) co_return base::fail(with(std::move(theirs).error(), "read spake"));
    if (auto w = co_await io.write(state->message()); !w) co_return base::fail(std::move(w).error());
    auto key = spake_finish(*state, *theirs);
    if (!key) co_return base::fail(std::move(key).error());
    spake_key = std::move(*key);
  }

  std::optional<std::span<const std::uint8_t>> extra;
  if (spake_key) extra = std::span<const std::uint8_t>(spake_key->span());
  auto keys = derive(*shared, extra, hello->ephemeral, own.public_key);
  if (!keys) co_return base::fail(std::move(keys).error());

  SecureSender sender(keys->host_to_viewer);
  SecureReceiver receiver(keys->viewer_to_host);
  auto confirm = co_await io.read(handshake_limit);
  if (!confirm) co_return base::fail(with(std::move(confirm).error(), "read confirm"));
  auto opened = receiver.open(*confirm);
  auto expected = bytes_of(viewer_confirm_text);
  if (!opened || !std::equal(opened->begin(), opened->end(), expected.begin(), expected.end())) {
    if (!hello->has_password) co_return base::fail(auth_error(AuthError::BadIdentity));
    co_await write_refusal(io, refuse_wrong_password);
    co_return base::fail(auth_error(AuthError::WrongPassword));
  }

  auto sealed = sender.seal(bytes_of(host_confirm_text));
  if (!sealed) co_return base::fail(std::move(sealed).error());
  if (auto w = co_await io.write(*sealed); !w) co_return base::fail(std::move(w).error());

  ViewerInfo info{std::move(hello->name), hello->has_password, hello->errand};
  co_return HostResult{
      Channel{std::move(sender), std::move(receiver), DatagramSealer(keys->datagram_host_to_viewer),
              DatagramOpener(keys->datagram_viewer_to_host)},
      std::move(info)};
}

}  // namespace proto::secure
