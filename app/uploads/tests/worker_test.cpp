// The storage steps and the worker's bookkeeping against account-lab's team recordings and
// storage-lab, on a virtual clock.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

#include "app/account/client.hpp"
#include "app/account/store.hpp"
#include "app/program/app_state.hpp"
#include "app/testing/account_lab_fixture.hpp"
#include "app/uploads/steps.hpp"
#include "app/uploads/worker.hpp"
#include "tools/account-lab/recordings.hpp"
#include "testing/log_capture.hpp"
#include "testing/watched_clock.hpp"
#include "tools/storage-lab/lab.hpp"

extern char** environ;

namespace {

using app::uploads::Job;
using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kPart = 5u << 20;

class UploadSteps : public tl_test::AccountLabTest {
protected:
  void SetUp() override {
    AccountLabTest::SetUp();
    ASSERT_TRUE(storage_.start());
    put(dir_ / "storage-ca.pem", lab_.ca_pem() + storage_.ca_pem());
    settings_.ca_file = (dir_ / "storage-ca.pem").string();
  }
  void TearDown() override {
    storage_.stop();
    AccountLabTest::TearDown();
  }

  // A recording file of `size` bytes and its job.
  Job job_of(std::uint64_t size) {
    std::string bytes(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    const auto path = dir_ / "rec.webm";
    put(path, bytes);
    content_ = bytes;
    return Job::make(path, size, 123456789, "peer", 1000, 1100, "desk");
  }
  app::uploads::RequestFn request() {
    auto c = client(1.0);
    return [c](std::string method, std::string path, std::optional<json> body) -> base::Task<base::Result<json>> {
      app::account::Request r;
      r.method = std::move(method);
      r.path = std::move(path);
      r.token = "T0ken";
      r.body = std::move(body);
      co_return co_await c->call(std::move(r));
    };
  }
  base::Status run_steps(Job& job) {
    const app::uploads::StorageClient storage(settings_, pool_.get_executor());
    return wait(app::uploads::steps(storage, request(), save(), job, clock_));
  }
  app::uploads::Outcome run_job(Job& job) {
    const app::uploads::StorageClient storage(settings_, pool_.get_executor());
    return wait(app::uploads::run(job, storage, request(), save(), clock_));
  }
  app::uploads::SaveFn save() {
    return [this](const Job& j) {
      saved_.push_back(j);
      if (on_save_) on_save_();
      return true;
    };
  }
  static std::string code_of(const app::uploads::Outcome& o) {
    if (const auto* e = std::get_if<base::Error>(&o)) return e->message();
    if (const auto* n = std::get_if<app::uploads::NotUploaded>(&o)) return "not uploaded: " + n->code;
    return "uploaded";
  }
  // A grant answer for the parts `numbers` of the lab's recording `r`, in that order.
  std::string grant_of(const tools::account_lab::Recordings::Recording& r, std::initializer_list<std::uint32_t> numbers) {
    json parts = json::array();
    for (auto n : numbers)
      parts.push_back({{"part", n},
                       {"url", storage_.presign_part(tools::account_lab::Recordings::bucket, r.object, r.upload, n, 2700s)}});
    return json{{"parts", parts}}.dump();
  }
  std::vector<json> bodies(const std::string& suffix) {
    std::vector<json> out;
    for (const auto& s : lab_.requests())
      if (s.target.ends_with(suffix)) out.push_back(json::parse(s.body));
    return out;
  }
  std::size_t part_puts() {
    std::size_t n = 0;
    for (const auto& s : storage_.requests()) n += s.part != 0;
    return n;
  }

  tools::storage_lab::Lab storage_;
  tools::account_lab::Recordings recordings_{lab_, storage_, kPart};
  app::uploads::StorageSettings settings_;
  asio::thread_pool pool_{2};
  base::VirtualClock clock_;
  std::vector<Job> saved_;
  std::function<void()> on_save_;
  std::string content_;
};

TEST_F(UploadSteps, WholeUploadStoresTheFileAndResumesWithoutResending) {
  Job job = job_of(12u << 20);  // 3 parts
  storage_.fault_next({.kind = tools::storage_lab::Fault::Kind::forbidden, .etag = {}});
  // The first part refused: 403 ends the call.
  storage_.clear_requests();
  auto first = run_steps(job);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "storage_http_403");
  EXPECT_TRUE(job.parts.empty());
  // Again: everything.
  ASSERT_TRUE(run_steps(job)) << "";
  ASSERT_EQ(job.parts.size(), 3u);
  ASSERT_EQ(recordings_.all().size(), 1u);
  EXPECT_EQ(recordings_.object(1), content_);
  const auto registered = bodies("/v1/team/recordings");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0]["key"], job.key);
  EXPECT_EQ(registered[0]["opened"], nullptr);
}

TEST_F(UploadSteps, StoredPartsAreNotAskedForAgain) {
  Job job = job_of(5 * kPart);
  // Registered, then a grant with nothing usable.
  recordings_.script_once("grant", {.status = 200, .body = json{{"parts", json::array()}}.dump()});
  auto none = run_steps(job);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "server_error");  // a grant with nothing usable
  job.parts = {{1, "\"x\""}, {2, "\"y\""}};
  lab_.clear_requests();
  (void)run_steps(job);
  const auto grants = bodies("/grant");
  ASSERT_FALSE(grants.empty());
  EXPECT_EQ(grants[0]["parts"], json({3, 4, 5}));
}

TEST_F(UploadSteps, OtherSchemesAreNeverRequested) {
  Job job = job_of(kPart);
  for (const char* url : {"http://127.0.0.1:1/x", "file:///etc/passwd", "ftp://127.0.0.1/x"}) {
    recordings_.script_once("grant",
                            {.status = 200, .body = json{{"parts", json::array({{{"part", 1}, {"url", url}}})}}.dump()});
    storage_.clear_requests();
    auto r = run_steps(job);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().message(), "server_error") << url;
    EXPECT_EQ(part_puts(), 0u) << url;
  }
}

TEST_F(UploadSteps, StorageRedirectsAreNotFollowed) {
  Job job = job_of(kPart);
  recordings_.script_once("grant", {.status = 200, .body = json{{"parts", json::array()}}.dump()});
  ASSERT_FALSE(run_steps(job));  // registered
  // Sent on to the part's own valid address, which would store it.
  const auto recording = recordings_.all().at(0);
  const auto address = storage_.presign_part(tools::account_lab::Recordings::bucket, recording.object,
                                             recording.upload, 1, 2700s);
  storage_.fault_next({.kind = tools::storage_lab::Fault::Kind::redirect, .etag = address});
  storage_.clear_requests();
  auto r = run_steps(job);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "storage_http_307");
  EXPECT_EQ(part_puts(), 1u);
  EXPECT_TRUE(job.parts.empty());
}

TEST_F(UploadSteps, PartSizesOutsideTheStoragesLimitsSendNothing) {
  struct Case {
    std::uint64_t part_size, size;
    const char* result;
  };
  const Case cases[] = {
      {kPart - 1, kPart, "server_error"},
      {(5ull << 30) + 1, 1, "server_error"},
      {kPart, kPart * 10'001, "server_error"},
  };
  for (const auto& c : cases) {
    Job job = job_of(16);
    job.size = c.size;
    job.remote = 9;
    job.kind = "s3";
    job.part_size = c.part_size;
    storage_.clear_requests();
    auto r = run_steps(job);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.result);
    EXPECT_EQ(part_puts(), 0u);
  }
}

TEST_F(UploadSteps, EtagsAndStatusesOfParts) {
  using Kind = tools::storage_lab::Fault::Kind;
  struct Case {
    const char* name;
    tools::storage_lab::Fault fault;
    const char* result;  // empty: success with `kept`
    const char* kept;
  };
  const Case cases[] = {
      {"quoted", {Kind::etag, "\"abc\""}, "", "\"abc\""},
      {"empty", {Kind::etag, ""}, "", ""},
      {"byte above 126", {Kind::etag, "\"a\xc3\xa9\""}, "storage_no_etag", ""},
      {"none", {Kind::no_etag, ""}, "storage_no_etag", ""},
      {"404", {Kind::no_such_upload, ""}, "storage_upload_gone", ""},
      {"403", {Kind::forbidden, ""}, "storage_http_403", ""},
  };
  for (const auto& c : cases) {
    Job job = job_of(kPart);
    storage_.fault_next(c.fault);
    auto r = run_steps(job);
    if (std::string(c.result).empty()) {
      ASSERT_FALSE(job.parts.empty()) << c.name;
      EXPECT_EQ(job.parts[0].second, c.kept) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.result) << c.name;
    }
  }
}

TEST_F(UploadSteps, RegistrationAnswers) {
  struct Case {
    const char* answer;
    bool ok;
  };
  const Case cases[] = {
      {R"({"id":7,"done":true})", true},
      {R"({"id":"7","kind":"s3","partSize":5242880})", false},
      {R"({"id":7.5,"kind":"s3","partSize":5242880})", false},
      {R"({"id":7,"kind":"tape","partSize":5242880})", false},
  };
  for (const auto& c : cases) {
    Job job = job_of(16);
    recordings_.script_once("register", {.status = 200, .body = c.answer});
    lab_.clear_requests();
    auto r = run_steps(job);
    EXPECT_EQ(r.has_value(), c.ok) << c.answer;
    if (!r) {
      EXPECT_EQ(r.error().message(), "server_error") << c.answer;
    }
    EXPECT_TRUE(bodies("/grant").empty()) << c.answer;
  }
}

TEST_F(UploadSteps, GrantsAskForTwentyMissingPartsAtATime) {
  Job job = job_of(45 * kPart);
  ASSERT_TRUE(run_steps(job));
  const auto grants = bodies("/grant");
  ASSERT_EQ(grants.size(), 3u);
  json expected[3] = {json::array(), json::array(), json::array()};
  for (std::uint32_t n = 1; n <= 45; ++n) expected[n <= 20 ? 0 : n <= 40 ? 1 : 2].push_back(n);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(grants[i]["parts"], expected[i]) << i;
  EXPECT_EQ(recordings_.object(1), content_);
}

TEST_F(UploadSteps, PartsGoInTheGrantsOrderEachOnce) {
  Job job = job_of(3 * kPart);
  recordings_.script_once("grant", {.status = 200, .body = json{{"parts", json::array()}}.dump()});
  ASSERT_FALSE(run_steps(job));  // registered, nothing granted
  const auto recording = recordings_.all().at(0);
  recordings_.script_once("grant", {.status = 200, .body = grant_of(recording, {3, 1, 3, 2})});
  storage_.clear_requests();
  lab_.clear_requests();
  ASSERT_TRUE(run_steps(job));
  EXPECT_EQ(part_puts(), 3u);
  std::vector<std::uint32_t> stored;
  for (const auto& [n, etag] : job.parts) stored.push_back(n);
  EXPECT_EQ(stored, (std::vector<std::uint32_t>{3, 1, 2}));
  const auto completed = bodies("/complete");
  ASSERT_EQ(completed.size(), 1u);
  std::vector<std::uint32_t> listed;
  for (const auto& p : completed[0]["parts"]) listed.push_back(p["part"].get<std::uint32_t>());
  EXPECT_EQ(listed, stored);
  EXPECT_EQ(completed[0]["size"], 3 * kPart);
  EXPECT_EQ(recordings_.object(recording.id), content_);
}

TEST_F(UploadSteps, AnEmptyRecordingIsCompletedAtOnce) {
  Job job = job_of(0);
  (void)run_steps(job);
  EXPECT_TRUE(bodies("/grant").empty());
  const auto completed = bodies("/complete");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0], json({{"parts", json::array()}, {"size", 0}}));
}

TEST_F(UploadSteps, AnOldGrantStopsAfterOnePart) {
  Job job = job_of(3 * kPart);
  // Every save (each stored part) takes the grant's life.
  on_save_ = [this] { clock_.advance(app::uploads::grant_life); };
  ASSERT_TRUE(run_steps(job));
  const auto grants = bodies("/grant");
  ASSERT_EQ(grants.size(), 3u);
  EXPECT_EQ(grants[0]["parts"], json({1, 2, 3}));
  EXPECT_EQ(grants[1]["parts"], json({2, 3}));
  EXPECT_EQ(grants[2]["parts"], json({3}));
  EXPECT_EQ(recordings_.object(1), content_);
}

TEST_F(UploadSteps, ADeletedFileEndsTheJob) {
  // Not registered: nothing is sent.
  Job job = job_of(kPart);
  fs::remove(job.local);
  lab_.clear_requests();
  EXPECT_EQ(code_of(run_job(job)), "not uploaded: file_gone");
  EXPECT_TRUE(lab_.requests().empty());
  // Registered: the server hears of it.
  job = job_of(kPart);
  recordings_.script_once("grant", {.status = 200, .body = json{{"parts", json::array()}}.dump()});
  ASSERT_FALSE(run_steps(job));
  ASSERT_TRUE(job.remote);
  fs::remove(job.local);
  lab_.clear_requests();
  EXPECT_EQ(code_of(run_job(job)), "not uploaded: file_gone");
  EXPECT_EQ(bodies("/fail"), std::vector<json>{json({{"error", "file_gone"}})});
  EXPECT_EQ(recordings_.all().at(0).failures, std::vector<std::string>{"file_gone"});
}

TEST_F(UploadSteps, AGoneUploadIsReportedAndStartedAfreshWithItsKey) {
  Job job = job_of(kPart);
  storage_.fault_next({.kind = tools::storage_lab::Fault::Kind::no_such_upload, .etag = {}});
  EXPECT_EQ(code_of(run_job(job)), "storage_upload_gone");
  EXPECT_EQ(bodies("/fail"), std::vector<json>{json({{"error", "storage_upload_gone"}})});
  EXPECT_FALSE(job.remote);
  EXPECT_FALSE(job.restart);
  EXPECT_TRUE(job.parts.empty());
  const auto key = job.key;
  EXPECT_EQ(code_of(run_job(job)), "uploaded");
  const auto registered = bodies("/v1/team/recordings");
  ASSERT_EQ(registered.size(), 2u);
  EXPECT_EQ(registered[0]["key"], key);
  EXPECT_EQ(registered[1]["key"], key);
}

// The worker in a program's state: the account signed in as `kMe`, time on the test's clock.
class UploadWorker : public UploadSteps {
protected:
  static constexpr const char* kMe = "me@example.org";
  void SetUp() override {
    UploadSteps::SetUp();
    app::account::Stored stored;
    stored.email = kMe;
    stored.token = "T0ken";
    state_ = std::make_shared<app::AppState>(app::AppPaths::in(dir_, std::nullopt), proto::SigningKey::generate(),
                                             app::Settings{}, std::move(stored));
    state_->client = client(1.0);
    state_->clock = &watched_;
    state_->uploads = std::make_shared<app::uploads::Uploads>();
    state_->uploads->storage = settings_;
    state_->uploads->blocking = pool_.get_executor();
    state_->uploads->host_name = [] { return std::string("desk"); };
  }
  void TearDown() override {
    wait(state_->background.stop());
    state_->uploads->stop();
    EXPECT_FALSE(state_->uploads_running.load());
    UploadSteps::TearDown();
  }
  void enqueue(Job job) {
    auto queue = state_->uploads->queue.lock();
    queue->ensure_loaded(state_->uploads_path);
    queue->add(std::move(job));
    ASSERT_TRUE(queue->persist(state_->uploads_path));
  }
  std::vector<Job> on_disk() {
    std::ifstream in(state_->uploads_path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto jobs = app::uploads::from_text(text);
    EXPECT_TRUE(jobs);
    return jobs ? *jobs : std::vector<Job>{};
  }

  tl_test::WatchedClock watched_{clock_};
  std::shared_ptr<app::AppState> state_;
};

TEST_F(UploadWorker, AQueuedRecordingIsStoredAndLeavesTheQueue) {
  Job job = job_of(12u << 20);
  state_->recording_meta.lock()->emplace(
      "r1", app::RecordingMeta{.team = 4, .path = job.local, .account = kMe, .peer_id = 123456789, .opened = 0,
                               .started = 1000, .upload = true});
  app::uploads::queue_upload(*state_, "r1", job.size);
  wait(state_->background.wait());
  ASSERT_EQ(recordings_.all().size(), 1u);
  const auto stored = recordings_.object(1);
  ASSERT_TRUE(stored);
  EXPECT_EQ(tools::storage_lab::sigv4::sha256_hex(*stored), tools::storage_lab::sigv4::sha256_hex(content_));
  EXPECT_TRUE(on_disk().empty());
  const auto registered = bodies("/v1/team/recordings");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0]["team"], 4);
  EXPECT_EQ(registered[0]["deviceName"], "desk");
}

TEST_F(UploadWorker, AnotherAccountsJobIsNeverTried) {
  Job job = job_of(kPart);
  job.owner = "someone@example.org";
  enqueue(job);
  lab_.clear_requests();
  app::uploads::spawn_uploads(*state_);
  for (int pass = 0; pass < 3; ++pass) {
    const auto until = clock_.now() + 30s;
    ASSERT_TRUE(tl_test::eventually([&] { return watched_.asked(until); })) << pass;
    clock_.advance(30s);
  }
  EXPECT_TRUE(lab_.requests().empty());
  EXPECT_TRUE(state_->uploads_running.load());
  EXPECT_EQ(on_disk().size(), 1u);
}

TEST_F(UploadWorker, AFinalCodeIsReportedAndEndsTheJob) {
  LogCapture log;
  Job job = job_of(kPart);
  job.owner = kMe;
  enqueue(job);
  recordings_.script_once("grant", {.status = 404, .body = json{{"error", "not_found"}}.dump()});
  app::uploads::spawn_uploads(*state_);
  wait(state_->background.wait());
  ASSERT_EQ(recordings_.all().size(), 1u);
  EXPECT_EQ(recordings_.all()[0].failures, std::vector<std::string>{"not_found"});
  EXPECT_TRUE(log.contains("[uploads] " + job.local.string() + " not uploaded: not_found"));
  EXPECT_TRUE(on_disk().empty());
  EXPECT_EQ(part_puts(), 0u);
}

// The worker as a program of its own, killed while part 3 of 3 hangs at the storage after part 2
// was saved, then started again: it goes on with part 3 alone.
TEST_F(UploadWorker, AKilledWorkerGoesOnWithoutSendingStoredPartsAgain) {
  Job job = job_of(12u << 20);
  job.owner = kMe;
  enqueue(job);
  app::account::Stored stored;
  stored.email = kMe;
  stored.token = "T0ken";
  stored.policy_for = kMe;
  stored.recording_upload = true;
  ASSERT_TRUE(app::account::save(state_->account_path, stored));
  using Kind = tools::storage_lab::Fault::Kind;
  storage_.fault_next({.kind = Kind::none, .etag = {}});
  storage_.fault_next({.kind = Kind::none, .etag = {}});
  storage_.fault_next({.kind = Kind::stall, .etag = {}});
  auto start = [&] {
    const std::string program = TL_UPLOAD_CHILD, folder = dir_.string(), origin = lab_.base_url();
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(folder.c_str()),
                            const_cast<char*>(origin.c_str()), settings_.ca_file.data(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    return pid;
  };
  const pid_t first = start();
  ASSERT_GT(first, 0);
  auto saved_parts = [&]() -> std::size_t {
    std::ifstream in(state_->uploads_path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto jobs = app::uploads::from_text(text);
    return jobs && jobs->size() == 1 ? (*jobs)[0].parts.size() : 0;
  };
  const bool reached = tl_test::eventually([&] { return saved_parts() == 2 && part_puts() == 3; });
  ::kill(first, SIGKILL);
  int status = 0;
  ::waitpid(first, &status, 0);
  ASSERT_TRUE(reached);
  const pid_t second = start();
  ASSERT_GT(second, 0);
  const bool ended = tl_test::eventually([&] { return ::waitpid(second, &status, WNOHANG) == second; });
  if (!ended) {
    ::kill(second, SIGKILL);
    ::waitpid(second, &status, 0);
  }
  ASSERT_TRUE(ended);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::map<std::uint32_t, int> puts;
  for (const auto& r : storage_.requests())
    if (r.part != 0) ++puts[r.part];
  EXPECT_EQ(puts, (std::map<std::uint32_t, int>{{1, 1}, {2, 1}, {3, 2}}));
  ASSERT_EQ(recordings_.all().size(), 1u);
  const auto object = recordings_.object(1);
  ASSERT_TRUE(object);
  EXPECT_EQ(tools::storage_lab::sigv4::sha256_hex(*object), tools::storage_lab::sigv4::sha256_hex(content_));
  EXPECT_TRUE(on_disk().empty());
}

TEST(UploadSettle, DelaysAttemptsAndGivingUp) {
  std::vector<std::string> sent;
  const app::uploads::RequestFn request = [&](std::string, std::string path,
                                              std::optional<json> body) -> base::Task<base::Result<json>> {
    sent.push_back(path + " " + body->dump());
    co_return json::object();
  };
  base::Runtime runtime{1, 1};
  auto settle = [&](Job& job, const std::string& error, std::uint64_t now) {
    return asio::co_spawn(runtime.executor(), app::uploads::settle(job, base::Error(error), request, now),
                          asio::use_future)
        .get();
  };
  Job job = Job::make("/r/a.webm", 10, 1, "", 1, 2, "d");
  EXPECT_TRUE(settle(job, "server_unreachable", 1000));
  EXPECT_EQ(job.attempts, 1u);
  EXPECT_EQ(job.next_try, 1120u);
  EXPECT_EQ(job.last_error, "server_unreachable");
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(settle(job, "signed_out", 2000));
    EXPECT_EQ(job.attempts, 1u);
    EXPECT_EQ(job.next_try, 2600u);
  }
  const std::string long_error(300, 'e');
  EXPECT_TRUE(settle(job, long_error, 3000));
  EXPECT_EQ(job.last_error, std::string(200, 'e'));
  // The codes are compared with the whole text: a long text that begins like one is counted.
  const auto attempts = job.attempts;
  EXPECT_TRUE(settle(job, "signed_out" + long_error, 4000));
  EXPECT_EQ(job.attempts, attempts + 1);
  EXPECT_EQ(job.last_error, ("signed_out" + long_error).substr(0, 200));
  // The sixth and later failures wait an hour; the 40th gives the job up (reported), no sooner
  // than 126,120 s after the first.
  std::uint64_t now = 0, first = 0;
  Job fresh = Job::make("/r/b.webm", 10, 1, "", 1, 2, "d");
  fresh.remote = 77;
  bool stays = true;
  for (std::uint32_t n = 1; stays; ++n) {
    now = std::max(now, fresh.next_try);
    if (n == 1) first = now;
    stays = settle(fresh, "server_error", now);
    if (n >= 6 && stays) {
      EXPECT_EQ(fresh.next_try, now + 3600);
    }
    if (stays) {
      ASSERT_LT(n, 40u);
    }
  }
  EXPECT_EQ(fresh.attempts, 40u);
  EXPECT_GE(now - first, 126'120u);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], R"(/v1/team/recordings/77/fail {"error":"given_up"})");
  // Only the completion left: kept, hourly.
  Job stored = fresh;
  stored.attempts = 39;
  stored.reconcile = true;
  EXPECT_TRUE(settle(stored, "server_error", 5000));
  EXPECT_EQ(stored.attempts, 40u);
  EXPECT_EQ(stored.next_try, 8600u);
}

}  // namespace
