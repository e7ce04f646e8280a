#include "app/shell/call.hpp"

#include <strings.h>

#include <unordered_set>
#include <vector>

#include <webkit2/webkit2.h>

#include "app/shell/page_feed/feed.hpp"
#include "app/shell/app.hpp"
#include "app/shell/hub.hpp"
#include "base/log.hpp"

namespace app::shell {

namespace {

Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Status ChannelHub::push(std::string item) {
  std::lock_guard lock(mutex);
  if (!open) return base::fail("closed");
  if (sink) {
    sink(item);
    return {};
  }
  pending.push_back(std::move(item));
  if (scheduled) return {};
  scheduled = true;
  Application::run_on_main([self = shared_from_this()] { self->flush(); });
  return {};
}

void ChannelHub::flush() {
  std::vector<std::string> batch;
  {
    std::lock_guard lock(mutex);
    scheduled = false;
    if (!open) return;
    batch.swap(pending);
  }
  if (batch.empty()) return;
  std::string script = "window.__TESSALINE__.__records([";
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i) script += ',';
    script += batch[i];
  }
  script += "]);";
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void ChannelHub::close() {
  std::lock_guard lock(mutex);
  open = false;
  pending.clear();
}

base::Status Channel::send(nlohmann::json record) const {
  return hub_->push(fmt::format("[{},0,{}]", id_, dump(record)));
}

base::Status Channel::send_text(std::string_view json_text) const {
  std::string item;
  item.reserve(json_text.size() + 16);
  item += '[';
  item += std::to_string(id_);
  item += ",0,";
  item += json_text;
  item += ']';
  return hub_->push(std::move(item));
}

base::Status Channel::send(Bytes record) const {
  gchar* b64 = g_base64_encode(record.data(), record.size());
  auto st = hub_->push(fmt::format("[{},1,\"{}\"]", id_, b64));
  g_free(b64);
  return st;
}

void respond(WebKitURISchemeRequest* request, unsigned status, const char* type, Bytes bytes) {
  auto* data = new Bytes(std::move(bytes));
  GBytes* gb =
      g_bytes_new_with_free_func(data->data(), data->size(), [](gpointer p) { delete static_cast<Bytes*>(p); }, data);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gb);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gb)));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", type);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(gb);
}

Call::State::~State() {
  if (!answered.load()) {
    base::log::warn("[shell] {} was dropped without an answer", command);
    finish(400, "application/json", to_bytes(dump("the command gave no answer")));
  }
}

bool Call::State::finish(unsigned status, const char* type, Bytes bytes) {
  if (answered.exchange(true)) return false;
  if (sink) {
    sink(status, type, bytes);
    return true;
  }
  WebKitURISchemeRequest* req = request;
  request = nullptr;
  Application::run_on_main([req, status, type, bytes = std::move(bytes)]() mutable {
    respond(req, status, type, std::move(bytes));
    g_object_unref(req);
  });
  return true;
}

bool Call::State::finish_by_feed(Bytes bytes) {
  if (sink || feed.expired()) return finish(200, "application/octet-stream", std::move(bytes));
  if (answered.exchange(true)) return false;
  WebKitURISchemeRequest* req = request;
  request = nullptr;
  Application::run_on_main([req, weak = feed, bytes = std::move(bytes)]() mutable {
    auto out = weak.lock();
    if (!out || !out->alive()) {
      respond(req, 200, "application/octet-stream", std::move(bytes));
      g_object_unref(req);
      return;
    }
    // The number goes into the answer once the bytes are in the socket, so the page finds them.
    out->send(std::move(bytes), [req](std::uint32_t id, std::optional<Bytes> unsent) {
      if (unsent) respond(req, 200, "application/octet-stream", std::move(*unsent));
      else respond(req, 200, page_feed::answer_type, to_bytes(std::to_string(id)));
      g_object_unref(req);
    });
  });
  return true;
}

const std::string& Call::command() const { return state_->command; }
const std::string& Call::label() const { return state_->label; }
const nlohmann::json& Call::args() const { return state_->args; }
bool Call::is_raw() const { return state_->raw; }

std::optional<std::string> Call::repeated_key(std::string_view key) const {
  if (const auto it = state_->repeated.find(key); it != state_->repeated.end()) return it->second;
  return std::nullopt;
}

JsonPayload read_json_payload(std::span<const std::uint8_t> text) {
  using json = nlohmann::json;
  JsonPayload out;
  // The keys met so far in each object being read, outermost first, and the top-level member
  // being read.
  std::vector<std::unordered_set<std::string>> open;
  std::string member;
  const json::parser_callback_t note = [&](int depth, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: open.emplace_back(); break;
      case json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case json::parse_event_t::key: {
        if (open.empty() || !parsed.is_string()) break;
        const auto& key = parsed.get_ref<const std::string&>();
        if (depth == 1) member = key;
        if (!open.back().insert(key).second) out.repeated.emplace(member, key);
        break;
      }
      default: break;
    }
    return true;
  };
  out.value = json::parse(text.begin(), text.end(), note, false);
  if (out.value.is_discarded()) out.repeated.clear();
  return out;
}

std::span<const std::uint8_t> Call::body() const { return state_->body; }
bool Call::answered() const { return state_->answered.load(); }

std::optional<std::string> Call::header(std::string_view name) const {
  for (const auto& [k, v] : state_->headers)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return std::nullopt;
}

base::Result<Channel> Call::channel(std::string_view key) const {
  const auto& a = state_->args;
  if (!a.is_object()) return base::failf("command {} missing required key {}", state_->command, key);
  const auto it = a.find(key);
  if (it == a.end()) return base::failf("command {} missing required key {}", state_->command, key);
  if (!it->is_object() || !it->contains("__channel") || !(*it)["__channel"].is_number_unsigned())
    return base::failf("invalid args `{}` for command `{}`: not a channel", key, state_->command);
  return Channel(state_->hub, (*it)["__channel"].get<std::uint32_t>());
}

void Call::reply(nlohmann::json value) const { state_->finish(200, "application/json", to_bytes(dump(value))); }

void Call::reply_ordered(const nlohmann::ordered_json& value) const {
  state_->finish(200, "application/json",
                 to_bytes(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
}

void Call::reply_bytes(Bytes bytes) const { state_->finish(200, "application/octet-stream", std::move(bytes)); }

void Call::reply_records(Bytes bytes) const { state_->finish_by_feed(std::move(bytes)); }

void Call::reply_error(std::string message) const {
  state_->finish(400, "application/json", to_bytes(dump(nlohmann::json(std::move(message)))));
}

}  // namespace app::shell
