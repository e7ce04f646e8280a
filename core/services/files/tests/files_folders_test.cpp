// The user's folders from HOME and user-dirs.dirs, free space, and listings of host folders.
#include "core/services/files/files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "testing/scratch_dir.hpp"
#include "testing/special_files.hpp"

namespace files = core::files;
namespace fs = std::filesystem;

namespace {

// Sets environment variables for one test and puts the old values back.
class Env {
public:
  ~Env() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

private:
  std::map<std::string, std::optional<std::string>> saved_;
};

std::vector<std::string> names(const proto::DirListing& l) {
  std::vector<std::string> out;
  for (const auto& e : l.entries) out.push_back(e.name);
  return out;
}

}  // namespace

class FileFolders : public tl_test::ScratchDir {
protected:
  Env env_;
};

TEST_F(FileFolders, UserDirsFromHomeAndTheXdgFile) {
  const auto home = dir_ / "home";
  const auto config = dir_ / "config";
  const struct {
    const char* what;
    std::optional<std::string> xdg_config_home;
    std::string file;  // written to the configuration folder in use; empty: no file
    std::optional<fs::path> desktop, downloads;
  } cases[] = {
      {"no file", std::nullopt, "", std::nullopt, std::nullopt},
      {"entries under $HOME in ~/.config", std::nullopt,
       "# written by a tool\nXDG_DESKTOP_DIR=\"$HOME/Desk top\"\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n",
       home / "Desk top", home / "Downloads"},
      {"XDG_CONFIG_HOME and absolute paths", config.string(),
       "XDG_DOWNLOAD_DIR=\"/data/dl\"\nXDG_DESKTOP_DIR=\"$HOME/\"\nXDG_MUSIC_DIR=\"$HOME/M\"\n", home, "/data/dl"},
      {"a relative value names nothing", std::nullopt, "XDG_DOWNLOAD_DIR=\"Downloads\"\n", std::nullopt, std::nullopt},
      {"a relative XDG_CONFIG_HOME is ignored", "rel", "XDG_DOWNLOAD_DIR=\"$HOME/D\"\n", std::nullopt, home / "D"},
      {"the last entry counts", std::nullopt, "XDG_DOWNLOAD_DIR=\"/a\"\n  XDG_DOWNLOAD_DIR=\"/b\"\n", std::nullopt,
       "/b"},
  };
  for (const auto& c : cases) {
    fs::remove_all(home);
    fs::remove_all(config);
    env_.set("HOME", home.string());
    env_.set("XDG_CONFIG_HOME", c.xdg_config_home);
    const bool own_config = c.xdg_config_home && c.xdg_config_home->starts_with('/');
    if (!c.file.empty()) put((own_config ? config : home / ".config") / "user-dirs.dirs", c.file);
    const auto d = files::user_dirs();
    EXPECT_EQ(d.home, home) << c.what;
    EXPECT_EQ(d.desktop, c.desktop) << c.what;
    EXPECT_EQ(d.downloads, c.downloads) << c.what;
  }
}

TEST_F(FileFolders, HomeFromTheUserDatabaseWithoutHome) {
  env_.set("HOME", std::nullopt);
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(files::user_dirs().home, fs::path(pw->pw_dir));
}

TEST_F(FileFolders, DownloadsDirPrefersTheDownloadFolderThenHome) {
  env_.set("HOME", (dir_ / "h").string());
  env_.set("XDG_CONFIG_HOME", (dir_ / "c").string());
  env_.set("TMPDIR", (dir_ / "t").string());
  EXPECT_EQ(files::downloads_dir(), dir_ / "h" / "Tessaline");
  put(dir_ / "c" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  EXPECT_EQ(files::downloads_dir(), dir_ / "h" / "Downloads" / "Tessaline");
  EXPECT_FALSE(fs::exists(dir_ / "h")) << "creates nothing";
}

TEST_F(FileFolders, FreeSpace) {
  auto here = files::free_space(dir_);
  ASSERT_TRUE(here) << here.error().message();
  ASSERT_TRUE(*here);
  EXPECT_GT(**here, 0u);

  auto proc = files::free_space("/proc");  // reports no blocks: unknown, not zero
  ASSERT_TRUE(proc) << proc.error().message();
  EXPECT_EQ(*proc, std::nullopt);

  auto missing = files::free_space(dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);

  auto nul = files::free_space(fs::path(std::string("/tmp\0x", 6)));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().code(), std::errc::invalid_argument);
}

TEST_F(FileFolders, OpenRegularKeepsOnlyRegularFilesAndNeverWaits) {
  put(dir_ / "plain.txt", "plain");
  fs::create_symlink(dir_ / "plain.txt", dir_ / "link");
  for (const auto& p : {dir_ / "plain.txt", dir_ / "link"}) {
    auto fd = files::open_regular(p);
    ASSERT_TRUE(fd) << p << ": " << fd.error().message();
    EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0) << p;
    EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0) << p;
    char buf[16];
    EXPECT_EQ(::read(fd->get(), buf, sizeof buf), 5) << p;
  }

  const tl_test::SpecialFiles special(dir_);
  struct Case {
    std::string kind;
    fs::path path;
    int flags;
    std::errc code;
    bool not_regular;
  };
  std::vector<Case> cases{
      {"folder", dir_, 0, std::errc::is_a_directory, true},
      {"missing", dir_ / "missing", 0, std::errc::no_such_file_or_directory, false},
      {"refused link", dir_ / "link", O_NOFOLLOW, std::errc::too_many_symbolic_link_levels, false},
      {"NUL in the name", fs::path(std::string("/tmp\0x", 6)), 0, std::errc::invalid_argument, false},
  };
  for (const auto& c : special.cases()) cases.push_back({c.kind, c.path, 0, std::errc::no_such_device_or_address, true});
  for (const auto& c : cases) {
    auto fd = special.within(std::chrono::seconds(20), [&] { return files::open_regular(c.path, c.flags); });
    ASSERT_TRUE(fd) << c.kind << " held the open";
    ASSERT_FALSE(*fd) << c.kind;
    EXPECT_EQ(fd->error().code(), c.code) << c.kind << ": " << fd->error().message();
    EXPECT_EQ(files::not_regular(fd->error()), c.not_regular) << c.kind;
  }
  EXPECT_EQ(files::open_regular(dir_).error().message(), "is a folder");
  EXPECT_EQ(files::open_regular(dir_ / "pipe").error().message(), "not a regular file");
}

TEST_F(FileFolders, RootListing) {
  env_.set("HOME", (dir_ / "h").string());
  env_.set("XDG_CONFIG_HOME", (dir_ / "c").string());
  put(dir_ / "c" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"/nowhere\"\n");
  const auto l = files::list_dir("");
  EXPECT_EQ(l.path, "");
  EXPECT_EQ(l.parent, std::nullopt);
  EXPECT_EQ(l.error, std::nullopt);
  const std::vector<std::string> want{(dir_ / "h").string(), (dir_ / "h" / "Desktop").string(), "/nowhere", "/"};
  EXPECT_EQ(names(l), want);
  for (const auto& e : l.entries) {
    EXPECT_TRUE(e.is_dir);
    EXPECT_EQ(e.size, 0u);
    EXPECT_EQ(e.modified, 0u);
  }
}

TEST_F(FileFolders, ListingParentsAndRefusals) {
  const struct {
    std::string path;
    std::optional<std::string> parent;
    std::optional<std::string> error;  // nullopt: any error or none is fine here
  } cases[] = {
      {"/home/user", "/home", std::nullopt},
      {"/home/user/", "/home", std::nullopt},
      {"/home//user/.", "/home", std::nullopt},
      {"/x", "/", std::nullopt},
      {"/", "", std::nullopt},
      {"name", "", std::nullopt},
      {"//server/share", "", "not_allowed"},
      {"\\\\server\\share", "", "not_allowed"},
  };
  for (const auto& c : cases) {
    const auto l = files::list_dir(c.path);
    EXPECT_EQ(l.path, c.path);
    EXPECT_EQ(l.parent, c.parent) << c.path;
    if (c.error) {
      EXPECT_EQ(l.error, c.error) << c.path;
      EXPECT_TRUE(l.entries.empty());
    }
  }
}

TEST_F(FileFolders, UnreadableFoldersGiveTheSystemMessage) {
  put(dir_ / "plain", "x");
  const struct {
    fs::path path;
    std::string error;
  } cases[] = {
      {dir_ / "plain", "Not a directory (os error 20)"},
      {dir_ / "missing", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    const auto l = files::list_dir(c.path.string());
    EXPECT_EQ(l.error, c.error);
    EXPECT_TRUE(l.entries.empty());
    EXPECT_EQ(l.parent, dir_.string());
  }
}

TEST_F(FileFolders, ListingRowsAndOrder) {
  for (const auto* d : {"z", "Y", ".hidden-dir"}) fs::create_directory(dir_ / d);
  for (const auto* f : {"B", "a", "C", "\xc3\x89" "b", "\xc3\xa9" "a", ".profile"}) put(dir_ / f, "12345");
  fs::create_directory_symlink(dir_ / "z", dir_ / "link-to-z");
  const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "a").c_str(), times, 0), 0);

  const auto l = files::list_dir(dir_.string());
  ASSERT_EQ(l.error, std::nullopt);
  EXPECT_EQ(l.path, dir_.string());
  // Folders first; each group by full lower-case form, byte by byte ('é' after 'z').
  const std::vector<std::string> want{".hidden-dir", "Y", "z", ".profile", "a", "B", "C", "link-to-z",
                                      "\xc3\xa9" "a", "\xc3\x89" "b"};
  EXPECT_EQ(names(l), want);
  for (const auto& e : l.entries) {
    if (e.name == "a") {
      EXPECT_EQ(e.size, 5u);
      EXPECT_EQ(e.modified, 1'000'000'000u);
    }
    if (e.name == "z") {
      EXPECT_EQ(e.size, 0u);
    }
    if (e.name == "link-to-z") {
      EXPECT_FALSE(e.is_dir) << "a link to a folder is listed as a file";
      EXPECT_EQ(e.size, (dir_ / "z").string().size()) << "the link's own size";
    }
  }
}

TEST_F(FileFolders, ListingStopsAt5000Entries) {
  const auto big = dir_ / "big";
  fs::create_directory(big);
  for (int i = 0; i < 6000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%c%05d", i % 2 ? 'F' : 'f', i);
    if (i % 50 == 0) {
      fs::create_directory(big / name);
    } else {
      const int fd = ::open((big / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }
  const auto l = files::list_dir(big.string());
  ASSERT_EQ(l.error, std::nullopt);
  ASSERT_EQ(l.entries.size(), 5000u);
  auto lower = [](std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  };
  for (std::size_t i = 1; i < l.entries.size(); ++i) {
    const auto& a = l.entries[i - 1];
    const auto& b = l.entries[i];
    ASSERT_TRUE(a.is_dir >= b.is_dir) << "folders first at row " << i;
    if (a.is_dir == b.is_dir) {
      ASSERT_LT(lower(a.name), lower(b.name)) << "row " << i;
    }
  }
  EXPECT_TRUE(l.entries.front().is_dir);
  EXPECT_FALSE(l.entries.back().is_dir);
}
