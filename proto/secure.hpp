// The secure channel between a host and a viewer: session-key derivation, the sealed session
// stream, sealed datagrams with a replay window, and the signed key-agreement handshake that
// produces them.
//
// Sealing is ChaCha20-Poly1305 (IETF, empty associated data) with the nonce 4 zero bytes ‖ the
// 64-bit little-endian counter or sequence number; within one key no nonce repeats.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "proto/codec.hpp"
#include "proto/frame.hpp"
#include "proto/keys.hpp"
#include "proto/random.hpp"

namespace proto::secure {

using Key = base::SecretArray<32>;
using X25519Public = std::array<std::uint8_t, 32>;

inline constexpr std::string_view session_label = "tessaline-session-v2";
inline constexpr std::string_view viewer_hello_label = "tessaline-viewer-hello-v2";
inline constexpr std::string_view host_hello_label = "tessaline-host-hello-v2";
inline constexpr std::string_view viewer_identity_label = "tessaline-viewer-v2";
inline constexpr std::string_view host_identity_label = "tessaline-host-v2-";
inline constexpr std::string_view viewer_confirm_text = "tessaline-confirm-viewer-v2";
inline constexpr std::string_view host_confirm_text = "tessaline-confirm-host-v2";

// The bytes of a label or word, as they are hashed, signed and sealed.
inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Frame limit and decoding budget of every handshake frame.
inline constexpr std::size_t handshake_limit = 16384;
// Largest sealed session frame (ciphertext and tag).
inline constexpr std::size_t stream_limit = 16 * 1024 * 1024;
inline constexpr std::size_t tag_size = 16;
inline constexpr std::size_t datagram_overhead = 8 + tag_size;
inline constexpr std::size_t replay_window = 1024;

// ---------------------------------------------------------------------------------------------
// Refusals of the handshake and of admission, carried in error chains as typed causes.

enum class AuthError {
  WrongPassword = 1,
  Busy,
  LockedOut,
  Rejected,
  NoAnswer,
  TryLater,
  BadIdentity,
  PasswordOnly,
  AccessDenied,
};

const std::error_category& auth_category();
std::error_code make_error_code(AuthError e);
// The short code it displays ("wrong_password").
std::string_view auth_code(AuthError e);
// The variant name ("WrongPassword").
std::string_view debug_name(AuthError e);
// An error whose only layer is the refusal.
base::Error auth_error(AuthError e);
// The refusal in an error chain, if there is one.
std::optional<AuthError> find_auth_error(const base::Error& e);

// ---------------------------------------------------------------------------------------------
// Key derivation

// HKDF-SHA256 (RFC 5869). Expanding to more than 255 blocks fails.
[[nodiscard]] Key hkdf_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm);
[[nodiscard]] base::Status hkdf_expand(const Key& prk, std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

// The four session keys, in this order.
struct SessionKeys {
  Key viewer_to_host;
  Key host_to_viewer;
  Key datagram_viewer_to_host;
  Key datagram_host_to_viewer;
};

// salt = SHA-256("tessaline-session-v2" ‖ viewer ephemeral ‖ host ephemeral); input keying
// material = shared secret ‖ SPAKE2 key (when there is one); one expand per label. Both sides
// pass the viewer's ephemeral key first.
[[nodiscard]] base::Result<SessionKeys> derive(const Key& shared, std::optional<std::span<const std::uint8_t>> spake_key,
                                               const X25519Public& viewer_ephemeral,
                                               const X25519Public& host_ephemeral);

// ---------------------------------------------------------------------------------------------
// Sealed stream

std::array<std::uint8_t, 12> nonce_for(std::uint64_t counter);

// Seals the outgoing session stream: one frame per message, counters in frame order.
class SecureSender {
public:
  explicit SecureSender(const Key& key, std::uint64_t counter = 0) : key_(key), counter_(counter) {}

  // The sealed body of the next message (ciphertext then tag); the counter advances only on
  // success.
  [[nodiscard]] base::Result<codec::Bytes> seal(std::span<const std::uint8_t> plaintext);

  // Seals and writes one frame. A write error is returned; the counter stays advanced. A message
  // whose sealed frame would pass the 16 MiB limit is refused before sealing, named by `kind`
  // (frame::check_send_size): nothing is written, the counter stays, and the next message goes
  // out as usual.
  template <typename Stream>
  base::Task<base::Status> send(Stream& stream, std::span<const std::uint8_t> plaintext,
                                std::string_view kind = "message") {
    if (auto ok = frame::check_send_size(kind, plaintext.size(), plaintext.size() + tag_size, stream_limit); !ok)
      co_return base::fail(std::move(ok).error());
    auto sealed = seal(plaintext);
    if (!sealed) co_return base::fail(std::move(sealed).error());
    co_return co_await frame::write_frame(stream, *sealed, stream_limit, kind);
  }

  [[nodiscard]] std::uint64_t counter() const { return counter_; }

private:
  Key key_;
  std::uint64_t counter_;
};

// Reads and opens the incoming session stream. A receive may be abandoned wherever it waits
// (a deadline, a competing event): the bytes read so far stay here and the next call goes on
// with them, so no frame is lost or split.
class SecureReceiver {
public:
  explicit SecureReceiver(const Key& key, std::uint64_t counter = 0) : key_(key), counter_(counter) {}

  // Reads until one whole frame is buffered, removes it and opens it.
  template <typename Stream>
  base::Task<base::Result<codec::Bytes>> recv(Stream& stream) {
    for (;;) {
      auto frame = next();
      if (!frame) co_return base::fail(std::move(frame).error());
      if (*frame) co_return std::move(**frame);
      auto room = free_space();
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(room.data(), room.size()),
                                                     asio::as_tuple(asio::use_awaitable));
      filled_ += n;
      if (ec) co_return base::fail(frame::stream_error(ec));
    }
  }

  // Opens one sealed body at the current counter; the counter advances on success.
  [[nodiscard]] base::Result<codec::Bytes> open(std::span<const std::uint8_t> sealed);

  [[nodiscard]] std::uint64_t counter() const { return counter_; }
  [[nodiscard]] std::size_t buffered() const { return filled_; }

private:
  // The next whole frame opened, nothing when more bytes are needed, or the error.
  base::Result<std::optional<codec::Bytes>> next();
  // Free space at the end of the buffer, grown to what the current wait needs.
  std::span<std::uint8_t> free_space();

  Key key_;
  std::uint64_t counter_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t capacity_ = 0;
  std::size_t filled_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Sealed datagrams: [sequence u64 LE][ciphertext][tag]

class DatagramSealer {
public:
  explicit DatagramSealer(const Key& key, std::uint64_t next = 0) : key_(key), next_(next) {}

  // One allocation of exactly 8 + plaintext + 16 bytes; `next` advances only on success.
  [[nodiscard]] base::Result<codec::Bytes> seal(std::span<const std::uint8_t> plaintext);
  [[nodiscard]] std::uint64_t next() const { return next_; }

private:
  Key key_;
  std::uint64_t next_;
};

// Opens datagrams and drops repeats: a datagram up to 1,023 sequence numbers older than the
// newest accepted one is still delivered once, in any order.
class DatagramOpener {
public:
  explicit DatagramOpener(const Key& key);

  // The plaintext, or nothing when the datagram is short, too old, a repeat or forged. A
  // forged datagram leaves the window as it was.
  [[nodiscard]] std::optional<codec::Bytes> open(std::span<const std::uint8_t> datagram);

  [[nodiscard]] std::optional<std::uint64_t> highest() const { return highest_; }

private:
  std::optional<std::uint64_t> highest_;
  // Slot i: one more than the last accepted sequence number ≡ i (mod 1024); 0 when none.
  std::unique_ptr<std::array<std::uint64_t, replay_window>> window_;
  Key key_;
};

[[nodiscard]] DatagramOpener opener(const Key& key);

// What a successful handshake yields.
struct Channel {
  SecureSender sender;
  SecureReceiver receiver;
  DatagramSealer sealer;
  DatagramOpener opener;
};

// ---------------------------------------------------------------------------------------------
// The handshake

// What the host learns about the viewer.
struct ViewerInfo {
  std::string name;
  bool has_password = false;
  bool errand = false;
};

// The viewer's hello on the wire (compact encoding); `errand` is false when the body ends after
// the signature.
struct ViewerHello {
  bool has_password = false;
  std::string name;
  X25519Public ephemeral{};
  Signature signature{};
  bool errand = false;
};

[[nodiscard]] base::Result<ViewerHello> decode_viewer_hello(std::span<const std::uint8_t> body);
[[nodiscard]] codec::Bytes encode_viewer_hello(const ViewerHello& hello);

// The host's hello: 96 raw bytes; bytes after them are ignored.
struct HostHello {
  X25519Public ephemeral{};
  Signature signature{};
};

[[nodiscard]] base::Result<HostHello> decode_host_hello(std::span<const std::uint8_t> body);

// The texts that are signed.
[[nodiscard]] codec::Bytes viewer_hello_message(std::uint64_t host_id, const X25519Public& viewer_ephemeral,
                                                bool has_password, std::string_view name, bool errand);
[[nodiscard]] std::array<std::uint8_t, 95> host_hello_message(std::uint64_t host_id,
                                                              const X25519Public& viewer_ephemeral,
                                                              const X25519Public& host_ephemeral);
// (viewer identity, host identity) for SPAKE2.
[[nodiscard]] std::pair<codec::Bytes, codec::Bytes> spake_identities(std::uint64_t host_id);

// Strict Ed25519 verification: low-order and non-canonical keys and signatures are refused.
[[nodiscard]] bool verify(const PublicKey& key, std::span<const std::uint8_t> message, const Signature& sig);

struct EphemeralKey {
  base::SecretArray<32> secret;
  X25519Public public_key{};
};
// A fresh X25519 key pair from the operating system's random source (or the given one).
[[nodiscard]] EphemeralKey ephemeral();
[[nodiscard]] EphemeralKey ephemeral(const RandomSource& random);

// The X25519 shared secret; fails for a low-order peer key.
[[nodiscard]] std::optional<Key> agree(const EphemeralKey& own, const X25519Public& peer);

// Frame access to the two directions of a handshake stream. The handshake itself is not a
// template; any pair of asio streams is adapted by StreamFrames below.
class FrameIo {
public:
  virtual ~FrameIo() = default;
  virtual base::Task<base::Result<codec::Bytes>> read(std::size_t limit) = 0;
  virtual base::Task<base::Status> write(std::span<const std::uint8_t> body) = 0;
};

template <typename RecvStream, typename SendStream>
class StreamFrames final : public FrameIo {
public:
  StreamFrames(RecvStream& recv, SendStream& send) : recv_(recv), send_(send) {}
  base::Task<base::Result<codec::Bytes>> read(std::size_t limit) override {
    co_return co_await frame::read_frame(recv_, limit);
  }
  base::Task<base::Status> write(std::span<const std::uint8_t> body) override {
    co_return co_await frame::write_frame(send_, body);
  }

private:
  RecvStream& recv_;
  SendStream& send_;
};

struct ViewerParams {
  const SigningKey* key = nullptr;
  PublicKey host_key{};
  std::uint64_t host_id = 0;
  std::string name;
  std::optional<base::SecretBytes> password;
  bool errand = false;
};

struct HostParams {
  const SigningKey* key = nullptr;
  PublicKey viewer_key{};
  std::uint64_t host_id = 0;
  std::optional<base::SecretBytes> password;
  bool locked_out = false;
  bool try_later = false;
  bool password_only = false;
};

struct HostResult {
  Channel channel;
  ViewerInfo viewer;
};

// The two sides over frame access, with the random source for ephemeral keys, SPAKE2 scalars
// and the host's stand-in password.
base::Task<base::Result<Channel>> viewer_handshake(FrameIo& io, ViewerParams params, RandomSource random);
base::Task<base::Result<HostResult>> host_handshake(FrameIo& io, HostParams params, RandomSource random);

// The viewer's side on a stream pair. Neither side closes the streams on failure.
template <typename RecvStream, typename SendStream>
base::Task<base::Result<Channel>> viewer_handshake(RecvStream& recv, SendStream& send, const SigningKey& key,
                                                   const PublicKey& host_key, std::uint64_t host_id,
                                                   std::string name, std::optional<base::SecretBytes> password,
                                                   bool errand) {
  StreamFrames<RecvStream, SendStream> io(recv, send);
  ViewerParams p{&key, host_key, host_id, std::move(name), std::move(password), errand};
  co_return co_await viewer_handshake(io, std::move(p), RandomSource(os_random));
}

// The host's side on a stream pair; the result is the channel and what the viewer said.
template <typename RecvStream, typename SendStream>
base::Task<base::Result<HostResult>> host_handshake(RecvStream& recv, SendStream& send, const SigningKey& key,
                                                    const PublicKey& viewer_key, std::uint64_t host_id,
                                                    std::optional<base::SecretBytes> password, bool locked_out,
                                                    bool try_later, bool password_only) {
  StreamFrames<RecvStream, SendStream> io(recv, send);
  HostParams p{&key, viewer_key, host_id, std::move(password), locked_out, try_later, password_only};
  co_return co_await host_handshake(io, std::move(p), RandomSource(os_random));
}

}  // namespace proto::secure

template <>
struct std::is_error_code_enum<proto::secure::AuthError> : std::true_type {};
