#include "core/services/clipboard/x11_files.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "base/guarded.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"

namespace core::x11_files {

namespace x11 = clipboard::x11;

namespace {

template <typename T>
struct FreeReply {
  void operator()(T* r) const { std::free(r); }
};

// Paths as text: invalid UTF-8 sequences become U+FFFD.
std::string display_text(const std::string& s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 0 : (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : (c & 0xf8) == 0xf0 ? 3 : 99;
    bool ok = n != 99 && n < s.size() - i;
    std::uint32_t cp = n == 0 ? c : n == 1 ? (c & 0x1f) : n == 2 ? (c & 0x0f) : (c & 0x07);
    for (std::size_t k = 1; ok && k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      ok = (cc & 0xc0) == 0x80;
      cp = (cp << 6) | (cc & 0x3f);
    }
    static constexpr std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (ok && n > 0) ok = cp >= least[n] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s, i, n + 1);
    i += n + 1;
  }
  return out;
}

}  // namespace

std::string file_uri(const std::filesystem::path& path) {
  std::string out = "file://";
  for (const char ch : path.native()) {
    const auto b = static_cast<unsigned char>(ch);
    const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                       b == '.' || b == '/' || b == '_' || b == '~';
    if (plain)
      out += ch;
    else
      out += fmt::format("%{:02X}", b);
  }
  return out;
}

base::Status serve(const std::vector<std::string>& uris, const std::string& text, x11::Reply owned,
                   std::stop_token stop, const std::string& display) {
  auto c = x11::Connection::open(display);
  if (!c) return std::unexpected(c.error());
  const char* names[] = {"CLIPBOARD", "TARGETS", "x-special/gnome-copied-files", "text/uri-list", "UTF8_STRING",
                         "text/plain;charset=utf-8"};
  xcb_atom_t atoms[6];
  for (int i = 0; i < 6; ++i) {
    auto a = c->atom(names[i]);
    if (!a) return std::unexpected(a.error());
    atoms[i] = *a;
  }
  std::string gnome = "copy\n";
  std::string list;
  for (std::size_t i = 0; i < uris.size(); ++i) {
    if (i) gnome += '\n';
    gnome += uris[i];
    list += uris[i] + "\r\n";
  }
  std::string target_list(reinterpret_cast<const char*>(atoms + 1), 5 * sizeof(xcb_atom_t));
  const x11::Served served[] = {
      {atoms[1], XCB_ATOM_ATOM, 32, std::move(target_list)},
      {atoms[2], atoms[2], 8, std::move(gnome)},
      {atoms[3], atoms[3], 8, std::move(list)},
      {atoms[4], atoms[4], 8, text},
      {atoms[5], atoms[5], 8, text},
  };

  auto t = c->server_time(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  if (!t) return std::unexpected(t.error());
  xcb_set_selection_owner(c->get(), c->window(), atoms[0], *t);
  std::unique_ptr<xcb_get_selection_owner_reply_t, FreeReply<xcb_get_selection_owner_reply_t>> o(
      xcb_get_selection_owner_reply(c->get(), xcb_get_selection_owner(c->get(), atoms[0]), nullptr));
  if (!o) return base::fail("cannot ask for the clipboard's owner");
  const bool ours = o->owner == c->window();
  owned.send(ours);
  if (!ours) return {};
  if (auto st = c->flush(); !st) return st;

  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return base::fail(std::error_code(errno, std::generic_category()));
  std::stop_callback on_stop(stop, [wake] {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  });
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } closer{wake};
  for (;;) {
    auto e = c->next_event(std::nullopt, wake);
    if (!e) return std::unexpected(e.error());
    if (!*e || stop.stop_requested()) return {};
    switch ((*e)->response_type & 0x7f) {
      case XCB_SELECTION_CLEAR: {
        auto* clear = reinterpret_cast<xcb_selection_clear_event_t*>(e->get());
        if (clear->selection == atoms[0]) return {};
        break;
      }
      case XCB_SELECTION_REQUEST: {
        auto* req = reinterpret_cast<xcb_selection_request_event_t*>(e->get());
        if (auto st = x11::answer(*c, *req, atoms[0], served); !st) return st;
        break;
      }
      default:
        break;
    }
  }
}

Owners::~Owners() {
  // Stopped and joined outside the lock.
  auto serving = std::exchange(*list_.lock_anyway(), {});
  serving.clear();
}

bool Owners::put(const std::vector<std::filesystem::path>& paths, const std::string& display) {
  std::vector<std::string> uris;
  std::string text;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    uris.push_back(file_uri(paths[i]));
    if (i) text += '\n';
    text += display_text(paths[i].native());
  }
  x11::Reply owned;
  auto done = std::make_shared<std::atomic<bool>>(false);
  base::Thread thread("clipboard-files", [uris = std::move(uris), text = std::move(text), owned, done,
                                          display](std::stop_token stop) mutable {
    if (auto st = serve(uris, text, owned, stop, display); !st) {
      base::log::info("[clipboard] X11 file clipboard: {}", st.error());
      owned.send(false);
    }
    owned.send(false);
    *done = true;
  });
  {
    auto list = list_.lock_anyway();
    std::erase_if(*list, [](const Entry& e) { return e.done->load(); });
    list->push_back(Entry{done, std::move(thread)});
  }
  return owned.wait_for(std::chrono::seconds(2)).value_or(false);
}

}  // namespace core::x11_files
