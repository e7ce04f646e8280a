// The network share's copy end to end: an SMB server (smbd, on the loopback of a network
// namespace the test makes) exports a temporary folder, smbnetfs (FUSE, running in that
// namespace) mounts it here, and the upload steps copy recordings onto it as account-lab grants,
// finding the share through the real mount table. Needs root (network namespaces, FUSE mounts).
#include <sys/wait.h>

#include "app/account/store.hpp"
#include "app/program/app_state.hpp"
#include "app/uploads/share.hpp"
#include "app/uploads/tests/blob_rig.hpp"
#include "app/uploads/tests/samba_rig.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class SambaShare : public tl_test::BlobSteps {
protected:
  static void SetUpTestSuite() {
    unavailable_ = tl_test::SambaRig::unavailable();
    if (unavailable_.empty()) error_ = rig_.start();
  }
  static void TearDownTestSuite() { rig_.stop(); }
  static fs::path root() { return rig_.root(); }
  static fs::path on_server(const std::string& name) { return rig_.on_server("rec/" + name); }

  void SetUp() override {
    if (!unavailable_.empty()) GTEST_SKIP() << unavailable_;
    ASSERT_EQ(error_, "");
    BlobSteps::SetUp();
    // The lab numbers its recordings from 1 in every test: the share starts empty.
    fs::remove_all(rig_.on_server("rec"));
    recordings_.serve_kind("smb", [](const auto& r) {
      return json{{"id", r.id},
                  {"unixRoot", root().string()},
                  {"unixPath", (root() / "rec" / (r.object + ".webm")).string()}};
    }, true);
  }
  static inline tl_test::SambaRig rig_;
  static inline std::string unavailable_, error_;
  tools::account_lab::Recordings recordings_{lab_, storage_, 0};
};

TEST_F(SambaShare, ARecordingLandsWholeInTheSharesFolder) {
  Job job = job_of(9 * app::uploads::copy_buffer_size + 12345);
  ASSERT_EQ(message(run_steps(job)), "ok");
  const auto name = "rec-" + std::to_string(*job.remote) + ".webm";
  EXPECT_EQ(read(on_server(name)), content_);
  EXPECT_FALSE(fs::exists(on_server(name + ".partial")));
  EXPECT_TRUE(job.reconcile);
  EXPECT_EQ(bodies("/complete"),
            std::vector<json>{json({{"parts", json::array()}, {"size", 9 * app::uploads::copy_buffer_size + 12345}})});
}

// A partial file longer than the recording is emptied and the copy starts over, on a file system
// that refuses to truncate an open file.
TEST_F(SambaShare, ATooLongPartialFileIsStartedOver) {
  Job job = job_of(3 * app::uploads::copy_buffer_size);
  put(on_server("rec-1.webm.partial"), std::string(4 * app::uploads::copy_buffer_size, 'x'));
  ASSERT_EQ(message(run_steps(job)), "ok");
  EXPECT_EQ(read(on_server("rec-1.webm")), content_);
  EXPECT_FALSE(fs::exists(on_server("rec-1.webm.partial")));
}

// The worker as a program of its own, killed as it starts its third write to the partial file,
// then started again: it goes on at the partial file's length. The partial file's bytes are
// marked on the server in between, so the result shows what was kept.
TEST_F(SambaShare, AKilledCopyGoesOnAtThePartialFilesLength) {
  if (std::system("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  constexpr auto kBuffer = app::uploads::copy_buffer_size;
  Job job = job_of(5 * kBuffer + 7);
  job.owner = "me@example.org";
  const std::string name = "rec-1.webm";  // the lab's first recording
  const auto paths = app::AppPaths::in(dir_, std::nullopt);
  app::account::Stored stored;
  stored.email = job.owner;
  stored.token = "T0ken";
  stored.policy_for = job.owner;
  stored.recording_upload = true;
  ASSERT_TRUE(app::account::save(paths.account_path, stored));
  put(paths.uploads_path, app::uploads::to_text({job}));
  const std::string child = TL_UPLOAD_CHILD;
  const std::vector<std::string> worker{child, dir_.string(), lab_.base_url(), settings_.ca_file};
  std::vector<std::string> traced{"strace", "-f", "-qq", "-o", (dir_ / "trace.txt").string(), "-P",
                                  (root() / "rec" / (name + ".partial")).string(), "-e", "trace=write", "-e",
                                  "inject=write:signal=KILL:when=3"};
  traced.insert(traced.end(), worker.begin(), worker.end());
  pid_t first = tl_test::spawn_logged(traced, dir_ / "first.log");
  ASSERT_GT(first, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  // Two whole buffers reached the server; the third write never ran.
  const auto partial = on_server(name + ".partial");
  ASSERT_EQ(fs::file_size(partial), 2 * kBuffer) << read(dir_ / "first.log");
  EXPECT_FALSE(fs::exists(on_server(name)));
  EXPECT_TRUE(bodies("/complete").empty());
  const std::string marked(2 * kBuffer, 'M');
  put(partial, marked);

  pid_t second = tl_test::spawn_logged(worker, dir_ / "second.log");
  ASSERT_GT(second, 0);
  ASSERT_EQ(::waitpid(second, &status, 0), second);
  ASSERT_TRUE(WIFEXITED(status)) << read(dir_ / "second.log");
  EXPECT_EQ(WEXITSTATUS(status), 0) << read(dir_ / "second.log");
  EXPECT_EQ(read(on_server(name)), marked + content_.substr(2 * kBuffer));
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_EQ(bodies("/complete").size(), 1u);
}

}  // namespace
