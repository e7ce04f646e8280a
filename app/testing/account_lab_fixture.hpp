// Test fixture: the account-lab on loopback, a runtime and an account client that trusts the
// lab's authority, with time-outs scaled by `scale`.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "app/account/client.hpp"
#include "base/runtime.hpp"
#include "testing/scratch_dir.hpp"
#include "tools/account-lab/lab.hpp"

namespace tl_test {

class AccountLabTest : public ScratchDir {
protected:
  void SetUp() override {
    ScratchDir::SetUp();
    ASSERT_TRUE(lab_.start());
    put(ca_file(), lab_.ca_pem());
  }
  void TearDown() override {
    client_.reset();
    lab_.stop();
    ScratchDir::TearDown();
  }

  [[nodiscard]] fs::path ca_file() const { return dir_ / "lab-ca.pem"; }
  app::account::ClientSettings lab_settings(double scale) const {
    app::account::ClientSettings s;
    s.origin = lab_.base_url();
    s.ca_file = ca_file().string();
    s.timeout_scale = scale;
    return s;
  }
  std::shared_ptr<app::account::Client>& client(double scale = 0.1) {
    if (!client_) {
      auto made = app::account::Client::create(runtime_.executor(), lab_settings(scale), runtime_.blocking_pool().get_executor());
      EXPECT_TRUE(made);
      client_ = std::move(*made);
    }
    return client_;
  }

  // Runs `task` on the runtime and waits for its result.
  template <typename T>
  T wait(base::Task<T> task) {
    auto f = asio::co_spawn(runtime_.executor(), std::move(task), asio::use_future);
    return f.get();
  }

  tools::account_lab::Lab lab_;
  base::Runtime runtime_{2, 1};
  std::shared_ptr<app::account::Client> client_;
};

}  // namespace tl_test
