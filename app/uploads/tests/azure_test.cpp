// Block-blob uploads: the block ids, the query escape, the block list document, and the steps
// against account-lab's own blob endpoint, whose answers the tests script.
#include "app/uploads/tests/blob_rig.hpp"

namespace {

using app::uploads::block_id;
using app::uploads::block_list_xml;
using json = nlohmann::json;

TEST(AzureBlocks, IdsAreBase64OfTheZeroPaddedNumber) {
  EXPECT_EQ(block_id(1), "dGVzc2FsaW5lLTAwMDAwMDAx");
  EXPECT_EQ(block_id(12), "dGVzc2FsaW5lLTAwMDAwMDEy");
  for (std::uint32_t b : {1u, 9u, 4096u, 99'999'999u}) EXPECT_EQ(block_id(b).size(), 24u) << b;
  EXPECT_EQ(block_id(100'000'000), "dGVzc2FsaW5lLTEwMDAwMDAwMA==");
}

TEST(AzureBlocks, QueryValuesEscapeAllButTheUnreservedBytes) {
  EXPECT_EQ(app::uploads::query_value("+/="), "%2B%2F%3D");
  EXPECT_EQ(app::uploads::query_value("Az09-._~"), "Az09-._~");
  EXPECT_EQ(app::uploads::query_value("a b&\xc3\xa9"), "a%20b%26%C3%A9");
  EXPECT_EQ(app::uploads::query_value(""), "");
}

TEST(AzureBlocks, BlockListDocuments) {
  const std::string head = R"(<?xml version="1.0" encoding="utf-8"?>)";
  EXPECT_EQ(block_list_xml(0), head + "<BlockList></BlockList>");
  EXPECT_EQ(block_list_xml(2), head + "<BlockList><Latest>" + block_id(1) + "</Latest><Latest>" + block_id(2) +
                                   "</Latest></BlockList>");
}

TEST(AzureBlocks, OnlyAnInvalidBlockListErrorLosesTheBlocks) {
  struct Case {
    long status;
    const char* body;
    bool lost;
  };
  const Case cases[] = {
      {400, "<?xml version=\"1.0\"?><Error><Code>InvalidBlockList</Code><Message>x</Message></Error>", true},
      {400, "InvalidBlockList", false},
      {400, "<Code>InvalidBlobOrBlock</Code>", false},
      {404, "<Error><Code>InvalidBlockList</Code></Error>", false},
      {404, "", false},
      {500, "<Code>InvalidBlockList</Code>", false},
  };
  for (const auto& c : cases) EXPECT_EQ(app::uploads::azure_blocks_lost(c.status, c.body), c.lost) << c.body;
}

constexpr std::uint64_t kBlock = 1u << 20;

// The steps against the lab's blob endpoint at "/blobs/rec".
class LabBlobs : public tl_test::BlobSteps {
protected:
  void SetUp() override {
    BlobSteps::SetUp();
    tools::account_lab::serve_blob_endpoint(lab_, "/blobs/rec");
    grant_ = {{"url", lab_.base_url() + "/blobs/rec?sig=abc"}};
    recordings_.serve_kind("azure", [this](const auto&) { return grant_; });
  }
  // The requests to the blob: (target, headers).
  std::vector<tools::account_lab::Seen> blob_requests() {
    std::vector<tools::account_lab::Seen> out;
    for (auto& s : lab_.requests())
      if (s.target.starts_with("/blobs/")) out.push_back(std::move(s));
    return out;
  }
  // A job registered with the lab, as a failed grant leaves it.
  Job registered(std::uint64_t size) {
    Job job = job_of(size);
    recordings_.script_once("grant", {.status = 503, .body = R"({"error":"server_unreachable"})"});
    EXPECT_FALSE(run_steps(job));
    EXPECT_TRUE(job.remote);
    lab_.clear_requests();
    saved_.clear();
    return job;
  }

  json grant_;
  tools::account_lab::Recordings recordings_{lab_, storage_, kBlock};
};

TEST_F(LabBlobs, BlocksThenTheListThenTheCompletion) {
  Job job = job_of(2 * kBlock + 5);
  ASSERT_EQ(message(run_steps(job)), "ok");
  const auto seen = blob_requests();
  ASSERT_EQ(seen.size(), 4u);
  for (std::uint32_t b = 1; b <= 3; ++b) {
    EXPECT_EQ(seen[b - 1].target, "/blobs/rec?sig=abc&comp=block&blockid=" + app::uploads::query_value(block_id(b)));
    EXPECT_EQ(seen[b - 1].method, "PUT");
    EXPECT_EQ(seen[b - 1].body_size, b < 3 ? kBlock : 5u);
    EXPECT_EQ(seen[b - 1].body_digest, tools::account_lab::digest(content_.substr((b - 1) * kBlock, kBlock)));
  }
  EXPECT_EQ(seen[3].target, "/blobs/rec?sig=abc&comp=blocklist");
  EXPECT_EQ(seen[3].body, block_list_xml(3));
  EXPECT_EQ(seen[3].headers.at("content-type"), "application/xml");
  // No version in the grant: the default on both requests.
  for (const auto& s : seen) EXPECT_EQ(s.headers.at("x-ms-version"), "2022-11-02") << s.target;
  EXPECT_EQ(saved_blocks(), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_TRUE(job.committing);
  EXPECT_TRUE(job.reconcile);
  EXPECT_EQ(bodies("/complete"), std::vector<json>{json({{"parts", json::array()}, {"size", 2 * kBlock + 5}})});
}

TEST_F(LabBlobs, TheGrantsVersionAndBlockSizeAreUsed) {
  Job job = registered(kBlock);
  job.part_size = 0;
  grant_ = {{"url", lab_.base_url() + "/blobs/rec?sig=abc"}, {"version", "2025-01-05"}, {"partSize", kBlock / 2}};
  ASSERT_EQ(message(run_steps(job)), "ok");
  const auto seen = blob_requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& s : seen) EXPECT_EQ(s.headers.at("x-ms-version"), "2025-01-05") << s.target;
  EXPECT_EQ(job.part_size, kBlock / 2);
}

TEST_F(LabBlobs, FailuresOfTheBlocksAndTheList) {
  struct Case {
    const char* name;
    std::uint32_t blocks_before;  // of 3
    tools::account_lab::Script answer;
    const char* result;
    std::uint32_t blocks_after;
    bool committing_after;
  };
  using tools::account_lab::Script;
  const Case cases[] = {
      {"Put Block 404", 0, Script{.status = 404, .body = "<Error><Code>BlobNotFound</Code></Error>"}, "storage_http_404",
       0, false},
      {"Put Block 500 after two", 2, Script{.status = 500, .body = ""}, "storage_http_500", 2, false},
      {"list invalid", 3,
       Script{.status = 400, .body = "<?xml version=\"1.0\"?><Error><Code>InvalidBlockList</Code></Error>"},
       "storage_blocks_lost", 0, false},
      {"list 400 of another kind", 3, Script{.status = 400, .body = "InvalidBlockList"}, "storage_http_400", 3, true},
      {"list 404", 3, Script{.status = 404, .body = "<Code>InvalidBlockList</Code>"}, "storage_http_404", 3, true},
  };
  for (const auto& c : cases) {
    Job job = registered(3 * kBlock);
    job.blocks = c.blocks_before;
    lab_.script_once("/blobs/rec", c.answer);
    EXPECT_EQ(message(run_steps(job)), c.result) << c.name;
    EXPECT_EQ(job.blocks, c.blocks_after) << c.name;
    EXPECT_EQ(job.committing, c.committing_after) << c.name;
    EXPECT_FALSE(job.reconcile) << c.name;
    EXPECT_TRUE(bodies("/complete").empty()) << c.name;
    EXPECT_EQ(blob_requests().size(), 1u) << c.name;
  }
}

TEST_F(LabBlobs, GrantsTheStepsRefuse) {
  struct Case {
    const char* name;
    json grant;
    std::uint64_t size, part_size;
  };
  const Case cases[] = {
      {"no url", json::object(), kBlock, kBlock},
      {"url not a text", json{{"url", 5}}, kBlock, kBlock},
      {"not https", json{{"url", "http://127.0.0.1:1/blobs/rec?sig=abc"}}, kBlock, kBlock},
      {"a version that would add a header", json{{"url", lab_.base_url() + "/blobs/rec?s"}, {"version", "1\r\nx: y"}},
       kBlock, kBlock},
      {"block above 4000 MiB", json{{"url", lab_.base_url() + "/blobs/rec?s"}}, 1, (4000ull << 20) + 1},
      {"more than 50,000 blocks", json{{"url", lab_.base_url() + "/blobs/rec?s"}}, 50'001, 1},
      {"no block size for a non-empty file", json{{"url", lab_.base_url() + "/blobs/rec?s"}, {"partSize", 0}}, 1, 0},
  };
  for (const auto& c : cases) {
    Job job = registered(16);
    job.size = c.size;
    job.part_size = c.part_size;
    grant_ = c.grant;
    EXPECT_EQ(message(run_steps(job)), "server_error") << c.name;
    EXPECT_TRUE(blob_requests().empty()) << c.name;
    EXPECT_FALSE(job.committing) << c.name;
  }
  // Exactly 50,000 blocks is within the limit.
  Job job = registered(16);
  job.size = 50'000;
  job.part_size = 1;
  job.blocks = 50'000;
  grant_ = {{"url", lab_.base_url() + "/blobs/rec?sig=abc"}};
  EXPECT_EQ(message(run_steps(job)), "ok");
}

TEST_F(LabBlobs, ACommitOfUnknownOutcome) {
  struct Case {
    const char* code;
    bool committing;
    const char* result;
  };
  const Case cases[] = {
      {"storage_changed", true, "commit_unknown"},
      {"no_storage", true, "commit_unknown"},
      {"storage_changed", false, "storage_changed"},
      {"not_found", true, "not_found"},
  };
  for (const auto& c : cases) {
    Job job = registered(kBlock);
    job.blocks = 1;
    job.committing = c.committing;
    recordings_.script_once("grant", {.status = 409, .body = json{{"error", c.code}}.dump()});
    const auto r = run_steps(job);
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(r.error().layers().front().text, c.result) << c.code;
    EXPECT_TRUE(blob_requests().empty()) << c.code;
  }
}

TEST_F(LabBlobs, ACommittedBlobIsOnlyCompleted) {
  Job job = registered(kBlock);
  job.blocks = 1;
  job.committing = true;
  job.reconcile = true;
  ASSERT_EQ(message(run_steps(job)), "ok");
  EXPECT_TRUE(blob_requests().empty());
  EXPECT_TRUE(bodies("/grant").empty());
  EXPECT_EQ(bodies("/complete"), std::vector<json>{json({{"parts", json::array()}, {"size", kBlock}})});
}

TEST_F(LabBlobs, AnUnsavedCommitSendsNothing) {
  Job job = registered(kBlock);
  job.blocks = 1;
  save_ok_ = false;
  EXPECT_EQ(message(run_steps(job)), "queue_unsaved");
  EXPECT_TRUE(blob_requests().empty());
}

}  // namespace
