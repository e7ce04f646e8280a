// Files in real sessions: host::start on rendezvous-lab with the session's file rows, and the
// real viewer (viewer::connect) over loopback QUIC. Uploads land in the host's folder, downloads
// in the viewer's downloads folder (HOME in a scratch folder); refusals and cancels are seen as
// the viewer's Transfer events and listings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <fstream>
#include <random>
#include <set>

#include "core/host/files/files_kit.hpp"
#include "core/host/session/session.hpp"
#include "testing/far_side_viewer.hpp"
#include "core/viewer/connect.hpp"
#include "base/runtime.hpp"
#include "testing/log_capture.hpp"
#include "testing/scratch_dir.hpp"

using namespace std::chrono_literals;
using core::host::HostEvent;
using proto::ViewerMsg;
using viewer_test::HostLab;
namespace fs = std::filesystem;
namespace tu = core::files::transfer_update;
namespace ev = core::viewer::event;

namespace {

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

void sparse(const fs::path& p, std::uint64_t size) {
  std::ofstream(p, std::ios::binary).close();
  fs::resize_file(p, size);
}

std::vector<fs::path> parts_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it)
    if (it->path().extension() == ".part") out.push_back(it->path());
  return out;
}

// A listing that waits until the test lets it go.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void pass() {
    std::unique_lock l(m);
    ++waiting;
    cv.wait(l, [&] { return open; });
  }
  void release() {
    std::lock_guard l(m);
    open = true;
    cv.notify_all();
  }
  int count() {
    std::lock_guard l(m);
    return waiting;
  }
};

class FilesSession : public tl_test::ScratchDir {
protected:
  void SetUp() override {
    tl_test::ScratchDir::SetUp();
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "config");
    fs::create_directories(dir_ / "host-files");
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    put(dir_ / "device.key", "not a real key");
  }

  fs::path host_dir() const { return dir_ / "host-in"; }
  fs::path viewer_dir() const { return dir_ / "home" / "Tessaline"; }

  std::shared_ptr<const core::host::SessionKit> kit() {
    auto k = std::make_shared<core::host::SessionKit>();
    k->macs = [] { return std::vector<core::wol::Mac>{}; };
    core::host::FilesParts parts;
    parts.dir = [d = host_dir()] { return d; };
    parts.refused = {dir_ / "device.key"};
    parts.list_dir = [gate = gate](const std::string& path) {
      if (path == "gated") gate->pass();
      return core::files::list_dir(path);
    };
    parts.io.free_space = [free = free_bytes](const fs::path& p) -> base::Result<std::optional<std::uint64_t>> {
      if (const auto n = free->load()) return std::optional<std::uint64_t>(n);
      return core::files::free_space(p);
    };
    k->parts = {core::host::files_part(std::move(parts))};
    return k;
  }

  // Connects the real viewer; with a password the session has every right, else the host's
  // user answers with `perms`.
  std::optional<core::viewer::ViewerHandle> connect(HostLab& lab, std::optional<proto::Permissions> perms) {
    core::viewer::ConnectOptions o;
    o.server = lab.server();
    o.name = "viewer";
    o.host_id = lab.id;
    o.identity = &viewer_key;
    o.stream = proto::StreamSettings{1080, 30, 8000};
    if (!perms) o.password = "secret";
    core::viewer::ConnectSeams s;
    s.session.executors = {lab.io.get_executor(), base::Runtime::shared().blocking_pool().get_executor()};
    // Only the session itself: no sound or video tasks beside it.
    s.session.mic_start = {};
    s.session.send_sound = {};
    s.session.play_sound = {};
    s.session.receive_video = {};
    s.session.stream_video = {};
    s.open_direct = core::viewer::route_open(viewer_test::real_timings());
    using Outcome = base::Result<core::viewer::ViewerHandle>;
    auto done = std::make_shared<std::promise<Outcome>>();
    auto f = done->get_future();
    auto body = [](base::Task<Outcome> t, std::shared_ptr<std::promise<Outcome>> out) -> base::Task<void> {
      out->set_value(co_await std::move(t));
    };
    asio::co_spawn(asio::make_strand(lab.io), body(core::viewer::connect(events, std::move(o), std::move(s)), done),
                   [done](std::exception_ptr e) {
                     if (e) done->set_exception(e);
                   });
    if (perms) {
      auto request = lab.next<HostEvent::Request>();
      if (!request) return std::nullopt;
      lab.handle->answer(request->request_id, *perms);
    }
    if (f.wait_for(60s) != std::future_status::ready) return std::nullopt;
    auto r = f.get();
    if (!r) {
      ADD_FAILURE() << r.error().message();
      return std::nullopt;
    }
    if (!lab.next<HostEvent::SessionStarted>()) return std::nullopt;
    return std::move(*r);
  }

  // Waits for the viewer's next event of type T; the others are kept in `seen`.
  template <typename T>
  std::optional<T> next(std::chrono::seconds limit = 60s) {
    std::optional<T> got;
    tl_test::eventually(
        [&] {
          while (auto e = events.try_recv()) {
            if (auto* t = std::get_if<T>(&*e)) {
              got = *t;
              return true;
            }
            if (auto* t = std::get_if<ev::Transfer>(&*e)) note_end(t->update);
            seen.push_back(std::move(*e));
          }
          return false;
        },
        limit);
    return got;
  }
  void note_end(const core::files::TransferUpdate& u) {
    if (std::holds_alternative<tu::Failed>(u)) failures.push_back(u);
    if (std::holds_alternative<tu::Finished>(u) || std::holds_alternative<tu::Failed>(u))
      ends.try_emplace(core::files::id_of(u), u);
  }
  // The end of transfer `id` (finished or failed), seen as a Transfer event.
  std::optional<core::files::TransferUpdate> end_of(std::uint32_t id) {
    auto it = ends.find(id);
    if (it != ends.end()) return it->second;
    for (;;) {
      auto t = next<ev::Transfer>();
      if (!t) return std::nullopt;
      note_end(t->update);
      if (auto it2 = ends.find(id); it2 != ends.end()) return it2->second;
    }
  }
  // Whether transfer `id` fails (at some point) with `reason`.
  bool fails_with(std::uint32_t id, const std::string& reason) {
    auto is = [&](const core::files::TransferUpdate& u) {
      auto* f = std::get_if<tu::Failed>(&u);
      return f && f->id == id && f->reason == reason;
    };
    for (const auto& u : failures)
      if (is(u)) return true;
    for (;;) {
      auto t = next<ev::Transfer>();
      if (!t) return false;
      note_end(t->update);
      if (is(t->update)) return true;
    }
  }
  std::string failure_of(std::uint32_t id) {
    auto e = end_of(id);
    if (!e) return "no end";
    if (auto* f = std::get_if<tu::Failed>(&*e)) return f->reason;
    return "finished";
  }

  void end_session(HostLab& lab, core::viewer::ViewerHandle& h, core::host::SessionSummary* summary = nullptr) {
    h.close();
    ASSERT_TRUE(next<ev::Closed>());
    auto ended = lab.next<HostEvent::SessionEnded>();
    ASSERT_TRUE(ended);
    if (summary) *summary = ended->summary;
    EXPECT_TRUE(lab.idle());
    // The handle's delayed close holds the connection for its 300 ms; it must let go before the
    // lab's io_context goes.
    std::this_thread::sleep_for(core::viewer::close_delay + 200ms);
  }

  LogCapture logs;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  // The free space the host's receiver reads; 0: the disk's own.
  std::shared_ptr<std::atomic<std::uint64_t>> free_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  proto::SigningKey viewer_key = proto::SigningKey::generate();
  core::viewer::EventSender events;
  std::vector<core::viewer::ViewerEvent> seen;
  std::map<std::uint32_t, core::files::TransferUpdate> ends;  // the first end of each id
  std::vector<core::files::TransferUpdate> failures;
};

TEST_F(FilesSession, UploadsAndADownloadLandWhole) {
  HostLab lab({.password = "secret", .hand_off = core::host::session_hand_off(kit())});
  ASSERT_NE(lab.id, 0u);
  auto h = connect(lab, std::nullopt);
  ASSERT_TRUE(h);

  const std::vector<std::pair<std::string, std::string>> files{
      {"empty.txt", ""}, {"one more.bin", random_bytes(65537, 1)}, {"photo.jpg", random_bytes(300'000, 2)}};
  std::vector<std::uint32_t> ids;
  for (const auto& [name, content] : files) {
    put(dir_ / "viewer-files" / name, content);
    ids.push_back(h->upload(dir_ / "viewer-files" / name));
  }
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3}));
  // The uploads run side by side: they may land in any order.
  std::map<std::string, HostEvent::FileReceived> received;
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto r = lab.next<HostEvent::FileReceived>();
    ASSERT_TRUE(r);
    received.emplace(r->name, *r);
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].first);
    ASSERT_TRUE(received.contains(files[i].first));
    EXPECT_EQ(received.at(files[i].first).path, (host_dir() / files[i].first).string());
    EXPECT_EQ(read(host_dir() / files[i].first), files[i].second);
    auto end = end_of(ids[i]);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, core::files::TransferUpdate(tu::Finished{ids[i], std::nullopt}));
  }

  // A download of a host file, with its updates.
  const auto report = random_bytes(200'000, 3);
  put(dir_ / "host-files" / "report.pdf", report);
  const auto id = h->download((dir_ / "host-files" / "report.pdf").string());
  EXPECT_EQ(id, 4u);
  std::vector<core::files::TransferUpdate> updates;
  for (;;) {
    auto t = next<ev::Transfer>();
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->upload);
    updates.push_back(t->update);
    if (std::holds_alternative<tu::Finished>(t->update) || std::holds_alternative<tu::Failed>(t->update)) break;
  }
  ASSERT_GE(updates.size(), 3u);
  EXPECT_EQ(updates.front(), core::files::TransferUpdate(tu::Started{id, "report.pdf", report.size()}));
  EXPECT_EQ(updates.back(), core::files::TransferUpdate(tu::Finished{id, viewer_dir() / "report.pdf"}));
  EXPECT_EQ(read(viewer_dir() / "report.pdf"), report);

  // The host's own key and its grant file are never sent, also through a link.
  fs::create_symlink(dir_ / "device.key", dir_ / "host-files" / "innocent.txt");
  const auto key = h->download((dir_ / "host-files" / "innocent.txt").string());
  EXPECT_EQ(failure_of(key), "not_allowed");
  EXPECT_FALSE(fs::exists(viewer_dir() / "innocent.txt"));

  core::host::SessionSummary summary;
  end_session(lab, *h, &summary);
  std::vector<std::pair<std::string, std::uint64_t>> landed, sent_up;
  for (const auto& r : summary.received) landed.emplace_back(r.name, r.size);
  for (const auto& [name, content] : files) sent_up.emplace_back(name, content.size());
  std::sort(landed.begin(), landed.end());
  std::sort(sent_up.begin(), sent_up.end());
  EXPECT_EQ(landed, sent_up);
  ASSERT_EQ(summary.sent.size(), 1u);  // the refused key was not sent
  EXPECT_EQ(summary.sent[0].name, "report.pdf");
  EXPECT_EQ(summary.sent[0].size, report.size());
}

// Twelve files dropped together: the host takes eight at a time, the viewer sends the others
// as places free up, and every one lands and is reported finished.
TEST_F(FilesSession, TwelveUploadsStartedTogetherAllLand) {
  HostLab lab({.password = "secret", .hand_off = core::host::session_hand_off(kit())});
  ASSERT_NE(lab.id, 0u);
  auto h = connect(lab, std::nullopt);
  ASSERT_TRUE(h);

  std::map<std::string, std::string> contents;
  std::vector<std::uint32_t> ids;
  for (unsigned i = 0; i < 12; ++i) {
    const auto name = fmt::format("photo-{}.jpg", i);
    contents[name] = random_bytes(1 << 20, 100 + i);
    put(dir_ / "viewer-files" / name, contents[name]);
  }
  for (const auto& [name, content] : contents) ids.push_back(h->upload(dir_ / "viewer-files" / name));
  for (const auto id : ids) {
    auto end = end_of(id);
    ASSERT_TRUE(end) << id;
    EXPECT_EQ(*end, core::files::TransferUpdate(tu::Finished{id, std::nullopt}));
  }
  EXPECT_EQ(failures, std::vector<core::files::TransferUpdate>{});
  std::set<std::string> received;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    auto r = lab.next<HostEvent::FileReceived>();
    ASSERT_TRUE(r);
    received.insert(r->name);
  }
  EXPECT_EQ(received.size(), contents.size());
  for (const auto& [name, content] : contents) EXPECT_EQ(read(host_dir() / name), content) << name;
  EXPECT_FALSE(logs.contains("too many transfers"));
  end_session(lab, *h);
}

// An upload the host refuses, at its start or at its end, is reported failed with the host's
// reason and never finished; nothing of it stays on the host.
TEST_F(FilesSession, AnUploadTheHostRefusesIsReportedFailed) {
  HostLab lab({.password = "secret", .hand_off = core::host::session_hand_off(kit())});
  ASSERT_NE(lab.id, 0u);
  auto h = connect(lab, std::nullopt);
  ASSERT_TRUE(h);

  struct Case {
    const char* what;
    const char* name;
    std::function<void()> prepare;
    const char* reason;
  };
  const std::vector<Case> cases{
      // Every free form of the name is taken: found only when the data is in.
      {"every name taken", "report.txt",
       [&] {
         fs::create_directories(host_dir());
         for (unsigned n = 1; n <= core::files::last_counter; ++n)
           std::ofstream(host_dir() / core::files::numbered_name("report.txt", n)).close();
       },
       "name taken"},
      // Found at its start, while the viewer sends.
      {"disk full", "video.mp4", [&] { free_bytes->store(1 << 20); }, "not enough disk space"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    put(dir_ / "viewer-files" / c.name, random_bytes(1 << 20, 7));
    const auto id = h->upload(dir_ / "viewer-files" / c.name);
    EXPECT_EQ(failure_of(id), c.reason);
    EXPECT_TRUE(parts_in(host_dir()).empty());
  }
  EXPECT_FALSE(fs::exists(host_dir() / "video.mp4"));
  core::host::SessionSummary summary;
  end_session(lab, *h, &summary);
  EXPECT_TRUE(summary.received.empty());
  for (const auto& [id, end] : ends) EXPECT_FALSE(std::holds_alternative<tu::Finished>(end)) << id;
}

TEST_F(FilesSession, LimitsAndRefusalsWithEveryRight) {
  HostLab lab({.password = "secret", .hand_off = core::host::session_hand_off(kit())});
  ASSERT_NE(lab.id, 0u);
  auto h = connect(lab, std::nullopt);
  ASSERT_TRUE(h);

  // Two listings run; a third is busy at once and is not counted.
  h->send(ViewerMsg::ListDir{"gated"});
  h->send(ViewerMsg::ListDir{"gated"});
  ASSERT_TRUE(tl_test::eventually([&] { return gate->count() == 2; }));
  h->send(ViewerMsg::ListDir{"/"});
  auto busy = next<ev::DirListing>();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->listing, (proto::DirListing{"/", std::nullopt, {}, std::string("busy")}));
  gate->release();
  for (int i = 0; i < 2; ++i) {
    auto listed = next<ev::DirListing>();
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->listing.path, "gated");
  }

  // Eight endless downloads run; a ninth and a running id are refused, a network path too.
  // A device is never sent: the endless file is a sparse one larger than the viewer's disk.
  sparse(dir_ / "host-files" / "endless.img", std::uint64_t{1} << 42);
  std::vector<std::uint32_t> endless;
  for (int i = 0; i < 8; ++i) endless.push_back(h->download((dir_ / "host-files" / "endless.img").string()));
  put(dir_ / "host-files" / "small.txt", "small");
  const auto ninth = h->download((dir_ / "host-files" / "small.txt").string());
  EXPECT_TRUE(fails_with(ninth, "too many transfers"));
  // (The viewer itself refused each endless file at its start, for want of room; the host goes
  // on sending it until cancelled.)
  h->send(ViewerMsg::Download{endless[2], (dir_ / "host-files" / "small.txt").string()});
  EXPECT_TRUE(fails_with(endless[2], "too many transfers"));
  for (auto id : endless) h->transfers()->cancel(id);
  const auto share = h->download("//server/share/a.txt");
  EXPECT_EQ(failure_of(share), "not_allowed");
  // Once they are cancelled a download is admitted again.
  const auto after = h->download((dir_ / "host-files" / "small.txt").string());
  auto end = end_of(after);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, core::files::TransferUpdate(tu::Finished{after, viewer_dir() / "small.txt"}));

  core::host::SessionSummary summary;
  end_session(lab, *h, &summary);
  EXPECT_EQ(summary.folders_browsed, 2u);
}

TEST_F(FilesSession, WithoutTheDownloadRightNothingIsListedOrSent) {
  HostLab lab({.password = "secret", .hand_off = core::host::session_hand_off(kit())});
  ASSERT_NE(lab.id, 0u);
  auto h = connect(lab, proto::Permissions{.control = true, .upload = true});
  ASSERT_TRUE(h);
  h->send(ViewerMsg::ListDir{""});
  auto refused = next<ev::DirListing>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->listing, (proto::DirListing{"", std::nullopt, {}, std::string("not_allowed")}));
  put(dir_ / "host-files" / "a.txt", "a");
  const auto id = h->download((dir_ / "host-files" / "a.txt").string());
  EXPECT_EQ(failure_of(id), "not_allowed");
  core::host::SessionSummary summary;
  end_session(lab, *h, &summary);
  EXPECT_EQ(summary.folders_browsed, 0u);
  EXPECT_TRUE(summary.sent.empty());
}

TEST_F(FilesSession, CancelNeedsNoUploadRightAndAnEndMidTransferLeavesNoPartFiles) {
  HostLab lab({.password = "secret", .hand_off = core::host::session_hand_off(kit())});
  ASSERT_NE(lab.id, 0u);
  auto h = connect(lab, proto::Permissions{.download = true});
  ASSERT_TRUE(h);
  sparse(dir_ / "host-files" / "big.iso", std::uint64_t{1} << 30);
  const auto id = h->download((dir_ / "host-files" / "big.iso").string());
  for (;;) {
    auto t = next<ev::Transfer>();
    ASSERT_TRUE(t);
    if (std::holds_alternative<tu::Progress>(t->update)) break;
  }
  h->transfers()->cancel(id);  // the host answers with Cancel
  EXPECT_EQ(failure_of(id), "cancelled");
  EXPECT_TRUE(parts_in(viewer_dir()).empty());

  // An upload without the right is refused by the host: nothing lands there.
  put(dir_ / "viewer-files" / "x.txt", "x");
  const auto up = h->upload(dir_ / "viewer-files" / "x.txt");
  EXPECT_EQ(failure_of(up), "not_allowed");
  EXPECT_FALSE(fs::exists(host_dir() / "x.txt"));

  // A second download is under way when the session ends.
  const auto second = h->download((dir_ / "host-files" / "big.iso").string());
  for (;;) {
    auto t = next<ev::Transfer>();
    ASSERT_TRUE(t);
    if (core::files::id_of(t->update) == second && std::holds_alternative<tu::Progress>(t->update)) break;
  }
  EXPECT_FALSE(parts_in(viewer_dir()).empty());
  end_session(lab, *h);
  EXPECT_TRUE(parts_in(viewer_dir()).empty());
}

TEST_F(FilesSession, AnUploadCutByTheSessionsEndLeavesNoPartFile) {
  HostLab lab({.password = "secret", .hand_off = core::host::session_hand_off(kit())});
  ASSERT_NE(lab.id, 0u);
  auto h = connect(lab, std::nullopt);
  ASSERT_TRUE(h);
  fs::create_directories(dir_ / "viewer-files");
  sparse(dir_ / "viewer-files" / "disk.img", std::uint64_t{1} << 30);
  const auto id = h->upload(dir_ / "viewer-files" / "disk.img");
  ASSERT_TRUE(tl_test::eventually([&] { return !parts_in(host_dir()).empty(); }));
  end_session(lab, *h);
  EXPECT_TRUE(parts_in(host_dir()).empty());
  EXPECT_FALSE(fs::exists(host_dir() / "disk.img"));
  // Flagged by the close; a send already waiting finds the session's writer gone instead.
  EXPECT_THAT(failure_of(id), testing::AnyOf("cancelled", "session closed"));
}

}  // namespace
