#include "proto/describe_json.hpp"

#include <gtest/gtest.h>

#include "proto/session_json.hpp"

namespace djt {

enum class Shade : std::uint8_t { Light, Dark };
BOOST_DESCRIBE_ENUM(Shade, Light, Dark)

struct Inner {
  std::int32_t low_value = 0;
  Shade shade = Shade::Light;
  bool operator==(const Inner&) const = default;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (low_value, shade))

// Camel-case keys, one renamed, empty optionals left out.
struct Outer {
  std::uint64_t item_id = 0;
  std::string public_;
  std::optional<std::string> note;
  std::vector<Inner> items;
  proto::codec::Bytes raw;
  std::optional<Inner> extra;
  std::uint8_t level = 0;
  bool operator==(const Outer&) const = default;
};
BOOST_DESCRIBE_STRUCT(Outer, (), (item_id, public_, note, items, raw, extra, level))

// A field written and read by hooks: a count written as text.
struct Counted {
  std::uint32_t count = 0;
  std::string name;
  bool operator==(const Counted&) const = default;
};
BOOST_DESCRIBE_STRUCT(Counted, (), (count, name))

}  // namespace djt

template <>
struct proto::json_form::JsonForm<djt::Outer> {
  static constexpr Keys keys = Keys::camel;
  static constexpr Absent absent = Absent::omit;
  static constexpr std::pair<std::string_view, std::string_view> renames[] = {{"level", "lvl"}};
};

template <>
struct proto::json_form::JsonForm<djt::Counted> {
  static OrderedJson value(Field<&djt::Counted::count>, std::uint32_t n) { return std::to_string(n); }
  static base::Result<std::uint32_t> read(Field<&djt::Counted::count>, const Json& j) {
    if (!j.is_string() || j.get_ref<const std::string&>() != "7") return base::fail("not seven");
    return 7u;
  }
};

namespace {

using namespace proto::json_form;
using djt::Counted;
using djt::Inner;
using djt::Outer;
using djt::Shade;

TEST(DescribedJson, WritesKeysInDeclarationOrderWithTheRecordsForm) {
  const Outer full{18446744073709551615ull, "pub", "n", {{-5, Shade::Dark}, {0, Shade::Light}}, {0xff, 0, 1},
                   Inner{1, Shade::Dark}, 9};
  const struct {
    const char* what;
    OrderedJson value;
    const char* json;
  } rows[] = {
      {"everything given", to_json(full),
       R"({"itemId":18446744073709551615,"public":"pub","note":"n","items":[{"low_value":-5,"shade":"Dark"},)"
       R"({"low_value":0,"shade":"Light"}],"raw":"/wAB","extra":{"low_value":1,"shade":"Dark"},"lvl":9})"},
      {"empty optionals left out", to_json(Outer{}), R"({"itemId":0,"public":"","items":[],"raw":"","lvl":0})"},
      {"a hook for one field", to_json(Counted{7, "x"}), R"({"count":"7","name":"x"})"},
      {"a value outside a record", to_json(std::optional<Shade>{}), "null"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(dump(r.value), r.json);
  }

  // put_fields writes after what the holder already has.
  OrderedJson holder = {{"kind", "x"}};
  put_fields(holder, Inner{3, Shade::Light});
  EXPECT_EQ(dump(holder), R"({"kind":"x","low_value":3,"shade":"Light"})");
}

TEST(DescribedJson, ReadsWhatItWrites) {
  const Inner inner{-2147483647 - 1, Shade::Dark};
  auto back = from_json<Inner>(Json::parse(dump(to_json(inner))));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, inner);
  auto counted = from_json<Counted>(Json::parse(dump(to_json(Counted{7, "y"}))));
  ASSERT_TRUE(counted) << counted.error().message();
  EXPECT_EQ(*counted, (Counted{7, "y"}));
}

TEST(DescribedJson, ReadingRefusesWithTheFieldNamed) {
  const struct {
    const char* what;
    const char* json;
    const char* error;
  } rows[] = {
      {"missing key", R"({"low_value":1})", "missing field `shade`"},
      {"unknown enumerator", R"({"low_value":1,"shade":"Grey"})",
       "field `shade`: unknown variant `Grey`, expected one of `Light`, `Dark`"},
      {"out of range", R"({"low_value":2147483648,"shade":"Dark"})",
       "field `low_value`: integer 2147483648 is out of range for i32"},
      {"short array", R"([1])", "invalid length 1, expected an array of 2 values"},
      {"not a record", R"(true)", "invalid type: boolean, expected an object or an array"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto got = from_json<Inner>(Json::parse(r.json));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), r.error);
  }
  auto hooked = from_json<Counted>(Json::parse(R"({"count":7,"name":""})"));
  ASSERT_FALSE(hooked);
  EXPECT_EQ(hooked.error().message(), "field `count`: not seven");
}

}  // namespace
