#include "app/updater/minisign.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "base/base64.hpp"

namespace app::updater {

namespace {

// Minisign's Base64: the standard alphabet, padded, nothing else on the line.
std::optional<std::vector<std::uint8_t>> minisign_base64(std::string_view text) { return base::strict_base64(text); }

// The lines of a text file, a final "\r" dropped from each, an empty last line left out.
std::vector<std::string_view> minisign_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto at = text.find('\n');
    std::string_view line = text.substr(0, at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return lines;
}

bool minisign_ready() { return sodium_init() >= 0; }

}  // namespace

base::Result<PublicKey> PublicKey::parse(std::string_view text) {
  auto bad = [](std::string why) { return base::fail(base::Error(std::move(why)).context("public key")); };
  std::string decoded;
  if (text.find('\n') == std::string_view::npos) {
    // The one-line form: the whole key file in Base64.
    auto file = minisign_base64(text);
    if (!file) return bad("not Base64");
    decoded.assign(file->begin(), file->end());
    text = decoded;
  }
  auto lines = minisign_lines(text);
  if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:")) return bad("not a minisign key file");
  auto raw = minisign_base64(lines[1]);
  if (!raw || raw->size() != 42) return bad("bad key line");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return bad("not an Ed25519 key");
  PublicKey k;
  std::copy_n(raw->begin() + 2, 8, k.id.begin());
  std::copy_n(raw->begin() + 10, 32, k.key.begin());
  return k;
}

base::Result<Signature> Signature::parse(std::string_view text) {
  auto bad = [](std::string why) { return base::fail(base::Error(std::move(why)).context("signature")); };
  auto lines = minisign_lines(text);
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:")) return bad("not a minisign signature");
  constexpr std::string_view trusted = "trusted comment: ";
  if (!lines[2].starts_with(trusted)) return bad("no trusted comment");
  auto raw = minisign_base64(lines[1]);
  if (!raw || raw->size() != 74) return bad("bad signature line");
  Signature s;
  if ((*raw)[0] == 'E' && (*raw)[1] == 'D')
    s.prehashed = true;
  else if ((*raw)[0] == 'E' && (*raw)[1] == 'd')
    s.prehashed = false;
  else
    return bad("unknown algorithm");
  std::copy_n(raw->begin() + 2, 8, s.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, s.signature.begin());
  s.trusted_comment = std::string(lines[2].substr(trusted.size()));
  auto global = minisign_base64(lines[3]);
  if (!global || global->size() != 64) return bad("bad global signature line");
  std::copy_n(global->begin(), 64, s.global.begin());
  return s;
}

base::Status verify(const PublicKey& key, std::string_view signature_text, std::span<const std::uint8_t> data,
                    std::string_view trusted_comment) {
  auto bad = [](std::string why) { return base::fail(base::Error(std::move(why)).context("signature")); };
  if (!minisign_ready()) return bad("libsodium cannot start");
  auto sig = Signature::parse(signature_text);
  if (!sig) return base::fail(std::move(sig.error()));
  if (sig->key_id != key.id) return bad("made with another key");
  int ok;
  if (sig->prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_state st;
    crypto_generichash_init(&st, nullptr, 0, digest.size());
    // In slices, so that a huge package never meets a 32-bit length anywhere.
    constexpr std::size_t slice = 1u << 20;
    for (std::size_t at = 0; at < data.size(); at += slice)
      crypto_generichash_update(&st, data.data() + at, std::min(slice, data.size() - at));
    crypto_generichash_final(&st, digest.data(), digest.size());
    ok = crypto_sign_verify_detached(sig->signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    ok = crypto_sign_verify_detached(sig->signature.data(), data.data(), data.size(), key.key.data());
  }
  if (ok != 0) return bad("does not match the data");
  std::vector<std::uint8_t> covered(sig->signature.begin(), sig->signature.end());
  covered.insert(covered.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
  if (crypto_sign_verify_detached(sig->global.data(), covered.data(), covered.size(), key.key.data()) != 0)
    return bad("trusted comment not signed");
  if (sig->trusted_comment != trusted_comment)
    return bad(fmt::format("trusted comment \"{}\" where \"{}\" was expected", sig->trusted_comment, trusted_comment));
  return {};
}

}  // namespace app::updater
