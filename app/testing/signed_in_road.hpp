// The viewer's account on a road: account-lab on loopback, trusted by the program in this process
// through its test settings, and an account store that holds a token, so the viewer is signed in
// from its start. The lab's paths are scripted by each test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/account/store.hpp"
#include "app/shell/config.hpp"
#include "tools/account-lab/lab.hpp"

namespace road {

struct SignedIn {
  // Starts the lab, writes its authority into HOME, points this process's programs at the lab
  // and stores `email` and `token` as the signed-in account. False when a step fails.
  bool start(const std::string& email, const std::string& token) {
    namespace fs = std::filesystem;
    if (!lab.start()) return false;
    const fs::path ca = fs::path(std::getenv("HOME")) / "account-ca.pem";
    if (!(std::ofstream(ca) << lab.ca_pem())) return false;
    ::setenv("TESSALINE_TEST_ACCOUNT_SERVER", lab.base_url().c_str(), 1);
    ::setenv("TESSALINE_TEST_ACCOUNT_CA", ca.c_str(), 1);
    app::account::Stored signed_in;
    signed_in.email = email;
    signed_in.token = token;
    return static_cast<bool>(
        app::account::save(fs::path(std::getenv("XDG_CONFIG_HOME")) / app::shell::identifier / "account.json", signed_in));
  }

  // Whether the lab received a request for `target` with the bearer token `token`.
  [[nodiscard]] bool asked_with(const std::string& target, const std::string& token) const {
    for (const auto& r : lab.requests())
      if (r.target == target && r.headers.count("authorization") && r.headers.at("authorization") == "Bearer " + token)
        return true;
    return false;
  }

  tools::account_lab::Lab lab;
};

}  // namespace road
