#include "proto/secure.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "base/short_code.hpp"
#include "base/sodium.hpp"

namespace proto::secure {

namespace {


class AuthCategory final : public base::CodedCategory {
public:
  const char* name() const noexcept override { return "auth"; }
  std::string message(int v) const override { return std::string(auth_code(static_cast<AuthError>(v))); }
  std::string_view short_code(int v) const override { return auth_code(static_cast<AuthError>(v)); }
};

std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void store_le64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// ChaCha20-Poly1305 (IETF), empty associated data, through OpenSSL: the very cipher and bytes
// of libsodium's, at 1.7 times its speed on large messages here (1.2 GB/s against 0.7 on 64 KiB).
// One context per thread and direction, set to the cipher once and keyed for every message.
class AeadContext {
public:
  explicit AeadContext(bool sealing) : ctx_(EVP_CIPHER_CTX_new()) {
    if (!ctx_) return;
    const int set = sealing ? EVP_EncryptInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr)
                            : EVP_DecryptInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr);
    if (set != 1) {
      EVP_CIPHER_CTX_free(ctx_);
      ctx_ = nullptr;
    }
  }
  AeadContext(const AeadContext&) = delete;
  AeadContext& operator=(const AeadContext&) = delete;
  ~AeadContext() { EVP_CIPHER_CTX_free(ctx_); }
  [[nodiscard]] EVP_CIPHER_CTX* get() const { return ctx_; }

private:
  EVP_CIPHER_CTX* ctx_;
};

EVP_CIPHER_CTX* sealing_context() {
  thread_local AeadContext c(true);
  return c.get();
}

EVP_CIPHER_CTX* opening_context() {
  thread_local AeadContext c(false);
  return c.get();
}

bool seal_into(const Key& key, std::uint64_t counter, std::span<const std::uint8_t> plain, std::uint8_t* out) {
  EVP_CIPHER_CTX* c = sealing_context();
  if (!c || plain.size() > INT_MAX) return false;
  const auto nonce = nonce_for(counter);
  int n = 0, last = 0;
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, key.data(), nonce.data()) != 1) return false;
  if (!plain.empty() && EVP_EncryptUpdate(c, out, &n, plain.data(), static_cast<int>(plain.size())) != 1) return false;
  if (EVP_EncryptFinal_ex(c, out + n, &last) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag_size), out + plain.size()) == 1;
}

bool open_into(const Key& key, std::uint64_t counter, std::span<const std::uint8_t> sealed, std::uint8_t* out) {
  if (sealed.size() < tag_size) return false;
  EVP_CIPHER_CTX* c = opening_context();
  const std::size_t body = sealed.size() - tag_size;
  if (!c || body > INT_MAX) return false;
  const auto nonce = nonce_for(counter);
  int n = 0, last = 0;
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, key.data(), nonce.data()) != 1) return false;
  if (body > 0 && EVP_DecryptUpdate(c, out, &n, sealed.data(), static_cast<int>(body)) != 1) return false;
  // OpenSSL only reads the tag; the cast does not let it write.
  auto* tag = const_cast<std::uint8_t*>(sealed.data() + body);
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag_size), tag) != 1) return false;
  return EVP_DecryptFinal_ex(c, out + n, &last) == 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

const std::error_category& auth_category() {
  static const AuthCategory cat;
  return cat;
}

std::error_code make_error_code(AuthError e) { return {static_cast<int>(e), auth_category()}; }

std::string_view auth_code(AuthError e) {
  switch (e) {
    case AuthError::WrongPassword: return "wrong_password";
    case AuthError::Busy: return "busy";
    case AuthError::LockedOut: return "locked_out";
    case AuthError::Rejected: return "rejected";
    case AuthError::NoAnswer: return "no_answer";
    case AuthError::TryLater: return "try_later";
    case AuthError::BadIdentity: return "bad_identity";
    case AuthError::PasswordOnly: return "password_only";
    case AuthError::AccessDenied: return "access_denied";
  }
  return "unknown";
}

std::string_view debug_name(AuthError e) {
  switch (e) {
    case AuthError::WrongPassword: return "WrongPassword";
    case AuthError::Busy: return "Busy";
    case AuthError::LockedOut: return "LockedOut";
    case AuthError::Rejected: return "Rejected";
    case AuthError::NoAnswer: return "NoAnswer";
    case AuthError::TryLater: return "TryLater";
    case AuthError::BadIdentity: return "BadIdentity";
    case AuthError::PasswordOnly: return "PasswordOnly";
    case AuthError::AccessDenied: return "AccessDenied";
  }
  return "Unknown";
}

base::Error auth_error(AuthError e) { return base::Error(make_error_code(e)); }

std::optional<AuthError> find_auth_error(const base::Error& e) {
  auto code = e.find(auth_category());
  if (!code) return std::nullopt;
  return static_cast<AuthError>(code.value());
}

// ---------------------------------------------------------------------------------------------

Key hkdf_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm) {
  base::require_sodium();
  Key prk;
  crypto_auth_hmacsha256_state st;
  static const std::uint8_t no_salt = 0;  // the key pointer must not be null, even for length 0
  crypto_auth_hmacsha256_init(&st, salt.empty() ? &no_salt : salt.data(), salt.size());
  crypto_auth_hmacsha256_update(&st, ikm.data(), ikm.size());
  crypto_auth_hmacsha256_final(&st, prk.data());
  sodium_memzero(&st, sizeof st);
  return prk;
}

base::Status hkdf_expand(const Key& prk, std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  constexpr std::size_t hash_len = crypto_auth_hmacsha256_BYTES;
  if (out.size() > 255 * hash_len) return base::fail("hkdf");
  base::SecretArray<hash_len> block;
  std::size_t done = 0;
  for (std::uint8_t counter = 1; done < out.size(); ++counter) {
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, prk.data(), prk.size());
    if (counter > 1) crypto_auth_hmacsha256_update(&st, block.data(), block.size());
    crypto_auth_hmacsha256_update(&st, info.data(), info.size());
    crypto_auth_hmacsha256_update(&st, &counter, 1);
    crypto_auth_hmacsha256_final(&st, block.data());
    sodium_memzero(&st, sizeof st);
    auto n = std::min(hash_len, out.size() - done);
    std::memcpy(out.data() + done, block.data(), n);
    done += n;
  }
  return {};
}

base::Result<SessionKeys> derive(const Key& shared, std::optional<std::span<const std::uint8_t>> spake_key,
                                 const X25519Public& viewer_ephemeral, const X25519Public& host_ephemeral) {
  base::require_sodium();
  std::array<std::uint8_t, 20 + 32 + 32> salt_input{};
  std::memcpy(salt_input.data(), session_label.data(), session_label.size());
  std::memcpy(salt_input.data() + 20, viewer_ephemeral.data(), 32);
  std::memcpy(salt_input.data() + 52, host_ephemeral.data(), 32);
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> salt{};
  crypto_hash_sha256(salt.data(), salt_input.data(), salt_input.size());

  base::SecretBytes ikm(32 + (spake_key ? spake_key->size() : 0));
  std::memcpy(ikm.data(), shared.data(), 32);
  if (spake_key && !spake_key->empty()) std::memcpy(ikm.data() + 32, spake_key->data(), spake_key->size());
  auto prk = hkdf_extract(salt, ikm.span());

  SessionKeys keys;
  const std::pair<std::string_view, Key*> outs[] = {
      {"viewer-to-host", &keys.viewer_to_host},
      {"host-to-viewer", &keys.host_to_viewer},
      {"datagram-viewer-to-host", &keys.datagram_viewer_to_host},
      {"datagram-host-to-viewer", &keys.datagram_host_to_viewer},
  };
  for (auto [label, key] : outs)
    if (auto ok = hkdf_expand(prk, bytes_of(label), key->span()); !ok) return base::fail("hkdf");
  return keys;
}

// ---------------------------------------------------------------------------------------------

std::array<std::uint8_t, 12> nonce_for(std::uint64_t counter) {
  std::array<std::uint8_t, 12> n{};
  store_le64(n.data() + 4, counter);
  return n;
}

base::Result<codec::Bytes> SecureSender::seal(std::span<const std::uint8_t> plaintext) {
  codec::Bytes out(plaintext.size() + tag_size);
  if (!seal_into(key_, counter_, plaintext, out.data())) return base::fail("encrypt failed");
  ++counter_;
  return out;
}

base::Result<codec::Bytes> SecureReceiver::open(std::span<const std::uint8_t> sealed) {
  if (sealed.size() < tag_size) return base::fail("decrypt failed");
  codec::Bytes out(sealed.size() - tag_size);
  if (!open_into(key_, counter_, sealed, out.data())) return base::fail("decrypt failed");
  ++counter_;
  return out;
}

base::Result<std::optional<codec::Bytes>> SecureReceiver::next() {
  if (filled_ < 4) return std::optional<codec::Bytes>{};
  std::uint32_t len = std::uint32_t(buf_[0]) | std::uint32_t(buf_[1]) << 8 | std::uint32_t(buf_[2]) << 16 |
                      std::uint32_t(buf_[3]) << 24;
  if (len > stream_limit) return base::fail(frame::too_large(len, stream_limit));
  std::size_t whole = 4 + std::size_t(len);
  if (filled_ < whole) return std::optional<codec::Bytes>{};

  auto opened = open(std::span<const std::uint8_t>(buf_.get() + 4, len));
  // The frame is consumed whether or not it opened.
  std::size_t rest = filled_ - whole;
  constexpr std::size_t keep_limit = 64 * 1024;
  if (capacity_ > keep_limit) {
    // Do not hold on to the room a large frame needed: the rest moves to a fresh buffer.
    std::unique_ptr<std::uint8_t[]> fresh;
    if (rest) {
      fresh = std::make_unique_for_overwrite<std::uint8_t[]>(rest);
      std::memcpy(fresh.get(), buf_.get() + whole, rest);
    }
    buf_ = std::move(fresh);
    capacity_ = rest;
  } else if (rest) {
    std::memmove(buf_.get(), buf_.get() + whole, rest);
  }
  filled_ = rest;
  if (!opened) return base::fail(std::move(opened).error());
  return std::optional<codec::Bytes>(std::move(*opened));
}

std::span<std::uint8_t> SecureReceiver::free_space() {
  std::size_t want = 4096;
  if (filled_ >= 4) {
    std::uint32_t len = std::uint32_t(buf_[0]) | std::uint32_t(buf_[1]) << 8 | std::uint32_t(buf_[2]) << 16 |
                        std::uint32_t(buf_[3]) << 24;
    // next() has refused lengths above the limit before any read.
    want = 4 + std::size_t(len) - filled_;
  }
  if (capacity_ - filled_ < want) {
    std::size_t cap = filled_ + want;
    auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
    if (filled_) std::memcpy(grown.get(), buf_.get(), filled_);
    buf_ = std::move(grown);
    capacity_ = cap;
  }
  return {buf_.get() + filled_, capacity_ - filled_};
}

// ---------------------------------------------------------------------------------------------

base::Result<codec::Bytes> DatagramSealer::seal(std::span<const std::uint8_t> plaintext) {
  codec::Bytes out(8 + plaintext.size() + tag_size);
  store_le64(out.data(), next_);
  if (!seal_into(key_, next_, plaintext, out.data() + 8)) return base::fail("encrypt failed");
  ++next_;
  return out;
}

DatagramOpener::DatagramOpener(const Key& key)
    : window_(std::make_unique<std::array<std::uint64_t, replay_window>>()), key_(key) {
  window_->fill(0);
}

std::optional<codec::Bytes> DatagramOpener::open(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < datagram_overhead) return std::nullopt;
  std::uint64_t seq = load_le64(datagram.data());
  std::size_t slot = seq % replay_window;
  std::uint64_t reach = seq > UINT64_MAX - replay_window ? UINT64_MAX : seq + replay_window;
  if (highest_ && *highest_ >= reach) return std::nullopt;
  // The largest sequence number has no slot value (seq + 1 would be 0, "empty"); no sealer
  // ever reaches it, so it is dropped.
  if (seq == UINT64_MAX || (*window_)[slot] == seq + 1) return std::nullopt;
  codec::Bytes out(datagram.size() - datagram_overhead);
  if (!open_into(key_, seq, datagram.subspan(8), out.data())) return std::nullopt;
  (*window_)[slot] = seq + 1;
  if (!highest_ || *highest_ < seq) highest_ = seq;
  return out;
}

DatagramOpener opener(const Key& key) { return DatagramOpener(key); }

}  // namespace proto::secure
