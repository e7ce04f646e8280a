// The errand command's page records and its refusals: picked paths, fetch names, the readers
// and both conversions; codes answered before any link, and a failure to reach the server
// (a loopback listener that takes no link, or a closed port).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/program/app_state.hpp"
#include "app/program/dispatch.hpp"
#include "app/shell/app.hpp"
#include "app/testing/command_client.hpp"
#include "app/viewer/errand_commands.hpp"
#include "app/viewer/errand_records.hpp"
#include "app/viewer/picked_path.hpp"
#include "base/asio.hpp"
#include "base/thread.hpp"
#include "core/e2e/tests/live_host.hpp"
#include "testing/log_capture.hpp"
#include "testing/scratch_dir.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using proto::ErrandAsk;
using proto::ErrandReply;
using tl_test::CommandAnswer;
using tl_test::CommandClient;

TEST(PickedPath, FileUrlsWithoutAHostBecomeLocalPaths) {
  const std::pair<std::string, std::string> cases[] = {
      {"file:///srv/My%20File.txt", "/srv/My File.txt"},
      {"file://localhost/tmp/a", "/tmp/a"},
      {"file:///a%2", "/a%2"},
      {"file://127.0.0.1/x", "file://127.0.0.1/x"},
      {"file://server/x", "file://server/x"},
      {"/plain", "/plain"},
      {"relative/p", "relative/p"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(app::picked::picked_path(in).string(), out) << in;
}

TEST(FetchName, LastComponentMadeSafe) {
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\Data\\report.pdf", "report.pdf"},
      {"/srv/dir/", "dir"},
      {"/srv//dir/./", "dir"},
      {"./a", "a"},
      {"a/b\\c:d.txt", "c_d.txt"},
      {"/a/con.txt", "_con.txt"},
      {"/a/caf\xe9", "caf\uFFFD"},
  };
  for (const auto& [in, out] : cases) {
    auto r = app::fetch_name(in);
    ASSERT_TRUE(r) << in;
    EXPECT_EQ(*r, out) << in;
  }
  for (const std::string in : {"/a/..", "/", "", ".", "\\", "//"}) {
    auto r = app::fetch_name(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().message(), "invalid_path") << in;
  }
}

// Reads an ask and turns it into its wire form: the variant index, or -1 for none.
int wire_index(const json& v) {
  auto ask = app::read_errand_ask(v);
  if (!ask) return -2;
  auto wire = app::errand_ask(std::move(*ask));
  return wire ? static_cast<int>(wire->index()) : -1;
}

TEST(ErrandRecords, AsksReadAndTurnIntoWireAsks) {
  struct Case {
    json v;
    int index;  // -2: unreadable, -1: read but no wire ask
  };
  const Case cases[] = {
      {{{"kind", "screenshot"}}, 0},
      {{{"kind", "health"}, {"anything", 1}}, 6},
      {{{"kind", "power"}, {"action", "Restart"}}, -1},
      {{{"kind", "power"}, {"action", "reboot"}}, -1},
      {{{"kind", "power"}, {"action", "sleep"}}, 5},
      {{{"kind", "quit"}}, -2},
      {{{"kind", "quit"}, {"pid", -1}}, -2},
      {{{"kind", "quit"}, {"pid", 4294967296LL}}, -2},
      {{{"kind", "quit"}, {"pid", 1.5}}, -2},
      {{{"kind", "quit"}, {"pid", 4294967295LL}}, 3},
      {json::array({"quit", 5}), 3},
      {json::array({"quit"}), -2},
      {json::array({"quit", 5, 6}), -2},
      {{{"kind", "listDir"}, {"path", "/"}}, 9},
      {{{"kind", "delete"}, {"path", "/x"}}, 12},
      {{{"kind", "makeDir"}, {"path", "/x"}}, 13},
      {{{"kind", "programs"}}, 14},
      {{{"kind", "systemUpdates"}}, 15},
      {{{"kind", "systemUpdate"}, {"keys", json::array()}}, -2},
      {{{"kind", "systemUpdate"}, {"keys", json::array()}, {"restart", false}}, 16},
      {{{"kind", "packages"}, {"ids", {"a", 1}}}, -2},
      {{{"kind", "packages"}, {"ids", {"a"}}}, 17},
      {{{"kind", "fetch"}, {"path", "/x"}}, -2},
      {{{"pid", 1}}, -2},
      {json("screenshot"), -2},
  };
  for (const auto& c : cases) EXPECT_EQ(wire_index(c.v), c.index) << c.v.dump();
}

TEST(ErrandRecords, PayloadsCarryOver) {
  auto quit = app::errand_ask(*app::read_errand_ask(json::array({"quit", 5})));
  ASSERT_TRUE(quit && quit->is<ErrandAsk::Quit>());
  EXPECT_EQ(quit->get_if<ErrandAsk::Quit>()->pid, 5u);
  auto restart = app::errand_ask(*app::read_errand_ask({{"kind", "power"}, {"action", "restart"}}));
  EXPECT_EQ(restart->get_if<ErrandAsk::Power>()->action, proto::PowerAction::Restart);
  auto shut = app::errand_ask(*app::read_errand_ask({{"kind", "power"}, {"action", "shutdown"}}));
  EXPECT_EQ(shut->get_if<ErrandAsk::Power>()->action, proto::PowerAction::ShutDown);
  auto upgrade = app::errand_ask(*app::read_errand_ask({{"kind", "upgrade"}, {"keys", {"a", "b"}}}));
  auto* action = upgrade->get_if<ErrandAsk::Manage>();
  ASSERT_TRUE(action && action->action.is<proto::ManageAction::Upgrade>());
  EXPECT_EQ(action->action.get_if<proto::ManageAction::Upgrade>()->keys, (std::vector<std::string>{"a", "b"}));
  auto uninstall = app::errand_ask(*app::read_errand_ask({{"kind", "uninstall"}, {"key", "k"}}));
  EXPECT_EQ(uninstall->get_if<ErrandAsk::Manage>()->action.get_if<proto::ManageAction::Uninstall>()->key, "k");
  auto update = app::errand_ask(*app::read_errand_ask(json::array({"systemUpdate", {"x"}, true})));
  EXPECT_EQ(update->get_if<ErrandAsk::SystemUpdate>()->keys, std::vector<std::string>{"x"});
  EXPECT_TRUE(update->get_if<ErrandAsk::SystemUpdate>()->restart);

  auto put = app::read_errand_transfer({{"kind", "put"}, {"dir", "/d"}, {"file", "f"}});
  ASSERT_TRUE(put);
  EXPECT_EQ(std::get<app::ui_errand::PutFile>(*put).dir, "/d");
  EXPECT_FALSE(app::read_errand_transfer({{"kind", "put"}, {"file", "f"}}));
  EXPECT_FALSE(app::read_errand_transfer({{"kind", "screenshot"}}));
}

TEST(ErrandRecords, RepliesInPageForm) {
  const proto::codec::Bytes png{1, 2, 3};
  proto::Health bare;
  bare.cpu = 7;
  bare.uptime = 9;
  proto::Health full = bare;
  full.gpu = 3;
  full.cpu_temp = -4;
  full.gpu_temp = 60;
  proto::DirListing listing;
  listing.path = "/p";
  listing.entries.push_back({"f", false, 2, 3});
  const std::pair<ErrandReply, std::string> cases[] = {
      {ErrandReply{ErrandReply::Screenshot{}}, R"({"kind":"screenshot","picture":null})"},
      {ErrandReply{ErrandReply::Screenshot{png}}, R"({"kind":"screenshot","picture":"data:image/png;base64,AQID"})"},
      {ErrandReply{ErrandReply::Running{{proto::RunningApp{4, "a", {}, 10, 20, 30}}}},
       R"({"kind":"running","apps":[{"id":4,"name":"a","icon":null,"memory":10,"cpu":20,"runtime":30}]})"},
      {ErrandReply{ErrandReply::Installed{{proto::HostApp{5, "b", png}}}},
       R"({"kind":"installed","apps":[{"id":5,"name":"b","icon":"data:image/png;base64,AQID","memory":0,"cpu":0,"runtime":0}]})"},
      {ErrandReply{ErrandReply::Health{bare}},
       R"({"kind":"health","cpu":7,"ramUsed":0,"ramTotal":0,"gpu":null,"diskUsed":0,"diskTotal":0,"cpuTemp":null,"gpuTemp":null,"uptime":9})"},
      {ErrandReply{ErrandReply::Health{full}},
       R"({"kind":"health","cpu":7,"ramUsed":0,"ramTotal":0,"gpu":3,"diskUsed":0,"diskTotal":0,"cpuTemp":-4,"gpuTemp":60,"uptime":9})"},
      {ErrandReply{ErrandReply::Done{true, ""}}, R"({"kind":"done","ok":true,"reason":""})"},
      {ErrandReply{ErrandReply::Dir{listing}},
       R"({"kind":"dir","listing":{"path":"/p","parent":null,"entries":[{"name":"f","is_dir":false,"size":2,"modified":3}],"error":null}})"},
      {ErrandReply{ErrandReply::Rows{{proto::ManageRow{"k", "n", "d"}}}},
       R"({"kind":"rows","rows":[{"key":"k","name":"n","detail":"d"}]})"},
      {ErrandReply{ErrandReply::Fetching{3}}, R"({"kind":"done","ok":false,"reason":"unexpected"})"},
      {ErrandReply{ErrandReply::Data{png}}, R"({"kind":"done","ok":false,"reason":"unexpected"})"},
  };
  for (const auto& [reply, text] : cases) EXPECT_EQ(app::errand_reply(reply).dump(), text) << reply.index();
}

// The command on the program's state, its server a loopback address of the test's choice.
class ErrandCommand : public tl_test::ScratchDir {
protected:
  void SetUp() override {
    ScratchDir::SetUp();
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    state_ = std::make_shared<app::AppState>(app::AppPaths::in(dir_ / "conf", std::nullopt),
                                             proto::SigningKey::generate(), app::Settings{}, app::account::Stored{});
    ASSERT_TRUE(app_.manage(state_));
    for (int i = 0; i < 2; ++i) threads_.emplace_back("errand-test", [this] { io_.run(); });
    // A listener that would take any link the command made.
    listener_.open(asio::ip::tcp::v4());
    listener_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    listener_.listen();
    state_->server.rendezvous = fmt::format("127.0.0.1:{}", listener_.local_endpoint().port());
  }
  void TearDown() override {
    work_.reset();
    io_.stop();
    threads_.clear();
    ScratchDir::TearDown();
  }

  void keep(std::uint64_t id, std::optional<std::string> password) {
    app::RecentDevice d;
    d.id = id;
    d.password = std::move(password);
    state_->recent.lock()->push_back(std::move(d));
  }
  CommandAnswer call_text(const std::string& text) {
    auto sent = CommandClient::make_text("errand", text);
    EXPECT_TRUE(app::dispatch::invoke(table_, io_.get_executor(), app_, sent.call));
    auto a = live_test::poll([&] { return CommandClient::answer_of(sent); }, 60s);
    if (!a) ADD_FAILURE() << "no answer";
    return a.value_or(CommandAnswer{});
  }
  CommandAnswer call(const json& args) { return call_text(args.dump()); }
  // Whether a link reached the listener.
  bool linked() {
    listener_.non_blocking(true);
    asio::ip::tcp::socket s(io_);
    boost::system::error_code ec;
    listener_.accept(s, ec);
    return !ec;
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<base::Thread> threads_;
  app::shell::Application app_{app::shell::Config{}, {"errand-test"}};
  std::shared_ptr<app::AppState> state_;
  asio::io_context listen_io_;
  asio::ip::tcp::acceptor listener_{listen_io_};
  const std::span<const app::dispatch::Command> groups_[1] = {app::errand_commands()};
  const app::dispatch::Table table_{groups_};
};

TEST_F(ErrandCommand, RefusalsComeBeforeAnyLink) {
  keep(123456789, "pw");
  keep(222222222, std::nullopt);
  struct Case {
    json args;
    std::string code;
  };
  const Case cases[] = {
      {{{"id", "12-34"}, {"asks", json::array()}}, "invalid_id"},
      {{{"id", "123456789"}, {"asks", {{{"kind", "power"}, {"action", "Restart"}}}}}, "invalid_ask"},
      {{{"id", "111 111 111"}, {"asks", json::array()}}, "no_password"},
      {{{"id", "222222222"}, {"asks", json::array()}}, "no_password"},
      {{{"id", "123-456-789"}, {"asks", json::array()}, {"transfer", {{"kind", "fetch"}, {"path", "/a/.."}}}},
       "invalid_path"},
      {{{"id", "123456789"}, {"asks", json::array()}, {"transfer", {{"kind", "fetch"}, {"path", "/"}}}},
       "invalid_path"},
      {{{"id", "123456789"}, {"asks", json::array()}, {"transfer", {{"kind", "fetch"}, {"path", ""}}}},
       "invalid_path"},
  };
  for (const auto& c : cases) {
    const auto a = call(c.args);
    EXPECT_FALSE(a.ok) << c.args.dump();
    EXPECT_EQ(a.body, c.code) << c.args.dump();
  }
  EXPECT_FALSE(linked());

  // Unreadable arguments never reach the command.
  const auto twice = call_text(R"({"id":"123456789","asks":[{"kind":"health","kind":"screenshot"}]})");
  EXPECT_FALSE(twice.ok);
  EXPECT_EQ(twice.body, "invalid args `asks` for command `errand`: duplicate field `kind`");
  const auto bad = call(json{{"id", "123456789"}, {"asks", {{{"kind", "quit"}}}}});
  EXPECT_TRUE(bad.body.get<std::string>().starts_with("invalid args `asks` for command `errand`")) << bad.body;
  EXPECT_FALSE(linked());
}

TEST_F(ErrandCommand, AnEmptySavedPasswordIsSentAndFailuresAreLogged) {
  LogCapture log;
  keep(123456789, "");
  keep(987654321, "hunter2-secret");
  // A server port where nobody listens: the errand goes as far as the server.
  {
    asio::ip::tcp::acceptor closed(listen_io_, {asio::ip::make_address_v4("127.0.0.1"), 0});
    state_->server.rendezvous = fmt::format("127.0.0.1:{}", closed.local_endpoint().port());
  }
  for (const std::string id : {"123456789", "987654321"}) {
    const auto a = call({{"id", id}, {"asks", {{{"kind", "health"}}}}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, "server_unreachable") << id;
    EXPECT_TRUE(log.contains("[errand] " + id + ": ")) << id;
  }
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

}  // namespace
