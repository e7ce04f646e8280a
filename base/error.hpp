// Failures as values: an Error carries a chain of short context phrases, outermost first,
// and optionally a typed cause (a std::error_code) on any layer of the chain.
#pragma once

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace base {

class Error {
public:
  struct Layer {
    std::string text;
    std::error_code code;  // empty for a plain context phrase
  };

  Error() = default;
  explicit Error(std::string message) { layers_.push_back({std::move(message), {}}); }
  explicit Error(std::error_code code) { layers_.push_back({code.message(), code}); }
  Error(std::error_code code, std::string message) { layers_.push_back({std::move(message), code}); }

  template <typename... Args>
  static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // Adds a context phrase outside the current chain ("connect server x: timed out").
  Error& context(std::string phrase) & {
    layers_.insert(layers_.begin(), Layer{std::move(phrase), {}});
    return *this;
  }
  Error&& context(std::string phrase) && { return std::move(context(std::move(phrase))); }
  // Lays a typed error over the current chain ("p2p_failed: handshake failed: ..."), keeping
  // every cause beneath it.
  Error& context(std::error_code code, std::string phrase) & {
    layers_.insert(layers_.begin(), Layer{std::move(phrase), code});
    return *this;
  }
  Error&& context(std::error_code code, std::string phrase) && {
    return std::move(context(code, std::move(phrase)));
  }

  // Joins the chain with ": ", outermost first.
  [[nodiscard]] std::string message() const;
  // The innermost phrase: the error itself, without any context.
  [[nodiscard]] const std::string& root_message() const;
  [[nodiscard]] const std::vector<Layer>& layers() const { return layers_; }

  // The first typed cause, outermost first, whose category is `cat` (or any when null).
  [[nodiscard]] std::error_code find(const std::error_category& cat) const;
  [[nodiscard]] bool has(std::error_code code) const;
  // The innermost typed cause, if any.
  [[nodiscard]] std::error_code code() const;

private:
  std::vector<Layer> layers_;
};

// A value or the error that kept it from being made. The type itself is [[nodiscard]], so no
// call can drop one unseen; `(void)` says a caller means to ignore it.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(std::error_code code) { return std::unexpected(Error(code)); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
template <typename... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// Adds a context phrase to a failed result; a success passes through.
template <typename T>
Result<T> with_context(Result<T>&& r, std::string phrase) {
  if (!r) r.error().context(std::move(phrase));
  return std::move(r);
}

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
