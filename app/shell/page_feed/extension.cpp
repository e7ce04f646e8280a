// The web process's end of the page feed (see feed.hpp), a WebKit web process extension. Only
// the main frame of a page of the program's own origin (given by the program when it loads the
// extension) gets a feed; each record's bytes are copied from its memory file into an
// ArrayBuffer of the page's (the engine keeps page memory in a cage of its own: no buffer can be
// made over memory from elsewhere) and handed to that page's bridge. A record with a wrong head ends the feed (the page's answers then
// come through the page scheme), an oversized one is skipped; both are told to the program for its log.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <webkit2/webkit-web-extension.h>

#include "app/shell/page_feed/feed.hpp"

namespace {

using app::page_feed::head_size;

std::string own_origin;

// The feed of one page.
struct PageFeed {
  WebKitWebPage* page = nullptr;  // weak: the feed is dropped with the page
  JSCContext* context = nullptr;  // of the document the feed serves
  int fd = -1;
  unsigned source = 0;
  std::uint64_t generation = 0;  // which ask the feed answers
};

// Tells the program, which logs it; a page already gone has no one to tell but standard error.
void note(const PageFeed* f, const char* code, std::uint32_t value = 0) {
  if (!f->page) {
    const auto text = app::page_feed::note_text(code, value);
    std::fprintf(stderr, "[page feed] %s\n", text ? text->c_str() : code);
    return;
  }
  WebKitUserMessage* message = webkit_user_message_new(app::page_feed::note_message, g_variant_new("(su)", code, value));
  webkit_web_page_send_message_to_view(f->page, message, nullptr, nullptr, nullptr);
}

std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// "scheme://host[:port]" of an address.
std::string origin_of(const char* uri) {
  if (!uri) return {};
  const std::string u = uri;
  const auto sep = u.find("://");
  if (sep == std::string::npos) return {};
  return u.substr(0, u.find_first_of("/?#", sep + 3));
}

void drop_feed(PageFeed* f) {
  if (f->source != 0) g_source_remove(f->source);
  f->source = 0;
  if (f->fd >= 0) close(f->fd);
  f->fd = -1;
  if (f->context) g_object_unref(f->context);
  f->context = nullptr;
}

// Hands one record (an ArrayBuffer, taken; or none, for a skipped one) to the page's bridge.
void deliver(PageFeed* f, std::uint32_t id, JSCValue* buffer) {
  JSCContext* ctx = f->context;
  if (!ctx) {
    if (buffer) g_object_unref(buffer);
    return;
  }
  JSCValue* global = jsc_context_get_global_object(ctx);
  JSCValue* bridge = jsc_value_object_get_property(global, "__TESSALINE__");
  if (jsc_value_is_object(bridge)) {
    JSCValue* value = buffer ? buffer : jsc_value_new_null(ctx);
    buffer = nullptr;
    JSCValue* r = jsc_value_object_invoke_method(bridge, "__feed", G_TYPE_UINT, static_cast<guint>(id), JSC_TYPE_VALUE,
                                                 value, G_TYPE_NONE);
    if (r) g_object_unref(r);
    g_object_unref(value);
    if (JSCException* e = jsc_context_get_exception(ctx)) {
      note(f, "refused", id);
      (void)e;
      jsc_context_clear_exception(ctx);
    }
  }
  if (buffer) g_object_unref(buffer);
  g_object_unref(bridge);
  g_object_unref(global);
}

// The page's copy of a record's `length` bytes in memory file `file`; null when it cannot be made.
JSCValue* page_copy(JSCContext* ctx, int file, std::uint32_t length) {
  struct stat st {};
  if (fstat(file, &st) != 0 || st.st_size < static_cast<off_t>(length)) return nullptr;
  JSCValue* typed = jsc_value_new_typed_array(ctx, JSC_TYPED_ARRAY_UINT8, length);
  JSCValue* buffer = typed ? jsc_value_typed_array_get_buffer(typed) : nullptr;
  if (typed) g_object_unref(typed);
  if (!buffer) return nullptr;
  gsize size = 0;
  void* to = jsc_value_array_buffer_get_data(buffer, &size);
  std::size_t at = 0;
  while (to && size == length && at < length) {
    const ssize_t n = pread(file, static_cast<std::uint8_t*>(to) + at, length - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  if (!to || size != length || at != length) {
    g_object_unref(buffer);
    return nullptr;
  }
  return buffer;
}

// Takes the records the socket holds: false when the feed ends.
bool read_some(PageFeed* f) {
  for (int taken = 0; taken < 64; ++taken) {
    unsigned char head[head_size];
    iovec part{head, head_size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(f->fd, &message, MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    if (n == 0) return false;
    int file = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int got = -1;
        std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        if (file < 0) file = got;
        else close(got);
      }
    }
    const bool whole = n == static_cast<ssize_t>(head_size) && (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0;
    if (!whole || file < 0 || le32(head) != app::page_feed::magic || le32(head + 12) != 0) {
      if (file >= 0) close(file);
      note(f, "wrong_head");
      return false;
    }
    const std::uint32_t id = le32(head + 4), length = le32(head + 8);
    JSCValue* buffer = nullptr;
    if (length > app::page_feed::max_record) note(f, "too_large", length);
    else if (f->context && !(buffer = page_copy(f->context, file, length))) note(f, "not_taken", length);
    close(file);
    deliver(f, id, buffer);
  }
  return true;
}

gboolean readable(gint, GIOCondition condition, gpointer data) {
  auto* f = static_cast<PageFeed*>(data);
  const bool more = (condition & G_IO_IN) != 0 && read_some(f);
  if (!more || (condition & (G_IO_ERR | G_IO_NVAL)) != 0) {
    f->source = 0;  // removed by the return below
    drop_feed(f);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

struct Ask {
  PageFeed* feed;
  std::uint64_t generation;
};

void got_feed(GObject* source, GAsyncResult* result, gpointer data) {
  Ask* ask = static_cast<Ask*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  PageFeed* f = ask->feed;
  const bool current = ask->generation == f->generation;
  delete ask;
  if (!reply) {
    if (error) g_error_free(error);
    return;
  }
  GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
  const int fd = (fds && g_unix_fd_list_get_length(fds) == 1) ? g_unix_fd_list_get(fds, 0, nullptr) : -1;
  g_object_unref(reply);
  if (fd < 0) return;
  if (!current) {
    close(fd);
    return;
  }
  JSCContext* context = f->context;
  f->context = nullptr;
  drop_feed(f);
  f->context = context;
  f->fd = fd;
  g_unix_set_fd_nonblocking(fd, TRUE, nullptr);
  f->source = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), readable, f);
}

void window_cleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  auto* f = static_cast<PageFeed*>(g_object_get_data(G_OBJECT(page), "tl-page-feed"));
  if (!f) return;
  drop_feed(f);
  ++f->generation;
  if (origin_of(webkit_frame_get_uri(frame)) != own_origin) return;
  f->context = webkit_frame_get_js_context_for_script_world(frame, webkit_script_world_get_default());
  WebKitUserMessage* message = webkit_user_message_new(app::page_feed::ask_message, nullptr);
  webkit_web_page_send_message_to_view(page, message, nullptr, got_feed, new Ask{f, f->generation});
}

void page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  auto* f = new PageFeed;
  f->page = page;
  g_object_set_data_full(G_OBJECT(page), "tl-page-feed", f, [](gpointer p) {
    auto* feed = static_cast<PageFeed*>(p);
    drop_feed(feed);
    // An ask still under way keeps its pointer: it is compared by generation only after this
    // point if the reply arrives, so the feed is kept (a few bytes) rather than freed.
    feed->page = nullptr;
    feed->generation = ~0ull;
  });
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                                const GVariant* data) {
  if (!data || !g_variant_is_of_type(const_cast<GVariant*>(data), G_VARIANT_TYPE_STRING)) return;
  own_origin = g_variant_get_string(const_cast<GVariant*>(data), nullptr);
  if (own_origin.empty()) return;
  g_signal_connect(extension, "page-created", G_CALLBACK(page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(window_cleared), nullptr);
}
