// Requests of the page scheme: the embedded pages, and the pages' command calls (the caller's
// window and origin checked, the body read, the call handed to a shell plug-in or the program).
#include <exception>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/shell/app.hpp"
#include "app/shell/assets.hpp"
#include "app/shell/commands.hpp"
#include "app/shell/hub.hpp"
#include "app/shell/permissions.hpp"
#include "base/log.hpp"

namespace app::shell {

namespace {

// "scheme://host[:port]" of an address, or "" when it has none.
std::string origin_of(std::string_view uri) {
  const auto sep = uri.find("://");
  if (sep == std::string_view::npos) return {};
  const auto end = uri.find_first_of("/?#", sep + 3);
  return std::string(uri.substr(0, end));
}

}  // namespace

void Application::handle_request(WebKitURISchemeRequest* request) {
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const auto sep = uri.find("://");
  const auto slash = uri.find('/', sep == std::string::npos ? 0 : sep + 3);
  const std::string path = slash == std::string::npos ? "/" : uri.substr(slash);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  Window* window = nullptr;
  for (auto& [label, w] : windows_)
    if (w->web_view() == view) window = w.get();

  if (path.starts_with("/__ipc/")) {
    std::string command = percent_decode(std::string_view(path).substr(7));
    if (const auto q = command.find_first_of("?#"); q != std::string::npos) command.resize(q);
    handle_ipc(request, window, std::move(command));
    return;
  }
  if (!config_.assets) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no pages");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  auto found = config_.assets->resolve(path);
  if (!found) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", path.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  const std::string type(found->mime);
  respond(request, 200, type.c_str(), std::move(found->bytes));
}

void Application::handle_ipc(WebKitURISchemeRequest* request, Window* window, std::string command) {
  auto state = std::make_shared<Call::State>();
  state->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  state->command = std::move(command);
  Call call(state);
  if (!window) {
    call.reply_error("the calling page has no window");
    return;
  }
  state->label = window->label();
  state->hub = window->hub();
  state->feed = window->page_feed();

  std::string content_type, origin_header;
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer p) {
          static_cast<Call::State*>(p)->headers.emplace_back(name, value);
        },
        state.get());
  }
  if (auto t = call.header("Content-Type")) content_type = *t;
  if (auto o = call.header("Origin")) origin_header = *o;

  // The caller's origin: the page shown in the window, and the request's own origin when it
  // names one (a frame of another origin inside our page).
  std::string origin = origin_of(window->uri());
  if (origin == this->origin() && !origin_header.empty()) origin = origin_header;
  if (auto st = check_permission(state->command, state->label, origin, this->origin()); !st) {
    base::log::warn("[shell] {} from {} ({}): {}", state->command, state->label, origin, st.error());
    call.reply_error(st.error().message());
    return;
  }

  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (!method || std::string_view(method) != "POST") {
    call.reply_error("a command is called with POST");
    return;
  }
  if (GInputStream* in = webkit_uri_scheme_request_get_http_body(request)) {
    std::uint8_t buf[65536];
    for (;;) {
      GError* err = nullptr;
      const gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, &err);
      if (n < 0) {
        call.reply_error(std::string("reading the call: ") + err->message);
        g_error_free(err);
        g_object_unref(in);
        return;
      }
      if (n == 0) break;
      state->body.insert(state->body.end(), buf, buf + n);
    }
    g_object_unref(in);
  }
  if (content_type.starts_with("application/json")) {
    if (state->body.empty()) {
      state->args = nlohmann::json::object();
    } else {
      auto payload = read_json_payload(state->body);
      state->args = std::move(payload.value);
      state->repeated = std::move(payload.repeated);
      if (state->args.is_discarded()) {
        call.reply_error(fmt::format("command {}: the arguments are not JSON", state->command));
        return;
      }
    }
    state->body.clear();
  } else {
    state->raw = true;
  }

  try {
    if (state->command.starts_with("plugin:")) {
      if (const ShellCommand* c = find_shell_command(state->command)) {
        c->handler(*this, call);
        return;
      }
    } else if (invoke_handler && invoke_handler(call)) {
      return;
    }
    call.reply_error(fmt::format("Command {} not found", state->command));
  } catch (const std::exception& e) {
    base::log::error("[shell] command {} failed: {}", state->command, e.what());
    call.reply_error(e.what());
  }
}

}  // namespace app::shell
