// The file errands on a scratch folder: fetch in pieces, delete and make-folder checks, puts and
// installers with their part files, HOME and TMPDIR pointed into the scratch folder.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/host/errand/errand_files.hpp"
#include "core/services/files/files.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_task.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/special_files.hpp"

using proto::ErrandAsk;
using proto::ErrandReply;
namespace fs = std::filesystem;

namespace {

std::string done_text(const ErrandReply& r) {
  if (auto* d = r.get_if<ErrandReply::Done>()) return fmt::format("{} {}", d->ok ? "ok" : "no", d->reason);
  return "other";
}

class ErrandFiles : public tl_test::ScratchDir {
protected:
  void SetUp() override {
    ScratchDir::SetUp();
    for (const char* v : {"HOME", "TMPDIR"}) {
      const char* old = std::getenv(v);
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "tmp");
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
  }
  void TearDown() override {
    for (auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
    ScratchDir::TearDown();
  }

  static void put_file(const fs::path& p, const std::string& text) { ScratchDir::put(p, text); }

  // The send that keeps every answer.
  core::errand::Send keep() {
    return [this](ErrandReply r) -> base::Task<bool> {
      got.push_back(std::move(r));
      co_return true;
    };
  }
  std::vector<ErrandReply> fetch(const fs::path& p, std::vector<fs::path> refused = {}) {
    got.clear();
    auto send = keep();
    (void)tl_test::run(io, core::errand::fetch(pool.get_executor(), p.string(), refused, send));
    return got;
  }
  std::string put(std::string dir, std::string name, std::uint64_t size) {
    got.clear();
    auto send = keep();
    (void)tl_test::run(
        io, core::errand::put(pool.get_executor(), ErrandAsk::Put{std::move(dir), std::move(name), size}, slot, send));
    return got.size() == 1 ? done_text(got[0]) : fmt::format("{} answers", got.size());
  }
  std::string install(std::string name, std::uint64_t size) {
    got.clear();
    auto send = keep();
    (void)tl_test::run(
        io, core::errand::install_ask(pool.get_executor(), ErrandAsk::Install{std::move(name), size}, slot, send));
    return got.size() == 1 ? done_text(got[0]) : fmt::format("{} answers", got.size());
  }
  // The answers to deleting `path` and to making the folder `path`.
  std::string remove(const std::string& path) {
    return done_text(tl_test::run(io, core::errand::remove(pool.get_executor(), path)));
  }
  std::string make_dir(const fs::path& path) {
    return done_text(tl_test::run(io, core::errand::make_dir(pool.get_executor(), path.string())));
  }
  // The answers to one chunk.
  std::vector<std::string> chunk(std::string data) {
    got.clear();
    auto send = keep();
    std::vector<std::uint8_t> bytes(data.begin(), data.end());
    (void)tl_test::run(io, core::errand::chunk(bytes, slot, send));
    std::vector<std::string> out;
    for (const auto& r : got) out.push_back(done_text(r));
    return out;
  }
  std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  asio::thread_pool pool{2};  // the blocking pool; it outlives the upload in `slot`
  asio::io_context io;
  std::vector<ErrandReply> got;
  core::errand::UploadSlot slot;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

TEST_F(ErrandFiles, FetchSendsPiecesThenAnEmptyOne) {
  put_file(dir_ / "empty", "");
  auto e = fetch(dir_ / "empty");
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].get_if<ErrandReply::Fetching>()->size, 0u);
  EXPECT_TRUE(e[1].get_if<ErrandReply::Data>()->bytes.empty());

  std::string big(2 * 1048576 + 524288, 0);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  put_file(dir_ / "big", big);
  fs::create_symlink(dir_ / "big", dir_ / "link");
  auto b = fetch(dir_ / "link");
  ASSERT_EQ(b.size(), 5u);
  EXPECT_EQ(b[0].get_if<ErrandReply::Fetching>()->size, big.size());
  std::string joined;
  const std::size_t sizes[] = {1048576, 1048576, 524288, 0};
  for (int i = 0; i < 4; ++i) {
    auto& bytes = b[i + 1].get_if<ErrandReply::Data>()->bytes;
    EXPECT_EQ(bytes.size(), sizes[i]);
    joined.append(bytes.begin(), bytes.end());
  }
  EXPECT_EQ(joined, big);
}

// The look-up and the open wait on the file system, which a hung mount can hold for good: they
// run on the blocking pool, and the runtime answers nothing before the pool has done them. A pool
// that has not run yet stands for the hung one.
TEST_F(ErrandFiles, FetchLooksTheFileUpOnThePool) {
  put_file(dir_ / "f.txt", "abc");
  asio::io_context held;
  got.clear();
  auto send = keep();
  bool ended = false;
  const std::vector<fs::path> refused;  // the fetch keeps a reference to it
  asio::co_spawn(io, core::errand::fetch(held.get_executor(), (dir_ / "f.txt").string(), refused, send),
                 [&](std::exception_ptr e, bool) {
                   if (e) std::rethrow_exception(e);
                   ended = true;
                 });
  io.poll();
  EXPECT_TRUE(got.empty()) << "answered before the pool looked the file up";
  for (int i = 0; i < 1000 && !ended; ++i) {
    held.poll();
    held.restart();
    io.poll();
    io.restart();
  }
  ASSERT_TRUE(ended);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].get_if<ErrandReply::Fetching>()->size, 3u);
}

TEST_F(ErrandFiles, FetchRefusals) {
  {
    int fd = ::open((dir_ / "huge").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 4294967297LL), 0);  // sparse
    ::close(fd);
  }
  put_file(dir_ / "key", "secret");
  put_file(dir_ / "grants", "grants");
  ::chmod((dir_ / "huge").c_str(), 0);  // opening it would fail: the size decides first
  struct Case {
    fs::path path;
    const char* answer;
  };
  const Case cases[] = {{dir_ / "huge", "no too_big"},      {dir_, "no not_found"},
                        {dir_ / "missing", "no not_found"}, {"/dev/null", "no not_found"},
                        {dir_ / "key", "no not_allowed"},   {dir_ / "grants", "no not_allowed"}};
  for (const auto& c : cases) {
    auto r = fetch(c.path, {dir_ / "key", dir_ / "grants"});
    ASSERT_EQ(r.size(), 1u) << c.path;
    EXPECT_EQ(done_text(r[0]), c.answer) << c.path;
  }
  // A hard link to the key is the key.
  fs::create_hard_link(dir_ / "key", dir_ / "other");
  EXPECT_EQ(done_text(fetch(dir_ / "other", {dir_ / "key"})[0]), "no not_allowed");
}

TEST_F(ErrandFiles, FetchAndInstallTakeOnlyRegularFiles) {
  // Nothing writes to the FIFO: opening it to wait would hold the errand for good.
  const tl_test::SpecialFiles special(dir_);
  for (const auto& c : special.cases()) {
    auto r = special.within(std::chrono::seconds(20), [&] { return fetch(c.path); });
    ASSERT_TRUE(r) << c.kind << " held the fetch";
    ASSERT_EQ(r->size(), 1u) << c.kind;
    EXPECT_EQ(done_text(r->front()), "no not_found") << c.kind;

    auto installed = special.within(std::chrono::seconds(20), [&] {
      return core::install::run(c.path, core::install::Kind::AppImage);
    });
    ASSERT_TRUE(installed) << c.kind << " held the install";
    ASSERT_FALSE(*installed) << c.kind;
    EXPECT_EQ(installed->error().message(), "install_failed") << c.kind;
  }
  EXPECT_TRUE(names(dir_ / "home" / "Applications").empty());
}

TEST_F(ErrandFiles, DeleteChecksThePathAndNeverFollowsLinks) {
  for (const std::string& p : std::vector<std::string>{"/", "//", "", "tmp", "tmp/x", (dir_ / "a" / "..").string(),
                                                       (dir_ / "a" / "../").string(), (dir_ / ".").string(),
                                                       (dir_ / "./").string()}) {
    EXPECT_EQ(remove(p), "no not_deleted") << p;
  }
  // A folder named with trailing separators.
  put_file(dir_ / "slashed" / "f.txt", "f");
  EXPECT_EQ(remove((dir_ / "slashed").string() + "//"), "ok ");
  EXPECT_FALSE(fs::exists(dir_ / "slashed"));
  EXPECT_TRUE(fs::exists(dir_));
  // A tree with a link to an outside folder: the tree goes, the outside folder stays whole.
  put_file(dir_ / "outside" / "keep.txt", "keep");
  put_file(dir_ / "tree" / "sub" / "f.txt", "f");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "tree" / "sub" / "out");
  EXPECT_EQ(remove((dir_ / "tree").string()), "ok ");
  EXPECT_FALSE(fs::exists(dir_ / "tree"));
  EXPECT_EQ(read(dir_ / "outside" / "keep.txt"), "keep");
  // A link to a folder: only the link goes.
  fs::create_directory_symlink(dir_ / "outside", dir_ / "link");
  EXPECT_EQ(remove((dir_ / "link").string()), "ok ");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "link")));
  EXPECT_EQ(read(dir_ / "outside" / "keep.txt"), "keep");
  EXPECT_EQ(remove((dir_ / "missing").string()), "no not_deleted");
}

TEST_F(ErrandFiles, MakeDirMakesOneFolder) {
  EXPECT_EQ(make_dir(dir_ / "a" / "b"), "no not_made");
  EXPECT_EQ(make_dir(dir_ / "a"), "ok ");
  EXPECT_EQ(make_dir(dir_ / "a"), "no not_made");
  EXPECT_TRUE(fs::is_directory(dir_ / "a"));
}

TEST_F(ErrandFiles, PutTakesTheNextFreeNameAndArrivesAsAHiddenPart) {
  put_file(dir_ / "in" / "a.txt", "1");
  put_file(dir_ / "in" / "a (2).txt", "2");
  EXPECT_EQ(put((dir_ / "in").string(), "a.txt", 6), "ok ");
  ASSERT_TRUE(slot);
  const auto part = slot->part().filename().string();
  ASSERT_EQ(part.size(), std::string(".a.txt.").size() + 16 + 5) << part;
  EXPECT_TRUE(part.starts_with(".a.txt.") && part.ends_with(".part")) << part;
  EXPECT_TRUE(fs::exists(dir_ / "in" / part));
  EXPECT_TRUE(chunk("abc").empty());
  EXPECT_EQ(chunk("defXYZ"), std::vector<std::string>{"ok "});  // the excess is cut
  EXPECT_FALSE(slot);
  EXPECT_EQ(read(dir_ / "in" / "a (3).txt"), "abcdef");
  EXPECT_EQ(names(dir_ / "in"), (std::vector<std::string>{"a (2).txt", "a (3).txt", "a.txt"}));
  EXPECT_TRUE(chunk("late").empty());  // no upload: no answer
}

// Names as long as a received name may be (243 bytes): the part file's name is cut (at a
// character boundary) to fit 255 bytes; the file arrives under its whole name.
TEST_F(ErrandFiles, PutOfALongNameKeepsTheWholeName) {
  fs::create_directories(dir_ / "in");
  auto repeat = [](std::string_view c, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += c;
    return s;
  };
  for (const std::string& name : {repeat("\xc3\xa9", 119) + ".txt", repeat("\xe2\x82\xac", 79) + ".txt"}) {
    ASSERT_EQ(core::files::sanitize_name(name), name) << "a name the upload keeps whole";
    EXPECT_EQ(put((dir_ / "in").string(), name, 2), "ok ") << name.size();
    ASSERT_TRUE(slot);
    const auto part = slot->part().filename().string();
    EXPECT_LE(part.size(), 255u);
    EXPECT_TRUE(part.ends_with(".part")) << part;
    EXPECT_EQ(core::files::lossy_utf8(part), part) << "cut inside a character";
    EXPECT_EQ(chunk("ok"), std::vector<std::string>{"ok "});
    EXPECT_EQ(read(dir_ / "in" / name), "ok");
  }
}

TEST_F(ErrandFiles, PutSizesAndReplacement) {
  fs::create_directories(dir_ / "in");
  // Size 0: one answer, an empty file, nothing held.
  EXPECT_EQ(put((dir_ / "in").string(), "README", 0), "ok ");
  EXPECT_FALSE(slot);
  EXPECT_EQ(put((dir_ / "in").string(), "README", 0), "ok ");
  EXPECT_EQ(names(dir_ / "in"), (std::vector<std::string>{"README", "README (2)"}));
  EXPECT_EQ(read(dir_ / "in" / "README"), "");
  // A second put removes the first one's part file.
  EXPECT_EQ(put((dir_ / "in").string(), "x.bin", 10), "ok ");
  const auto first = slot->part();
  EXPECT_EQ(put((dir_ / "in").string(), "y.bin", 10), "ok ");
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fs::exists(slot->part()));
  // 4 GiB is accepted, one byte more is not, and nothing is made for it.
  EXPECT_EQ(put((dir_ / "in").string(), "z.bin", 4294967296ULL), "ok ");
  slot.reset();
  EXPECT_EQ(put((dir_ / "in").string(), "z.bin", 4294967297ULL), "no too_big");
  EXPECT_EQ(names(dir_ / "in"), (std::vector<std::string>{"README", "README (2)"}));
  EXPECT_EQ(put((dir_ / "nowhere").string(), "a", 1), "no not_found");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  // An empty folder means the downloads folder, made when missing.
  EXPECT_EQ(put("", "d.txt", 1), "ok ");
  EXPECT_EQ(chunk("d"), std::vector<std::string>{"ok "});
  EXPECT_EQ(read(dir_ / "home" / "Tessaline" / "d.txt"), "d");
}

TEST_F(ErrandFiles, Installers) {
  LogCapture log;
  const auto root = dir_ / "tmp" / "tessaline-installers";
  EXPECT_EQ(install("notes.txt", 5), "no not_an_installer");
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(install("big.AppImage", 4294967297ULL), "no too_big");

  // An Inno installer is received in full, then refused; its copy and folder go.
  std::string exe = "MZ....Inno Setup....";
  EXPECT_EQ(install("Setup.EXE", exe.size()), "ok ");
  const auto token_dir = *slot->token_dir();
  EXPECT_TRUE(fs::exists(token_dir / "Setup.EXE"));
  EXPECT_EQ(mode(root), 0700u);
  EXPECT_TRUE(chunk(exe.substr(0, 4)).empty());
  EXPECT_EQ(chunk(exe.substr(4)), std::vector<std::string>{"no wrong_system"});
  EXPECT_FALSE(fs::exists(token_dir));
  EXPECT_TRUE(log.contains("[install] " + (token_dir / "Setup.EXE").string() + " (Inno): wrong_system"));

  // An AppImage goes to $HOME/Applications, executable, replacing what was there.
  put_file(dir_ / "home" / "Applications" / "tool.AppImage", "old version");
  EXPECT_EQ(install("tool.AppImage", 3), "ok ");
  EXPECT_EQ(chunk("new"), std::vector<std::string>{"ok "});
  EXPECT_EQ(read(dir_ / "home" / "Applications" / "tool.AppImage"), "new");
  EXPECT_EQ(mode(dir_ / "home" / "Applications" / "tool.AppImage"), 0755u);
  EXPECT_TRUE(names(root).empty());

  // A dropped upload leaves neither its part file nor its folder.
  EXPECT_EQ(install("tool.AppImage", 3), "ok ");
  slot.reset();
  EXPECT_TRUE(names(root).empty());
}

TEST_F(ErrandFiles, InstallersRootMustBeOursAlone) {
  const auto root = dir_ / "tmp" / "tessaline-installers";
  // Left open to others by an older run: closed again before use.
  fs::create_directories(root);
  ::chmod(root.c_str(), 0777);
  EXPECT_EQ(install("a.AppImage", 1), "ok ");
  EXPECT_EQ(mode(root), 0700u);
  slot.reset();
  // Not a folder of ours (a link another user could have placed): not used.
  fs::remove_all(root);
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", root);
  EXPECT_EQ(install("a.AppImage", 1), "no not_saved");
  EXPECT_TRUE(names(dir_ / "elsewhere").empty());
}
