// The history entry of a viewer session, written by its event pump and by `outgoing_event`:
// the spacing of the host's clipboard offers, management answers, finished transfers, the end
// of a session replaced by a newer one, and events that come with no session.
#include <chrono>
#include <string>
#include <vector>

#include "app/viewer/tests/viewer_pump_fixture.hpp"
#include "app/viewer/viewer_history.hpp"

namespace {

using namespace std::chrono_literals;
namespace ev = core::viewer::event;
namespace tu = core::files::transfer_update;
using json = nlohmann::json;

class ViewerHistory : public tl_test::ViewerPumpTest {
protected:
  // The events of the first entry of "history.json", each as [seconds since the start, kind].
  std::vector<std::pair<std::uint64_t, std::string>> entry_events() const {
    std::vector<std::pair<std::uint64_t, std::string>> out;
    const auto history = history_file();
    for (const auto& e : history[0]["events"]) out.emplace_back(e["at"].get<std::uint64_t>() - t0, e["kind"]);
    return out;
  }
  static ev::ClipboardOffer offer(std::uint32_t n, std::size_t files, std::uint32_t skipped = 0) {
    proto::ClipFilesOffer o;
    o.offer = n;
    for (std::size_t i = 0; i < files; ++i) o.files.push_back({"/h/f" + std::to_string(i), "f", 1});
    o.skipped_dirs = skipped;
    return ev::ClipboardOffer{o, false};
  }

  const std::uint64_t t0 = 1'700'000'000;
};

TEST_F(ViewerHistory, ClipboardOffersAreSpacedUnlessSomethingCameBetween) {
  auto s = start();
  emit(s, hello());
  for (int i = 0; i <= 13; ++i) {
    emit(s, offer(static_cast<std::uint32_t>(i + 1), 1));
    clock_.advance(10s);
    clock_.set_wall(base::Clock::Wall(std::chrono::seconds(t0 + 10 * (i + 1))));
  }
  // At 140 s: another event, then an offer at once.
  emit(s, ev::ManageDone{3, true, std::nullopt});
  emit(s, offer(20, 0, 2));
  // At 210 s: the empty offer each session with control starts with is no copy on the host.
  clock_.set_wall(base::Clock::Wall(std::chrono::seconds(t0 + 210)));
  emit(s, offer(0, 0));
  using Events = std::vector<std::pair<std::uint64_t, std::string>>;
  EXPECT_EQ(entry_events(), (Events{{0, "clipboard"}, {60, "clipboard"}, {120, "clipboard"}, {140, "manage"},
                                    {140, "clipboard"}}));
  EXPECT_EQ(history_file()[0]["events"][3]["detail"], (json{{"action", 3}, {"ok", true}, {"reason", nullptr}}));
  EXPECT_EQ(history_file()[0]["events"][0]["detail"], (json{{"from", "host"}}));
  // The page hears every offer, the empty ones too.
  std::size_t offers = 0;
  for (const auto& k : kinds()) offers += k == "clipboardOffer";
  EXPECT_EQ(offers, 16u);
}

TEST_F(ViewerHistory, FinishedTransfersSeenStartingAreFiled) {
  auto s = start();
  emit(s, hello());
  emit(s, ev::Transfer{tu::Started{1, "up.txt", 10}, true});
  emit(s, ev::Transfer{tu::Started{1, "down.bin", 20}, false});  // the same number, the other way
  emit(s, ev::Transfer{tu::Finished{1, std::filesystem::path("/dl/down.bin")}, false});
  emit(s, ev::Transfer{tu::Finished{1, std::nullopt}, true});
  emit(s, ev::Transfer{tu::Finished{1, std::nullopt}, true});  // no start recorded any more
  emit(s, ev::Transfer{tu::Started{2, "gone.txt", 5}, true});
  emit(s, ev::Transfer{tu::Failed{2, "cancelled"}, true});
  const auto entry = history_file()[0];
  ASSERT_EQ(entry["events"].size(), 2u);
  EXPECT_EQ(entry["events"][0]["kind"], "file");
  EXPECT_EQ(entry["events"][0]["detail"], (json{{"name", "down.bin"}, {"sent", false}, {"size", 20}}));
  EXPECT_EQ(entry["events"][1]["detail"], (json{{"name", "up.txt"}, {"sent", true}, {"size", 10}}));
  EXPECT_EQ(entry["files"], (json::array({json{{"name", "down.bin"}, {"size", 20}, {"sent", false}},
                                          json{{"name", "up.txt"}, {"size", 10}, {"sent", true}}})));
}

TEST_F(ViewerHistory, PermissionsChangesAreRecorded) {
  auto s = start();
  emit(s, hello());
  emit(s, ev::Permissions{proto::Permissions{false, false, false, true, false, false}});
  const auto entry = history_file()[0];
  EXPECT_EQ(entry["permissions"]["sound"], true);
  ASSERT_EQ(entry["events"].size(), 1u);
  EXPECT_EQ(entry["events"][0]["detail"].dump(),
            R"({"admin":false,"control":false,"download":false,"microphone":false,"sound":true,"upload":false})");
}

TEST_F(ViewerHistory, EachSessionClosesWithItsOwnCounts) {
  auto a = start(1, 5);
  emit(a, hello("first"));
  a.counts->inputs = 5;
  a.counts->sound = true;
  // B replaces A before A's end arrives: the connect command made B its own record.
  auto b = start(2, 6);
  clock_.set_wall(base::Clock::Wall(std::chrono::seconds(t0 + 30)));
  emit(b, hello("second"));
  b.counts->inputs = 3;
  clock_.set_wall(base::Clock::Wall(std::chrono::seconds(t0 + 40)));
  emit(a, ev::Closed{"closed_by_viewer"});
  EXPECT_TRUE(state_->viewer_entry.lock()->has_value()) << "B's entry is still the running one";
  clock_.set_wall(base::Clock::Wall(std::chrono::seconds(t0 + 50)));
  emit(b, ev::Closed{"host_disconnected"});
  EXPECT_FALSE(state_->viewer_entry.lock()->has_value());

  const auto history = history_file();
  ASSERT_EQ(history.size(), 2u);
  const auto& second = history[0];
  const auto& first = history[1];
  EXPECT_EQ(first["peerName"], "first");
  EXPECT_EQ(first["inputEvents"], 5);
  EXPECT_EQ(first["sound"], true);
  EXPECT_EQ(first["ended"], t0 + 40);
  EXPECT_EQ(first["endReason"], "closed_by_viewer");
  EXPECT_EQ(second["inputEvents"], 3);
  EXPECT_EQ(second["sound"], false);
  EXPECT_EQ(second["ended"], t0 + 50);
  EXPECT_EQ(second["endReason"], "host_disconnected");
}

TEST_F(ViewerHistory, EventsWithoutASessionAreDropped) {
  app::outgoing_event(app_, "sound", json{{"on", true}});
  EXPECT_EQ(history_told(), 0);
  EXPECT_FALSE(std::filesystem::exists(state_->history_path));

  auto s = start();
  emit(s, hello());
  emit(s, ev::Closed{"host_disconnected"});
  (void)history_told();
  app::outgoing_event(app_, "sound", json{{"on", true}});
  EXPECT_EQ(history_told(), 0) << "after the end, the entry takes nothing";
  EXPECT_TRUE(history_file()[0]["events"].empty());
}

}  // namespace
