#include "core/services/clipboard/clipboard_x11.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "base/guarded.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "capture-engine/capture.hpp"
#include "core/services/clipboard/clipboard.hpp"
#include "core/services/clipboard/clipboard_png.hpp"
#include "core/services/clipboard/x11_files.hpp"

namespace core::clipboard {
namespace x11 {

void FreeEvent::operator()(xcb_generic_event_t* e) const { std::free(e); }

namespace {
template <typename T>
struct FreeReply {
  void operator()(T* r) const { std::free(r); }
};
template <typename T>
using ReplyPtr = std::unique_ptr<T, FreeReply<T>>;

constexpr std::uint8_t kind(const xcb_generic_event_t* e) { return e->response_type & 0x7f; }
}  // namespace

// ---- connection ----

base::Result<Connection> Connection::open(const std::string& display) {
  int screen_no = 0;
  xcb_connection_t* c = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_no);
  if (const int err = xcb_connection_has_error(c); err != 0) {
    xcb_disconnect(c);
    return base::failf("cannot connect to the X display (xcb error {})", err);
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_no && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    xcb_disconnect(c);
    return base::fail("the X display has no such screen");
  }
  const xcb_window_t w = xcb_generate_id(c);
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, it.data->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  Connection out(c, w);
  if (auto st = out.flush(); !st) return std::unexpected(st.error());
  return out;
}

Connection::Connection(Connection&& o) noexcept
    : c_(std::exchange(o.c_, nullptr)), window_(o.window_), atoms_(std::move(o.atoms_)), kept_(std::move(o.kept_)) {}

Connection::~Connection() {
  if (c_) xcb_disconnect(c_);
}

base::Status Connection::check() const {
  if (const int err = xcb_connection_has_error(c_); err != 0)
    return base::failf("the X connection broke (xcb error {})", err);
  return {};
}

base::Status Connection::flush() {
  if (xcb_flush(c_) > 0) return {};
  if (auto st = check(); !st) return st;
  return base::fail("cannot flush the X connection");
}

base::Result<xcb_atom_t> Connection::atom(std::string_view name) {
  std::string key(name);
  if (auto it = atoms_.find(key); it != atoms_.end()) return it->second;
  ReplyPtr<xcb_intern_atom_reply_t> r(
      xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::uint16_t(name.size()), name.data()), nullptr));
  if (!r) return base::failf("cannot intern the atom {}", name);
  atoms_.emplace(std::move(key), r->atom);
  return r->atom;
}

std::size_t Connection::max_property_bytes() const {
  const std::size_t words = xcb_get_maximum_request_length(c_);
  return words * 4 > 64 ? words * 4 - 64 : 0;
}

base::Result<Event> Connection::next_event(std::optional<Deadline> deadline, int wake_fd) {
  if (!kept_.empty()) {
    Event e = std::move(kept_.front());
    kept_.pop_front();
    return e;
  }
  for (;;) {
    if (auto* e = xcb_poll_for_event(c_)) return Event(e);
    if (auto st = check(); !st) return std::unexpected(st.error());
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Event{};
      timeout = int(std::min<std::int64_t>(left.count(), 60'000));
    }
    pollfd fds[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int r = ::poll(fds, wake_fd >= 0 ? 2 : 1, timeout);
    if (r < 0 && errno != EINTR) return base::fail(std::error_code(errno, std::generic_category()));
    if (wake_fd >= 0 && (fds[1].revents & POLLIN)) return Event{};
  }
}

base::Result<xcb_timestamp_t> Connection::server_time(Deadline deadline) {
  auto a = atom("_TESSALINE_TIME");
  if (!a) return std::unexpected(a.error());
  xcb_change_property(c_, XCB_PROP_MODE_APPEND, window_, *a, XCB_ATOM_STRING, 8, 0, nullptr);
  if (auto st = flush(); !st) return std::unexpected(st.error());
  std::deque<Event> others;
  for (;;) {
    auto e = next_event(deadline);
    if (!e) return std::unexpected(e.error());
    if (!*e) return base::fail("no server time");
    if (kind(e->get()) == XCB_PROPERTY_NOTIFY) {
      auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e->get());
      if (p->window == window_ && p->atom == *a) {
        for (auto it = others.rbegin(); it != others.rend(); ++it) kept_.push_front(std::move(*it));
        return p->time;
      }
    }
    others.push_back(std::move(*e));
  }
}

// ---- serving ----

base::Status answer(Connection& c, const xcb_selection_request_event_t& req, xcb_atom_t selection,
                    std::span<const Served> served) {
  const xcb_atom_t property = req.property == XCB_NONE ? req.target : req.property;
  xcb_atom_t reply = XCB_NONE;
  if (req.selection == selection) {
    auto it = std::find_if(served.begin(), served.end(), [&](const Served& s) { return s.target == req.target; });
    if (it != served.end() && it->data.size() <= c.max_property_bytes()) {
      const std::uint32_t units = std::uint32_t(it->data.size() / (it->format / 8));
      xcb_change_property(c.get(), XCB_PROP_MODE_REPLACE, req.requestor, property, it->type, it->format, units,
                          it->data.data());
      reply = property;
    }
  }
  xcb_selection_notify_event_t ev{};
  ev.response_type = XCB_SELECTION_NOTIFY;
  ev.time = req.time;
  ev.requestor = req.requestor;
  ev.selection = req.selection;
  ev.target = req.target;
  ev.property = reply;
  xcb_send_event(c.get(), 0, req.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
  return c.flush();
}

// ---- reading ----

Fetched fetch(Connection& c, xcb_atom_t selection, xcb_atom_t target, std::chrono::milliseconds timeout) {
  auto prop = c.atom("_TESSALINE_SELECTION");
  auto incr = c.atom("INCR");
  if (!prop || !incr) return {};
  xcb_delete_property(c.get(), c.window(), *prop);
  xcb_convert_selection(c.get(), c.window(), selection, target, *prop, XCB_CURRENT_TIME);
  if (!c.flush()) return {};

  // Events this connection does not wait for are dropped: it only ever reads.
  xcb_atom_t got = XCB_NONE;
  for (Deadline deadline = std::chrono::steady_clock::now() + timeout;;) {
    auto e = c.next_event(deadline);
    if (!e) return {};
    if (!*e) return {Outcome::Busy, 0, {}};
    if (kind(e->get()) != XCB_SELECTION_NOTIFY) continue;
    auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e->get());
    if (n->requestor != c.window() || n->selection != selection || n->target != target) continue;
    got = n->property;
    break;
  }
  if (got == XCB_NONE) return {};

  auto take = [&](Fetched& out) -> bool {
    ReplyPtr<xcb_get_property_reply_t> r(xcb_get_property_reply(
        c.get(), xcb_get_property(c.get(), 1, c.window(), got, XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4),
        nullptr));
    if (!r) return false;
    out.type = r->type;
    const auto len = std::size_t(xcb_get_property_value_length(r.get()));
    const auto* v = static_cast<const char*>(xcb_get_property_value(r.get()));
    out.data.assign(v, v + len);
    return true;
  };
  Fetched first;
  if (!take(first)) return {};
  if (first.type != *incr) {
    first.outcome = Outcome::Value;
    return first;
  }
  // Incremental: deleting the INCR property asked for the first piece; each piece arrives as a
  // new value of the property, and an empty one ends the transfer.
  if (!c.flush()) return {};
  Fetched out{Outcome::Value, 0, {}};
  for (;;) {
    Deadline deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto e = c.next_event(deadline);
      if (!e) return {};
      if (!*e) return {Outcome::Busy, 0, {}};
      if (kind(e->get()) != XCB_PROPERTY_NOTIFY) continue;
      auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e->get());
      if (p->window == c.window() && p->atom == got && p->state == XCB_PROPERTY_NEW_VALUE) break;
    }
    Fetched piece;
    if (!take(piece)) return {};
    if (!c.flush()) return {};
    if (piece.data.empty()) return out;
    out.type = piece.type;
    out.data += piece.data;
  }
}

// ---- reply ----

struct Reply::State {
  std::mutex m;
  std::condition_variable cv;
  std::optional<bool> value;
};

Reply::Reply() : s_(std::make_shared<State>()) {}

void Reply::send(bool value) {
  std::lock_guard l(s_->m);
  if (s_->value) return;
  s_->value = value;
  s_->cv.notify_all();
}

std::optional<bool> Reply::wait_for(std::chrono::milliseconds d) const {
  std::unique_lock l(s_->m);
  s_->cv.wait_for(l, d, [&] { return s_->value.has_value(); });
  return s_->value;
}

// ---- owner ----

struct Owner::State {
  int wake = -1;
  std::mutex m;
  std::optional<Offer> pending;
  std::optional<Reply> claim;
  std::atomic<bool> broken{false};
  base::Thread thread;

  void wake_up() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  }

  void run(Connection c, std::stop_token stop) {
    std::stop_callback on_stop(stop, [this] { wake_up(); });
    std::vector<Served> served;
    bool owned = false;
    xcb_timestamp_t since = 0;
    auto fail = [&](const base::Error& e) {
      broken = true;
      base::log::debug("[clipboard] clipboard owner: {}", e);
      std::lock_guard l(m);
      if (claim) claim->send(false);
      claim.reset();
    };
    auto clipboard = c.atom("CLIPBOARD");
    if (!clipboard) return fail(clipboard.error());
    for (;;) {
      auto e = c.next_event(std::nullopt, wake);
      if (!e) return fail(e.error());
      if (stop.stop_requested()) return;
      if (!*e) {
        std::uint64_t n = 0;
        [[maybe_unused]] auto r = ::read(wake, &n, sizeof n);
        std::optional<Offer> next;
        std::optional<Reply> reply;
        {
          std::lock_guard l(m);
          next = std::exchange(pending, std::nullopt);
          reply = std::exchange(claim, std::nullopt);
        }
        if (!next) continue;
        auto built = build(c, *next);
        if (!built) return fail(built.error());
        served = std::move(*built);
        auto t = c.server_time(std::chrono::steady_clock::now() + std::chrono::seconds(2));
        if (!t) return fail(t.error());
        xcb_set_selection_owner(c.get(), c.window(), *clipboard, *t);
        ReplyPtr<xcb_get_selection_owner_reply_t> o(
            xcb_get_selection_owner_reply(c.get(), xcb_get_selection_owner(c.get(), *clipboard), nullptr));
        if (!o) return fail(base::Error("cannot ask for the clipboard's owner"));
        owned = o->owner == c.window();
        since = *t;
        if (reply) reply->send(owned);
        continue;
      }
      switch (kind(e->get())) {
        case XCB_SELECTION_REQUEST: {
          auto* req = reinterpret_cast<xcb_selection_request_event_t*>(e->get());
          const bool current = owned && (req->time == XCB_CURRENT_TIME || req->time >= since);
          if (auto st = answer(c, *req, *clipboard, current ? std::span<const Served>(served) : std::span<const Served>());
              !st)
            return fail(st.error());
          break;
        }
        case XCB_SELECTION_CLEAR: {
          auto* clear = reinterpret_cast<xcb_selection_clear_event_t*>(e->get());
          if (clear->selection == *clipboard) owned = false;
          break;
        }
        default:
          break;
      }
    }
  }

  static base::Result<std::vector<Served>> build(Connection& c, const Offer& offer) {
    std::vector<Served> out;
    auto targets = c.atom("TARGETS");
    auto utf8 = c.atom("UTF8_STRING");
    if (!targets || !utf8) return base::fail("cannot intern the clipboard atoms");
    Served list{*targets, XCB_ATOM_ATOM, 32, {}};
    auto add_atom = [&](xcb_atom_t a) { list.data.append(reinterpret_cast<const char*>(&a), sizeof a); };
    add_atom(*targets);
    for (const auto& [name, bytes] : offer.targets) {
      auto a = c.atom(name);
      if (!a) return std::unexpected(a.error());
      add_atom(*a);
      const xcb_atom_t type = name == "TEXT" ? *utf8 : *a;
      out.push_back(Served{*a, type, 8, bytes});
    }
    out.push_back(std::move(list));
    return out;
  }
};

base::Result<std::shared_ptr<Owner>> Owner::start(const std::string& display) {
  auto c = Connection::open(display);
  if (!c) return std::unexpected(c.error());
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return base::fail(std::error_code(errno, std::generic_category()));
  std::shared_ptr<Owner> owner(new Owner);
  owner->state_ = std::make_shared<State>();
  owner->state_->wake = fd;
  auto conn = std::make_shared<Connection>(std::move(*c));
  owner->state_->thread = base::Thread("clipboard-owner", [s = owner->state_.get(), conn](std::stop_token stop) {
    s->run(std::move(*conn), stop);
  });
  return owner;
}

Owner::~Owner() {
  if (!state_) return;
  state_->thread.reset();
  ::close(state_->wake);
}

bool Owner::offer(Offer offer, std::chrono::milliseconds wait) {
  if (broken()) return false;
  Reply reply;
  {
    std::lock_guard l(state_->m);
    state_->pending = std::move(offer);
    if (state_->claim) state_->claim->send(false);
    state_->claim = reply;
  }
  state_->wake_up();
  return reply.wait_for(wait).value_or(false);
}

bool Owner::broken() const { return state_->broken; }

}  // namespace x11

// ---- the system board ----

namespace {

constexpr auto conversion_timeout = std::chrono::milliseconds(1500);

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// The local paths of a text/uri-list: comment lines skipped, file URIs of this host only.
Paths parse_uri_list(std::string_view list) {
  Paths out;
  while (!list.empty()) {
    std::size_t end = list.find('\n');
    std::string_view line = list.substr(0, end);
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\0')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#' || !line.starts_with("file://")) continue;
    line.remove_prefix(7);
    const std::size_t slash = line.find('/');
    if (slash == std::string_view::npos) continue;
    const std::string_view host = line.substr(0, slash);
    if (!host.empty() && host != "localhost") continue;
    line.remove_prefix(slash);
    std::string path;
    bool ok = true;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] != '%') {
        path += line[i];
        continue;
      }
      const int hi = i + 2 < line.size() ? hex_value(line[i + 1]) : -1;
      const int lo = i + 2 < line.size() ? hex_value(line[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        ok = false;
        break;
      }
      path += char(hi * 16 + lo);
      i += 2;
    }
    if (ok) out.emplace_back(std::move(path));
  }
  return out;
}

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  for (unsigned char ch : s) {
    if (ch < 0x80) {
      out += char(ch);
    } else {
      out += char(0xc0 | (ch >> 6));
      out += char(0x80 | (ch & 0x3f));
    }
  }
  return out;
}

std::atomic<bool> files_failure_said{false};

class SystemFormats final : public Formats {
public:
  explicit SystemFormats(x11::Connection c) : c_(std::move(c)) {}

  Got<Paths> files() override {
    std::string which;
    auto got = read({"text/uri-list"}, which);
    if (auto* s = std::get_if<std::string>(&got)) {
      auto paths = parse_uri_list(*s);
      if (paths.empty()) return Absent{};
      return paths;
    }
    if (std::holds_alternative<Busy>(got)) return Busy{};
    if (refused_advertised_ && !files_failure_said.exchange(true))
      base::log::info("[clipboard] cannot read copied files: {}", "the owner refused text/uri-list");
    return Absent{};
  }

  Got<std::string> html() override {
    std::string which;
    auto got = read({"text/html"}, which);
    if (auto* s = std::get_if<std::string>(&got)) {
      while (!s->empty() && s->back() == '\0') s->pop_back();
      return std::move(*s);
    }
    return pass<std::string>(got);
  }

  Got<std::string> text() override {
    std::string which;
    auto got = read({"UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "STRING"}, which);
    if (auto* s = std::get_if<std::string>(&got)) return which == "STRING" ? latin1_to_utf8(*s) : std::move(*s);
    return pass<std::string>(got);
  }

  Got<Rgba> image() override {
    std::string which;
    auto got = read({"image/png"}, which);
    if (auto* s = std::get_if<std::string>(&got)) {
      auto rgba = decode_png(std::span(reinterpret_cast<const std::uint8_t*>(s->data()), s->size()));
      if (!rgba) return Absent{};
      return std::move(*rgba);
    }
    return pass<Rgba>(got);
  }

private:
  template <typename T>
  static Got<T> pass(const Got<std::string>& g) {
    if (std::holds_alternative<Busy>(g)) return Busy{};
    return Absent{};
  }

  // The first of `names` the owner gives; the owner's TARGETS, when it answers them, says which
  // ones to ask for at all.
  Got<std::string> read(std::initializer_list<std::string_view> names, std::string& which) {
    refused_advertised_ = false;
    auto clipboard = c_.atom("CLIPBOARD");
    if (!clipboard) return Absent{};
    if (!owner_checked_) {
      owner_checked_ = true;
      x11::ReplyPtr<xcb_get_selection_owner_reply_t> o(
          xcb_get_selection_owner_reply(c_.get(), xcb_get_selection_owner(c_.get(), *clipboard), nullptr));
      no_owner_ = !o || o->owner == XCB_NONE;
    }
    if (no_owner_) return Absent{};
    if (!targets_known_) {
      auto t = c_.atom("TARGETS");
      if (!t) return Absent{};
      auto f = x11::fetch(c_, *clipboard, *t, conversion_timeout);
      if (f.outcome == x11::Outcome::Busy) return Busy{};
      targets_known_ = true;
      if (f.outcome == x11::Outcome::Value && f.type == XCB_ATOM_ATOM) {
        targets_.emplace();
        for (std::size_t i = 0; i + sizeof(xcb_atom_t) <= f.data.size(); i += sizeof(xcb_atom_t)) {
          xcb_atom_t a;
          std::memcpy(&a, f.data.data() + i, sizeof a);
          targets_->push_back(a);
        }
      }
    }
    for (auto name : names) {
      auto a = c_.atom(name);
      if (!a) return Absent{};
      const bool advertised = targets_ && std::find(targets_->begin(), targets_->end(), *a) != targets_->end();
      if (targets_ && !advertised) continue;
      auto f = x11::fetch(c_, *clipboard, *a, conversion_timeout);
      if (f.outcome == x11::Outcome::Busy) return Busy{};
      if (f.outcome == x11::Outcome::Value) {
        which = name;
        return std::move(f.data);
      }
      if (advertised) refused_advertised_ = true;
    }
    return Absent{};
  }

  x11::Connection c_;
  bool owner_checked_ = false;
  bool no_owner_ = false;
  bool targets_known_ = false;
  bool refused_advertised_ = false;
  std::optional<std::vector<xcb_atom_t>> targets_;
};

std::optional<x11::Offer> offer_of(const Content& content) {
  auto text_targets = [](x11::Offer& o, const std::string& text) {
    for (const char* name : {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "STRING", "TEXT"})
      o.targets.emplace_back(name, text);
  };
  x11::Offer o;
  if (const auto* t = std::get_if<Text>(&content)) {
    text_targets(o, t->text);
  } else if (const auto* h = std::get_if<Html>(&content)) {
    o.targets.emplace_back("text/html", h->html);
    if (!h->text.empty()) text_targets(o, h->text);
  } else if (const auto* i = std::get_if<Image>(&content)) {
    // Served whatever its size: the size limit is for what travels to the peer.
    auto png = encode_png_any_size(i->rgba);
    if (!png) return std::nullopt;
    o.targets.emplace_back("image/png", std::string(png->begin(), png->end()));
  } else if (const auto* f = std::get_if<Files>(&content)) {
    std::string uris, gnome = "copy", text;
    for (std::size_t k = 0; k < f->paths.size(); ++k) {
      const std::string uri = x11_files::file_uri(f->paths[k]);
      uris += uri + "\r\n";
      gnome += "\n" + uri;
      if (k) text += '\n';
      text += f->paths[k].native();
    }
    o.targets.emplace_back("x-special/gnome-copied-files", std::move(gnome));
    o.targets.emplace_back("text/uri-list", std::move(uris));
    text_targets(o, text);
  }
  return o;
}

}  // namespace

namespace keep_x11_owner {
// The owners kept for the process's life, one per display name, so the clipboard keeps what
// `set` put after the call that put it has returned.
base::Guarded<std::unordered_map<std::string, std::shared_ptr<x11::Owner>>> OWNER("clipboard owner");
}  // namespace keep_x11_owner

System::System(std::string display)
    : display_(std::move(display)), files_(std::make_unique<x11_files::Owners>()) {}

System::~System() = default;

std::unique_ptr<Formats> System::open() {
  auto c = x11::Connection::open(display_);
  if (!c) return nullptr;
  return std::make_unique<SystemFormats>(std::move(*c));
}

bool System::set(const Content& content) {
  const auto* files = std::get_if<Files>(&content);
  if (files && !capture::capture_loop::unsupported_session()) return files_->put(files->paths, display_);
  auto failed = [&](std::string_view why) {
    if (files)
      base::log::info("[clipboard] cannot put files on the clipboard: {}", why);
    else
      base::log::debug("[clipboard] cannot set: {}", why);
    return false;
  };
  std::shared_ptr<x11::Owner> owner;
  std::string why;
  {
    auto owners = keep_x11_owner::OWNER.lock_anyway();
    auto& slot = (*owners)[display_];
    if (!slot || slot->broken()) {
      auto started = x11::Owner::start(display_);
      if (started)
        slot = std::move(*started);
      else
        why = started.error().message();
    }
    owner = slot;
  }
  if (!owner) return failed(why);
  auto offer = offer_of(content);
  if (!offer) return failed("the picture cannot be written as PNG");
  if (!owner->offer(std::move(*offer), std::chrono::seconds(2))) return failed("the clipboard was not taken");
  return true;
}

}  // namespace core::clipboard
