// JSON forms of described records (BOOST_DESCRIBE_STRUCT, TL_FIELDS): one object per record,
// its keys in declaration order, derived from the same field list the wire codec uses.
//
// Values: booleans, numbers and texts as themselves; byte vectors and byte arrays as base64;
// described enums by their enumerator's name; optionals as their value or null; sequences as
// arrays; described records as nested objects.
//
// A record whose form differs says so in a specialisation of JsonForm<T>, beside its JSON code:
//   keys      Keys::declared (the default) or Keys::camel ("skipped_dirs" → "skippedDirs");
//   absent    Absent::null (the default) writes an empty optional as null, Absent::omit leaves
//             its key out;
//   renames   pairs {declared name, key} that win over `keys`;
//   what      the description a reader's type error gives ("permissions as an object or an array");
//   value     overloads value(Field<&T::member>, const M&) -> OrderedJson that write one field
//             their own way (a read of such a record needs read(Field<&T::member>, const Json&)).
// A trailing underscore only keeps a field name clear of a C++ keyword: "public_" is "public".
//
// Reading (read_fields, read_field_array, from_json) is strict: a missing key, a value of the
// wrong type or out of range, an array of the wrong length fail; keys a record does not know are
// skipped. Errors name the field ("field `fps`: integer 65536 is out of range for u16").
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/describe/enumerators.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "proto/codec.hpp"

namespace proto::json_form {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

enum class Keys { declared, camel };
enum class Absent { null, omit };

// The JSON form of a record or enum; specialise it to differ from the defaults.
template <typename T>
struct JsonForm {};

// Names one field for a `value` or `read` hook: Field<&HostWindow::icon>.
template <auto Member>
struct Field {};

// Base64 (standard alphabet, with padding).
[[nodiscard]] std::string base64(std::span<const std::uint8_t> bytes);

template <typename T>
concept Described = boost::describe::has_describe_members<T>::value;

template <typename T>
using fields_of = boost::describe::describe_members<T, boost::describe::mod_public>;

template <Described T>
inline constexpr std::size_t field_count = boost::mp11::mp_size<fields_of<T>>::value;

namespace detail {

template <typename T>
constexpr Keys keys_of() {
  if constexpr (requires { JsonForm<T>::keys; }) return JsonForm<T>::keys;
  else return Keys::declared;
}

template <typename T>
constexpr Absent absent_of() {
  if constexpr (requires { JsonForm<T>::absent; }) return JsonForm<T>::absent;
  else return Absent::null;
}

inline std::string camel(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool up = false;
  for (char c : name) {
    if (c == '_') {
      up = !out.empty();
      continue;
    }
    out.push_back(up && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    up = false;
  }
  return out;
}

template <typename T>
std::string_view type_description() {
  if constexpr (requires { JsonForm<T>::what; }) return JsonForm<T>::what;
  else return "an object or an array";
}

}  // namespace detail

// The key of the declared field `name` of T.
template <typename T>
std::string field_key(std::string_view name) {
  if constexpr (requires { JsonForm<T>::renames; }) {
    for (const auto& [declared, key] : JsonForm<T>::renames)
      if (declared == name) return std::string(key);
  }
  if (name.size() > 1 && name.back() == '_') name.remove_suffix(1);
  if constexpr (detail::keys_of<T>() == Keys::camel) return detail::camel(name);
  else return std::string(name);
}

// Calls f(key, member) for each field of `record` in declaration order; `member` is const
// when the record is.
template <typename R, typename F>
  requires Described<std::remove_const_t<R>>
void for_each_field(R& record, F&& f) {
  using T = std::remove_const_t<R>;
  boost::mp11::mp_for_each<fields_of<T>>([&](auto D) { f(field_key<T>(D.name), record.*D.pointer); });
}

// --- Writing ----------------------------------------------------------------------------------

template <typename V>
OrderedJson to_json(const V& v);

namespace detail {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T>
OrderedJson value_json(const T& v) {
  if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    return OrderedJson(v);
  } else if constexpr (std::is_same_v<T, codec::Bytes> || codec::is_std_array_u8<T>::value) {
    return OrderedJson(base64(v));
  } else if constexpr (codec::DescribedEnum<T>) {
    const char* name = nullptr;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<T>>([&](auto D) {
      if (D.value == v) name = D.name;
    });
    return name ? OrderedJson(name) : OrderedJson(nullptr);
  } else if constexpr (is_optional<T>::value) {
    return v ? value_json(*v) : OrderedJson(nullptr);
  } else if constexpr (codec::is_vector<T>::value) {
    OrderedJson out = OrderedJson::array();
    for (const auto& e : v) out.push_back(value_json(e));
    return out;
  } else if constexpr (Described<T>) {
    return to_json(v);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this field type");
  }
}

}  // namespace detail

// Writes the fields of `record` into `holder` (an object), after what it holds.
template <Described T>
void put_fields(OrderedJson& holder, const T& record) {
  using Form = JsonForm<T>;
  if (!holder.is_object()) holder = OrderedJson::object();
  boost::mp11::mp_for_each<fields_of<T>>([&](auto D) {
    using M = std::remove_cvref_t<decltype(record.*D.pointer)>;
    const M& member = record.*D.pointer;
    if constexpr (detail::is_optional<M>::value && detail::absent_of<T>() == Absent::omit) {
      if (!member) return;
    }
    auto& slot = holder[field_key<T>(D.name)];
    if constexpr (requires { Form::value(Field<decltype(D)::pointer>{}, member); })
      slot = Form::value(Field<decltype(D)::pointer>{}, member);
    else
      slot = detail::value_json(member);
  });
}

// The JSON form of a described record, or of any value a record may hold.
template <typename V>
OrderedJson to_json(const V& v) {
  if constexpr (Described<V>) {
    OrderedJson o = OrderedJson::object();
    put_fields(o, v);
    return o;
  } else {
    return detail::value_json(v);
  }
}

// --- Reading ----------------------------------------------------------------------------------

template <Described T>
base::Result<T> from_json(const Json& v);

// "invalid type: string, expected a boolean".
inline std::unexpected<base::Error> wrong_type(std::string_view expected, const Json& v) {
  return base::failf("invalid type: {}, expected {}", v.type_name(), expected);
}

namespace detail {

template <codec::DescribedEnum E>
base::Result<E> enum_named(std::string_view name) {
  std::optional<E> found;
  std::string names;
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto D) {
    if (name == D.name) found = D.value;
    names += fmt::format("{}`{}`", names.empty() ? "" : ", ", D.name);
  });
  if (!found) return base::failf("unknown variant `{}`, expected one of {}", name, names);
  return *found;
}

template <typename T>
base::Result<T> read_value(const Json& v) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return wrong_type("a boolean", v);
    return v.get<bool>();
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    if (!v.is_number()) return wrong_type("a number", v);
    return static_cast<T>(v.get<double>());
  } else if constexpr (std::is_integral_v<T>) {
    constexpr auto bits = sizeof(T) * 8;
    constexpr const char* sign = std::is_signed_v<T> ? "i" : "u";
    if (!v.is_number_integer()) return wrong_type(std::is_signed_v<T> ? "a signed integer" : "an unsigned integer", v);
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return base::failf("integer {} is out of range for {}{}", u, sign, bits);
      return static_cast<T>(u);
    }
    auto s = v.get<std::int64_t>();
    if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (s > 0 && static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
      return base::failf("integer {} is out of range for {}{}", s, sign, bits);
    return static_cast<T>(s);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return wrong_type("a string", v);
    return v.get<std::string>();
  } else if constexpr (codec::DescribedEnum<T>) {
    // A name, or an object with the name as its single key and null.
    if (v.is_string()) return enum_named<T>(v.get_ref<const std::string&>());
    if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) return enum_named<T>(v.begin().key());
    if constexpr (requires { JsonForm<T>::what; }) return wrong_type(JsonForm<T>::what, v);
    else return wrong_type("an enumerator name", v);
  } else if constexpr (is_optional<T>::value) {
    if (v.is_null()) return T{};
    auto r = read_value<typename T::value_type>(v);
    if (!r) return base::fail(std::move(r.error()));
    return T(std::move(*r));
  } else if constexpr (Described<T>) {
    return from_json<T>(v);
  } else {
    static_assert(sizeof(T) == 0, "no JSON reader for this field type");
  }
}

// Reads one field of T from `v` into `out`; the error names the field.
template <typename T, typename D>
std::optional<base::Error> read_field(const Json& v, T& out, D) {
  using Form = JsonForm<T>;
  using M = std::remove_cvref_t<decltype(out.*D::pointer)>;
  base::Result<M> r = [&] {
    if constexpr (requires { Form::read(Field<D::pointer>{}, v); }) return Form::read(Field<D::pointer>{}, v);
    else {
      static_assert(!requires(const M& m) { Form::value(Field<D::pointer>{}, m); },
                    "a field written by a hook is read by a hook");
      return read_value<M>(v);
    }
  }();
  if (!r) return std::move(r.error()).context(fmt::format("field `{}`", field_key<T>(D::name)));
  out.*D::pointer = std::move(*r);
  return std::nullopt;
}

}  // namespace detail

// Reads a record's fields from an object by their keys; unknown keys are skipped.
template <Described T>
base::Result<T> read_fields(const Json& obj) {
  T out{};
  std::optional<base::Error> err;
  boost::mp11::mp_for_each<fields_of<T>>([&](auto D) {
    if (err) return;
    const std::string key = field_key<T>(D.name);
    auto it = obj.find(key);
    if (it == obj.end()) {
      err = base::Error(fmt::format("missing field `{}`", key));
      return;
    }
    err = detail::read_field(*it, out, D);
  });
  if (err) return base::fail(std::move(*err));
  return out;
}

// Reads a record's fields from an array of exactly their count, in declaration order.
template <Described T>
base::Result<T> read_field_array(const Json& arr) {
  constexpr std::size_t n = field_count<T>;
  if (arr.size() != n) return base::failf("invalid length {}, expected an array of {} values", arr.size(), n);
  T out{};
  std::optional<base::Error> err;
  std::size_t i = 0;
  boost::mp11::mp_for_each<fields_of<T>>([&](auto D) {
    if (!err) err = detail::read_field(arr[i++], out, D);
  });
  if (err) return base::fail(std::move(*err));
  return out;
}

// A record from an object of its fields or an array of their values.
template <Described T>
base::Result<T> from_json(const Json& v) {
  if (v.is_object()) return read_fields<T>(v);
  if (v.is_array()) return read_field_array<T>(v);
  return wrong_type(detail::type_description<T>(), v);
}

// A plain value as a record's field would be read.
template <typename T>
base::Result<T> read_value(const Json& v) {
  return detail::read_value<T>(v);
}

}  // namespace proto::json_form
