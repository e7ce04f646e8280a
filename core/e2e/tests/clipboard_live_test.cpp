// The clipboard of a whole session between two X displays in one process: the host core with
// the program's session kit on one private Xvfb (its $DISPLAY), rendezvous-lab on 127.0.0.1,
// and viewer::connect over loopback QUIC with the viewer's clipboard on a second Xvfb. xclip
// plays the local user on either display.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/services/clipboard/clipboard_png.hpp"
#include "core/services/clipboard/x11_files.hpp"
#include "core/e2e/tests/live_host.hpp"
#include "testing/log_capture.hpp"
#include "testing/xvfb.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace clip = core::clipboard;
namespace event = core::viewer::event;
using core::host::HostEvent;
using live_test::LiveHost;

namespace {

// Generous: the test must hold on a loaded machine and under the sanitizers.
constexpr auto kLimit = 90s;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// What a command printed on its standard output.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[65536];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

// The local user of one display copying and pasting with xclip.
struct Desk {
  const tl_test::Xvfb& x;

  // Copies the bytes of `file` as `target` (the default text targets when empty).
  void copy(const fs::path& file, std::string_view target = {}) const {
    const std::string t = target.empty() ? std::string() : fmt::format("-t '{}' ", target);
    ASSERT_EQ(x.run(fmt::format("xclip -selection clipboard {}-i < '{}'", t, file.string())), 0);
  }
  [[nodiscard]] std::string paste(std::string_view target) const {
    return output_of(
        fmt::format("DISPLAY={} xclip -selection clipboard -o -t '{}' 2>/dev/null", x.display(), target));
  }
};

// A picture whose pixels differ from place to place and with the seed.
clip::Rgba picture(std::uint8_t seed) {
  clip::Rgba p{61, 37, {}};
  for (std::uint32_t y = 0; y < p.height; ++y)
    for (std::uint32_t x = 0; x < p.width; ++x)
      p.pixels.insert(p.pixels.end(), {std::uint8_t(x * 4 + seed), std::uint8_t(y * 6), std::uint8_t((x ^ y) + seed),
                                       std::uint8_t(255)});
  return p;
}

std::optional<clip::Rgba> decoded(const std::string& png) {
  return clip::decode_png(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
}

// The viewer's session: its handle and the events that matter here (the rest, the picture
// above all, are drained as they come).
struct Viewer {
  core::viewer::EventSender events;
  std::optional<core::viewer::ViewerHandle> handle;
  std::vector<event::ClipboardOffer> offers;

  void pump() {
    while (auto e = events.try_recv())
      if (auto* o = std::get_if<event::ClipboardOffer>(&*e)) offers.push_back(std::move(*o));
  }
};

// Waits for `done`, draining the viewer's events meanwhile.
template <typename F>
bool until(Viewer& v, F done) {
  const auto end = std::chrono::steady_clock::now() + kLimit;
  for (;;) {
    v.pump();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// A batch's result, draining the viewer's events meanwhile.
std::optional<core::viewer::ClipFilesResult> result_of(Viewer& v,
                                                       base::Oneshot<core::viewer::ClipFilesResult>::Receiver rx) {
  std::optional<core::viewer::ClipFilesResult> got;
  (void)until(v, [&] {
    got = rx.try_recv();
    return got.has_value();
  });
  return got;
}

std::size_t lines_with(const LogCapture& log, std::string_view needle) {
  std::size_t n = 0;
  for (const auto& l : log.lines()) n += l.find(needle) != std::string::npos;
  return n;
}

std::string uri_list(const std::vector<fs::path>& paths) {
  std::string out;
  for (const auto& p : paths) out += core::x11_files::file_uri(p) + "\r\n";
  return out;
}

class ClipboardLive : public ::testing::Test {
protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tl-clip-live-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "home");
    // Both sides keep what they receive in the downloads folder of this home.
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "home" / ".config").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ClipboardLive, TwoDisplaysKeepTheirClipboardsInStepAndTradeCopiedFiles) {
  LogCapture log(50'000);  // first in, last out: the session's threads log until they are joined
  tl_test::Xvfb viewer_x;
  tl_test::Xvfb host_x;
  // The host shares $DISPLAY, as the program does; the viewer's clipboard is on the other one.
  ::setenv("DISPLAY", host_x.display().c_str(), 1);
  const Desk host_desk{host_x};
  const Desk viewer_desk{viewer_x};
  const fs::path downloads = dir_ / "home" / "Tessaline";

  LiveHost host("secret");
  const auto viewer_key = proto::SigningKey::generate();
  Viewer v;
  // Whatever happens below, the session ends the way a user ends it before the host goes.
  struct Leave {
    Viewer& v;
    LiveHost& host;
    ~Leave() {
      if (!v.handle) return;
      v.handle->close();
      (void)host.next<HostEvent::SessionEnded>(kLimit);
      v.pump();
      v.handle.reset();
    }
  } leave{v, host};
  {
    auto o = host.options(viewer_key);
    o.password = "secret";
    o.host_audio = false;
    core::viewer::ConnectSeams seams;
    seams.clipboard = std::make_shared<clip::System>(viewer_x.display());
    auto f = host.connect(v.events, std::move(o), std::move(seams));
    ASSERT_EQ(f.wait_for(kLimit), std::future_status::ready);
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().message();
    v.handle.emplace(std::move(*r));
  }
  ASSERT_TRUE(host.next<HostEvent::SessionStarted>(kLimit));
  // Both watchers run (the host takes what its clipboard holds at the start as seen).
  ASSERT_TRUE(until(v, [&] { return lines_with(log, "[clipboard] watching (change counter") >= 2; }));

  // Text, HTML and pictures, each way; the first copy is the viewer's, which it sends whatever
  // the moment its watcher first looks.
  struct Case {
    const char* what;
    bool from_host;
    std::string target;  // empty: plain text
    std::string bytes;
  };
  auto png_of = [](std::uint8_t seed) {
    auto png = clip::encode_png(picture(seed));
    return png ? std::string(png->begin(), png->end()) : std::string();
  };
  const Case cases[] = {
      {"text, viewer to host", false, "", "copied on the viewer ü"},
      {"text, host to viewer", true, "", "copied on the host"},
      {"HTML, viewer to host", false, "text/html", "<p>from the <b>viewer</b></p>"},
      {"HTML, host to viewer", true, "text/html", "<p>from the <i>host</i></p>"},
      {"picture, viewer to host", false, "image/png", png_of(10)},
      {"picture, host to viewer", true, "image/png", png_of(90)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Desk& from = c.from_host ? host_desk : viewer_desk;
    const Desk& to = c.from_host ? viewer_desk : host_desk;
    const fs::path file = dir_ / "copied";
    write_file(file, c.bytes);
    from.copy(file, c.target);
    if (c.target == "image/png") {
      const auto sent = decoded(c.bytes);
      ASSERT_TRUE(sent);
      EXPECT_TRUE(until(v, [&] {
        const auto got = decoded(to.paste("image/png"));
        return got && *got == *sent;
      }));
      continue;
    }
    const std::string read_as = c.target.empty() ? "UTF8_STRING" : c.target;
    EXPECT_TRUE(until(v, [&] { return to.paste(read_as) == c.bytes; })) << to.paste(read_as);
  }

  // The host's user copies two files and a folder: the viewer is offered the two files.
  const fs::path src = dir_ / "host-files";
  fs::create_directories(src / "folder");
  write_file(src / "a.txt", "aa");
  write_file(src / "b.txt", "bbb");
  write_file(dir_ / "uris", uri_list({src / "a.txt", src / "b.txt", src / "folder"}));
  host_desk.copy(dir_ / "uris", "text/uri-list");
  // (The host's empty offer at the start says it offers copied files; the first real one is 1.)
  const event::ClipboardOffer* offered = nullptr;
  ASSERT_TRUE(until(v, [&] {
    for (const auto& o : v.offers)
      if (!o.offer.files.empty()) offered = &o;
    return offered != nullptr;
  }));
  const auto& offer = offered->offer;
  EXPECT_EQ(offer.offer, 1u);
  ASSERT_EQ(offer.files.size(), 2u);
  EXPECT_EQ(offer.files[0].path, (src / "a.txt").string());
  EXPECT_EQ(offer.files[1].name, "b.txt");
  EXPECT_EQ(offer.skipped_dirs, 1u);
  EXPECT_TRUE(log.contains("[clipboard] 3 path(s) copied here: offering 2 file(s), 1 folder(s) left out"));

  // Fetching the offer downloads both and puts the downloads on the viewer's clipboard.
  auto fetched = result_of(v, v.handle->clipboard_offer_get(1));
  ASSERT_TRUE(fetched);
  ASSERT_TRUE(fetched->ok) << fetched->reason.value_or("");
  EXPECT_EQ(fetched->count, 2u);
  ASSERT_EQ(fetched->paths.size(), 2u);
  EXPECT_EQ(fetched->paths[0], downloads / "a.txt");
  EXPECT_EQ(read_file(fetched->paths[0]), "aa");
  EXPECT_EQ(read_file(fetched->paths[1]), "bbb");
  EXPECT_EQ(viewer_desk.paste("text/uri-list"), uri_list(fetched->paths));

  // Pasting the viewer's files uploads them and puts the host's copies on the host's clipboard.
  const fs::path mine = dir_ / "viewer-files";
  fs::create_directories(mine);
  write_file(mine / "c.txt", "from the viewer");
  write_file(mine / "d e.txt", "dd");
  auto pasted = result_of(v, v.handle->files_paste({mine / "c.txt", mine / "d e.txt"}));
  ASSERT_TRUE(pasted);
  ASSERT_TRUE(pasted->ok) << pasted->reason.value_or("");
  EXPECT_EQ(pasted->count, 2u);
  const std::vector<fs::path> copies{downloads / "c.txt", downloads / "d e.txt"};
  EXPECT_TRUE(until(v, [&] { return host_desk.paste("text/uri-list") == uri_list(copies); }))
      << host_desk.paste("text/uri-list");
  EXPECT_EQ(read_file(copies[0]), "from the viewer");
  EXPECT_EQ(read_file(copies[1]), "dd");

  v.handle->close();
  auto ended = host.next<HostEvent::SessionEnded>(kLimit);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->reason, "viewer_left");
  v.pump();
  v.handle.reset();
}

}  // namespace
