// Keys and signatures come from the minisign tool itself.
#include "app/updater/minisign.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/updater/release.hpp"
#include "app/updater/tests/update_signer.hpp"

namespace {

namespace fs = std::filesystem;
using app::updater::PublicKey;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class UpdateSignature : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "tl-minisign-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = new fs::path(tmpl);
    signer_ = new tl_test::UpdateSigner(*dir_);
    signer_->make_key("release");
    signer_->make_key("other");
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete signer_;
    delete dir_;
  }

  static std::string sign(const std::string& data, const std::string& comment, const char* name = "release",
                          bool legacy = false) {
    return signer_->sign(data, comment, name, legacy);
  }
  static PublicKey key(const char* name = "release") { return signer_->key(name); }
  static std::string slurp(const fs::path& p) { return tl_test::UpdateSigner::read(p); }

  static inline fs::path* dir_ = nullptr;
  static inline tl_test::UpdateSigner* signer_ = nullptr;
  const std::string package_ = std::string("#!/bin/sh\necho tessaline 2.2.0\n") + std::string(100'000, 'x');
  const std::string comment_ = app::updater::trusted_comment_for("2.2.0");
};

TEST_F(UpdateSignature, AcceptsPrehashedAndLegacySignatures) {
  EXPECT_EQ(comment_, "tessaline 2.2.0 linux-x86_64");
  for (bool legacy : {false, true}) {
    auto sig = sign(package_, comment_, "release", legacy);
    auto parsed = app::updater::Signature::parse(sig);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->prehashed, !legacy);
    EXPECT_EQ(parsed->trusted_comment, comment_);
    auto ok = app::updater::verify(key(), sig, bytes_of(package_), comment_);
    EXPECT_TRUE(ok) << (legacy ? "Ed: " : "ED: ") << ok.error().message();
  }
}

TEST_F(UpdateSignature, TakesTheKeyInItsConfiguredBase64Form) {
  std::string file = slurp(*dir_ / "release.pub");
  std::vector<char> b64(sodium_base64_ENCODED_LEN(file.size(), sodium_base64_VARIANT_ORIGINAL));
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(file.data()), file.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  std::string one_line(b64.data());
  auto k = PublicKey::parse(one_line);
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(k->key, key().key);
  EXPECT_EQ(k->id, key().id);
  EXPECT_TRUE(app::updater::verify(*k, sign(package_, comment_), bytes_of(package_), comment_));

  for (const char* bad : {"", "not base64!", "dW50cnVzdGVkIGNvbW1lbnQ6IHgK"}) EXPECT_FALSE(PublicKey::parse(bad)) << bad;
}

TEST_F(UpdateSignature, RefusesEveryForgery) {
  const std::string good = sign(package_, comment_);
  std::string flipped = package_;
  flipped[flipped.size() / 2] ^= 0x01;
  // The trusted comment edited after signing: the global signature no longer covers it.
  std::string edited = good;
  edited.replace(edited.find("2.2.0"), 5, "2.9.0");
  // The signature line of the right key spliced with a global signature over another text.
  std::string spliced = good;
  {
    auto other = sign(package_, "tessaline 2.3.0 linux-x86_64");
    auto last = [](const std::string& s) {
      auto end = s.find_last_not_of('\n');
      return s.substr(s.rfind('\n', end) + 1, end - s.rfind('\n', end));
    };
    spliced.replace(spliced.find(last(good)), last(good).size(), last(other));
  }
  struct Case {
    const char* name;
    std::string signature;
    std::string data;
    std::string expected_comment;
    const char* why;
  } cases[] = {
      {"one flipped byte", good, flipped, comment_, "does not match the data"},
      {"another key", sign(package_, comment_, "other"), package_, comment_, "made with another key"},
      {"an older version's comment", sign(package_, app::updater::trusted_comment_for("2.1.0")), package_, comment_,
       "trusted comment \"tessaline 2.1.0 linux-x86_64\""},
      {"a free-form comment", sign(package_, "timestamp:1 file:package"), package_, comment_, "trusted comment"},
      {"comment edited", edited, package_, "tessaline 2.9.0 linux-x86_64", "trusted comment not signed"},
      {"global signature spliced", spliced, package_, comment_, "trusted comment not signed"},
      {"garbage", "hello", package_, comment_, "not a minisign signature"},
      {"truncated", good.substr(0, good.find("trusted comment")), package_, comment_, "not a minisign signature"},
  };
  for (const auto& c : cases) {
    auto r = app::updater::verify(key(), c.signature, bytes_of(c.data), c.expected_comment);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message().starts_with("signature: ")) << c.name << ": " << r.error().message();
    EXPECT_NE(r.error().message().find(c.why), std::string::npos) << c.name << ": " << r.error().message();
  }
}

}  // namespace
