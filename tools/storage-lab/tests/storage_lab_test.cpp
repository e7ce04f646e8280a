// storage-lab against the reference client library's S3 client (python3-boto3) and its own
// pre-signing and completion.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "testing/command.hpp"
#include "testing/paths.hpp"
#include "testing/scratch_dir.hpp"
#include "tools/storage-lab/lab.hpp"

namespace {

using tools::storage_lab::Lab;

class StorageLab : public tl_test::ScratchDir {
protected:
  void SetUp() override {
    ScratchDir::SetUp();
    ASSERT_TRUE(lab_.start());
    put(dir_ / "ca.pem", lab_.ca_pem());
    put(dir_ / "secret", lab_.credentials().secret_key + "\n");
  }
  std::string check(const std::string& phase, const std::string& extra = {}) {
    const auto script = tl_test::source_dir() / "tools/storage-lab/tests/boto3_check.py";
    return tl_test::output_of("/usr/bin/python3 '" + script.string() + "' " + lab_.base_url() + " '" +
                              (dir_ / "ca.pem").string() + "' " + lab_.credentials().access_key + " '" +
                              (dir_ / "secret").string() + "' " + phase + " '" + extra + "' 2>&1");
  }
  Lab lab_;
};

TEST_F(StorageLab, Boto3UploadsWithPresignedPartAndForgeriesAreRefused) {
  EXPECT_EQ(check("upload"), "ok\n");
  ASSERT_TRUE(lab_.object("team-recordings", "rec/one file.webm"));
  EXPECT_EQ(lab_.object("team-recordings", "rec/one file.webm")->size(), 5u * 1024 * 1024 + 13000);
}

TEST_F(StorageLab, ExpiredPresignedAddressIsRefused) {
  auto url = check("presign");
  ASSERT_TRUE(url.starts_with(lab_.base_url())) << url;
  url.pop_back();
  lab_.shift_clock(std::chrono::seconds(61));
  EXPECT_EQ(check("expired", url), "ok\n");
  ASSERT_FALSE(lab_.requests().empty());
  EXPECT_EQ(lab_.requests().back().status, 403u);
}

TEST_F(StorageLab, OwnPresignedPartsCompleteInOrderAndFaultsApply) {
  const auto upload = lab_.create_upload("b", "k");
  const auto url1 = lab_.presign_part("b", "k", upload, 1, std::chrono::seconds(600));
  const auto url2 = lab_.presign_part("b", "k", upload, 2, std::chrono::seconds(600));
  const auto curl = [&](const std::string& url, const std::string& body) {
    put(dir_ / "body", body);
    return tl_test::output_of("curl -s -o /dev/null -D - --cacert '" + (dir_ / "ca.pem").string() + "' -T '" +
                              (dir_ / "body").string() + "' '" + url + "'");
  };
  lab_.fault_next({.kind = tools::storage_lab::Fault::Kind::no_such_upload, .etag = {}});
  EXPECT_NE(curl(url1, "one").find(" 404"), std::string::npos);
  EXPECT_NE(curl(url1, "one").find("etag: \""), std::string::npos);
  EXPECT_NE(curl(url2, "two").find(" 200"), std::string::npos);
  auto parts = lab_.parts(upload);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_FALSE(lab_.complete("b", "k", upload, {{2, (*parts)[1].etag}, {1, (*parts)[0].etag}}));
  EXPECT_FALSE(lab_.complete("b", "k", upload, {{1, "\"0\""}, {2, (*parts)[1].etag}}));
  EXPECT_TRUE(lab_.complete("b", "k", upload, {{1, (*parts)[0].etag}, {2, (*parts)[1].etag}}));
  EXPECT_EQ(lab_.object("b", "k"), "onetwo");
}

}  // namespace
