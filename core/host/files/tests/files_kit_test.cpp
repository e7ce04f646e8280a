// The session's downloads against a real session: a scripted viewer on loopback QUIC asks for
// host files one after another, and the session's summary tells what was sent.
#include "core/host/files/files_kit.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/host/tests/session_rig.hpp"
#include "testing/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using core::host::HostEvent;
using proto::FileMsg;
using proto::HostMsg;
using proto::ViewerMsg;

class SessionDownloads : public tl_test::ScratchDir {};

// Only files whose content went out are recorded as sent: not the refused device key or grant
// file (also not through a link), not a folder, not a file that does not open.
TEST_F(SessionDownloads, OnlyWhatWasSentIsRecorded) {
  host_test::SessionRig rig(700'000'011, 900'000'012);
  rig.shared = host_test::make_shared_state(rig.clock, rig.events, host_test::config(dir_ / "known-viewers.txt"));
  ASSERT_EQ(rig.shared->grants.path().value_or(fs::path()).string(), (dir_ / "reconnect-grants.txt").string());
  put(dir_ / "reconnect-grants.txt", "");
  put(dir_ / "device.key", "not a real key");
  put(dir_ / "report.txt", "hello");
  put(dir_ / "notes.txt", "");
  fs::create_symlink(dir_ / "device.key", dir_ / "innocent.txt");
  fs::create_directories(dir_ / "sub");

  core::host::FilesParts parts;
  parts.dir = [d = dir_ / "in"] { return d; };
  parts.refused = {dir_ / "device.key"};
  rig.kit.parts = {core::host::files_part(std::move(parts))};
  rig.kit.macs = [] { return std::vector<core::wol::Mac>{}; };

  struct Row {
    const char* name;
    std::string answer;  // "end", or the reason of the error
    bool recorded;
  };
  const Row rows[] = {
      {"report.txt", "end", true},
      {"device.key", "not_allowed", false},
      {"innocent.txt", "not_allowed", false},
      {"reconnect-grants.txt", "not_allowed", false},
      {"sub", "is a folder", false},
      {"absent.txt", "open " + (dir_ / "absent.txt").string(), false},
      {"notes.txt", "end", true},
  };
  std::vector<std::string> answers;
  std::vector<HostEvent> events;
  const proto::Permissions perms{.download = true};
  rig.run_scenario([&]() -> base::Task<void> {
    co_await rig.hand_over(perms);
    co_await rig.skip_opening(perms);
    std::uint32_t id = 0;
    for (const auto& row : rows) {
      const ViewerMsg::Download download{++id, (dir_ / row.name).string()};
      co_await rig.send(download);
      std::optional<std::string> answer;
      while (!answer) {
        auto m = co_await rig.next();
        const auto* f = m.get_if<HostMsg::File>();
        if (!f) continue;
        if (f->msg.get_if<FileMsg::End>()) answer = "end";
        if (const auto* e = f->msg.get_if<FileMsg::Error>()) answer = e->reason;
      }
      answers.push_back(*answer);
    }
    co_await rig.send(ViewerMsg::Bye{});
    events = co_await rig.events_to_end();
    co_await rig.finished();
  });

  std::vector<std::string> expected_answers, recorded;
  for (const auto& row : rows) {
    expected_answers.push_back(row.answer);
    if (row.recorded) recorded.emplace_back(row.name);
  }
  EXPECT_EQ(answers, expected_answers);
  ASSERT_FALSE(events.empty());
  const auto* ended = events.back().get_if<HostEvent::SessionEnded>();
  ASSERT_TRUE(ended);
  std::vector<std::string> sent;
  for (const auto& r : ended->summary.sent) sent.push_back(r.name);
  EXPECT_EQ(sent, recorded);
  ASSERT_EQ(ended->summary.sent.size(), 2u);
  EXPECT_EQ(ended->summary.sent[0].size, 5u);
  EXPECT_EQ(ended->summary.sent[0].at, core::host::unix_now(rig.clock));
  EXPECT_EQ(ended->summary.sent[1].size, 0u);
}

}  // namespace
