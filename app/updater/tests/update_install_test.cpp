// The write probe and the replacement of the AppImage, on real folders (a read-only tmpfs
// mounted for the case that needs one).
#include "app/updater/install.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "app/updater/tests/update_signer.hpp"
#include "testing/command.hpp"
#include "testing/log_capture.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/unflushable_folder.hpp"

namespace {

namespace fs = std::filesystem;
using app::updater::Mode;

// Mounts made by this test process stay in a mount namespace of its own, gone with it.
bool update_private_mounts() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

class UpdateInstall : public tl_test::ScratchDir {
protected:
  std::vector<std::string> names_in(const fs::path& folder) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::ranges::sort(names);
    return names;
  }
  const std::string old_ = "#!/bin/sh\necho old > \"$(dirname \"$0\")/marker\"\n";
  const std::string new_ = "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/marker\"\n" + std::string(70'000, '#') + "\n";
};

TEST_F(UpdateInstall, ProbesTheAppImageFolder) {
  const auto writable = dir_ / "apps";
  const auto leftover = dir_ / "leftover";
  const auto readonly = dir_ / "readonly";
  for (const auto& d : {writable, leftover, readonly}) {
    fs::create_directories(d);
    put(d / "Tessaline.AppImage", old_);
  }
  const auto probe_name = fmt::format(".tessaline-update-{}", ::getpid());
  put(leftover / probe_name, "");
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_TRUE(update_private_mounts()) << std::strerror(errno);
    ASSERT_EQ(::mount("tmpfs", readonly.c_str(), "tmpfs", MS_RDONLY, "size=1m"), 0) << std::strerror(errno);
  }

  struct Case {
    const char* name;
    std::optional<fs::path> image;
    Mode mode;
  } cases[] = {
      {"no AppImage", std::nullopt, Mode::Manual},
      {"no folder", fs::path("Tessaline.AppImage"), Mode::Manual},
      {"a leftover probe", leftover / "Tessaline.AppImage", Mode::Manual},
      {"a writable folder", writable / "Tessaline.AppImage", Mode::Silent},
  };
  for (const auto& c : cases) EXPECT_EQ(app::updater::mode_for(c.image), c.mode) << c.name;
  if (root) {
    EXPECT_EQ(app::updater::mode_for(readonly / "Tessaline.AppImage"), Mode::Manual) << "a read-only tmpfs";
    ::umount(readonly.c_str());
  }
  EXPECT_EQ(names_in(writable), std::vector<std::string>{"Tessaline.AppImage"});
  EXPECT_EQ(names_in(leftover), (std::vector<std::string>{probe_name, "Tessaline.AppImage"}));

  // The running program's mode comes from APPIMAGE.
  ::setenv("APPIMAGE", (writable / "Tessaline.AppImage").c_str(), 1);
  EXPECT_EQ(app::updater::mode(), Mode::Silent);
  ::setenv("APPIMAGE", "", 1);
  EXPECT_EQ(app::updater::mode(), Mode::Manual);
  ::unsetenv("APPIMAGE");
  EXPECT_EQ(app::updater::mode(), Mode::Manual);
  EXPECT_EQ(app::updater::name_of(Mode::Silent), "Silent");
  EXPECT_EQ(app::updater::name_of(Mode::Manual), "Manual");
}

TEST_F(UpdateInstall, ReplacesTheFileWithAnExecutableCopy) {
  const auto image = dir_ / "apps" / "Tessaline.AppImage";
  put(image, old_);
  fs::permissions(image, fs::perms(0644));
  ASSERT_TRUE(app::updater::install_file(image, new_));
  EXPECT_EQ(read(image), new_);
  EXPECT_EQ(mode(image), 0755u);
  EXPECT_EQ(names_in(image.parent_path()), std::vector<std::string>{"Tessaline.AppImage"});
  // It runs as the program it replaced.
  tl_test::output_of(image.string() + " --hidden");
  EXPECT_EQ(read(image.parent_path() / "marker"), "--hidden\n");
}

// The new image is in place once the rename is done: a folder that cannot be flushed afterwards
// is logged and does not turn the install into a failure (the program would offer the update
// again while the new image already runs at the next start).
TEST_F(UpdateInstall, AFolderThatCannotBeFlushedAfterTheRenameStillInstalls) {
  const auto apps = dir_ / "apps";
  put(apps / "Tessaline.AppImage", old_);
  const int status = tl_test::in_unflushable_folder(apps, [this](const fs::path& d) {
    LogCapture log;
    if (!app::updater::install_file(d / "Tessaline.AppImage", new_)) return 11;
    return log.contains("[file] flushing the folder " + d.string() + " failed") ? 0 : 12;
  });
  ASSERT_EQ(status, 0) << "11: answered as failed; 12: the failed flush was not logged";
  EXPECT_EQ(read(apps / "Tessaline.AppImage"), new_);
  EXPECT_EQ(mode(apps / "Tessaline.AppImage"), 0755u);
  EXPECT_EQ(names_in(apps), std::vector<std::string>{"Tessaline.AppImage"});
}

TEST_F(UpdateInstall, LeavesEverythingAsItWasWhenItCannotInstall) {
  const auto apps = dir_ / "apps";
  // The AppImage turned into a non-empty folder after the download.
  const auto folder_image = apps / "Tessaline.AppImage";
  put(folder_image / "inside", "x");
  auto r = app::updater::install_file(folder_image, new_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(fmt::format("install {}: rename: ", folder_image.string())))
      << r.error().message();
  EXPECT_EQ(names_in(apps), std::vector<std::string>{"Tessaline.AppImage"});
  EXPECT_EQ(read(folder_image / "inside"), "x");

  // A folder nobody may create files in (a read-only mount: root may write anywhere else).
  if (::geteuid() != 0) GTEST_SKIP() << "the read-only mount needs root";
  const auto ro = dir_ / "ro";
  fs::create_directories(ro);
  ASSERT_TRUE(update_private_mounts()) << std::strerror(errno);
  ASSERT_EQ(::mount("tmpfs", ro.c_str(), "tmpfs", 0, "size=1m"), 0);
  put(ro / "Tessaline.AppImage", old_);
  ASSERT_EQ(::mount("tmpfs", ro.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=1m"), 0) << std::strerror(errno);
  auto refused = app::updater::install_file(ro / "Tessaline.AppImage", new_);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find(": create "), std::string::npos) << refused.error().message();
  EXPECT_EQ(read(ro / "Tessaline.AppImage"), old_);
  ::umount(ro.c_str());
}

TEST_F(UpdateInstall, ChecksTheSignatureAgainBeforeInstalling) {
  tl_test::UpdateSigner signer(dir_ / "keys");
  signer.make_key("release");
  const auto image = dir_ / "apps" / "Tessaline.AppImage";
  put(image, old_);
  app::updater::Release release;
  release.version = "2.2.0";
  release.size = new_.size();
  release.signature = signer.sign(new_, "tessaline 2.2.0 linux-x86_64");
  std::string flipped = new_;
  flipped[40] ^= 1;
  auto r = app::updater::install(release, signer.key("release"), flipped, image);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("install 2.2.0: signature: ")) << r.error().message();
  EXPECT_EQ(read(image), old_);
  ASSERT_TRUE(app::updater::install(release, signer.key("release"), new_, image));
  EXPECT_EQ(read(image), new_);
}

}  // namespace
