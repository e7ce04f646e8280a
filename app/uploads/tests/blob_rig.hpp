// The upload steps of block-blob recordings against account-lab: a recording file, its job, and
// the steps run with the lab as the account server.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/account/client.hpp"
#include "app/testing/account_lab_fixture.hpp"
#include "app/uploads/azure.hpp"
#include "app/uploads/steps.hpp"
#include "tools/account-lab/blobs.hpp"
#include "tools/account-lab/recordings.hpp"
#include "tools/storage-lab/lab.hpp"

namespace tl_test {

class BlobSteps : public AccountLabTest {
protected:
  using Job = app::uploads::Job;
  using json = nlohmann::json;

  void SetUp() override {
    AccountLabTest::SetUp();
    settings_.ca_file = ca_file().string();
  }

  // Bytes of `size` that differ from block to block.
  static std::string bytes_of(std::uint64_t size, unsigned seed = 1) {
    std::string bytes(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(((i + seed) * 2654435761u) >> 13);
    return bytes;
  }
  // A recording file of `size` bytes and its job.
  Job job_of(std::uint64_t size) {
    content_ = bytes_of(size);
    const auto path = dir_ / "rec.webm";
    put(path, content_);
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
  app::uploads::SaveFn save() {
    return [this](const Job& j) {
      saved_.push_back(j);
      return save_ok_;
    };
  }
  base::Status run_steps(Job& job) {
    const app::uploads::StorageClient storage(settings_, pool_.get_executor());
    return wait(app::uploads::steps(storage, request(), save(), job, clock_));
  }
  static std::string message(const base::Status& s) { return s ? "ok" : s.error().message(); }
  // The numbers of blocks the saves counted, in order, each once.
  std::vector<std::uint32_t> saved_blocks() const {
    std::vector<std::uint32_t> out;
    for (const auto& j : saved_)
      if (j.blocks != 0 && (out.empty() || out.back() != j.blocks)) out.push_back(j.blocks);
    return out;
  }
  std::vector<json> bodies(const std::string& suffix) {
    std::vector<json> out;
    for (const auto& s : lab_.requests())
      if (s.target.ends_with(suffix)) out.push_back(json::parse(s.body));
    return out;
  }

  tools::storage_lab::Lab storage_;  // not started: block-blob recordings never use it
  app::uploads::StorageSettings settings_;
  asio::thread_pool pool_{2};
  base::VirtualClock clock_;
  std::vector<Job> saved_;
  bool save_ok_ = true;
  std::string content_;
};

}  // namespace tl_test
