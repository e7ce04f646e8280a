// The compact binary encoding every structured value on the wire uses.
//
//   unsigned integers (u16/u32/u64, lengths, counts, enum indexes): one byte below 251, else a
//     marker 251/252/253 followed by 2/4/8 little-endian bytes; the shortest form is written;
//   u8 and bool: one raw byte; signed integers: zigzag, then as unsigned; f32: 4 bytes LE;
//   fixed byte arrays: the bytes as they are; byte vectors and texts: length, then the bytes;
//   sequences: count, then the elements; optionals: tag 0/1, then the value;
//   records: their fields in declared order; enumerations: variant index, then its fields.
//
// A record is declared once with TL_FIELDS (or TL_TUPLE for a variant that carries unnamed
// values); that one description drives sizing, writing, reading and debug text. An enumeration
// with fields is a codec::Enum over its variant records; a plain enumeration is a described
// C++ enum (BOOST_DESCRIBE_ENUM) whose enumerators count up from 0.
//
// Every decode runs under a budget that counts what the decoder produces (not what it reads):
// a value that would take the count past the budget is refused before it is read or allocated.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/describe/enumerators.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <fmt/format.h>

#include "base/error.hpp"

// Declares the fields of a record, in wire order, and its name (for debug text and errors).
// Place it last in the struct body.
#define TL_FIELDS(Type, ...)                                  \
  static constexpr std::string_view type_name = #Type;        \
  static constexpr bool tuple_variant = false;                \
  friend bool operator==(const Type&, const Type&) = default; \
  BOOST_DESCRIBE_CLASS(Type, (), (__VA_ARGS__), (), ())

// The same for a variant that carries unnamed values: its debug text is "Name(v1, v2)".
#define TL_TUPLE(Type, ...)                                   \
  static constexpr std::string_view type_name = #Type;        \
  static constexpr bool tuple_variant = true;                 \
  friend bool operator==(const Type&, const Type&) = default; \
  BOOST_DESCRIBE_CLASS(Type, (), (__VA_ARGS__), (), ())

namespace proto::codec {

using Bytes = std::vector<std::uint8_t>;
template <std::size_t N>
using Array = std::array<std::uint8_t, N>;

// ---------------------------------------------------------------------------------------------
// Type classification

template <typename T>
struct is_std_array_u8 : std::false_type {};
template <std::size_t N>
struct is_std_array_u8<std::array<std::uint8_t, N>> : std::true_type {};

template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};

// A sequence of unsigned integers of 16 bits or more (each in the variable-length form).
template <typename T>
struct is_uint_vector : std::false_type {};
template <typename T, typename A>
struct is_uint_vector<std::vector<T, A>>
    : std::bool_constant<std::is_unsigned_v<T> && !std::is_same_v<T, bool> && sizeof(T) >= 2> {};

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T>
struct is_tuple : std::false_type {};
template <typename... Ts>
struct is_tuple<std::tuple<Ts...>> : std::true_type {};
template <typename A, typename B>
struct is_tuple<std::pair<A, B>> : std::true_type {};

template <typename T>
concept Record = boost::describe::has_describe_members<T>::value && requires { T::type_name; };

template <typename T>
concept DescribedEnum = std::is_enum_v<T> && boost::describe::has_describe_enumerators<T>::value;

template <typename T>
concept VariantEnum = requires { typename T::is_codec_enum; };

template <typename T>
using members_of = boost::describe::describe_members<T, boost::describe::mod_public>;

template <DescribedEnum E>
inline constexpr std::size_t enum_count = boost::mp11::mp_size<boost::describe::describe_enumerators<E>>::value;

// An enumeration whose variants carry fields: the variant index is the wire tag.
template <typename... Ts>
struct Enum {
  using is_codec_enum = void;
  using Variant = std::variant<Ts...>;
  static constexpr std::size_t variant_count = sizeof...(Ts);

  Variant value;

  Enum() = default;
  template <typename T>
    requires(std::is_constructible_v<Variant, T &&> && !std::is_base_of_v<Enum, std::remove_cvref_t<T>>)
  Enum(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit from any variant record

  [[nodiscard]] std::size_t index() const { return value.index(); }
  template <typename T>
  [[nodiscard]] bool is() const { return std::holds_alternative<T>(value); }
  template <typename T>
  [[nodiscard]] T* get_if() { return std::get_if<T>(&value); }
  template <typename T>
  [[nodiscard]] const T* get_if() const { return std::get_if<T>(&value); }
  template <typename F>
  decltype(auto) visit(F&& f) const { return std::visit(std::forward<F>(f), value); }
  template <typename F>
  decltype(auto) visit(F&& f) { return std::visit(std::forward<F>(f), value); }

  friend bool operator==(const Enum&, const Enum&) = default;
};

// ---------------------------------------------------------------------------------------------
// Writing

// An owned run of bytes whose allocation is not filled first: the encoder writes every byte of
// it. It reads like a byte vector (data, size, iteration, comparison) and converts to one (a
// copy) for a caller that keeps a Bytes.
class Buffer {
public:
  using value_type = std::uint8_t;
  using iterator = std::uint8_t*;
  using const_iterator = const std::uint8_t*;

  Buffer() = default;
  // `n` bytes whose values are unspecified until written.
  explicit Buffer(std::size_t n) : data_(n ? std::make_unique_for_overwrite<std::uint8_t[]>(n) : nullptr), size_(n) {}
  Buffer(const Buffer& o) : Buffer(o.size_) {
    if (size_) std::memcpy(data_.get(), o.data_.get(), size_);
  }
  Buffer(Buffer&& o) noexcept : data_(std::move(o.data_)), size_(std::exchange(o.size_, 0)) {}
  Buffer& operator=(const Buffer& o) {
    if (this != &o) *this = Buffer(o);
    return *this;
  }
  Buffer& operator=(Buffer&& o) noexcept {
    data_ = std::move(o.data_);
    size_ = std::exchange(o.size_, 0);
    return *this;
  }
  ~Buffer() = default;

  [[nodiscard]] std::uint8_t* data() { return data_.get(); }
  [[nodiscard]] const std::uint8_t* data() const { return data_.get(); }
  [[nodiscard]] std::size_t size() const { return size_; }
  // Keeps the first `n` bytes (n ≤ size); the allocation stays as it is.
  void truncate(std::size_t n) { size_ = n < size_ ? n : size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  std::uint8_t* begin() { return data_.get(); }
  std::uint8_t* end() { return data_.get() + size_; }
  const std::uint8_t* begin() const { return data_.get(); }
  const std::uint8_t* end() const { return data_.get() + size_; }
  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return data_[i]; }
  std::uint8_t& front() { return data_[0]; }
  std::uint8_t& back() { return data_[size_ - 1]; }

  operator std::span<const std::uint8_t>() const { return {data_.get(), size_}; }  // NOLINT: reads as bytes
  [[nodiscard]] Bytes to_bytes() const { return Bytes(begin(), end()); }
  operator Bytes() const { return to_bytes(); }  // NOLINT: for callers that keep a vector

  friend bool operator==(const Buffer& a, const Buffer& b) { return same(a, b.data(), b.size()); }
  friend bool operator==(const Buffer& a, const Bytes& b) { return same(a, b.data(), b.size()); }

private:
  static bool same(const Buffer& a, const std::uint8_t* p, std::size_t n) {
    return a.size_ == n && (n == 0 || std::memcmp(a.data_.get(), p, n) == 0);
  }

  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

// Stores a 2, 4 or 8 byte unsigned value little-endian as one word.
template <typename U>
inline void store_le(std::uint8_t* p, U v) {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
}

template <typename U>
inline U load_le(const std::uint8_t* p) {
  U v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

// Sinks take single bytes (`byte`), runs of bytes (`bytes`) and little-endian words (`le`).

// Counts the bytes a value takes.
struct SizeSink {
  std::size_t n = 0;
  void byte(std::uint8_t) { ++n; }
  void bytes(const void*, std::size_t len) { n += len; }
  template <typename U>
  void le(U) {
    n += sizeof(U);
  }
};

// Counts at most the bytes a value takes, without looking at the values of integers (each
// takes its longest form), so that a run of integers is counted from its length alone.
struct BoundSink : SizeSink {};

// Writes into a buffer that the size pass made large enough.
struct BufSink {
  std::uint8_t* p;
  void byte(std::uint8_t b) { *p++ = b; }
  void bytes(const void* src, std::size_t len) {
    copy_bytes(p, static_cast<const std::uint8_t*>(src), len);
    p += len;
  }
  template <typename U>
  void le(U v) {
    store_le(p, v);
    p += sizeof(U);
  }

private:
  // Short runs (names, small texts) are copied inline with two overlapping moves; longer ones
  // go to memcpy.
  [[gnu::always_inline]] static void copy_bytes(std::uint8_t* dst, const std::uint8_t* src, std::size_t len) {
    if (len > 16) {
      std::memcpy(dst, src, len);
    } else if (len >= 8) {
      std::uint64_t a, b;
      std::memcpy(&a, src, 8);
      std::memcpy(&b, src + len - 8, 8);
      std::memcpy(dst, &a, 8);
      std::memcpy(dst + len - 8, &b, 8);
    } else if (len >= 4) {
      std::uint32_t a, b;
      std::memcpy(&a, src, 4);
      std::memcpy(&b, src + len - 4, 4);
      std::memcpy(dst, &a, 4);
      std::memcpy(dst + len - 4, &b, 4);
    } else if (len > 0) {
      // 1 to 3 bytes: first, middle and last (some of them the same byte).
      std::uint8_t a = src[0], b = src[len / 2], c = src[len - 1];
      dst[0] = a;
      dst[len / 2] = b;
      dst[len - 1] = c;
    }
  }
};

// Appends to a growing vector (for callers that build several values into one buffer).
struct VecSink {
  Bytes* out;
  void byte(std::uint8_t b) { out->push_back(b); }
  void bytes(const void* src, std::size_t len) {
    auto s = static_cast<const std::uint8_t*>(src);
    out->insert(out->end(), s, s + len);
  }
  template <typename U>
  void le(U v) {
    std::uint8_t b[sizeof(U)];
    store_le(b, v);
    bytes(b, sizeof b);
  }
};

// The size of an unsigned integer's variable-length form (1, 3, 5 or 9), without branches.
inline std::size_t varint_size(std::uint64_t v) {
  return 1 + 2 * std::size_t(v > 250) + 2 * std::size_t(v > 0xFFFF) + 4 * std::size_t(v > 0xFFFFFFFFull);
}

template <typename Sink>
[[gnu::always_inline]] inline void put_varint(Sink& s, std::uint64_t v) {
  if constexpr (std::is_same_v<Sink, SizeSink>) {
    s.n += varint_size(v);
  } else if constexpr (std::is_same_v<Sink, BoundSink>) {
    s.n += 9;
  } else if (v <= 250) {
    s.byte(static_cast<std::uint8_t>(v));
  } else if (v <= 0xFFFF) {
    s.byte(251);
    s.le(static_cast<std::uint16_t>(v));
  } else if (v <= 0xFFFFFFFFull) {
    s.byte(252);
    s.le(static_cast<std::uint32_t>(v));
  } else {
    s.byte(253);
    s.le(v);
  }
}

// The writers are inlined into one another down to each variant of an enumeration, so that the
// sink's position stays in a register across a whole record.
template <typename Sink, typename T>
[[gnu::always_inline]] inline void write(Sink& s, const T& v);

template <typename Sink, Record T>
[[gnu::always_inline]] inline void write_record(Sink& s, const T& v) {
  boost::mp11::mp_for_each<members_of<T>>([&](auto D) { write(s, v.*D.pointer); });
}

// The summed sizes of a run of unsigned integers, four running sums at a time.
template <typename U>
std::size_t varint_sizes(const U* p, std::size_t n) {
  std::size_t sum[4] = {0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4)
    for (std::size_t k = 0; k < 4; ++k) sum[k] += varint_size(p[i + k]);
  for (; i < n; ++i) sum[0] += varint_size(p[i]);
  return sum[0] + sum[1] + sum[2] + sum[3];
}

template <typename Sink, typename T>
[[gnu::always_inline]] inline void write(Sink& s, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    s.byte(v ? 1 : 0);
  } else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int8_t>) {
    s.byte(static_cast<std::uint8_t>(v));
  } else if constexpr (std::is_same_v<T, float>) {
    s.le(std::bit_cast<std::uint32_t>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    put_varint(s, v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    using U = std::make_unsigned_t<T>;
    U u = v >= 0 ? static_cast<U>(static_cast<U>(v) << 1) : static_cast<U>((static_cast<U>(~static_cast<U>(v)) << 1) | 1u);
    put_varint(s, u);
  } else if constexpr (DescribedEnum<T>) {
    put_varint(s, static_cast<std::uint64_t>(v));
  } else if constexpr (is_std_array_u8<T>::value) {
    s.bytes(v.data(), v.size());
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
    // Read before writing: a byte store could otherwise alias the container and force reloads.
    const void* data = v.data();
    std::size_t n = v.size();
    put_varint(s, n);
    s.bytes(data, n);
  } else if constexpr (std::is_same_v<Sink, SizeSink> && is_uint_vector<T>::value) {
    s.n += varint_size(v.size()) + varint_sizes(v.data(), v.size());
  } else if constexpr (std::is_same_v<Sink, BoundSink> && is_uint_vector<T>::value) {
    s.n += 9 + 9 * v.size();
  } else if constexpr (is_vector<T>::value) {
    put_varint(s, v.size());
    // The loop works on a local copy of the sink, which the optimiser keeps in registers: the
    // byte stores through the sink could otherwise alias the sink's own position.
    Sink local = s;
    for (const auto& e : v) write(local, e);
    s = local;
  } else if constexpr (is_optional<T>::value) {
    if (v) {
      s.byte(1);
      write(s, *v);
    } else {
      s.byte(0);
    }
  } else if constexpr (is_tuple<T>::value) {
    std::apply([&](const auto&... e) { (write(s, e), ...); }, v);
  } else if constexpr (VariantEnum<T>) {
    put_varint(s, v.value.index());
    std::visit(
        [&](const auto& alt) {
          Sink local = s;  // as for sequences: a copy kept in registers
          write(local, alt);
          s = local;
        },
        v.value);
  } else if constexpr (Record<T>) {
    write_record(s, v);
  } else {
    static_assert(sizeof(T) == 0, "type has no wire encoding");
  }
}

// The encoded size of a value.
template <typename T>
std::size_t encoded_size(const T& v) {
  SizeSink s;
  write(s, v);
  return s.n;
}

// Encodes a value: a pass that bounds its size (cheaper than the exact size: integers are not
// looked at), one allocation of that bound (not filled first), then the write pass. The buffer's
// size is what was written.
template <typename T>
Buffer encode(const T& v) {
  BoundSink bound;
  write(bound, v);
  Buffer out(bound.n);
  BufSink s{out.data()};
  write(s, v);
  out.truncate(static_cast<std::size_t>(s.p - out.data()));
  return out;
}

// Appends a value's encoding to `out`.
template <typename T>
void encode_into(Bytes& out, const T& v) {
  auto at = out.size();
  out.resize(at + encoded_size(v));
  BufSink s{out.data() + at};
  write(s, v);
}

// ---------------------------------------------------------------------------------------------
// Reading

class Reader {
public:
  Reader(std::span<const std::uint8_t> in, std::size_t budget) : in_(in), budget_(budget) {}

  [[nodiscard]] bool failed() const { return !error_.empty(); }
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] std::size_t position() const { return pos_; }
  [[nodiscard]] std::size_t remaining() const { return in_.size() - pos_; }
  [[nodiscard]] std::size_t used() const { return used_; }

  void fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
  }

  // Counts `n` against the budget; false (and failed) when that would pass it.
  bool charge(std::size_t n) {
    if (failed()) return false;
    if (n > budget_ - used_) {
      fail(fmt::format("decoding budget of {} bytes exceeded", budget_));
      return false;
    }
    used_ += n;
    return true;
  }
  // Counts `count` elements of `size` bytes each at once.
  bool charge_n(std::uint64_t count, std::size_t size) {
    if (failed()) return false;
    if (size != 0 && count > (budget_ - used_) / size) {
      fail(fmt::format("sequence of {} elements exceeds the decoding budget of {} bytes", count, budget_));
      return false;
    }
    used_ += static_cast<std::size_t>(count) * size;
    return true;
  }
  void refund(std::size_t n) { used_ -= n; }

  bool take(void* dst, std::size_t n) {
    if (failed()) return false;
    if (n > remaining()) {
      fail(fmt::format("input ends {} bytes early", n - remaining()));
      return false;
    }
    if (n) std::memcpy(dst, in_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  const std::uint8_t* take_view(std::size_t n) {
    if (failed()) return nullptr;
    if (n > remaining()) {
      fail(fmt::format("input ends {} bytes early", n - remaining()));
      return nullptr;
    }
    auto p = in_.data() + pos_;
    pos_ += n;
    return p;
  }
  bool byte(std::uint8_t& b) { return take(&b, 1); }

  // Reads a variable-length integer of `width` bits (16, 32 or 64).
  bool varint(std::uint64_t& v, int width) {
    std::uint8_t b;
    if (!byte(b)) return false;
    if (b <= 250) {
      v = b;
      return true;
    }
    int n = 0;
    if (b == 251) n = 2;
    else if (b == 252 && width >= 32) n = 4;
    else if (b == 253 && width >= 64) n = 8;
    if (n == 0) {
      fail(fmt::format("integer marker {} is not allowed for a {}-bit value", b, width));
      return false;
    }
    auto p = take_view(static_cast<std::size_t>(n));
    if (!p) return false;
    v = n == 2 ? load_le<std::uint16_t>(p) : n == 4 ? load_le<std::uint32_t>(p) : load_le<std::uint64_t>(p);
    return true;
  }

private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  std::size_t budget_;
  std::size_t used_ = 0;
  std::string error_;
};

bool valid_utf8(const std::uint8_t* p, std::size_t n);

template <typename T>
bool read(Reader& r, T& v);

template <typename T>
bool read_uint(Reader& r, T& v) {
  constexpr int width = static_cast<int>(sizeof(T) * 8);
  if (!r.charge(sizeof(T))) return false;
  std::uint64_t u;
  if (!r.varint(u, width < 16 ? 16 : width)) return false;
  if constexpr (sizeof(T) < 8) {
    // A 2-byte form can carry more than a u8 holds; only u16 and wider are variable-length.
    if (u > std::numeric_limits<T>::max()) {
      r.fail(fmt::format("integer {} does not fit {} bits", u, width));
      return false;
    }
  }
  v = static_cast<T>(u);
  return true;
}

template <Record T>
bool read_record(Reader& r, T& v) {
  bool ok = true;
  boost::mp11::mp_for_each<members_of<T>>([&](auto D) {
    if (ok) ok = read(r, v.*D.pointer);
  });
  return ok && !r.failed();
}

template <typename Variant, std::size_t I = 0>
bool read_alternative(Reader& r, Variant& out, std::size_t index) {
  if constexpr (I < std::variant_size_v<Variant>) {
    if (index == I) {
      auto& alt = out.template emplace<I>();
      return read(r, alt);
    }
    return read_alternative<Variant, I + 1>(r, out, index);
  } else {
    return false;
  }
}

template <typename T>
constexpr std::string_view name_of() {
  if constexpr (requires { T::type_name; }) return T::type_name;
  else return "value";
}

// What a value is, for log lines: the variant's own name for an enumeration ("Video"), else
// the type's.
template <typename T>
std::string_view kind_name(const T& v) {
  if constexpr (VariantEnum<T>) {
    return std::visit([](const auto& alt) { return name_of<std::remove_cvref_t<decltype(alt)>>(); }, v.value);
  } else {
    return name_of<T>();
  }
}

template <DescribedEnum E>
constexpr std::string_view name_of_enum() {
  if constexpr (requires { tl_enum_name(static_cast<E*>(nullptr)); }) return tl_enum_name(static_cast<E*>(nullptr));
  else return "enum";
}

template <typename T>
bool read(Reader& r, T& v) {
  if (r.failed()) return false;
  if constexpr (std::is_same_v<T, bool>) {
    if (!r.charge(1)) return false;
    std::uint8_t b;
    if (!r.byte(b)) return false;
    if (b > 1) {
      r.fail(fmt::format("invalid bool byte {}", b));
      return false;
    }
    v = b == 1;
    return true;
  } else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int8_t>) {
    if (!r.charge(1)) return false;
    std::uint8_t b;
    if (!r.byte(b)) return false;
    v = static_cast<T>(b);
    return true;
  } else if constexpr (std::is_same_v<T, float>) {
    if (!r.charge(4)) return false;
    auto p = r.take_view(4);
    if (!p) return false;
    v = std::bit_cast<float>(load_le<std::uint32_t>(p));
    return true;
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    return read_uint(r, v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    using U = std::make_unsigned_t<T>;
    U u;
    if (!read_uint(r, u)) return false;
    v = (u & 1u) ? static_cast<T>(~static_cast<U>(u >> 1)) : static_cast<T>(u >> 1);
    return true;
  } else if constexpr (DescribedEnum<T>) {
    if (!r.charge(4)) return false;
    std::uint64_t u;
    if (!r.varint(u, 64)) return false;
    if (u >= enum_count<T>) {
      r.fail(fmt::format("{} index {} out of range 0..{}", name_of_enum<T>(), u, enum_count<T> - 1));
      return false;
    }
    v = static_cast<T>(u);
    return true;
  } else if constexpr (is_std_array_u8<T>::value) {
    if (!r.charge(v.size())) return false;
    return r.take(v.data(), v.size());
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
    std::uint64_t len;
    if (!r.charge(8) || !r.varint(len, 64)) return false;
    if (len > r.remaining()) {
      // Refuse before allocating: the input cannot hold what the length announces.
      r.fail(fmt::format("input ends {} bytes early", len - r.remaining()));
      return false;
    }
    if (!r.charge(static_cast<std::size_t>(len))) return false;
    auto p = r.take_view(static_cast<std::size_t>(len));
    if (!p) return false;
    if constexpr (std::is_same_v<T, std::string>) {
      if (!valid_utf8(p, static_cast<std::size_t>(len))) {
        r.fail("text is not valid UTF-8");
        return false;
      }
    }
    v.assign(p, p + len);
    return true;
  } else if constexpr (is_vector<T>::value) {
    using E = typename T::value_type;
    std::uint64_t count;
    if (!r.charge(8) || !r.varint(count, 64)) return false;
    if (!r.charge_n(count, sizeof(E))) return false;
    v.clear();
    v.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
      r.refund(sizeof(E));
      if constexpr (std::is_same_v<E, bool>) {
        bool b;
        if (!read(r, b)) return false;
        v.push_back(b);
      } else {
        if (!read(r, v.emplace_back())) return false;
      }
    }
    return true;
  } else if constexpr (is_optional<T>::value) {
    if (!r.charge(1)) return false;
    std::uint8_t tag;
    if (!r.byte(tag)) return false;
    if (tag == 0) {
      v.reset();
      return true;
    }
    if (tag != 1) {
      r.fail(fmt::format("invalid option tag {}", tag));
      return false;
    }
    return read(r, v.emplace());
  } else if constexpr (is_tuple<T>::value) {
    bool ok = true;
    std::apply([&](auto&... e) { ((ok = ok && read(r, e)), ...); }, v);
    return ok;
  } else if constexpr (VariantEnum<T>) {
    if (!r.charge(4)) return false;
    std::uint64_t index;
    if (!r.varint(index, 64)) return false;
    if (index >= T::variant_count) {
      r.fail(fmt::format("{} variant {} out of range 0..{}", name_of<T>(), index, T::variant_count - 1));
      return false;
    }
    return read_alternative(r, v.value, static_cast<std::size_t>(index));
  } else if constexpr (Record<T>) {
    return read_record(r, v);
  } else {
    static_assert(sizeof(T) == 0, "type has no wire encoding");
  }
}

// Decodes one value from the start of `in` under `budget`; bytes after the value are ignored.
template <typename T>
base::Result<T> decode(std::span<const std::uint8_t> in, std::size_t budget) {
  Reader r(in, budget);
  T v{};
  if (!read(r, v) || r.failed())
    return base::fail(base::Error(fmt::format("decode {}: {}", name_of<T>(), r.error())));
  return v;
}

// ---------------------------------------------------------------------------------------------
// Debug text: "Name { field: value, ... }", "Name(value)" for tuple variants, "Name" for a
// variant without fields; byte arrays and vectors as bracketed decimal lists, texts quoted.

template <typename T>
void debug(fmt::memory_buffer& out, const T& v);

inline void debug_bytes(fmt::memory_buffer& out, const std::uint8_t* p, std::size_t n) {
  out.push_back('[');
  for (std::size_t i = 0; i < n; ++i) {
    if (i) fmt::format_to(std::back_inserter(out), ", ");
    fmt::format_to(std::back_inserter(out), "{}", p[i]);
  }
  out.push_back(']');
}

void debug_text(fmt::memory_buffer& out, std::string_view s);

template <Record T>
void debug_record(fmt::memory_buffer& out, const T& v) {
  fmt::format_to(std::back_inserter(out), "{}", T::type_name);
  constexpr std::size_t n = boost::mp11::mp_size<members_of<T>>::value;
  if constexpr (n == 0) {
    return;
  } else if constexpr (T::tuple_variant) {
    out.push_back('(');
    bool first = true;
    boost::mp11::mp_for_each<members_of<T>>([&](auto D) {
      if (!first) fmt::format_to(std::back_inserter(out), ", ");
      first = false;
      debug(out, v.*D.pointer);
    });
    out.push_back(')');
  } else {
    fmt::format_to(std::back_inserter(out), " {{ ");
    bool first = true;
    boost::mp11::mp_for_each<members_of<T>>([&](auto D) {
      if (!first) fmt::format_to(std::back_inserter(out), ", ");
      first = false;
      // A trailing underscore only keeps a field name clear of a C++ keyword ("public_").
      std::string_view field = D.name;
      if (field.size() > 1 && field.back() == '_') field.remove_suffix(1);
      fmt::format_to(std::back_inserter(out), "{}: ", field);
      debug(out, v.*D.pointer);
    });
    fmt::format_to(std::back_inserter(out), " }}");
  }
}

template <typename T>
void debug(fmt::memory_buffer& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    fmt::format_to(std::back_inserter(out), "{}", v);
  } else if constexpr (std::is_arithmetic_v<T>) {
    fmt::format_to(std::back_inserter(out), "{}", +v);
  } else if constexpr (DescribedEnum<T>) {
    const char* name = "?";
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<T>>([&](auto D) {
      if (D.value == v) name = D.name;
    });
    fmt::format_to(std::back_inserter(out), "{}", name);
  } else if constexpr (is_std_array_u8<T>::value || std::is_same_v<T, Bytes>) {
    debug_bytes(out, v.data(), v.size());
  } else if constexpr (std::is_same_v<T, std::string>) {
    debug_text(out, v);
  } else if constexpr (is_vector<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) fmt::format_to(std::back_inserter(out), ", ");
      first = false;
      debug(out, e);
    }
    out.push_back(']');
  } else if constexpr (is_optional<T>::value) {
    if (!v) {
      fmt::format_to(std::back_inserter(out), "None");
    } else {
      fmt::format_to(std::back_inserter(out), "Some(");
      debug(out, *v);
      out.push_back(')');
    }
  } else if constexpr (is_tuple<T>::value) {
    out.push_back('(');
    bool first = true;
    std::apply([&](const auto&... e) {
      ((fmt::format_to(std::back_inserter(out), "{}", first ? "" : ", "), first = false, debug(out, e)), ...);
    }, v);
    out.push_back(')');
  } else if constexpr (VariantEnum<T>) {
    std::visit([&](const auto& alt) { debug(out, alt); }, v.value);
  } else if constexpr (Record<T>) {
    debug_record(out, v);
  } else {
    static_assert(sizeof(T) == 0, "type has no debug text");
  }
}

template <typename T>
std::string debug_string(const T& v) {
  fmt::memory_buffer out;
  debug(out, v);
  return fmt::to_string(out);
}

}  // namespace proto::codec

// Names a described enum for decoding errors; place beside BOOST_DESCRIBE_ENUM.
#define TL_ENUM_NAME(E) \
  [[maybe_unused]] constexpr std::string_view tl_enum_name(E*) { return #E; }

// The coders of a large message type are a lot of code for every unit that sends or reads it:
// TL_CODEC_EXTERN(T) (in proto's namespace, after T) declares them built elsewhere, and
// TL_CODEC_BUILD(T) in one source file of proto builds them there.
#define TL_CODEC_COMMON(KW, T)                                                       \
  namespace codec {                                                                  \
  KW template Buffer encode<T>(const T&);                                            \
  KW template base::Result<T> decode<T>(std::span<const std::uint8_t>, std::size_t); \
  KW template std::string debug_string<T>(const T&);                                 \
  }
#define TL_CODEC_EXTERN(T) TL_CODEC_COMMON(extern, T)
#define TL_CODEC_BUILD(T) TL_CODEC_COMMON(, T)
