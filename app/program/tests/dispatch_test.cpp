// The dispatcher with a table of the argument shapes the pages use (the program's own rows
// are checked against the pages' list of commands), on a real shell application object.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "app/program/app_state.hpp"
#include "app/program/dispatch.hpp"
#include "app/shell/app.hpp"
#include "app/testing/command_client.hpp"
#include "base/runtime.hpp"
#include "testing/log_capture.hpp"
#include "testing/paths.hpp"

namespace {

using app::dispatch::Answer;
using app::dispatch::Args;
using json = nlohmann::json;
using tl_test::CommandClient;

// What the test handlers saw.
struct Seen {
  int runs = 0;
  json args;
};
Seen seen;

#define TAKE(var, expr)                                        \
  auto var##_r = (expr);                                       \
  if (!var##_r) return base::fail(std::move(var##_r.error())); \
  auto var = std::move(*var##_r)
#define CO_TAKE(var, expr)                                        \
  auto var##_r = (expr);                                          \
  if (!var##_r) co_return base::fail(std::move(var##_r.error())); \
  auto var = std::move(*var##_r)

Answer get_settings(Args& a) {
  TAKE(st, a.state());
  ++seen.runs;
  return json{{"closeToTray", st->settings.lock()->close_to_tray}};
}

Answer set_sound(Args& a) {
  TAKE(st, a.state());
  TAKE(which, a.get<std::string>("which"));
  TAKE(enabled, a.get<bool>("enabled"));
  ++seen.runs;
  if (which == "dialTones") st->settings.lock()->dial_tones = enabled;
  return nullptr;
}

Answer set_speaker_device(Args& a) {
  TAKE(st, a.state());
  TAKE(device, a.optional<std::string>("device"));
  ++seen.runs;
  seen.args = device ? json(*device) : json("none");
  return nullptr;
}

Answer preview_tone(Args& a) {
  TAKE(st, a.state());
  TAKE(tone, a.optional<std::string>("tone"));
  TAKE(volume, a.get<std::uint8_t>("volume"));
  ++seen.runs;
  seen.args = json{{"tone", tone ? json(*tone) : json(nullptr)}, {"volume", volume}};
  return nullptr;
}

Answer set_close_to_tray(Args& a) {
  TAKE(st, a.state());
  TAKE(enabled, a.get<bool>("enabled"));
  ++seen.runs;
  st->settings.lock()->close_to_tray = enabled;
  return nullptr;
}

Answer viewer_decode_stats(Args& a) {
  TAKE(st, a.state());
  TAKE(queue, a.get<std::uint16_t>("queue"));
  TAKE(fps, a.get<std::uint16_t>("fps"));
  TAKE(decode, a.get<std::uint16_t>("decodeMs"));
  ++seen.runs;
  seen.args = json::array({queue, fps, decode});
  return nullptr;
}

// A raw request: the body and a header come back as the answer.
Answer recording_chunk(Args& a) {
  TAKE(st, a.state());
  ++seen.runs;
  return json{{"size", a.body().size()}, {"header", a.header("X-Recording").value_or("")}};
}

base::Task<Answer> mic_test(Args a) {
  (void)a.handle();
  CO_TAKE(st, a.state());
  CO_TAKE(on, a.get<bool>("on"));
  ++seen.runs;
  co_return json(on);
}

// A raw answer from a task.
base::Task<Answer> viewer_video_pull(Args a) {
  CO_TAKE(token, a.get<std::uint32_t>("token"));
  co_return app::dispatch::Reply::raw({1, 2, static_cast<std::uint8_t>(token)});
}

#undef TAKE
#undef CO_TAKE

constexpr app::dispatch::Command rows[] = {
    app::dispatch::sync("get_settings", get_settings),
    app::dispatch::sync("set_sound", set_sound),
    app::dispatch::sync("set_speaker_device", set_speaker_device),
    app::dispatch::sync("preview_tone", preview_tone),
    app::dispatch::sync("set_close_to_tray", set_close_to_tray),
    app::dispatch::sync("viewer_decode_stats", viewer_decode_stats),
    app::dispatch::sync("recording_chunk", recording_chunk),
    app::dispatch::async("mic_test", mic_test),
    app::dispatch::async("viewer_video_pull", viewer_video_pull),
};
const std::span<const app::dispatch::Command> groups[] = {rows};
const app::dispatch::Table table(groups);

class Dispatch : public ::testing::Test {
protected:
  void SetUp() override {
    seen = {};
    auto dir = std::filesystem::temp_directory_path() / ("tl-dispatch-" + std::to_string(::getpid()));
    dir_ = dir;
    state_ = std::make_shared<app::AppState>(app::AppPaths::in(dir, std::nullopt), proto::SigningKey::generate(),
                                             app::Settings{}, app::account::Stored{});
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void manage() { ASSERT_TRUE(app_.manage(state_)); }

  // Calls a synchronous command; its answer, which must be there when the dispatcher returns.
  tl_test::CommandAnswer call(std::string name, json args, bool raw = false, app::shell::Bytes body = {},
                              std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto sent = CommandClient::make(std::move(name), std::move(args), raw, std::move(body), std::move(headers));
    EXPECT_TRUE(app::dispatch::invoke(table, io_.get_executor(), app_, sent.call));
    auto answer = CommandClient::answer_of(sent);
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(tl_test::CommandAnswer{});
  }

  LogCapture log_;
  asio::io_context io_;
  app::shell::Application app_{app::shell::Config{}, {"dispatch-test"}};
  std::filesystem::path dir_;
  std::shared_ptr<app::AppState> state_;
};

TEST_F(Dispatch, NamesMatchExactly) {
  manage();
  for (std::string_view name : {"Get_settings", "get_settings ", " get_settings", "get_setting", "GET_SETTINGS", "",
                                "x", "get_settings_and_a_name_far_too_long"}) {
    auto sent = CommandClient::make(std::string(name), json::object());
    EXPECT_FALSE(app::dispatch::invoke(table, io_.get_executor(), app_, sent.call)) << name;
    EXPECT_FALSE(CommandClient::answer_of(sent).has_value()) << name;
  }
  EXPECT_EQ(seen.runs, 0);
  EXPECT_TRUE(call("get_settings", json::object()).ok);
}

TEST_F(Dispatch, ArgumentFailuresNameTheKeyAndTheCommand) {
  manage();
  struct Case {
    const char* command;
    json args;
    std::string error;  // the whole text, or its beginning when it ends in ": "
  };
  const Case cases[] = {
      {"set_sound", {{"which", "dialTones"}},
       "invalid args `enabled` for command `set_sound`: command set_sound missing required key enabled"},
      {"set_sound", json::array({"dialTones", true}),
       "invalid args `which` for command `set_sound`: command set_sound missing required key which"},
      {"set_sound", {{"which", 1}, {"enabled", true}}, "invalid args `which` for command `set_sound`: "},
      {"preview_tone", {{"volume", 300}}, "invalid args `volume` for command `preview_tone`: "},
      {"preview_tone", {{"volume", -1}}, "invalid args `volume` for command `preview_tone`: "},
      {"preview_tone", {{"volume", 2.5}}, "invalid args `volume` for command `preview_tone`: "},
      {"preview_tone", {{"tone", 5}, {"volume", 1}}, "invalid args `tone` for command `preview_tone`: "},
      {"set_close_to_tray", {{"enabled", "yes"}}, "invalid args `enabled` for command `set_close_to_tray`: "},
      // The first argument that fails ends the call.
      {"viewer_decode_stats", {{"queue", 70000}, {"fps", "x"}}, "invalid args `queue` for command `viewer_decode_stats`: "},
  };
  for (const auto& c : cases) {
    const auto a = call(c.command, c.args);
    ASSERT_FALSE(a.ok) << c.command << " " << c.args.dump();
    ASSERT_TRUE(a.body.is_string());
    const auto text = a.body.get<std::string>();
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.error) && text.size() > c.error.size()) << text;
    } else {
      EXPECT_EQ(text, c.error);
    }
  }
  EXPECT_EQ(seen.runs, 0);
  EXPECT_TRUE(state_->settings.lock()->dial_tones);  // unchanged
  EXPECT_TRUE(state_->settings.lock()->close_to_tray);
}

TEST_F(Dispatch, OptionalArgumentsAndIgnoredMembers) {
  manage();
  for (const json& args : {json::object(), json{{"device", nullptr}}, json::array(), json("text")}) {
    const auto a = call("set_speaker_device", args);
    EXPECT_TRUE(a.ok) << args.dump();
    EXPECT_EQ(a.body, nullptr);
    EXPECT_EQ(seen.args, "none") << args.dump();
  }
  EXPECT_TRUE(call("set_speaker_device", {{"device", "hw:1"}}).ok);
  EXPECT_EQ(seen.args, "hw:1");

  EXPECT_TRUE(call("preview_tone", {{"volume", 255}, {"other", 1}}).ok);
  EXPECT_EQ(seen.args, (json{{"tone", nullptr}, {"volume", 255}}));

  // A command without named arguments ignores what it is given, a raw body too.
  for (const json& args : {json::object(), json{{"x", 1}}, json::array({1, 2}), json(nullptr), json(7)})
    EXPECT_EQ(call("get_settings", args).body, (json{{"closeToTray", true}})) << args.dump();
  EXPECT_TRUE(call("get_settings", nullptr, true, {1, 2, 3}).ok);

  // Extra members are ignored.
  EXPECT_TRUE(call("set_close_to_tray", {{"enabled", false}, {"x", 1}}).ok);
  EXPECT_FALSE(state_->settings.lock()->close_to_tray);
  EXPECT_TRUE(call("viewer_decode_stats", {{"queue", 3}, {"fps", 60}, {"decodeMs", 65535}}).ok);
  EXPECT_EQ(seen.args, json::array({3, 60, 65535}));
}

// A key given twice is refused by the command that reads the argument holding it; the same
// key in two different objects, or in a member no command reads, is not.
TEST(JsonPayload, RecordsTheFirstKeyGivenTwiceUnderItsMember) {
  using Repeated = std::map<std::string, std::string, std::less<>>;
  const auto read = [](std::string_view text) {
    return app::shell::read_json_payload(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  };
  const struct {
    std::string_view text;
    Repeated repeated;
  } cases[] = {
      {R"({"a": {"x": 1, "y": 2}, "b": {"x": 1}})", {}},
      {R"({"a": [{"x": 1}, {"x": 2}], "x": 3})", {}},
      {R"({"a": {"x": 1, "x": 2, "y": 1, "y": 2}})", {{"a", "x"}}},
      {R"({"a": 1, "b": 2, "a": 3})", {{"a", "a"}}},
      {R"({"a": [1, {"n": {"z": 1, "z": 2}}], "b": {"q": 1, "q": 1}})", {{"a", "z"}, {"b", "q"}}},
      {R"({"a": {"x": 1, "x": 2})", {}},  // not JSON
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text).repeated, c.repeated) << c.text;
  EXPECT_TRUE(read(R"({"a": {"x": 1, "x": 2})").value.is_discarded());
  EXPECT_EQ(read(R"({"a": 1, "a": 2})").value, json({{"a", 2}}));
}

TEST_F(Dispatch, AKeyGivenTwiceIsRefusedByTheCommandThatReadsIt) {
  manage();
  const auto send = [&](const app::dispatch::Table& t, std::string name, std::string_view text) {
    auto sent = CommandClient::make_text(std::move(name), text);
    EXPECT_TRUE(app::dispatch::invoke(t, io_.get_executor(), app_, sent.call));
    return CommandClient::answer_of(sent).value_or(tl_test::CommandAnswer{});
  };
  auto a = send(table, "set_sound", R"({"which": "dialTones", "enabled": false, "enabled": true})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.body, "invalid args `enabled` for command `set_sound`: duplicate field `enabled`");
  EXPECT_EQ(seen.runs, 0);
  EXPECT_TRUE(state_->settings.lock()->dial_tones);

  a = send(app::program_commands(), "tray_labels",
           R"({"labels": {"show": "Open", "quit": "Quit", "settings": "Settings", "history": "History",
                          "book": "Book", "show": "Open again"}})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.body, "invalid args `labels` for command `tray_labels`: duplicate field `show`");

  // Members that the command does not read may repeat keys.
  a = send(table, "set_close_to_tray", R"({"enabled": false, "x": {"y": 1, "y": 2}, "z": 1, "z": 2})");
  EXPECT_TRUE(a.ok) << a.body;
  EXPECT_FALSE(state_->settings.lock()->close_to_tray);
}

TEST_F(Dispatch, RawBodies) {
  manage();
  const auto a = call("set_close_to_tray", nullptr, true, {1, 2, 3});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.body, "invalid args `enabled` for command `set_close_to_tray`: command set_close_to_tray expected a "
                    "value for key enabled but the IPC call used a bytes payload");
  const auto chunk = call("recording_chunk", nullptr, true, {9, 8, 7, 6}, {{"x-recording", "rec-1"}});
  EXPECT_TRUE(chunk.ok);
  EXPECT_EQ(chunk.body, (json{{"header", "rec-1"}, {"size", 4}}));
}

TEST_F(Dispatch, AsynchronousCommandsAnswerFromTheirTask) {
  manage();
  auto bad = CommandClient::make("mic_test", {{"on", "yes"}});
  auto good = CommandClient::make("mic_test", {{"on", true}});
  auto pull = CommandClient::make("viewer_video_pull", {{"token", 7}, {"seq", 1}});
  for (auto* s : {&bad, &good, &pull}) {
    ASSERT_TRUE(app::dispatch::invoke(table, io_.get_executor(), app_, s->call));
    EXPECT_FALSE(CommandClient::answer_of(*s).has_value());  // the dispatcher returned before the task ran
  }
  io_.run();
  const auto b = CommandClient::answer_of(bad);
  ASSERT_TRUE(b.has_value());
  EXPECT_FALSE(b->ok);
  EXPECT_TRUE(b->body.get<std::string>().starts_with("invalid args `on` for command `mic_test`: ")) << b->body;
  const auto g = CommandClient::answer_of(good);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->body, true);
  const auto p = CommandClient::answer_of(pull);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->raw);
  EXPECT_EQ(p->bytes, (app::shell::Bytes{1, 2, 7}));
  EXPECT_EQ(seen.runs, 1);
}

TEST_F(Dispatch, StateNotRegisteredYet) {
  const std::string missing = "state not managed for field `state` on command `{}`. You must call `.manage()` before "
                              "using this command";
  for (const char* name : {"get_settings", "set_sound"}) {
    const auto a = call(name, {{"which", "dialTones"}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, fmt::format(fmt::runtime(missing), name));
  }
  auto async_call = CommandClient::make("mic_test", {{"on", true}});
  ASSERT_TRUE(app::dispatch::invoke(table, io_.get_executor(), app_, async_call.call));
  io_.run();
  EXPECT_EQ(CommandClient::answer_of(async_call)->body, fmt::format(fmt::runtime(missing), "mic_test"));
  EXPECT_EQ(seen.runs, 0);
  // Registered, the same call works; a failed call left nothing behind.
  manage();
  EXPECT_TRUE(call("get_settings", json::object()).ok);
}

// The pages' commands as frontend/src/lib/commands.json lists them (the page tests read the same
// file): name and mode of each, read once.
const std::map<std::string, app::dispatch::Mode, std::less<>>& listed_commands() {
  static const auto listed = [] {
    std::map<std::string, app::dispatch::Mode, std::less<>> out;
    std::ifstream in(tl_test::source_dir() / "frontend/src/lib/commands.json");
    const json file = json::parse(in, nullptr, false);
    EXPECT_TRUE(file.is_array() && !file.empty()) << "commands.json is no list of commands";
    if (!file.is_array()) return out;
    for (const json& row : file) {
      const std::string name = row.value("name", "");
      const std::string mode = row.value("mode", "");
      EXPECT_TRUE(mode == "sync" || mode == "async") << name << ": mode " << mode;
      const auto kind = mode == "async" ? app::dispatch::Mode::Async : app::dispatch::Mode::Sync;
      EXPECT_TRUE(out.emplace(name, kind).second) << name << " listed twice";
    }
    return out;
  }();
  return listed;
}

// Every listed name can be found in a table (the dispatcher refuses names of other lengths
// before it compares them).
TEST(CommandList, EveryListedNameIsFound) {
  const auto& listed = listed_commands();
  ASSERT_FALSE(listed.empty());
  std::vector<app::dispatch::Command> all;
  for (const auto& [name, mode] : listed)
    all.push_back(mode == app::dispatch::Mode::Sync ? app::dispatch::sync(name, set_close_to_tray)
                                                    : app::dispatch::async(name, mic_test));
  const std::span<const app::dispatch::Command> all_groups[] = {all};
  const app::dispatch::Table all_table(all_groups);
  for (const auto& [name, mode] : listed) {
    const auto* c = all_table.find(name);
    ASSERT_NE(c, nullptr) << name;
    EXPECT_EQ(c->name, name);
  }
}

// The program's table: every row is a listed command, in the listed mode; the commands of the
// program itself answer null.
TEST_F(Dispatch, ProgramTable) {
  using Mode = app::dispatch::Mode;
  const auto& listed = listed_commands();
  ASSERT_FALSE(listed.empty());

  std::set<std::string_view> registered;
  for (const auto& group : app::program_commands().groups())
    for (const auto& c : group) {
      EXPECT_TRUE(registered.insert(c.name).second) << c.name << " twice";
      const auto it = listed.find(c.name);
      ASSERT_NE(it, listed.end()) << c.name << " is not in commands.json";
      EXPECT_EQ(c.mode, it->second) << c.name;
      if (c.mode == Mode::Sync) {
        EXPECT_NE(c.sync, nullptr) << c.name;
        EXPECT_EQ(c.async, nullptr) << c.name;
      } else {
        EXPECT_NE(c.async, nullptr) << c.name;
        EXPECT_EQ(c.sync, nullptr) << c.name;
      }
    }
  for (std::string_view name : {"get_settings", "set_viewer_defaults", "set_share_history", "set_allow_capture",
                                "set_password_only", "set_allow_privacy", "set_session_glow", "set_close_to_tray",
                                "set_send_diagnostics", "set_app_icon", "quit_app", "dev_autoconnect", "recent_list",
                                "recent_macs", "recent_rename", "recent_remove", "recent_forget_password"})
    EXPECT_TRUE(registered.contains(name)) << name;

  manage();
  auto run = [&](std::string name, json args) {
    auto sent = CommandClient::make(std::move(name), std::move(args));
    EXPECT_TRUE(app::dispatch::invoke(app::program_commands(), io_.get_executor(), app_, sent.call));
    return CommandClient::answer_of(sent).value_or(tl_test::CommandAnswer{});
  };
  for (const json& args : {json::object(), json{{"id", "123"}}}) {
    const auto a = run("dev_autoconnect", args);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.body, nullptr);
  }
  // a readable picture or none is taken (no main window here to show it); anything else is refused
  const std::string png =
      "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGO4Iyf3HwAFCgIYn0f7egAAAABJRU5ErkJggg==";
  for (const json& args : {json::object(), json{{"icon", nullptr}}, json{{"icon", png}}}) {
    const auto a = run("set_app_icon", args);
    EXPECT_TRUE(a.ok) << args.dump();
    EXPECT_EQ(a.body, nullptr);
  }
  for (const json& args : {json{{"icon", "not a data URL"}}, json{{"icon", "data:image/png;base64,iVBORw0KGgo="}}}) {
    EXPECT_FALSE(run("set_app_icon", args).ok) << args.dump();
  }
}

}  // namespace
