// The pages' commands: the dispatcher's table and how a command reads its arguments.
//
// A command is a row of a table fixed when the program is built: its name, its mode and its
// handler. A synchronous handler runs on the main thread inside the dispatcher; an asynchronous
// one runs as a task on the shared runtime, and its call is answered when it completes. A handler
// reads its arguments through `Args`, in its parameter order (application handle, application
// state, then the named arguments), and returns as soon as one cannot be had:
//
//   Answer set_close_to_tray(Args& a) {
//     auto state = a.state();
//     if (!state) return base::fail(std::move(state.error()));
//     auto enabled = a.get<bool>("enabled");
//     if (!enabled) return base::fail(std::move(enabled.error()));
//     ...
//     return nullptr;
//   }
//   constexpr Command rows[] = {sync("set_close_to_tray", set_close_to_tray), ...};
//
// A module's rows are one `std::span<const Command>`, listed once in the program's table
// (app/commands.cpp, `program_commands`). Every command the pages may call is a row of
// frontend/src/lib/commands.json, with its mode and the page's time-out; the tests hold the
// program's table and the pages' command client to it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "app/program/app_state.hpp"
#include "app/shell/call.hpp"
#include "base/asio.hpp"
#include "base/asio.hpp"
#include "base/error.hpp"
#include "proto/session_json.hpp"

namespace app::shell {
class Application;
}

// In a command: `TL_TAKE(x, a.get<T>("x"));` declares `x` from a result, or answers its error.
// `TL_CO_TAKE` does the same in an asynchronous command.
#define TL_TAKE(var, expr)                                     \
  auto var##_r = (expr);                                       \
  if (!var##_r) return base::fail(std::move(var##_r.error())); \
  auto var = std::move(*var##_r)
#define TL_CO_TAKE(var, expr)                                     \
  auto var##_r = (expr);                                          \
  if (!var##_r) co_return base::fail(std::move(var##_r.error())); \
  auto var = std::move(*var##_r)

namespace app::dispatch {

// A handler's result: JSON (null for none; an object keeps the order of its keys), or a raw
// byte body.
class Reply {
public:
  template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, shell::Bytes> &&
             !std::is_same_v<std::remove_cvref_t<T>, Reply> &&
             std::is_constructible_v<nlohmann::ordered_json, T>)
  Reply(T&& value) : json_(std::forward<T>(value)) {}
  static Reply raw(shell::Bytes bytes) {
    Reply r(nullptr);
    r.bytes_ = std::move(bytes);
    return r;
  }
  // A raw body of the session's media records: it may reach the page through its feed.
  static Reply records(shell::Bytes bytes) {
    Reply r = raw(std::move(bytes));
    r.records_ = true;
    return r;
  }
  [[nodiscard]] bool is_records() const { return records_; }

  [[nodiscard]] const nlohmann::ordered_json& json() const { return json_; }
  [[nodiscard]] const std::optional<shell::Bytes>& bytes() const { return bytes_; }
  [[nodiscard]] std::optional<shell::Bytes>& bytes() { return bytes_; }

private:
  nlohmann::ordered_json json_;
  std::optional<shell::Bytes> bytes_;
  bool records_ = false;
};
// The result, or the error whose text the page receives.
using Answer = base::Result<Reply>;

// How a named argument of type T is read from its JSON value. Scalars, strings, arbitrary JSON
// and the viewer defaults are provided here; a module specialises it for its own records.
template <typename T>
struct ArgReader;

template <typename T>
  requires(std::is_arithmetic_v<T>)
struct ArgReader<T> {
  static base::Result<T> read(const nlohmann::json& v);
};
template <>
struct ArgReader<std::string> {
  static base::Result<std::string> read(const nlohmann::json& v);
};
template <>
struct ArgReader<nlohmann::json> {
  static base::Result<nlohmann::json> read(const nlohmann::json& v) { return v; }
};
template <>
struct ArgReader<ViewerDefaults> {
  static base::Result<ViewerDefaults> read(const nlohmann::json& v);
};

// One call as its handler sees it. Cheap to copy; copies share the call.
class Args {
public:
  Args(shell::Application& app, shell::Call call, asio::any_io_executor runtime = {})
      : app_(&app), call_(std::move(call)), runtime_(std::move(runtime)) {}

  // The application handle (always there).
  [[nodiscard]] shell::Application& handle() const { return *app_; }
  // The executor the dispatcher runs asynchronous work on, for a command that leaves some behind.
  [[nodiscard]] const asio::any_io_executor& runtime() const { return runtime_; }
  [[nodiscard]] const shell::Call& call() const { return call_; }
  [[nodiscard]] std::string_view command() const { return call_.command(); }

  // The application state; fails with "state not managed for field `state` on command `…`. You
  // must call `.manage()` before using this command" before set-up registered it.
  [[nodiscard]] base::Result<std::shared_ptr<AppState>> state() const;

  // A required named argument: "invalid args `<key>` for command `<name>`: …" when the payload
  // is raw, not an object, lacks the key, holds a value of another type or out of range, or
  // gives a key twice inside the value ("duplicate field `<key>`").
  template <typename T>
  [[nodiscard]] base::Result<T> get(std::string_view key) const {
    return read<T>(key, false, [](const nlohmann::json& v) { return ArgReader<T>::read(v); });
  }
  // An optional one: a missing key, null or a payload that is not an object give none.
  template <typename T>
  [[nodiscard]] base::Result<std::optional<T>> optional(std::string_view key) const {
    return read<std::optional<T>>(key, true, [](const nlohmann::json& v) -> base::Result<std::optional<T>> {
      auto r = ArgReader<T>::read(v);
      if (!r) return base::fail(std::move(r.error()));
      return std::optional<T>(std::move(*r));
    });
  }
  // A named argument read by `reader` (a function from the JSON value to base::Result<T>).
  template <typename T, typename F>
  [[nodiscard]] base::Result<T> read(std::string_view key, bool optional, F&& reader) const {
    const proto::json_form::CommandArgs a{command(), call_.is_raw() ? nullptr : &call_.args()};
    auto value = proto::json_form::command_value(a, key, optional);
    if (!value) return base::fail(std::move(value.error()));
    // A key given twice leaves the value in doubt: refused, whatever the argument's type.
    if (auto twice = call_.repeated_key(key)) {
      auto cause = base::Error::format("duplicate field `{}`", *twice);
      return base::fail(proto::json_form::invalid_command_arg(a, key, std::move(cause)));
    }
    if (!*value) return T{};
    auto r = reader(**value);
    if (!r) return base::fail(proto::json_form::invalid_command_arg(a, key, std::move(r.error())));
    return T(std::move(*r));
  }
  // A page channel named by a named argument.
  [[nodiscard]] base::Result<shell::Channel> channel(std::string_view key) const { return call_.channel(key); }

  // The raw request: body and headers.
  [[nodiscard]] std::span<const std::uint8_t> body() const { return call_.body(); }
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const { return call_.header(name); }

private:
  shell::Application* app_;
  shell::Call call_;
  asio::any_io_executor runtime_;
};

using SyncHandler = Answer (*)(Args&);
using AsyncHandler = base::Task<Answer> (*)(Args);

enum class Mode { Sync, Async };

struct Command {
  std::string_view name;
  Mode mode;
  SyncHandler sync = nullptr;
  AsyncHandler async = nullptr;
};

constexpr Command sync(std::string_view name, SyncHandler h) { return Command{name, Mode::Sync, h, nullptr}; }
constexpr Command async(std::string_view name, AsyncHandler h) { return Command{name, Mode::Async, nullptr, h}; }

// The rows of several modules, looked up by exact name (no allocation).
class Table {
public:
  constexpr explicit Table(std::span<const std::span<const Command>> groups) : groups_(groups) {}
  [[nodiscard]] const Command* find(std::string_view name) const;
  [[nodiscard]] std::span<const std::span<const Command>> groups() const { return groups_; }

private:
  std::span<const std::span<const Command>> groups_;
};

// Handles one call with `table`: false (and the call released unanswered) for a name not in
// it; otherwise true, the call being answered now (synchronous) or by a task on `runtime`
// (asynchronous). An unrecoverable failure of a synchronous handler ends only that call, which
// is answered with its text.
bool invoke(const Table& table, asio::any_io_executor runtime, shell::Application& app, shell::Call call);

// Sends an answer to the page.
void answer(const shell::Call& call, Answer result);

}  // namespace app::dispatch

namespace app {

// The program's command table.
[[nodiscard]] const dispatch::Table& program_commands();

}  // namespace app
