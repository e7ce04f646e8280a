// The offer of management actions for each combination of control and admin, and the
// installers found in the download folder.
#include "core/services/manage/manage.hpp"

#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include "testing/scratch_dir.hpp"

namespace {

using Words = std::vector<std::string>;

TEST(ManageAvailable, FollowsControlAndAdmin) {
  struct Row {
    bool control, admin;
    Words words;
  };
  const Row rows[] = {
      {true, true, {"restart", "processes", "wake", "kill"}},
      {true, false, {"processes", "wake"}},
      {false, true, {}},
      {false, false, {}},
  };
  for (const auto& r : rows)
    EXPECT_EQ(core::manage::available(r.control, r.admin), r.words) << r.control << r.admin;
}

class Installers : public tl_test::ScratchDir {
protected:
  void file(const std::string& name, std::size_t bytes, long mtime) {
    put(dir_ / name, std::string(bytes, 'x'));
    const timeval times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimes((dir_ / name).c_str(), times), 0);
  }
};

TEST_F(Installers, NewestFirstWithSizesRoundedUpTwice) {
  file("a.exe", 1, 1'000);
  file("b.MSI", 1024 * 1024, 3'000);
  file("c.inf", 1024 * 1024 + 1, 2'000);
  file("d.txt", 10, 4'000);
  file("noext", 10, 5'000);
  std::filesystem::create_symlink(dir_ / "a.exe", dir_ / "link.exe");
  std::filesystem::create_directory(dir_ / "folder.msi");
  auto rows = core::manage::installers(dir_);
  ASSERT_TRUE(rows) << rows.error().message();
  std::vector<proto::ManageRow> want = {
      {"b.MSI", "b.MSI", "1 MB"}, {"c.inf", "c.inf", "2 MB"}, {"a.exe", "a.exe", "1 MB"}};
  EXPECT_EQ(*rows, want);

  auto missing = core::manage::installers(dir_ / "nowhere");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

}  // namespace
