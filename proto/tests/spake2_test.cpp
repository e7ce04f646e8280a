#include "proto/spake2.hpp"

#include <gtest/gtest.h>

#include <string>

#include "proto/tests/test_random.hpp"
#include "proto/hex.hpp"

using namespace proto::spake2;
using Bytes = std::vector<std::uint8_t>;

namespace {

using proto::hex;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Spake2 started(Side side, std::string_view pw, std::string seed, std::string_view id_a = "",
               std::string_view id_b = "") {
  auto s = Spake2::start(side, bytes(pw), bytes(id_a), bytes(id_b), tl_test::seeded_random(std::move(seed)));
  EXPECT_TRUE(s);
  return std::move(*s);
}

}  // namespace

// The compatibility vectors of the python-spake2 library: same password scalars, same
// messages from the same random bytes, same key.
TEST(Spake2, LibraryCompatibilityVectors) {
  EXPECT_EQ(hex(password_scalar(Bytes{0x70, 0x77}).span()),
            "cf090b60384cb818b12c8d972dfbaf910c0c7295c5cfe560e508f5f062f3960f");
  EXPECT_EQ(hex(password_scalar(Bytes{0x00, 0x01, 0xfe, 0xff}).span()),
            "e86622bb57ea0f6f9f963354f2973a43a9e981901a478e6478682374441b0c04");

  auto a = started(Side::A, "password", "A");
  auto b = started(Side::B, "password", "B");
  EXPECT_EQ(hex(a.message()), "416fc960df73c9cf8ed7198b0c9534e2e96a5984bfc5edc023fd24dacf371f2af9");
  EXPECT_EQ(hex(b.message()), "42354e97b88406922b1df4bea1d7870f17aed3dba7c720b313edae315b00959309");
  auto ka = a.finish(b.message());
  auto kb = b.finish(a.message());
  ASSERT_TRUE(ka);
  ASSERT_TRUE(kb);
  EXPECT_EQ(hex(ka->span()), "a480bca13fa04464bb644f10e340125e96c9494f7399fef7c2bda67eb0fdf06d");
  EXPECT_EQ(hex(kb->span()), hex(ka->span()));
}

TEST(Spake2, PasswordsAndIdentitiesMustMatch) {
  struct Row {
    const char* pw_b;
    const char* id_b_seen_by_b;
    bool same;
  };
  const Row rows[] = {
      {"secret", "host-1", true},
      {"Secret", "host-1", false},
      {"secret", "host-2", false},
  };
  for (const auto& r : rows) {
    auto a = started(Side::A, "secret", "a", "viewer", "host-1");
    auto b = started(Side::B, r.pw_b, "b", "viewer", r.id_b_seen_by_b);
    auto ka = a.finish(b.message());
    auto kb = b.finish(a.message());
    ASSERT_TRUE(ka && kb);
    EXPECT_EQ(*ka == *kb, r.same) << r.pw_b << " " << r.id_b_seen_by_b;
  }
}

TEST(Spake2, MalformedMessagesAreRefused) {
  auto a = started(Side::A, "pw", "a");
  auto b = started(Side::B, "pw", "b");
  auto other_a = started(Side::A, "pw", "c");

  auto not_a_point = b.message();
  std::fill(not_a_point.begin() + 1, not_a_point.end(), 0xFF);
  not_a_point[32] = 0x7F;  // y = 2^255 − 1 is not a canonical encoding

  auto low_order = b.message();
  std::fill(low_order.begin() + 1, low_order.end(), 0);
  low_order[1] = 1;  // the identity element

  auto unknown_side = b.message();
  unknown_side[0] = 'S';

  auto reflected = a.message();
  reflected[0] = 'B';

  const std::pair<Bytes, const char*> rows[] = {
      {Bytes(b.message().begin(), b.message().end() - 1), "message of 32 bytes, expected 33"},
      {Bytes(other_a.message().begin(), other_a.message().end()), "message from the same side"},
      {Bytes(unknown_side.begin(), unknown_side.end()), "message from an unknown side"},
      {Bytes(not_a_point.begin(), not_a_point.end()), "element is not in the group"},
      {Bytes(low_order.begin(), low_order.end()), "element is not in the group"},
      {Bytes(reflected.begin(), reflected.end()), "message reflected back"},
  };
  for (const auto& [msg, text] : rows) {
    auto k = a.finish(msg);
    ASSERT_FALSE(k) << text;
    EXPECT_EQ(k.error().message(), text);
  }
}
