#include "proto/id.hpp"

#include <gtest/gtest.h>

using namespace proto::id;

TEST(Id, FormatTable) {
  const std::pair<std::uint64_t, const char*> rows[] = {
      {123456789, "123-456-789"}, {1000, "1-000"}, {12345, "12-345"}, {999, "999"}, {0, "0"},
      {1234567890, "1-234-567-890"}, {18446744073709551615ull, "18-446-744-073-709-551-615"},
  };
  for (auto [id, text] : rows) EXPECT_EQ(format_id(id), text) << id;
}

TEST(Id, ParseTable) {
  const std::pair<const char*, std::optional<std::uint64_t>> rows[] = {
      {"123456789", 123456789},
      {"123-456-789", 123456789},
      {"123 456 789", 123456789},
      {"1-2345-6789", 123456789},
      {" 123456789\n", 123456789},
      {"123\u00A0456789", 123456789},
      {"123\u3000456\u2009789", 123456789},
      {"000000042", 42},
      {"000-012-345", 12345},
      {"12345678", std::nullopt},
      {"1234567890", std::nullopt},
      {"123.456.789", std::nullopt},
      {"123_456_789", std::nullopt},
      {"+12345678", std::nullopt},
      {"", std::nullopt},
      {"\uFF11\uFF12\uFF13456789", std::nullopt},
      {"12-345", std::nullopt},
      {"12345678\u200B9", std::nullopt},  // a zero-width space is not white space
  };
  for (auto [text, want] : rows) EXPECT_EQ(parse_id(text), want) << text;
}

TEST(Id, RegistrationProof) {
  Nonce zero{};
  auto m = registration_message(zero);
  EXPECT_EQ(std::string(m.begin(), m.begin() + 21), "tessaline-register-v1");
  EXPECT_TRUE(std::all_of(m.begin() + 21, m.end(), [](auto b) { return b == 0; }));
  auto key = proto::SigningKey::generate();
  auto sig = sign_registration(key, zero);
  EXPECT_TRUE(proto::verify(key.public_key(), m, sig));
  EXPECT_TRUE(verify_registration(key.public_key(), zero, sig));
  Nonce other = zero;
  other[31] = 1;
  EXPECT_FALSE(verify_registration(key.public_key(), other, sig));
}

TEST(Keys, LowOrderAndZeroKeysRefused) {
  proto::PublicKey zero{};
  EXPECT_FALSE(proto::acceptable_public_key(zero));
  // The identity point (y = 1) has order 1.
  proto::PublicKey identity{};
  identity[0] = 1;
  EXPECT_FALSE(proto::acceptable_public_key(identity));
  proto::Signature sig{};
  EXPECT_FALSE(proto::verify(identity, std::span<const std::uint8_t>{}, sig));
  EXPECT_TRUE(proto::acceptable_public_key(proto::SigningKey::generate().public_key()));
}
