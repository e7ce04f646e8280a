#include "proto/codec.hpp"

#include <gtest/gtest.h>

#include <limits>

using proto::codec::Bytes;
using proto::codec::decode;
using proto::codec::encode;

namespace {

struct Inner {
  std::uint16_t a = 0;
  std::string b;
  TL_FIELDS(Inner, a, b)
};
struct Outer {
  bool flag = false;
  std::int32_t delta = 0;
  std::optional<std::int16_t> maybe;
  std::vector<Inner> items;
  proto::codec::Array<3> raw{};
  Bytes blob;
  float f = 0;
  std::uint8_t small = 0;
  TL_FIELDS(Outer, flag, delta, maybe, items, raw, blob, f, small)
};
struct Unit {
  TL_FIELDS(Unit)
};
struct Wrapped {
  std::uint64_t v = 0;
  TL_TUPLE(Wrapped, v)
};
struct Msg : proto::codec::Enum<Unit, Wrapped, Outer> {
  static constexpr std::string_view type_name = "Msg";
  using Enum::Enum;
};

Bytes hex(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

template <typename T>
void expect_round_trip(const T& v, const Bytes& bytes) {
  EXPECT_EQ(encode(v), bytes);
  auto back = decode<T>(bytes, 1 << 20);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(encode(*back), bytes);
}

}  // namespace

TEST(Codec, UnsignedBoundaries) {
  struct Row {
    std::uint64_t v;
    Bytes bytes;
  };
  const Row rows[] = {
      {0, hex({0x00})},
      {250, hex({0xFA})},
      {251, hex({0xFB, 0xFB, 0x00})},
      {300, hex({0xFB, 0x2C, 0x01})},
      {65535, hex({0xFB, 0xFF, 0xFF})},
      {65536, hex({0xFC, 0x00, 0x00, 0x01, 0x00})},
      {4294967295ull, hex({0xFC, 0xFF, 0xFF, 0xFF, 0xFF})},
      {4294967296ull, hex({0xFD, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00})},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.v);
    expect_round_trip(r.v, r.bytes);
  }
}

TEST(Codec, SignedZigzag) {
  struct Row {
    std::int32_t v;
    Bytes bytes;
  };
  const Row rows[] = {
      {0, hex({0x00})},
      {-1, hex({0x01})},
      {1, hex({0x02})},
      {-200, hex({0xFB, 0x8F, 0x01})},
      {std::numeric_limits<std::int32_t>::max(), hex({0xFC, 0xFE, 0xFF, 0xFF, 0xFF})},
      {std::numeric_limits<std::int32_t>::min(), hex({0xFC, 0xFF, 0xFF, 0xFF, 0xFF})},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.v);
    expect_round_trip(r.v, r.bytes);
  }
  expect_round_trip(std::int64_t{std::numeric_limits<std::int64_t>::min()},
                    hex({0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(Codec, TextOptionalAndRecords) {
  expect_round_trip(std::string("abc"), hex({0x03, 0x61, 0x62, 0x63}));
  expect_round_trip(std::optional<std::int16_t>{}, hex({0x00}));
  expect_round_trip(std::optional<std::int16_t>{-1}, hex({0x01, 0x01}));
  Outer o;
  o.flag = true;
  o.delta = -2;
  o.maybe = 5;
  o.items = {{300, "x"}};
  o.raw = {1, 2, 3};
  o.blob = {9, 9};
  o.f = 1.0f;
  o.small = 255;
  expect_round_trip(Msg(o), hex({0x02, 0x01, 0x03, 0x01, 0x0A, 0x01, 0xFB, 0x2C, 0x01, 0x01, 'x', 1, 2, 3, 0x02, 9, 9,
                                 0x00, 0x00, 0x80, 0x3F, 0xFF}));
  expect_round_trip(Msg(Unit{}), hex({0x00}));
  expect_round_trip(Msg(Wrapped{251}), hex({0x01, 0xFB, 0xFB, 0x00}));
}

TEST(Codec, LongerFormAndTrailingBytesAccepted) {
  auto v = decode<std::uint64_t>(hex({0xFB, 0x05, 0x00}), 64);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 5u);
  auto s = decode<std::string>(hex({0x01, 'a', 0xFF, 0xFF}), 64);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "a");
}

TEST(Codec, Refusals) {
  // Each row decodes bytes that must be refused with a reason naming the fault.
  struct Case {
    const char* what;
    std::string error;
    const char* needle;
  };
  auto err = [](auto r) { return r ? std::string("decoded") : r.error().message(); };
  const Case cases[] = {
      {"u16 with marker 252", err(decode<std::uint16_t>(hex({0xFC, 1, 0, 0, 0}), 64)), "marker 252"},
      {"u32 with marker 253", err(decode<std::uint32_t>(hex({0xFD, 1, 0, 0, 0, 0, 0, 0, 0}), 64)), "marker 253"},
      {"u64 with marker 254", err(decode<std::uint64_t>(hex({0xFE}), 64)), "marker 254"},
      {"u64 with marker 255", err(decode<std::uint64_t>(hex({0xFF}), 64)), "marker 255"},
      {"bool 2", err(decode<bool>(hex({0x02}), 64)), "bool"},
      {"option tag 2", err(decode<std::optional<bool>>(hex({0x02, 0x00}), 64)), "option tag"},
      {"variant out of range", err(decode<Msg>(hex({0x03}), 64)), "Msg variant 3 out of range 0..2"},
      {"input ends", err(decode<std::uint32_t>(hex({0xFC, 1, 2}), 64)), "ends 2 bytes early"},
      {"empty input", err(decode<Msg>({}, 64)), "ends 1 bytes early"},
      {"bad utf-8", err(decode<std::string>(hex({0x02, 0xC3, 0x28}), 64)), "UTF-8"},
      {"surrogate", err(decode<std::string>(hex({0x03, 0xED, 0xA0, 0x80}), 64)), "UTF-8"},
      {"overlong", err(decode<std::string>(hex({0x02, 0xC0, 0xAF}), 64)), "UTF-8"},
      {"text over budget", err(decode<std::string>(hex({0x05, 'a', 'b', 'c', 'd', 'e'}), 12)), "budget"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(c.error.find(c.needle), std::string::npos) << c.error;
  }
}

TEST(Codec, BudgetCountsWhatIsProduced) {
  // A u64 counts 8: exactly at the budget is fine, one under is refused.
  EXPECT_TRUE(decode<std::uint64_t>(hex({0x01}), 8));
  EXPECT_FALSE(decode<std::uint64_t>(hex({0x01}), 7));
  // A sequence of 3 u32 counts 8 (count) + 3 * 4.
  Bytes seq = hex({0x03, 1, 2, 3});
  EXPECT_TRUE(decode<std::vector<std::uint32_t>>(seq, 20));
  EXPECT_FALSE(decode<std::vector<std::uint32_t>>(seq, 19));
}

TEST(Codec, HugeDeclaredCountRefusedBeforeAllocation) {
  // A count of 2^32 - 1 records: refused by the budget even though the body is 5 bytes long.
  auto r = decode<std::vector<Inner>>(hex({0xFC, 0xFF, 0xFF, 0xFF, 0xFF}), 16 * 1024 * 1024);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("exceeds the decoding budget"), std::string::npos);
  // A byte vector announcing far more than the input holds is refused without allocating.
  auto b = decode<Bytes>(hex({0xFD, 0, 0, 0, 0, 0, 0, 0, 0x10}), std::numeric_limits<std::size_t>::max());
  ASSERT_FALSE(b);
}

TEST(Codec, SizePassMatchesWrite) {
  Outer o;
  o.items.resize(40, Inner{65535, std::string(300, 'q')});
  o.blob.resize(70000);
  Msg m(o);
  auto bytes = encode(m);
  EXPECT_EQ(bytes.size(), proto::codec::encoded_size(m));
  auto back = decode<Msg>(bytes, 1 << 24);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

TEST(Codec, DebugText) {
  Outer o;
  o.items = {{1, "a\"b"}};
  o.maybe = -3;
  EXPECT_EQ(proto::codec::debug_string(Msg(Unit{})), "Unit");
  EXPECT_EQ(proto::codec::debug_string(Msg(Wrapped{7})), "Wrapped(7)");
  EXPECT_EQ(proto::codec::debug_string(o),
            "Outer { flag: false, delta: 0, maybe: Some(-3), items: [Inner { a: 1, b: \"a\\\"b\" }], raw: [0, 0, 0], "
            "blob: [], f: 0, small: 0 }");
}

TEST(Codec, EncodedBufferCopiesMovesAndConverts) {
  Outer o;
  o.blob.assign(5000, 0x5A);
  o.items = {{1, "x"}};
  auto a = encode(o);
  ASSERT_EQ(a.size(), proto::codec::encoded_size(o));
  auto copy = a;
  EXPECT_EQ(copy, a);
  EXPECT_NE(copy.data(), a.data());
  auto moved = std::move(copy);
  EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from buffer is empty
  EXPECT_EQ(moved, a);
  Bytes kept = moved;
  EXPECT_EQ(a, kept);
  auto back = decode<Outer>(kept, 1 << 20);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, o);
}
