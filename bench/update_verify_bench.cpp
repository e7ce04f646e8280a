// The updater's whole check of a downloaded package against a bare BLAKE2b-512 digest of the
// same bytes, in the same run.
//
// Ours: app::updater::check_package on a release record whose signature is a minisign "ED"
// signature (made here with libsodium in minisign's layout): the size check, the prehash, the
// two Ed25519 verifications and the trusted comment. The reference: crypto_generichash with a
// 64-byte output over the bytes, in one call. The two take turns (the one that goes first
// alternating) and the best round of each counts. The check must accept the package, and a copy
// with one flipped byte must be refused; the bench stops with an error otherwise.
//
// Usage: update_verify_bench [MiB (256)] [rounds (5)]
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/updater/download.hpp"
#include "bench/rounds.hpp"

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "update_verify_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string b64(const unsigned char* p, std::size_t n) {
  std::vector<char> out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL));
  sodium_bin2base64(out.data(), out.size(), p, n, sodium_base64_VARIANT_ORIGINAL);
  return out.data();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (mib == 0 || mib > 512 || rounds <= 0) die("usage: update_verify_bench [MiB 1..512] [rounds]");
  if (sodium_init() < 0) die("libsodium cannot start");

  std::string package(mib << 20, '\0');
  const unsigned char seed[randombytes_SEEDBYTES] = {7};
  randombytes_buf_deterministic(package.data(), package.size(), seed);
  const auto* data = reinterpret_cast<const unsigned char*>(package.data());

  // A key pair and an "ED" signature in minisign's layout.
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  unsigned char id[8];
  randombytes_buf(id, sizeof id);
  std::vector<unsigned char> key_line = {'E', 'd'};
  key_line.insert(key_line.end(), id, id + 8);
  key_line.insert(key_line.end(), pk, pk + sizeof pk);
  auto key = app::updater::PublicKey::parse("untrusted comment: bench key\n" + b64(key_line.data(), key_line.size()) + "\n");
  if (!key) die(key.error().message());

  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash(digest, sizeof digest, data, package.size(), nullptr, 0);
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk);
  const std::string comment = app::updater::trusted_comment_for("2.2.0");
  std::vector<unsigned char> covered(sig, sig + sizeof sig);
  covered.insert(covered.end(), comment.begin(), comment.end());
  unsigned char global[crypto_sign_BYTES];
  crypto_sign_detached(global, nullptr, covered.data(), covered.size(), sk);
  std::vector<unsigned char> sig_line = {'E', 'D'};
  sig_line.insert(sig_line.end(), id, id + 8);
  sig_line.insert(sig_line.end(), sig, sig + sizeof sig);

  app::updater::Release release;
  release.version = "2.2.0";
  release.size = package.size();
  release.signature = "untrusted comment: bench\n" + b64(sig_line.data(), sig_line.size()) + "\ntrusted comment: " +
                      comment + "\n" + b64(global, sizeof global) + "\n";

  if (auto ok = app::updater::check_package(release, *key, package); !ok) die(ok.error().message());
  {
    std::string flipped = package;
    flipped[flipped.size() / 3] ^= 1;
    if (app::updater::check_package(release, *key, flipped)) die("a flipped byte was accepted");
  }

  bool accepted = true;
  unsigned char out[crypto_generichash_BYTES_MAX];
  const auto [ours, bare] = bench::alternate(
      rounds, [&] { accepted = accepted && app::updater::check_package(release, *key, package).has_value(); },
      [&] {
        crypto_generichash(out, sizeof out, data, package.size(), nullptr, 0);
        bench::keep(out);
      });
  if (!accepted) die("the package was refused in a round");

  const double mb = static_cast<double>(package.size()) / (1 << 20);
  std::printf("package             %zu MiB, %d rounds (best of each)\n", mib, rounds);
  std::printf("check_package       %8.1f ms  %8.1f MiB/s\n", ours * 1e3, mb / ours);
  std::printf("bare BLAKE2b-512    %8.1f ms  %8.1f MiB/s\n", bare * 1e3, mb / bare);
  std::printf("ratio (ours/bare)   %8.3f\n", ours / bare);
  return 0;
}
