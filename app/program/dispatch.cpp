#include "app/program/dispatch.hpp"

#include <exception>

#include "app/shell/app.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"

namespace app::dispatch {

template <typename T>
  requires(std::is_arithmetic_v<T>)
base::Result<T> ArgReader<T>::read(const nlohmann::json& v) {
  return proto::json_form::read_scalar<T>(v);
}
template struct ArgReader<bool>;
template struct ArgReader<std::uint8_t>;
template struct ArgReader<std::uint16_t>;
template struct ArgReader<std::uint32_t>;
template struct ArgReader<std::uint64_t>;
template struct ArgReader<std::int32_t>;
template struct ArgReader<std::int64_t>;
template struct ArgReader<float>;

base::Result<std::string> ArgReader<std::string>::read(const nlohmann::json& v) {
  return proto::json_form::read_scalar<std::string>(v);
}

base::Result<ViewerDefaults> ArgReader<ViewerDefaults>::read(const nlohmann::json& v) {
  return settings::read_viewer_defaults(v);
}

base::Result<std::shared_ptr<AppState>> Args::state() const {
  if (auto s = state_of(*app_)) return s;
  return base::failf(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
      "state", command());
}

namespace {

// The length of the shortest and the longest name of the program, so that a name of any other
// length is refused before a comparison.
constexpr std::size_t shortest_name = 6, longest_name = 30;

base::Task<> run_async(AsyncHandler handler, Args args) {
  const shell::Call call = args.call();
  std::optional<Answer> result;
  std::string failure;
  try {
    result.emplace(co_await handler(std::move(args)));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (result) {
    answer(call, std::move(*result));
    co_return;
  }
  // An unrecoverable failure ends this call only.
  base::log::error("[app] command {} failed: {}", call.command(), failure);
  call.reply_error(std::move(failure));
}

}  // namespace

const Command* Table::find(std::string_view name) const {
  if (name.size() < shortest_name || name.size() > longest_name) return nullptr;
  for (const auto& group : groups_)
    for (const auto& c : group)
      if (c.name == name) return &c;
  return nullptr;
}

void answer(const shell::Call& call, Answer result) {
  if (!result) {
    call.reply_error(result.error().message());
    return;
  }
  if (auto& bytes = result->bytes()) {
    if (result->is_records()) call.reply_records(std::move(*bytes));
    else call.reply_bytes(std::move(*bytes));
    return;
  }
  call.reply_ordered(result->json());
}

bool invoke(const Table& table, asio::any_io_executor runtime, shell::Application& app, shell::Call call) {
  const Command* c = table.find(call.command());
  if (!c) return false;
  Args args(app, call, runtime);
  if (c->mode == Mode::Async) {
    // The task belongs to the state's commands: without the state it would only fail.
    auto state = args.state();
    if (!state) {
      answer(call, base::fail(std::move(state.error())));
      return true;
    }
    if (!(*state)->command_tasks.spawn(runtime, run_async(c->async, std::move(args)), "command"))
      call.reply_error("shutting_down");
    return true;
  }
  try {
    answer(call, c->sync(args));
  } catch (const std::exception& e) {
    // An unrecoverable failure (a broken lock) ends this call only.
    base::log::error("[app] command {} failed: {}", call.command(), e.what());
    call.reply_error(e.what());
  }
  return true;
}

}  // namespace app::dispatch
