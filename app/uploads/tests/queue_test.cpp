// The upload queue: its file ("recording-uploads.json"), the jobs' own rules and the entry that
// adds a finished team recording.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/program/app_state.hpp"
#include "app/uploads/queue.hpp"
#include "app/uploads/worker.hpp"
#include "testing/log_capture.hpp"
#include "testing/scratch_dir.hpp"

namespace {

using app::uploads::Job;
using app::uploads::Queue;
using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kMe = "me@example.org";

class UploadQueue : public tl_test::ScratchDir {
protected:
  void SetUp() override {
    ScratchDir::SetUp();
    app::account::Stored stored;
    stored.email = kMe;
    stored.token = "T0ken";
    state_ = std::make_shared<app::AppState>(app::AppPaths::in(dir_, std::nullopt), proto::SigningKey::generate(),
                                             app::Settings{}, std::move(stored));
    state_->uploads = std::make_shared<app::uploads::Uploads>();
    state_->uploads->host_name = [] { return std::string("desk-7"); };
    // No worker runs here (no client): the queue alone is looked at.
    state_->uploads->saver_sleep = [](std::stop_token, std::chrono::seconds) { return false; };
  }
  void TearDown() override {
    state_->uploads->stop();
    ScratchDir::TearDown();
  }
  fs::path file() const { return state_->uploads_path; }

  void meta(const std::string& id, app::RecordingMeta m) { state_->recording_meta.lock()->emplace(id, std::move(m)); }
  app::RecordingMeta team_recording(const std::string& name) {
    return {.team = 12, .path = dir_ / name, .account = kMe, .peer_id = 123456789, .opened = 990, .started = 1000,
            .upload = true};
  }
  std::vector<Job> queued() { return state_->uploads->queue.lock()->jobs; }

  std::shared_ptr<app::AppState> state_;
};

TEST_F(UploadQueue, MissingFileLoadsEmptyAndFirstSaveMakesItOwnerOnly) {
  Queue q;
  ASSERT_TRUE(q.ensure_loaded(file()));
  EXPECT_TRUE(q.jobs.empty());
  EXPECT_FALSE(fs::exists(file()));
  q.add(Job::make(dir_ / "a.webm", 10, 1, "", 5, 6, "desk"));
  ASSERT_TRUE(q.persist(file()));
  EXPECT_FALSE(q.dirty);
  EXPECT_EQ(mode(file()), 0600u);
  auto back = app::uploads::from_text(read(file()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, q.jobs);
  // Every key in its place, absent values as null.
  const auto text = read(file());
  EXPECT_LT(text.find("\"local\""), text.find("\"owner\""));
  EXPECT_LT(text.find("\"restart\""), text.find("\"reconcile\""));
  EXPECT_NE(text.find("\"remote\": null"), std::string::npos);
}

TEST_F(UploadQueue, UnreadableFileIsNeverOverwrittenAndLaterJobsStayInMemory) {
  // A job without "size".
  const std::string broken = R"([{"local":"/r/a.webm","deviceName":"d","peerId":1,"peerName":"","started":1,"ended":2,"ext":"webm"}])";
  put(file(), broken);
  LogCapture log;
  meta("r1", team_recording("one.webm"));
  app::uploads::queue_upload(*state_, "r1", 4096);
  EXPECT_TRUE(log.contains("[uploads] queue " + file().string() + " not read: missing \"size\""));
  EXPECT_TRUE(log.contains("[uploads] queue not saved (kept, tried again): queue_unreadable"));
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_EQ(queued()[0].local, dir_ / "one.webm");
  {
    auto q = state_->uploads->queue.lock();
    EXPECT_FALSE(q->loaded);
    EXPECT_TRUE(q->dirty);
    EXPECT_EQ(q->persist(file()).error().message(), "queue_unreadable");
  }
  EXPECT_EQ(read(file()), broken);
}

TEST_F(UploadQueue, UnreadableTextsMakeTheWholeFileUnreadable) {
  const std::string job = R"({"local":"/r/a.webm","deviceName":"d","peerId":1,"peerName":"","started":1,"ended":2,"ext":"webm","size":3)";
  struct Case {
    const char* name;
    std::string text;
    bool readable;
  };
  const Case cases[] = {
      {"whole", "[" + job + "}]", true},
      {"extra keys and missing optional ones", "[" + job + R"(,"later":true})" + "]", true},
      {"key twice", "[" + job + R"(,"size":4})" + "]", false},
      {"wrong type", "[" + job + R"(,"remote":"7"})" + "]", false},
      {"trailing text", "[" + job + "}] x", false},
      {"object, not array", job + "}", false},
  };
  for (const auto& c : cases) {
    auto jobs = app::uploads::from_text(c.text);
    EXPECT_EQ(jobs.has_value(), c.readable) << c.name;
    if (jobs && c.readable) {
      EXPECT_EQ((*jobs)[0].key, "") << c.name;
      EXPECT_FALSE((*jobs)[0].reconcile) << c.name;
      EXPECT_FALSE((*jobs)[0].cleanup) << c.name;
    }
  }
}

TEST_F(UploadQueue, NewJobsTakeExtensionEndAndKey) {
  const auto upper = Job::make("/r/X.MP4", 1, 1, "", 100, 50, "d");
  EXPECT_EQ(upper.ext, "webm");
  EXPECT_EQ(upper.ended, 100u);
  EXPECT_EQ(Job::make("/r/x.mp4", 1, 1, "", 100, 150, "d").ext, "mp4");
  EXPECT_EQ(Job::make("/r/.mp4", 1, 1, "", 100, 150, "d").ext, "webm");
  EXPECT_NE(app::uploads::new_key(), app::uploads::new_key());
}

TEST_F(UploadQueue, MissingPartsAndCompletion) {
  Job job = Job::make("/r/a.webm", 10u << 20, 1, "", 1, 2, "d");
  job.part_size = 4u << 20;
  job.parts = {{1, "\"a\""}, {3, "\"c\""}};
  EXPECT_EQ(job.missing_parts(), std::vector<std::uint32_t>{2});
  job.remote = 7;
  job.kind = "s3";
  EXPECT_FALSE(job.completion_open());
  job.parts.emplace_back(2, "\"b\"");
  EXPECT_TRUE(job.completion_open());
  job.parts.clear();
  EXPECT_FALSE(job.completion_open());  // no part stored
  job.kind = "azure";
  job.size = 0;
  EXPECT_FALSE(job.completion_open());
}

TEST_F(UploadQueue, OnlyMarkedTeamRecordingsWithAccountAndBytesAreQueued) {
  struct Case {
    const char* name;
    std::optional<app::RecordingMeta> meta;
    std::uint64_t size;
  };
  auto no_account = team_recording("b.webm");
  no_account.account.reset();
  auto not_marked = team_recording("c.webm");
  not_marked.upload = false;
  const Case cases[] = {
      {"no meta", std::nullopt, 10}, {"no account", no_account, 10}, {"empty file", team_recording("d.webm"), 0},
      {"not marked", not_marked, 10}};
  for (const auto& c : cases) {
    if (c.meta) meta("x", *c.meta);
    app::uploads::queue_upload(*state_, "x", c.size);
    EXPECT_TRUE(queued().empty()) << c.name;
    EXPECT_TRUE(state_->recording_meta.lock()->empty()) << c.name;  // the metadata is dropped
  }
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(UploadQueue, QueuedJobTakesPeerNameNearestTheListsEnd) {
  {
    auto list = state_->history.lock();
    auto entry = [](std::uint64_t id, app::history::Direction d, std::uint64_t peer, std::string name) {
      app::history::Entry e;
      e.id = id;
      e.direction = d;
      e.peer_id = peer;
      e.peer_name = std::move(name);
      return e;
    };
    // Newest first.
    list->push_back(entry(4, app::history::Direction::outgoing, 123456789, "newest"));
    list->push_back(entry(3, app::history::Direction::outgoing, 555, "other device"));
    list->push_back(entry(2, app::history::Direction::outgoing, 123456789, "oldest"));
    list->push_back(entry(1, app::history::Direction::incoming, 123456789, "incoming"));
  }
  meta("r1", team_recording("one.webm"));
  app::uploads::queue_upload(*state_, "r1", 4096);
  auto jobs = queued();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].peer_name, "oldest");
  EXPECT_EQ(jobs[0].owner, kMe);
  EXPECT_EQ(jobs[0].team, 12);
  EXPECT_EQ(jobs[0].opened, 990u);
  EXPECT_EQ(jobs[0].device_name, "desk-7");
  EXPECT_EQ(jobs[0].size, 4096u);
  // Saved at once; the same recording queued again changes nothing but is saved again.
  auto on_disk = app::uploads::from_text(read(file()));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(*on_disk, jobs);
  meta("r2", team_recording("one.webm"));
  app::uploads::queue_upload(*state_, "r2", 999);
  EXPECT_EQ(queued(), jobs);
}

}  // namespace
