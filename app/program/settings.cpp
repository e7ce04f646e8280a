#include "app/program/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <concepts>
#include <limits>
#include <system_error>

#include "base/log.hpp"
#include "base/private_file.hpp"
#include "proto/describe_json.hpp"
#include "proto/session_json.hpp"

// The file's keys: camel case inside the viewer defaults and the team policy. The records' JSON
// is written and read only through this file.
template <>
struct proto::json_form::JsonForm<app::ViewerDefaults> {
  static constexpr Keys keys = Keys::camel;
};
template <>
struct proto::json_form::JsonForm<app::OrgPolicy> {
  static constexpr Keys keys = Keys::camel;
};

namespace app::settings {

namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

template <typename T>
concept Record = std::same_as<T, Settings> || std::same_as<T, ViewerDefaults> || std::same_as<T, OrgPolicy>;

// Whether `key` is a key of one of the records (and so no text of the user's).
bool is_field_name(std::string_view key) {
  bool found = false;
  auto look = [&](auto record) {
    proto::json_form::for_each_field(record, [&](std::string_view k, auto&) { found = found || k == key; });
  };
  look(Settings{});
  look(ViewerDefaults{});
  look(OrgPolicy{});
  return found;
}

template <typename T>
constexpr std::string_view record_name = "";
template <>
constexpr std::string_view record_name<Settings> = "struct Settings";
template <>
constexpr std::string_view record_name<ViewerDefaults> = "struct ViewerDefaults";
template <>
constexpr std::string_view record_name<OrgPolicy> = "struct OrgPolicy";

// --- Reading -----------------------------------------------------------------------------------

// " at `viewer.fps`", or nothing at the top.
std::string at(std::string_view where) { return where.empty() ? std::string() : fmt::format(" at `{}`", where); }

std::string join(std::string_view where, std::string_view key) {
  return where.empty() ? std::string(key) : fmt::format("{}.{}", where, key);
}

std::string_view kind_of(const Json& j) {
  if (j.is_number_float()) return "floating point number";
  if (j.is_number()) return "integer";
  return j.type_name();
}

std::unexpected<base::Error> wrong_type(const Json& j, std::string_view expected, std::string_view where) {
  return base::failf("invalid type: {}, expected {}{}", kind_of(j), expected, at(where));
}

base::Status read_value(const Json& j, bool& out, std::string_view where) {
  if (!j.is_boolean()) return wrong_type(j, "a boolean", where);
  out = j.get<bool>();
  return {};
}

base::Status read_value(const Json& j, std::string& out, std::string_view where) {
  if (!j.is_string()) return wrong_type(j, "a string", where);
  out = j.get<std::string>();
  return {};
}

template <typename U>
  requires(std::unsigned_integral<U> && !std::same_as<U, bool>)
base::Status read_value(const Json& j, U& out, std::string_view where) {
  constexpr auto width = std::numeric_limits<U>::digits;
  const std::string expected = fmt::format("u{}", width);
  std::uint64_t v = 0;
  if (j.is_number_unsigned()) {
    v = j.get<std::uint64_t>();
  } else if (j.is_number_integer()) {
    if (j.get<std::int64_t>() < 0) return base::failf("invalid value: negative integer, expected {}{}", expected, at(where));
    v = static_cast<std::uint64_t>(j.get<std::int64_t>());
  } else {
    return wrong_type(j, expected, where);
  }
  if (v > std::numeric_limits<U>::max())
    return base::failf("invalid value: integer out of range, expected {}{}", expected, at(where));
  out = static_cast<U>(v);
  return {};
}

template <Record T>
base::Status read_value(const Json& j, T& out, std::string_view where);

template <typename T>
base::Status read_value(const Json& j, std::optional<T>& out, std::string_view where) {
  if (j.is_null()) {
    out.reset();
    return {};
  }
  T v{};
  if (auto st = read_value(j, v, where); !st) return st;
  out = std::move(v);
  return {};
}


// Missing keys: the record's defaults, or (for the policy) an error.
template <typename T>
constexpr bool all_keys_required = std::same_as<T, OrgPolicy>;

template <Record T>
base::Status read_value(const Json& j, T& out, std::string_view where) {
  T record{};
  base::Status st;
  if (j.is_object()) {
    proto::json_form::for_each_field(record, [&](std::string_view key, auto& field) {
      if (!st) return;
      const auto it = j.find(key);
      if (it == j.end()) {
        if (all_keys_required<T>) st = base::failf("missing field `{}`{}", key, at(where));
        return;
      }
      st = read_value(*it, field, join(where, key));
    });
  } else if (j.is_array()) {
    const std::size_t count = proto::json_form::field_count<T>;
    if (j.size() > count)
      return base::failf("invalid length {}, expected fewer elements in array{}", j.size(), at(where));
    if (all_keys_required<T> && j.size() < count)
      return base::failf("invalid length {}, expected {} with {} elements{}", j.size(), record_name<T>, count, at(where));
    std::size_t i = 0;
    proto::json_form::for_each_field(record, [&](std::string_view key, auto& field) {
      if (st && i < j.size()) st = read_value(j[i], field, join(where, key));
      ++i;
    });
  } else {
    return wrong_type(j, record_name<T>, where);
  }
  if (!st) return st;
  out = std::move(record);
  return {};
}

// Where a text stopped being JSON, as a kind and a line and column; never the text itself.
class SyntaxProbe : public nlohmann::json_sax<Json> {
public:
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    failed_at = position;
    return false;
  }

  std::optional<std::size_t> failed_at;
  bool complete = false;  // a whole top-level value was read

private:
  bool value() {
    if (depth_ == 0) complete = true;
    return true;
  }
  bool open() {
    ++depth_;
    return true;
  }
  bool close() {
    if (--depth_ == 0) complete = true;
    return true;
  }
  int depth_ = 0;
};

std::string describe_syntax_error(std::string_view text) {
  SyntaxProbe probe;
  (void)Json::sax_parse(text.begin(), text.end(), &probe);
  // nlohmann counts the position one past the character it stopped at.
  std::size_t pos = probe.failed_at.value_or(text.size());
  if (pos > 0) --pos;
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < pos && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  const bool at_end = pos >= text.size() || text.find_first_not_of(" \t\r\n", pos) == std::string_view::npos;
  const char* kind = probe.complete ? "trailing characters" : at_end ? "EOF while parsing a value" : "syntax error";
  return fmt::format("{} at line {} column {}", kind, line, column);
}

// --- Writing -----------------------------------------------------------------------------------

std::string dump(const Ordered& o, int indent) {
  return o.dump(indent, ' ', false, Ordered::error_handler_t::replace);
}

base::Result<std::string> read_whole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(std::error_code(errno, std::system_category()));
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return base::fail(std::error_code(err, std::system_category()));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

base::Result<Settings> from_file_text(std::string_view text) {
  auto parsed = proto::json_form::parse_strict(text);
  if (!parsed) {
    // The parser's own message may quote the text (and the file holds the password). A key
    // given twice is named only when it is one of ours.
    constexpr std::string_view duplicate = "duplicate field `";
    const std::string message = parsed.error().message();
    if (message.starts_with(duplicate) && message.ends_with('`')) {
      const auto key = std::string_view(message).substr(duplicate.size(), message.size() - duplicate.size() - 1);
      if (is_field_name(key)) return base::fail(std::move(parsed.error()));
      return base::fail("duplicate field (a key that is not a setting)");
    }
    return base::fail(describe_syntax_error(text));
  }
  Settings s;
  if (auto st = read_value(*parsed, s, ""); !st) return base::fail(std::move(st.error()));
  return s;
}

std::string to_file_text(const Settings& settings) { return dump(proto::json_form::to_json(settings), 2); }

base::Result<ViewerDefaults> read_viewer_defaults(const nlohmann::json& value) {
  ViewerDefaults v;
  if (auto st = read_value(value, v, ""); !st) return base::fail(std::move(st.error()));
  return v;
}

std::string to_compact_json(const ViewerDefaults& viewer) { return dump(proto::json_form::to_json(viewer), -1); }

Settings load(const std::filesystem::path& path, const base::Clock& clock) {
  auto text = read_whole(path);
  if (!text) {
    if (text.error().code() == std::errc::no_such_file_or_directory) return Settings{};
    base::log::warn("[settings] cannot read {}: {}; incoming stays off", path.string(), text.error().message());
    Settings s;
    s.accept_incoming = false;
    return s;
  }
  auto parsed = from_file_text(*text);
  if (!parsed) {
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(clock.wall().time_since_epoch()).count();
    const auto secs = static_cast<std::uint64_t>(since < 0 ? 0 : since);
    // Owner-only whatever the broken file's bits: it may hold the unattended password. An
    // earlier copy is never written over.
    const auto copied = base::private_file::keep_aside(
        path, std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()), secs);
    const auto copy = copied ? *copied : base::private_file::aside_name(path, secs, 0);
    base::log::warn("[settings] {} is broken ({}); kept as {} ({}), incoming stays off", path.string(),
                    parsed.error().message(), copy.string(), copied ? "copied" : "copy failed");
    Settings s;
    s.accept_incoming = false;
    return s;
  }
  Settings s = std::move(*parsed);
  if (s.viewer.backdrop == "black") {
    s.viewer.backdrop = "color";
    s.viewer.backdrop_color = "#000000";
  }
  return s;
}

base::Status save(const std::filesystem::path& path, const Settings& settings) {
  return base::private_file::write(path, to_file_text(settings));
}

}  // namespace app::settings
