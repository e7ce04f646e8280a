// The connection history on files in a scratch folder: tolerant reading entry by entry, the
// file's form, broken files kept aside, an entry's events and files, identifiers, and changes
// made from many threads through the program's state.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/program/app_state.hpp"
#include "app/shell/app.hpp"
#include "app/store/history.hpp"
#include "app/store/history_change.hpp"
#include "base/clock.hpp"
#include "base/thread.hpp"
#include "testing/log_capture.hpp"
#include "testing/paths.hpp"
#include "testing/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace history = app::history;
using history::Entry;
using Json = nlohmann::json;

constexpr std::uint64_t kHistoryNow = 1'700'000'000;

std::vector<std::string> lines_with(const LogCapture& log, std::string_view needle) {
  std::vector<std::string> out;
  for (const auto& l : log.lines())
    if (l.find(needle) != std::string::npos) out.push_back(l);
  return out;
}

std::vector<std::uint64_t> history_ids(const history::List& list) {
  std::vector<std::uint64_t> ids;
  for (const auto& e : list) ids.push_back(e.id);
  return ids;
}

Entry entry_with_id(std::uint64_t id) {
  Entry e;
  e.id = id;
  return e;
}

proto::Permissions permissions_of(bool control, bool download, bool upload, bool sound) {
  proto::Permissions p;
  p.control = control;
  p.download = download;
  p.upload = upload;
  p.sound = sound;
  return p;
}

// An entry object with the required keys and `more` after them.
std::string entry_text(int id, std::string_view more = "") {
  return fmt::format(R"({{"id":{},"direction":"incoming","peerId":7,"started":100{}}})", id, more);
}

class HistoryFile : public tl_test::ScratchDir {
 protected:
  fs::path path() const { return dir_ / "history.json"; }
  history::List load() const { return history::load(path(), clock_); }
  std::vector<fs::path> kept_aside() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename().string().starts_with("history.json.bad-")) out.push_back(e.path());
    return out;
  }

  base::VirtualClock clock_{base::Clock::Wall(std::chrono::seconds(kHistoryNow))};
};

TEST_F(HistoryFile, AnEntryThatDoesNotReadIsLeftOutAlone) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::uint64_t> ids;
    const char* fault;  // what the one warning names; none when every entry reads
  };
  const std::string twenty_one =
      R"([[9,"outgoing",7,"pc",100,null,null,null,false,[],0,0,false,false,0,false,null,[],null,false,1]])";
  const Case cases[] = {
      {"second lacks started",
       "[" + entry_text(1) + R"(,{"id":2,"direction":"incoming","peerId":7},)" + entry_text(3) + "]",
       {1, 3},
       "missing field `started`"},
      {"key given twice",
       "[" + entry_text(1) + "," + entry_text(2, R"(,"peerId":8)") + "]",
       {1},
       "duplicate field `peerId`"},
      {"key given twice inside an event",
       "[" + entry_text(1, R"(,"events":[{"at":1,"kind":"a","kind":"b"}])") + "]",
       {},
       "duplicate field `kind`"},
      {"null where no null is allowed", "[" + entry_text(1, R"(,"unattended":null)") + "]", {}, "field `unattended`"},
      {"number of the wrong kind",
       "[" + entry_text(1, R"(,"foldersBrowsed":4294967296)") + "]",
       {},
       "field `foldersBrowsed`"},
      {"direction nobody knows",
       R"([{"id":1,"direction":"sideways","peerId":7,"started":1}])",
       {},
       "field `direction`"},
      {"array of five values", R"([[5,"outgoing",9,"pc",100]])", {5}, nullptr},
      {"array of four values", R"([[5,"outgoing",9,"pc"]])", {}, "invalid length 4"},
      {"array of twenty-one values", twenty_one, {}, "invalid length 21"},
      {"events and files as arrays",
       "[" + entry_text(4, R"(,"files":[["a.txt",3,true]],"events":[[10,"file"],[11,"clipboard",{"n":1}]])") + "]",
       {4},
       nullptr},
      {"file item short of a value", "[" + entry_text(4, R"(,"files":[["a.txt",3]])") + "]", {}, "field `files`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put(path(), c.text);
    LogCapture log;
    const auto list = load();
    EXPECT_EQ(history_ids(list), c.ids);
    const auto warned = lines_with(log, "[history] an entry left out: ");
    if (c.fault) {
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_NE(warned[0].find(c.fault), std::string::npos) << warned[0];
    } else {
      EXPECT_TRUE(warned.empty()) << warned[0];
    }
    EXPECT_TRUE(kept_aside().empty());
  }
}

TEST_F(HistoryFile, ArrayFormsReadAsTheirObjects) {
  put(path(), R"([[5,"outgoing",9,"pc",100,120,"closed",[true,false,true,false,false,false],true,[["a.txt",3,true]],)"
              R"(42,0,true,false,2,true,"to@example.org",[[10,"file"],[11,"clipboard",{"n":1}]],null,true]])");
  const auto list = load();
  ASSERT_EQ(list.size(), 1u);
  Entry want;
  want.id = 5;
  want.peer_id = 9;
  want.peer_name = "pc";
  want.started = 100;
  want.ended = 120;
  want.end_reason = "closed";
  want.permissions = permissions_of(true, false, true, false);
  want.unattended = true;
  want.files = {{"a.txt", 3, true}};
  want.input_events = 42;
  want.sound = true;
  want.screenshots = 2;
  want.shared = true;
  want.share_to = "to@example.org";
  want.events = {{10, "file", nullptr}, {11, "clipboard", Json{{"n", 1}}}};
  want.audited = true;
  EXPECT_EQ(list[0], want);
}

TEST_F(HistoryFile, KeysNobodyKnowsAreGoneAfterTheNextSave) {
  put(path(), "[" + entry_text(1, R"(,"mood":"sunny","events":[{"at":1,"kind":"k","colour":"red"}])") + "]");
  const auto list = load();
  ASSERT_EQ(list.size(), 1u);
  ASSERT_TRUE(history::save(path(), list));
  const std::string text = read(path());
  EXPECT_EQ(text.find("mood"), std::string::npos);
  EXPECT_EQ(text.find("colour"), std::string::npos);
  EXPECT_EQ(load(), list);
}

TEST_F(HistoryFile, SessionsStillOpenAtTheLastStopEndAtTheirStart) {
  put(path(), R"([{"id":1,"direction":"incoming","peerId":7,"started":5000,"ended":null,"endReason":"hangup"},)"
              R"({"id":2,"direction":"outgoing","peerId":7,"started":5000,"ended":6000,"endReason":"hangup"},)"
              R"({"id":3,"direction":"incoming","peerId":7,"started":7000}])");
  const auto list = load();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].ended, 5000u);
  EXPECT_EQ(list[0].end_reason, "app_closed");
  EXPECT_EQ(list[1].ended, 6000u);
  EXPECT_EQ(list[1].end_reason, "hangup");
  EXPECT_EQ(list[2].ended, 7000u);
  EXPECT_EQ(list[2].end_reason, "app_closed");
}

TEST_F(HistoryFile, ALongFileLoadsWholeAndAPushKeepsTheNewest500) {
  std::string text = "[";
  for (int i = 1; i <= 600; ++i) text += (i > 1 ? "," : "") + entry_text(i);
  put(path(), text + "]");
  auto list = load();
  ASSERT_EQ(list.size(), 600u);
  Entry fresh;
  fresh.id = 9999;
  history::push(list, fresh);
  ASSERT_EQ(list.size(), history::max_entries);
  EXPECT_EQ(list.front().id, 9999u);
  EXPECT_EQ(list[1].id, 1u);
  EXPECT_EQ(list.back().id, 499u);
}

TEST_F(HistoryFile, ABrokenFileIsKeptAsideOnceAndNeverQuoted) {
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"cut short", R"([{"id":1,"peerName":"Marker-Quill")"},
      {"not an array", R"({"peerName":"Marker-Quill"})"},
      {"trailing text", R"([] "Marker-Quill")"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    put(path(), c.text);
    LogCapture log;
    auto list = load();
    EXPECT_TRUE(list.empty());
    const auto aside = kept_aside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(aside[0].filename().string(), fmt::format("history.json.bad-{}", kHistoryNow));
    EXPECT_EQ(read(aside[0]), c.text);
    EXPECT_EQ(mode(aside[0]), 0600u);
    const auto warned = lines_with(log, "kept as " + aside[0].string());
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(warned[0].find("Marker-Quill"), std::string::npos) << warned[0];
    // The next save writes over the broken file; what was kept stays.
    history::push(list, entry_with_id(1));
    ASSERT_TRUE(history::save(path(), list));
    EXPECT_EQ(history_ids(load()), std::vector<std::uint64_t>{1});
    EXPECT_EQ(kept_aside().size(), 1u);
  }
}

TEST_F(HistoryFile, AFolderInPlaceOfTheFileIsMovedAside) {
  put(path() / "inside", "keep me");
  LogCapture log;
  EXPECT_TRUE(load().empty());
  const auto aside = kept_aside();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read(aside[0] / "inside"), "keep me");
  EXPECT_EQ(lines_with(log, "moved aside as " + aside[0].string()).size(), 1u);
  ASSERT_TRUE(history::save(path(), {entry_with_id(3)}));
  EXPECT_EQ(history_ids(load()), std::vector<std::uint64_t>{3});
}

// Every key of every entry, in order; absent values as null; an event without detail has no
// "detail" key. One compact line, owner-only.
TEST_F(HistoryFile, TheFileMatchesItsGoldenForm) {
  Entry full;
  full.id = 1'700'000'000'123;
  full.direction = history::Direction::incoming;
  full.peer_id = 123456789;
  full.peer_name = "Büro \"Nord\"";
  full.started = 1'700'000'000;
  full.ended = 1'700'000'600;
  full.end_reason = "peer_closed";
  full.permissions = permissions_of(true, true, false, true);
  full.unattended = true;
  full.files = {{"report.pdf", 52'000, true}, {"photo.jpg", 1'200'000, false}};
  full.input_events = 314;
  full.folders_browsed = 3;
  full.sound = true;
  full.microphone = true;
  full.screenshots = 2;
  full.shared = true;
  full.share_to = "me@example.org";
  full.events = {{1'700'000'010, "clipboard", nullptr},
                 {1'700'000'020, "file", Json{{"sent", true}, {"name", "report.pdf"}, {"size", 52'000}}}};
  full.audit_to = "team@example.org";
  full.audited = true;
  Entry bare;
  bare.id = 7;
  bare.peer_id = 42;
  bare.started = 100;
  const history::List list{full, bare};
  ASSERT_TRUE(history::save(path(), list));
  EXPECT_EQ(read(path()), read(tl_test::source_dir() / "app/store/tests/data/history.json"));
  EXPECT_EQ(mode(path()), 0600u);
  bare.ended = bare.started;
  bare.end_reason = "app_closed";
  EXPECT_EQ(load(), (history::List{full, bare}));
}

// Details are any JSON: each is written as its compact form (keys sorted) and reads back equal.
TEST_F(HistoryFile, DetailsOfAnyShapeReadBackAsTheyWere) {
  const Json details[] = {
      Json{{"z", 1}, {"a", Json::array({-5, 2.5, true, nullptr})}, {"m", Json::object()}},
      Json::array({"tab\there", "quote\"", "Grüße \u2603", Json::array()}),
      Json(-9'000'000'000'000'000'000LL),
      Json(18'000'000'000'000'000'000ULL),
      Json(0.1),
      Json("\x01control"),
      Json(false),
  };
  Entry e = entry_with_id(1);
  e.ended = 2;
  for (const Json& d : details) e.events.push_back({1, "probe", d});
  ASSERT_TRUE(history::save(path(), {e}));
  const std::string text = read(path());
  for (const Json& d : details) {
    const std::string piece = "\"detail\":" + d.dump() + "}";
    EXPECT_NE(text.find(piece), std::string::npos) << piece;
  }
  EXPECT_EQ(load(), history::List{e});
}

TEST(HistoryEntry, ClipboardEventsAreSpacedAMinuteApart) {
  struct Case {
    const char* before;
    std::uint64_t before_at;
    const char* kind;
    std::uint64_t at;
    bool kept;
  };
  for (const Case& c : {Case{"clipboard", 50, "clipboard", 100, false}, Case{"clipboard", 50, "clipboard", 110, true},
                        Case{"clipboard", 100, "clipboard", 40, false}, Case{"file", 100, "clipboard", 100, true},
                        Case{"clipboard", 100, "file", 100, true}}) {
    SCOPED_TRACE(fmt::format("{}@{} then {}@{}", c.before, c.before_at, c.kind, c.at));
    Entry e;
    ASSERT_TRUE(e.event(c.before_at, c.before, nullptr));
    EXPECT_EQ(e.event(c.at, c.kind, Json{{"n", 1}}), c.kept);
    EXPECT_EQ(e.events.size(), c.kept ? 2u : 1u);
    if (c.kept) {
      EXPECT_EQ(e.events.back(), (history::Event{c.at, c.kind, Json{{"n", 1}}}));
    }
  }
}

TEST(HistoryEntry, AnEntryHolds2000Events) {
  Entry e;
  for (std::uint64_t i = 0; i < history::max_events; ++i) ASSERT_TRUE(e.event(i, "file", nullptr)) << i;
  EXPECT_FALSE(e.event(5000, "file", nullptr));
  const std::pair<history::FileItem, std::uint64_t> late[] = {{{"late.txt", 1, false}, 6000}};
  e.host_files(late);
  EXPECT_EQ(e.events.size(), history::max_events);
  EXPECT_EQ(e.events.back().at, history::max_events - 1);
  EXPECT_EQ(e.files, std::vector<history::FileItem>{late[0].first});
}

TEST(HistoryEntry, HostFilesBecomeEventsInTimeOrder) {
  Entry e;
  ASSERT_TRUE(e.event(20, "permissions", nullptr));
  ASSERT_TRUE(e.event(10, "sound", nullptr));
  const history::FileItem a{"a.txt", 1, true}, b{"b.txt", 2, false}, c{"c.txt", 3, true};
  const std::pair<history::FileItem, std::uint64_t> moved[] = {{a, 30}, {b, 0}, {c, 10}};
  e.host_files(moved);
  const std::vector<history::Event> want = {
      {10, "sound", nullptr},
      {10, "file", Json{{"name", "c.txt"}, {"size", 3}, {"sent", true}}},
      {20, "permissions", nullptr},
      {30, "file", Json{{"name", "a.txt"}, {"size", 1}, {"sent", true}}},
  };
  EXPECT_EQ(e.events, want);
  EXPECT_EQ(e.files, (std::vector<history::FileItem>{a, b, c}));
}

// The program's state on a scratch folder, registered with a shell application whose events
// are counted.
class HistoryState : public tl_test::ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    state_ = std::make_shared<app::AppState>(app::AppPaths::in(dir_, std::nullopt), proto::SigningKey::generate(),
                                             app::Settings{}, app::account::Stored{});
    state_->clock = &clock_;
    ASSERT_TRUE(app_.manage(state_));
    app_.listen(app::history_changed_event, [this](const nlohmann::json& payload) {
      EXPECT_TRUE(payload.is_null());
      ++told_;
    });
  }
  void TearDown() override {
    drain();
    ScratchDir::TearDown();
  }
  // Runs what was sent to the main loop.
  void drain() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  base::VirtualClock clock_{base::Clock::Wall(std::chrono::milliseconds(1'700'000'000'250))};
  app::shell::Application app_{app::shell::Config{}, {"history-test"}};
  std::shared_ptr<app::AppState> state_;
  int told_ = 0;
};

TEST_F(HistoryState, IdentifiersFollowTheClockAndNeverRepeat) {
  const auto first = app::history_id(*state_);
  EXPECT_EQ(first, 1'700'000'000'250u);
  EXPECT_EQ(app::history_id(*state_), first + 1);  // the same millisecond
  clock_.set_wall(clock_.wall() - std::chrono::hours(1));
  EXPECT_EQ(app::history_id(*state_), first + 2);
  clock_.set_wall(clock_.wall() + std::chrono::hours(2));
  EXPECT_EQ(app::history_id(*state_), 1'700'003'600'250u);

  constexpr int threads = 8, each = 10'000;
  std::vector<std::vector<std::uint64_t>> got(threads);
  {
    std::vector<base::Thread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back(fmt::format("ids-{}", t), [&, t] {
        for (int i = 0; i < each; ++i) got[t].push_back(app::history_id(*state_));
      });
  }
  std::set<std::uint64_t> all;
  for (const auto& ids : got) {
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), std::size_t{threads * each});
}

TEST_F(HistoryState, ChangesFromManyThreadsAllReachTheFile) {
  constexpr int threads = 8, each = 100;
  {
    auto list = state_->history.lock();
    for (int t = threads; t-- > 0;) history::push(*list, entry_with_id(static_cast<std::uint64_t>(t)));
  }
  {
    std::vector<base::Thread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back(fmt::format("change-{}", t), [&, t] {
        for (int i = 0; i < each; ++i)
          app::history_change(app_, [t, i](history::List& list) {
            list[static_cast<std::size_t>(t)].events.push_back({static_cast<std::uint64_t>(i), "file", nullptr});
          });
      });
  }
  const auto stored = history::load(state_->history_path, clock_);
  ASSERT_EQ(stored.size(), std::size_t{threads});
  for (int t = 0; t < threads; ++t) {
    ASSERT_EQ(stored[t].events.size(), std::size_t{each}) << t;
    for (int i = 0; i < each; ++i) EXPECT_EQ(stored[t].events[i].at, std::uint64_t(i));
  }
  EXPECT_EQ(mode(state_->history_path), 0600u);
  drain();
  EXPECT_EQ(told_, threads * each);
}

TEST_F(HistoryState, AFailedWriteKeepsTheChangeAndStillTellsThePages) {
  fs::create_directories(state_->history_path / "inside");
  LogCapture log;
  app::history_change(app_, [](history::List& list) { history::push(list, entry_with_id(5)); });
  EXPECT_EQ(history_ids(*state_->history.lock()), std::vector<std::uint64_t>{5});
  EXPECT_EQ(lines_with(log, "[history] cannot save: ").size(), 1u);
  drain();
  EXPECT_EQ(told_, 1);
}

}  // namespace
