// The viewer's file commands through the dispatcher: inspections of sparse files in a scratch
// folder, clipboard file batches against a session handle with its own transfers and batch
// machinery (its host never answers, so a batch runs until it is cancelled or the session goes),
// what a held session still does, and the page's form of a batch's outcome.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/program/app_state.hpp"
#include "app/program/dispatch.hpp"
#include "app/shell/app.hpp"
#include "app/testing/command_client.hpp"
#include "app/testing/viewer_rig.hpp"
#include "app/viewer/clip_commands.hpp"
#include "base/runtime.hpp"
#include "proto/session.hpp"
#include "testing/log_capture.hpp"
#include "testing/scratch_dir.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using proto::ViewerMsg;
using tl_test::CommandClient;
namespace fs = std::filesystem;

// Whether `done` comes true within about ten seconds.
template <typename F>
bool clip_wait(F done) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class ClipCommands : public tl_test::ScratchDir {
protected:
  void SetUp() override {
    ScratchDir::SetUp();
    state_ = std::make_shared<app::AppState>(app::AppPaths::in(dir_, std::nullopt), proto::SigningKey::generate(),
                                             app::Settings{}, app::account::Stored{});
    ASSERT_TRUE(app_.manage(state_));
  }
  void TearDown() override { state_->viewer.lock()->reset(); }

  // Starts a call; asynchronous commands run on the shared runtime.
  CommandClient::Sent start(const std::string& name, json args = json::object()) {
    auto sent = CommandClient::make(name, std::move(args));
    EXPECT_TRUE(app::dispatch::invoke(table_, base::Runtime::shared().executor(), app_, sent.call)) << name;
    return sent;
  }
  // The answer of `sent`, waiting up to about ten seconds.
  static std::optional<tl_test::CommandAnswer> answer(const CommandClient::Sent& sent,
                                                      std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto a = CommandClient::answer_of(sent)) return a;
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(2ms);
    }
  }
  json call(const std::string& name, json args = json::object()) {
    auto a = answer(start(name, std::move(args)));
    EXPECT_TRUE(a && a->ok) << name << ": " << (a ? a->body.dump() : "no answer");
    return a ? a->body : json();
  }
  // A file of `size` bytes that takes no room on disk.
  fs::path sparse(const std::string& name, std::uint64_t size) {
    const auto p = dir_ / name;
    std::ofstream(p).close();
    fs::resize_file(p, size);
    return p;
  }
  // The batch results the session reported as events.
  int batch_events() {
    int n = 0;
    while (auto e = session_.events.try_recv())
      if (std::holds_alternative<core::viewer::event::ClipboardFilesResult>(*e)) ++n;
    return n;
  }

  app::shell::Application app_{app::shell::Config{}, {"clip-commands-test"}};
  std::shared_ptr<app::AppState> state_;
  viewer_rig::Session session_{{base::Runtime::shared().executor(), base::Runtime::shared().blocking_pool().get_executor()}};
  const std::span<const app::dispatch::Command> groups_[1] = {app::clip_commands()};
  const app::dispatch::Table table_{groups_};
};

json info(std::uint32_t count, std::uint64_t total, std::uint32_t dirs, bool too_many, bool confirm) {
  return {{"count", count}, {"totalBytes", total}, {"skippedDirs", dirs},
          {"tooMany", too_many}, {"needsConfirm", confirm}, {"maxFiles", 100}};
}

TEST_F(ClipCommands, InspectionCountsFilesUpToTheLimit) {
  std::vector<std::string> hundred;
  std::uint64_t hundred_bytes = 0;
  for (int i = 0; i < 100; ++i) {
    hundred.push_back(sparse(fmt::format("f{}", i), 1000 + i).string());
    hundred_bytes += 1000 + i;
  }
  fs::create_directories(dir_ / "before");
  fs::create_directories(dir_ / "after");
  const auto big = sparse("big", 1'000'000'000).string();
  const auto target = sparse("target", 777);
  fs::create_symlink(target, dir_ / "link");

  struct Case {
    const char* name;
    std::vector<std::string> paths;
    json want;
  };
  auto with = [](std::vector<std::string> v, std::initializer_list<std::string> more) {
    v.insert(v.end(), more);
    return v;
  };
  auto before_last = hundred;
  before_last.insert(before_last.begin() + 50, (dir_ / "before").string());
  const std::vector<Case> cases = {
      {"nothing", {}, info(0, 0, 0, false, false)},
      {"exactly 100", hundred, info(100, hundred_bytes, 0, false, false)},
      {"101st file cuts the list", with(hundred, {big}), info(100, hundred_bytes, 0, true, false)},
      {"folder before the cut counts, after it not",
       with(before_last, {big, (dir_ / "after").string()}), info(100, hundred_bytes, 1, true, false)},
      {"200 MiB", {sparse("a", 209'715'199).string(), sparse("b", 1).string()}, info(2, 209'715'200, 0, false, true)},
      {"one byte short", {sparse("c", 209'715'199).string()}, info(1, 209'715'199, 0, false, false)},
      {"a link counts its target", {(dir_ / "link").string()}, info(1, 777, 0, false, false)},
      {"missing paths count nowhere", {(dir_ / "missing").string(), "", (dir_ / "missing" / "x").string()},
       info(0, 0, 0, false, false)},
      {"a folder alone", {(dir_ / "after").string(), (dir_ / "after").string()}, info(0, 0, 2, false, false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call("viewer_files_inspect", {{"paths", c.paths}}), c.want);
  }
  // The record's keys, in the order the page reads them.
  app::ClipFilesInfo i;
  EXPECT_EQ(i.json().dump(),
            R"({"count":0,"totalBytes":0,"skippedDirs":0,"tooMany":false,"needsConfirm":false,"maxFiles":100})");
}

// The session's own board: the scan runs on a handle that outlives it.
TEST_F(ClipCommands, InspectingTheSessionsClipboard) {
  LogCapture log;
  session_.install(*state_);
  fs::create_directories(dir_ / "copied-dir");
  session_.board->set(core::clipboard::Files{{sparse("copied", 10), dir_ / "copied-dir", dir_ / "gone"}});
  EXPECT_EQ(call("viewer_clipboard_files_inspect"), info(1, 10, 1, false, false));
  EXPECT_TRUE(log.contains("[clipboard] paste key: 1 file(s), 1 folder(s) copied here"));
  // Nothing copied: an empty look, and no line.
  session_.board->set(core::clipboard::Text{"just text"});
  EXPECT_EQ(call("viewer_clipboard_files_inspect"), info(0, 0, 0, false, false));
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(ClipCommands, BatchesWithoutASession) {
  const auto file = sparse("one", 3).string();
  const json no_session_to = {{"direction", "toHost"}, {"ok", false}, {"reason", "noSession"}, {"count", 0},
                              {"paths", json::array()}};
  auto no_session_from = no_session_to;
  no_session_from["direction"] = "fromHost";
  EXPECT_EQ(call("viewer_files_paste", {{"paths", {file}}}), no_session_to);
  EXPECT_EQ(call("viewer_clipboard_files_paste"), no_session_to);
  EXPECT_EQ(call("viewer_clipboard_offer_get", {{"offer", 1}}), no_session_from);
  EXPECT_EQ(call("viewer_upload", {{"paths", {file}}}), json::array());
  EXPECT_EQ(call("viewer_clipboard_files_cancel"), json());
  EXPECT_EQ(call("viewer_download", {{"path", "/etc/hosts"}}), json());
  EXPECT_EQ(call("viewer_cancel_transfer", {{"id", 3}}), json());
  EXPECT_EQ(call("viewer_list_dir", {{"path", ""}}), json());
  EXPECT_EQ(call("viewer_printing", {{"on", true}}), json());
  EXPECT_EQ(call("viewer_print_answer", {{"yes", true}}), json());
}

TEST_F(ClipCommands, ASecondBatchIsRefusedAndTheFirstRunsOn) {
  session_.install(*state_);
  const auto file = sparse("one", 3).string();
  auto first = start("viewer_files_paste", {{"paths", {file}}});
  // The first batch has uploaded its file and waits for the host's answer to its paste.
  ASSERT_TRUE(clip_wait([&] {
    for (const auto& m : session_.sent())
      if (m.is<ViewerMsg::PasteFiles>()) return true;
    return false;
  }));
  const json busy = {{"direction", "toHost"}, {"ok", false}, {"reason", "busy"}, {"count", 0}, {"paths", json::array()}};
  EXPECT_EQ(call("viewer_files_paste", {{"paths", {file}}}), busy);
  EXPECT_EQ(call("viewer_clipboard_files_paste"), busy);
  auto from = busy;
  from["direction"] = "fromHost";
  EXPECT_EQ(call("viewer_clipboard_offer_get", {{"offer", 4}}), from);
  EXPECT_FALSE(answer(first, 100ms).has_value()) << "the first batch runs on";
  EXPECT_EQ(batch_events(), 0) << "no event for a refused batch";

  // This host never answers pastes: the first batch ends after its wait, as its answer and as
  // one event.
  session_.clock.advance(core::viewer::paste_answer_old_host);
  const auto done = answer(first);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body, (json{{"direction", "toHost"}, {"ok", false}, {"reason", "hostTooOld"}, {"count", 1},
                              {"paths", json::array()}}));
  EXPECT_TRUE(clip_wait([&] { return batch_events() == 1; }));
  // Nothing runs now: a cancel changes nothing, and the next batch may start.
  EXPECT_EQ(call("viewer_clipboard_files_cancel"), json());
  const auto sleepers = session_.clock.sleepers();
  auto next = start("viewer_files_paste", {{"paths", {file}}});
  // Its paste is sent and its wait for the answer has begun (the clock only moves after that).
  bool pasted = false;
  ASSERT_TRUE(clip_wait([&] {
    for (const auto& m : session_.sent())
      if (m.is<ViewerMsg::PasteFiles>()) pasted = true;
    return pasted && session_.clock.sleepers() > sleepers;
  }));
  session_.clock.advance(core::viewer::paste_answer_old_host);
  ASSERT_TRUE(answer(next));
}

TEST_F(ClipCommands, ABatchWhoseSessionGoesAnswersClosed) {
  session_.install(*state_);
  auto first = start("viewer_files_paste", {{"paths", {sparse("one", 3).string()}}});
  ASSERT_TRUE(clip_wait([&] {
    for (const auto& m : session_.sent())
      if (m.is<ViewerMsg::File>()) return true;
    return false;
  }));
  state_->viewer.lock()->reset();
  const auto done = answer(first);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body, (json{{"direction", "toHost"}, {"ok", false}, {"reason", "closed"}, {"count", 0},
                              {"paths", json::array()}}));
}

TEST_F(ClipCommands, AHeldSessionRefusesTransfersButStillCancelsAndPrints) {
  session_.install(*state_);
  session_.cells->held.store(true);
  const auto file = sparse("one", 3).string();
  EXPECT_EQ(call("viewer_upload", {{"paths", {file, file}}}), json::array());
  EXPECT_EQ(call("viewer_download", {{"path", "/etc/hosts"}}), json());
  EXPECT_EQ(call("viewer_list_dir", {{"path", "/"}}), json());
  EXPECT_EQ(call("viewer_files_paste", {{"paths", {file}}})["reason"], "busy");
  EXPECT_EQ(call("viewer_clipboard_files_paste")["reason"], "busy");
  EXPECT_TRUE(session_.sent().empty());

  // What still acts: a cancel goes to the host, printing is switched, a waiting job answered.
  session_.cells->print_gate.lock()->pending = proto::PrintJob{};
  EXPECT_EQ(call("viewer_cancel_transfer", {{"id", 77}}), json());
  EXPECT_EQ(call("viewer_printing", {{"on", true}}), json());
  EXPECT_EQ(call("viewer_print_answer", {{"yes", false}}), json());
  EXPECT_FALSE(session_.cells->print_gate.lock()->pending.has_value());
  EXPECT_TRUE(session_.cells->printing.load());
  const auto sent = session_.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (ViewerMsg{ViewerMsg::File{proto::FileMsg(proto::FileMsg::Cancel{77})}}));
  EXPECT_EQ(sent[1], (ViewerMsg{ViewerMsg::Printing{true}}));

  // Released: the same commands start their transfers, with ids in the order of the paths.
  session_.cells->held.store(false);
  const auto ids = call("viewer_upload", {{"paths", {file, (dir_ / "missing").string()}}});
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_LT(ids[0].get<std::uint32_t>(), ids[1].get<std::uint32_t>());
  const auto down = call("viewer_download", {{"path", "/etc/hosts"}});
  ASSERT_TRUE(down.is_number_unsigned());
  EXPECT_GT(down.get<std::uint32_t>(), ids[1].get<std::uint32_t>()) << "one counter for both ways";
  EXPECT_EQ(call("viewer_list_dir", {{"path", "/"}}), json());
  bool listed = false;
  EXPECT_TRUE(clip_wait([&] {
    for (const auto& m : session_.sent())
      if (m == ViewerMsg{ViewerMsg::ListDir{"/"}}) listed = true;
    return listed;
  }));
}

TEST(ClipFilesView, ThePagesFormOfABatchOutcome) {
  using R = core::viewer::ClipFilesResult;
  struct Case {
    R result;
    std::string text;
  };
  const std::vector<Case> cases = {
      {R{false, true, std::nullopt, 2, {"/home/u/Tessaline/a.txt", std::string("/tmp/b\xff\xfe.txt")}},
       R"({"direction":"fromHost","ok":true,"reason":null,"count":2,)"
       R"("paths":["/home/u/Tessaline/a.txt","/tmp/b)" "\xef\xbf\xbd\xef\xbf\xbd" R"(.txt"]})"},
      {R{true, true, std::nullopt, 1, {}}, R"({"direction":"toHost","ok":true,"reason":null,"count":1,"paths":[]})"},
      {R{true, false, std::string("noReply"), 0, {}},
       R"({"direction":"toHost","ok":false,"reason":"noReply","count":0,"paths":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::ClipFilesView::of(c.result).json().dump(), c.text);
}

}  // namespace
