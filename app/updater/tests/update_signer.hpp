// Test helper: minisign key pairs made by the minisign tool in a folder, and signatures made by
// it over given bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/updater/minisign.hpp"

namespace tl_test {

class UpdateSigner {
public:
  explicit UpdateSigner(std::filesystem::path folder) : dir_(std::move(folder)) {
    std::filesystem::create_directories(dir_);
  }

  // Makes the key pair `name` (no password).
  void make_key(const std::string& name) const {
    const auto cmd = "minisign -G -W -p " + (dir_ / (name + ".pub")).string() + " -s " + (dir_ / (name + ".key")).string() +
                     " >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  // The ".minisig" text over `data` by key `name` with trusted comment `comment`; `legacy` makes
  // the "Ed" form.
  std::string sign(const std::string& data, const std::string& comment, const std::string& name = "release",
                   bool legacy = false) const {
    const auto file = dir_ / "signed";
    std::ofstream(file, std::ios::binary) << data;
    const auto sig = dir_ / "signed.minisig";
    std::filesystem::remove(sig);
    const auto cmd = std::string("minisign -S ") + (legacy ? "-l " : "") + "-s " + (dir_ / (name + ".key")).string() +
                     " -m " + file.string() + " -x " + sig.string() + " -t '" + comment + "' >/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return read(sig);
  }

  [[nodiscard]] std::string public_text(const std::string& name = "release") const { return read(dir_ / (name + ".pub")); }

  [[nodiscard]] app::updater::PublicKey key(const std::string& name = "release") const {
    auto k = app::updater::PublicKey::parse(public_text(name));
    EXPECT_TRUE(k) << k.error().message();
    return k ? *k : app::updater::PublicKey{};
  }

  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

private:
  std::filesystem::path dir_;
};

}  // namespace tl_test
