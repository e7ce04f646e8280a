// Block-blob uploads into the Azure Storage emulator that the CTest fixture "azurite" runs on
// 127.0.0.1 (app/uploads/CMakeLists.txt), with account-lab granting signed blob addresses.
#include <random>

#include "app/uploads/tests/blob_rig.hpp"
#include "testing/paths.hpp"

namespace {

using app::uploads::block_id;
using json = nlohmann::json;
using tools::storage_lab::sigv4::sha256_hex;

constexpr std::uint64_t kMiB = 1u << 20;

class AzuriteBlobs : public tl_test::BlobSteps {
protected:
  void SetUp() override {
    BlobSteps::SetUp();
    const auto folder = tl_test::binary_dir() / "app" / "uploads" / "azurite";
    const auto port = read(folder / "port");
    if (port.empty()) GTEST_SKIP() << "the emulator is not running: ctest starts it (fixture \"azurite\")";
    put(dir_ / "cas.pem", lab_.ca_pem() + read(folder / "ca.pem"));
    settings_.ca_file = (dir_ / "cas.pem").string();
    blobs_.emplace("https://127.0.0.1:" + port, settings_.ca_file);
    container_ = "rec" + std::to_string(std::random_device{}());
    ASSERT_TRUE(blobs_->create_container(container_));
    recordings_.serve_kind("azure", [this](const auto& r) { return json{{"url", blobs_->blob_url(container_, r.object, "cw")}}; });
  }
  // The stored blob of recording `id`: its status and bytes.
  tools::account_lab::BlobAccount::Answer blob(std::int64_t id) {
    auto got = blobs_->send("GET", blobs_->blob_url(container_, "rec-" + std::to_string(id), "r"), "");
    EXPECT_TRUE(got);
    return got ? *got : tools::account_lab::BlobAccount::Answer{};
  }
  // The names of the committed blocks of recording `id`, in order.
  std::vector<std::string> committed(std::int64_t id) {
    auto got = blobs_->send("GET", blobs_->blob_url(container_, "rec-" + std::to_string(id), "r") +
                                       "&comp=blocklist&blocklisttype=committed", "");
    EXPECT_TRUE(got);
    std::vector<std::string> names;
    if (!got) return names;
    for (std::size_t at = 0; (at = got->body.find("<Name>", at)) != std::string::npos;) {
      const auto end = got->body.find("</Name>", at);
      names.push_back(got->body.substr(at + 6, end - at - 6));
      at = end;
    }
    return names;
  }
  // Puts block `b` of recording `id` with `bytes`, as an earlier try would have.
  void put_block(std::int64_t id, std::uint32_t b, const std::string& bytes) {
    const auto url = blobs_->blob_url(container_, "rec-" + std::to_string(id), "cw") + "&comp=block&blockid=" +
                     app::uploads::query_value(block_id(b));
    auto put = blobs_->send("PUT", url, bytes);
    ASSERT_TRUE(put);
    ASSERT_EQ(put->status, 201) << put->body;
  }
  // A job registered with the lab (its first grant refused) of `size` bytes in blocks of `block`.
  Job registered(std::uint64_t size, std::uint64_t block) {
    Job job = job_of(size);
    recordings_.script_once("grant", {.status = 503, .body = R"({"error":"server_unreachable"})"});
    EXPECT_FALSE(run_steps(job));
    EXPECT_TRUE(job.remote);
    job.part_size = block;
    saved_.clear();
    return job;
  }
  static std::vector<std::string> ids(std::uint32_t from, std::uint32_t to) {
    std::vector<std::string> out;
    for (auto b = from; b <= to; ++b) out.push_back(block_id(b));
    return out;
  }

  std::optional<tools::account_lab::BlobAccount> blobs_;
  std::string container_;
  tools::account_lab::Recordings recordings_{lab_, storage_, 16 * kMiB};
};

TEST_F(AzuriteBlobs, ARecordingIsStoredInBlocksAndCommitted) {
  Job job = job_of(40 * kMiB);
  ASSERT_EQ(message(run_steps(job)), "ok");
  EXPECT_EQ(saved_blocks(), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(committed(*job.remote), ids(1, 3));
  const auto stored = blob(*job.remote);
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(sha256_hex(stored.body), sha256_hex(content_));
  EXPECT_EQ(bodies("/complete"), std::vector<json>{json({{"parts", json::array()}, {"size", 40 * kMiB}})});
  // Committed: a later call only completes again.
  lab_.clear_requests();
  ASSERT_EQ(message(run_steps(job)), "ok");
  EXPECT_TRUE(bodies("/grant").empty());
  EXPECT_EQ(bodies("/complete").size(), 1u);
}

TEST_F(AzuriteBlobs, StoredBlocksAreNotSentAgain) {
  Job job = registered(5 * kMiB, kMiB);
  // Blocks 1 to 3 stored by an earlier try, here with bytes of their own.
  const auto earlier = bytes_of(3 * kMiB, 7);
  for (std::uint32_t b = 1; b <= 3; ++b) put_block(*job.remote, b, earlier.substr((b - 1) * kMiB, kMiB));
  job.blocks = 3;
  ASSERT_EQ(message(run_steps(job)), "ok");
  EXPECT_EQ(saved_blocks(), (std::vector<std::uint32_t>{4, 5}));
  EXPECT_EQ(committed(*job.remote), ids(1, 5));
  EXPECT_EQ(sha256_hex(blob(*job.remote).body), sha256_hex(earlier + content_.substr(3 * kMiB)));
}

TEST_F(AzuriteBlobs, BlocksTheBlobNeverHadAreStartedOver) {
  Job job = registered(5 * kMiB, kMiB);
  job.blocks = 3;
  EXPECT_EQ(message(run_steps(job)), "storage_blocks_lost");
  EXPECT_EQ(job.blocks, 0u);
  EXPECT_FALSE(job.committing);
  EXPECT_EQ(saved_.back().blocks, 0u);
  EXPECT_TRUE(bodies("/complete").empty());
  saved_.clear();
  ASSERT_EQ(message(run_steps(job)), "ok");
  EXPECT_EQ(saved_blocks(), (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(sha256_hex(blob(*job.remote).body), sha256_hex(content_));
}

TEST_F(AzuriteBlobs, AnEmptyRecordingIsAnEmptyBlob) {
  Job job = job_of(0);
  ASSERT_EQ(message(run_steps(job)), "ok");
  const auto stored = blob(*job.remote);
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.body, "");
  EXPECT_TRUE(committed(*job.remote).empty());
  EXPECT_TRUE(saved_blocks().empty());
}

}  // namespace
