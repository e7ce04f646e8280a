// The manifest check and the package download against release-lab on loopback.
#include "app/updater/download.hpp"

#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "app/account/client.hpp"
#include "app/updater/tests/update_signer.hpp"
#include "base/runtime.hpp"
#include "testing/scratch_dir.hpp"
#include "tools/release-lab/lab.hpp"

namespace {

using tools::release_lab::Fault;

constexpr const char* manifest_path = "/release/latest/update-linux-x86_64.json";
constexpr const char* package_path = "/pkg/tessaline-2.2.0.AppImage";

class UpdateDownload : public tl_test::ScratchDir {
protected:
  void SetUp() override {
    ScratchDir::SetUp();
    signer_.emplace(dir_ / "keys");
    signer_->make_key("release");
    signer_->make_key("other");
    lab_.emplace(dir_ / "site");
    ASSERT_TRUE(lab_->start());
    put(dir_ / "ca.pem", lab_->ca_pem());
    app::account::ClientSettings trusting_lab;
    trusting_lab.ca_file = (dir_ / "ca.pem").string();
    auto client = app::account::Client::create(runtime_.executor(), trusting_lab);
    ASSERT_TRUE(client);
    settings_.client = std::move(*client);
    settings_.manifest_timeout = std::chrono::seconds(5);
    settings_.package_timeout = std::chrono::seconds(5);
    publish(package_, signer_->sign(package_, "tessaline 2.2.0 linux-x86_64"));
  }
  void TearDown() override {
    settings_.client.reset();
    lab_.reset();
    ScratchDir::TearDown();
  }

  // Puts `bytes` at the package path and a manifest for them, with `signature` and the given
  // size and address (defaults: the bytes' size, the lab's package address).
  void publish(const std::string& bytes, const std::string& signature, std::optional<std::uint64_t> size = {},
               std::optional<std::string> url = {}) {
    put(dir_ / "site" / std::string(package_path).substr(1), bytes);
    nlohmann::json m = {{"version", "2.2.0"},
                        {"url", url.value_or(lab_->base_url() + package_path)},
                        {"size", size.value_or(bytes.size())},
                        {"signature", signature}};
    put(dir_ / "site" / std::string(manifest_path).substr(1), m.dump());
  }

  template <typename T>
  T wait(base::Task<T> task) {
    return asio::co_spawn(runtime_.executor(), std::move(task), asio::use_future).get();
  }

  base::Result<std::optional<app::updater::Release>> check(const std::string& ours = "2.1.0") {
    return wait(app::updater::check(lab_->base_url() + manifest_path, ours, settings_));
  }

  base::Result<std::string> fetch() {
    auto r = check();
    EXPECT_TRUE(r && r->has_value()) << (r ? "no release" : r.error().message());
    if (!r || !r->has_value()) return base::fail("no release");
    return wait(app::updater::download(**r, signer_->key("release"), settings_));
  }

  std::optional<tl_test::UpdateSigner> signer_;
  std::optional<tools::release_lab::Lab> lab_;
  app::updater::FetchSettings settings_;
  base::Runtime runtime_{2, 1};
  const std::string package_ = "#!/bin/sh\necho \"$@\" > marker\n" + std::string(300'000, '#');
};

TEST_F(UpdateDownload, FetchesAndChecksANewerPackage) {
  auto got = fetch();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, package_);
  auto seen = lab_->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, manifest_path);
  EXPECT_EQ(seen[1].target, package_path);
  for (const auto& s : seen) EXPECT_EQ(s.headers.at("user-agent"), "tessaline-updater/1");
  EXPECT_EQ(seen[1].headers.at("accept"), "application/octet-stream");

  for (const char* ours : {"2.2.0", "2.3.0"}) {
    auto r = check(ours);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->has_value()) << ours;
  }
}

TEST_F(UpdateDownload, ReportsAManifestTheServerWillNotGive) {
  struct Case {
    const char* name;
    Fault fault;
    const char* why;
  } cases[] = {
      {"404", Fault::answer(404), "HTTP 404"},
      {"500", Fault::answer(500), "HTTP 500"},
      {"302 to https", Fault::redirect_to("https://127.0.0.1:1/x.json"), "HTTP 302"},
      {"truncated", Fault::truncated(), "Transferred a partial file"},
  };
  for (const auto& c : cases) {
    lab_->fault(manifest_path, c.fault);
    auto r = check();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message().starts_with("check https://127.0.0.1:")) << r.error().message();
    EXPECT_NE(r.error().message().find(c.why), std::string::npos) << c.name << ": " << r.error().message();
  }
  lab_->clear_faults();
  // A package announced above 512 MiB is refused before anything of it is asked for.
  publish(package_, signer_->sign(package_, "tessaline 2.2.0 linux-x86_64"), 600ull << 20);
  lab_->clear_requests();
  auto huge = check();
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().message().find("package of 629145600 bytes"), std::string::npos) << huge.error().message();
  ASSERT_EQ(lab_->requests().size(), 1u);
  EXPECT_EQ(lab_->requests()[0].target, manifest_path);
  lab_->clear_requests();
  auto plain = wait(app::updater::check("http://127.0.0.1:" + std::to_string(lab_->port()) + manifest_path, "2.1.0", settings_));
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().message().find("not an https address"), std::string::npos) << plain.error().message();
  EXPECT_TRUE(lab_->requests().empty());
}

TEST_F(UpdateDownload, RefusesEveryBadPackage) {
  std::string flipped = package_;
  flipped[1000] ^= 0x20;
  const std::string good_sig = signer_->sign(package_, "tessaline 2.2.0 linux-x86_64");
  const std::string http_url = "http://127.0.0.1:" + std::to_string(lab_->port()) + package_path;
  struct Case {
    const char* name;
    std::string bytes;
    std::string signature;
    std::optional<std::uint64_t> size;
    std::optional<Fault> fault;
    const char* why;
  } cases[] = {
      {"bad signature", package_, signer_->sign("something else", "tessaline 2.2.0 linux-x86_64"), {}, {},
       "does not match the data"},
      {"another key", package_, signer_->sign(package_, "tessaline 2.2.0 linux-x86_64", "other"), {}, {},
       "made with another key"},
      {"one flipped byte", flipped, good_sig, {}, {}, "does not match the data"},
      {"an older version's comment", package_, signer_->sign(package_, "tessaline 2.1.0 linux-x86_64"), {}, {},
       "trusted comment \"tessaline 2.1.0 linux-x86_64\""},
      {"more than announced", package_, good_sig, package_.size() - 1, {}, "larger than 300028 bytes"},
      {"less than announced", package_, good_sig, package_.size() + 1, {}, "package of 300029 bytes where 300030"},
      {"404", package_, good_sig, {}, Fault::answer(404), "HTTP 404"},
      {"302 to http", package_, good_sig, {}, Fault::redirect_to(http_url), "HTTP 302"},
      {"truncated", package_, good_sig, {}, Fault::truncated(), "partial file"},
  };
  for (const auto& c : cases) {
    lab_->clear_faults();
    publish(c.bytes, c.signature, c.size);
    if (c.fault) lab_->fault(package_path, *c.fault);
    auto got = fetch();
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().message().starts_with("download 2.2.0: ")) << c.name << ": " << got.error().message();
    EXPECT_NE(got.error().message().find(c.why), std::string::npos) << c.name << ": " << got.error().message();
  }
}

TEST_F(UpdateDownload, RefusesAPlainHttpPackageAndAStalledOne) {
  auto r = check();
  ASSERT_TRUE(r && r->has_value());
  auto release = **r;
  release.url = "http://127.0.0.1:" + std::to_string(lab_->port()) + package_path;
  lab_->clear_requests();
  auto plain = wait(app::updater::download(release, signer_->key("release"), settings_));
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().message().find("not an https address"), std::string::npos) << plain.error().message();
  EXPECT_TRUE(lab_->requests().empty());

  settings_.package_timeout = std::chrono::milliseconds(500);
  lab_->fault(package_path, Fault::stalled());
  auto stalled = wait(app::updater::download(**r, signer_->key("release"), settings_));
  ASSERT_FALSE(stalled);
  EXPECT_NE(stalled.error().message().find("Timeout was reached"), std::string::npos) << stalled.error().message();
}

}  // namespace
