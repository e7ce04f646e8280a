#include "core/services/desktop/own_window.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <string_view>

#include <unistd.h>
#include <xcb/xcb.h>

#include "base/log.hpp"
#include "capture-engine/capture.hpp"

namespace core::own_window {

namespace {

// Frees what xcb hands out with malloc.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// Why a question could not be answered: the server said no to a request (a window that went
// away, say), or the connection itself failed.
enum class Fault { ErrorReply, Broken };

// Owns a reply, or tells why there is none. `error` is taken by reference so that it is read
// after the reply call that fills it.
template <typename T>
std::expected<Reply<T>, Fault> take(T* reply, xcb_generic_error_t*& error) {
  if (reply) return Reply<T>(reply);
  if (error) {
    std::free(error);
    return std::unexpected(Fault::ErrorReply);
  }
  return std::unexpected(Fault::Broken);
}

constexpr int max_levels = 32;

xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data());
  Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, cookie, nullptr));
  return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

}  // namespace

struct Guard::X {
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = XCB_WINDOW_NONE;
  xcb_atom_t net_wm_pid = XCB_ATOM_NONE;
  xcb_atom_t net_active_window = XCB_ATOM_NONE;

  X() = default;
  X(const X&) = delete;
  X& operator=(const X&) = delete;
  ~X() {
    if (conn) xcb_disconnect(conn);
  }

  // Connects to $DISPLAY and fetches the root of its default screen and both atoms.
  static std::shared_ptr<X> open() {
    auto x = std::make_shared<X>();
    int screen = 0;
    x->conn = xcb_connect(nullptr, &screen);
    if (xcb_connection_has_error(x->conn)) return nullptr;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(x->conn));
    for (int i = 0; it.rem > 0 && i < screen; ++i) xcb_screen_next(&it);
    if (it.rem <= 0 || screen < 0) return nullptr;
    x->root = it.data->root;
    x->net_wm_pid = intern(x->conn, "_NET_WM_PID");
    x->net_active_window = intern(x->conn, "_NET_ACTIVE_WINDOW");
    if (x->net_wm_pid == XCB_ATOM_NONE || x->net_active_window == XCB_ATOM_NONE) return nullptr;
    return x;
  }

  // Whether `window` carries this process's id in _NET_WM_PID.
  std::expected<bool, Fault> own(xcb_window_t window) const {
    xcb_generic_error_t* e = nullptr;
    auto cookie = xcb_get_property(conn, 0, window, net_wm_pid, XCB_ATOM_CARDINAL, 0, 1);
    auto r = take(xcb_get_property_reply(conn, cookie, &e), e);
    if (!r) return std::unexpected(r.error());
    const auto& p = **r;
    if (p.format != 32 || xcb_get_property_value_length(&p) < 4) return false;
    std::uint32_t pid = 0;
    std::memcpy(&pid, xcb_get_property_value(&p), 4);
    return pid == static_cast<std::uint32_t>(::getpid());
  }

  // The focused window or one of its ancestors is ours. The active window that the window
  // manager announces counts as focused; without one, the X input focus does.
  std::expected<bool, Fault> focused() const {
    xcb_window_t window = XCB_WINDOW_NONE;
    {
      xcb_generic_error_t* e = nullptr;
      auto cookie = xcb_get_property(conn, 0, root, net_active_window, XCB_ATOM_WINDOW, 0, 1);
      auto r = take(xcb_get_property_reply(conn, cookie, &e), e);
      if (!r) return std::unexpected(r.error());
      if ((*r)->format == 32 && xcb_get_property_value_length(r->get()) >= 4)
        std::memcpy(&window, xcb_get_property_value(r->get()), 4);
    }
    if (window == XCB_WINDOW_NONE) {
      xcb_generic_error_t* e = nullptr;
      auto r = take(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), &e), e);
      if (!r) return std::unexpected(r.error());
      window = (*r)->focus;
    }
    for (int level = 0; level < max_levels; ++level) {
      // None (0), PointerRoot (1) and the root itself belong to nobody.
      if (window < 2 || window == root) return false;
      auto mine = own(window);
      if (!mine || *mine) return mine;
      xcb_generic_error_t* e = nullptr;
      auto r = take(xcb_query_tree_reply(conn, xcb_query_tree(conn, window), &e), e);
      if (!r) return std::unexpected(r.error());
      window = (*r)->parent;
    }
    return false;
  }

  // A window on the path from the root down to the one under the pointer is ours.
  std::expected<bool, Fault> under_pointer() const {
    xcb_window_t window = root;
    for (int level = 0; level < max_levels; ++level) {
      xcb_generic_error_t* e = nullptr;
      auto r = take(xcb_query_pointer_reply(conn, xcb_query_pointer(conn, window), &e), e);
      if (!r) return std::unexpected(r.error());
      if (!(*r)->same_screen || (*r)->child == XCB_WINDOW_NONE) return false;
      window = (*r)->child;
      auto mine = own(window);
      if (!mine || *mine) return mine;
    }
    return false;
  }
};

Guard::Guard(const base::Clock& clock) : clock_(clock) {}
Guard::~Guard() = default;

bool Guard::focused() { return ask(Ask::Focus); }
bool Guard::under_pointer() { return ask(Ask::Pointer); }

bool Guard::ask(Ask question) {
  // Under Wayland the desktop's windows are out of sight: everything counts as ours.
  if (capture::capture_loop::unsupported_session()) return true;
  auto state = state_.lock_anyway();
  if (!state->x) {
    const auto now = clock_.now();
    // A clock that went backwards does not reopen either.
    const bool due = !state->tried || (now >= state->failed_at && now - state->failed_at >= retry_after);
    if (!due) return true;
    state->x = X::open();
    if (!state->x) {
      if (!state->tried) base::log::warn("[input] no X display: guarded input is dropped");
      state->tried = true;
      state->failed_at = now;
      return true;
    }
    state->tried = true;
  }
  const auto answer = question == Ask::Focus ? state->x->focused() : state->x->under_pointer();
  if (answer) return *answer;
  if (answer.error() == Fault::ErrorReply && !xcb_connection_has_error(state->x->conn)) return false;
  state->x.reset();
  state->failed_at = clock_.now();
  return true;
}

}  // namespace core::own_window
