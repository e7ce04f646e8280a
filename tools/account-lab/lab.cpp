#include "tools/account-lab/lab.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "base/asio.hpp"
#include "base/log.hpp"
#include "tools/https-lab/server.hpp"

namespace tools::account_lab {

namespace {

namespace http = boost::beast::http;
using https_lab::TlsStream;

constexpr std::size_t kept_body = 1 << 20;
constexpr std::uint64_t body_limit = 256ull << 20;

struct Shared {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::string, Script> scripts;
  Lab::Responder responder;
  std::map<std::string, std::function<Script(const Seen&)>> handlers;
  std::vector<Seen> seen;
  // Held answers and one-time scripts.
  struct Gate {
    bool closed = false;
    std::size_t waiting = 0;
    std::vector<std::shared_ptr<asio::steady_timer>> timers;
  };
  std::map<std::string, Gate> gates;
  std::map<std::string, std::deque<Script>> once;
};

std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

// Waits while the gate of the target's path is closed.
base::Task<> pass_gate(std::shared_ptr<Shared> shared, std::string path, asio::any_io_executor ex) {
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  {
    std::lock_guard lock(shared->mutex);
    auto it = shared->gates.find(path);
    if (it == shared->gates.end() || !it->second.closed) co_return;
    ++it->second.waiting;
    it->second.timers.push_back(timer);
  }
  shared->changed.notify_all();
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  {
    std::lock_guard lock(shared->mutex);
    --shared->gates[path].waiting;
  }
  shared->changed.notify_all();
}

Script script_for(Shared& shared, const Seen& seen) {
  std::function<Script(const Seen&)> handler;
  {
    std::lock_guard lock(shared.mutex);
    const auto& target = seen.target;
    if (auto it = shared.once.find(path_of(target)); it != shared.once.end() && !it->second.empty()) {
      Script s = std::move(it->second.front());
      it->second.pop_front();
      return s;
    }
    if (auto it = shared.scripts.find(target); it != shared.scripts.end()) return it->second;
    const auto path = path_of(target);
    if (auto it = shared.scripts.find(path); it != shared.scripts.end()) return it->second;
    if (auto it = shared.handlers.find(path); it != shared.handlers.end()) handler = it->second;
  }
  if (handler) return handler(seen);  // outside the lock: it may call back into the lab
  return Script{.status = 404, .body = R"({"error":"not_found"})"};
}

std::string head_of(const Script& s, bool keep_alive) {
  const auto reason = http::obsolete_reason(static_cast<http::status>(s.status));
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", s.status, std::string_view(reason.data(), reason.size()));
  if (!s.content_type.empty()) head += fmt::format("content-type: {}\r\n", s.content_type);
  head += fmt::format("content-length: {}\r\n", s.body.size());
  if (!keep_alive) head += "connection: close\r\n";
  head += "\r\n";
  return head;
}

base::Task<> serve_connection(std::shared_ptr<Shared> shared, TlsStream& stream) {
  boost::system::error_code ec;
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(body_limit);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto request = parser.release();
    Seen seen;
    seen.method = std::string(request.method_string());
    seen.target = std::string(request.target());
    seen.headers = https_lab::lower_case_fields(request);
    seen.body_size = request.body().size();
    seen.body_digest = digest(request.body());
    seen.body = request.body().substr(0, kept_body);
    Lab::Responder responder;
    {
      std::lock_guard lock(shared->mutex);
      responder = shared->responder;
    }
    std::optional<Script> answered;
    if (responder) answered = responder(seen);
    const auto script = answered ? *answered : script_for(*shared, seen);
    base::log::info("[lab] {} {} -> {}", seen.method, seen.target, script.close ? 0u : script.status);
    {
      std::lock_guard lock(shared->mutex);
      shared->seen.push_back(std::move(seen));
    }
    shared->changed.notify_all();
    co_await pass_gate(shared, path_of(std::string(request.target())), stream.get_executor());

    if (script.head_delay.count() > 0) {
      asio::steady_timer delay(stream.get_executor(), script.head_delay);
      co_await delay.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (script.close) {
      stream.next_layer().close(ec);
      co_return;
    }
    const bool keep_alive = request.keep_alive();
    const auto head = head_of(script, keep_alive);
    if (script.stall_body) {
      const std::array<asio::const_buffer, 2> parts{asio::buffer(head),
                                                    asio::buffer(script.body.data(), script.body.size() / 2)};
      co_await asio::async_write(stream, parts, asio::redirect_error(asio::use_awaitable, ec));
      // Nothing more: read (and drop) until the client goes.
      if (!ec) {
        auto drained = https_lab::drain(stream);
        co_await std::move(drained);
      }
      co_return;
    }
    const std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(script.body)};
    co_await asio::async_write(stream, parts, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !keep_alive) co_return;
  }
}

}  // namespace

std::uint64_t digest(std::string_view bytes, std::uint64_t d) {
  for (unsigned char c : bytes) {
    d ^= c;
    d *= 1099511628211ull;
  }
  return d;
}

struct Lab::Impl {
  explicit Impl(const LabConfig& config)
      : server({.name = "account-lab",
                .authority = "Tessaline Account Lab",
                .host = config.host,
                .port = config.port,
                .cert_chain_pem = config.cert_chain_pem,
                .key_pem = config.key_pem},
               [state = shared](TlsStream& stream) { return serve_connection(state, stream); }) {}

  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  https_lab::Server server;
};

Lab::Lab(LabConfig config) : impl_(std::make_unique<Impl>(config)) {}

Lab::~Lab() { stop(); }

base::Status Lab::start() { return impl_->server.start(); }

void Lab::stop() { impl_->server.stop(); }

std::uint16_t Lab::port() const { return impl_->server.port(); }
std::string Lab::base_url() const { return impl_->server.base_url(); }
std::string Lab::ca_pem() const { return impl_->server.ca_pem(); }

void Lab::script(const std::string& path, Script s) {
  std::lock_guard lock(impl_->shared->mutex);
  impl_->shared->scripts[path] = std::move(s);
}

void Lab::respond(Responder responder) {
  std::lock_guard lock(impl_->shared->mutex);
  impl_->shared->responder = std::move(responder);
}

void Lab::handle(const std::string& path, std::function<Script(const Seen&)> answer) {
  std::lock_guard lock(impl_->shared->mutex);
  impl_->shared->handlers[path] = std::move(answer);
}

void Lab::clear_scripts() {
  std::lock_guard lock(impl_->shared->mutex);
  impl_->shared->scripts.clear();
}

std::vector<Seen> Lab::requests() const {
  std::lock_guard lock(impl_->shared->mutex);
  return impl_->shared->seen;
}

void Lab::clear_requests() {
  std::lock_guard lock(impl_->shared->mutex);
  impl_->shared->seen.clear();
}

bool Lab::wait_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->shared->mutex);
  return impl_->shared->changed.wait_for(lock, limit, [&] { return impl_->shared->seen.size() >= count; });
}

std::uint64_t Lab::handshakes() const { return impl_->server.handshakes(); }

// Held answers and one-time scripts.

void Lab::script_once(const std::string& path, Script s) {
  std::lock_guard lock(impl_->shared->mutex);
  impl_->shared->once[path].push_back(std::move(s));
}

void Lab::hold(const std::string& path) {
  std::lock_guard lock(impl_->shared->mutex);
  impl_->shared->gates[path].closed = true;
}

void Lab::open(const std::string& path) {
  {
    std::lock_guard lock(impl_->shared->mutex);
    impl_->shared->gates[path].closed = false;
  }
  release(path);
}

void Lab::release(const std::string& path) {
  std::vector<std::shared_ptr<asio::steady_timer>> timers;
  {
    std::lock_guard lock(impl_->shared->mutex);
    auto& gate = impl_->shared->gates[path];
    timers = std::move(gate.timers);
    gate.timers.clear();
  }
  // Moving the expiry into the past ends a wait under way and one not yet begun.
  for (auto& t : timers)
    asio::post(t->get_executor(), [t] { t->expires_at(asio::steady_timer::time_point::min()); });
}

bool Lab::wait_held(const std::string& path, std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->shared->mutex);
  return impl_->shared->changed.wait_for(lock, limit, [&] {
    auto it = impl_->shared->gates.find(path);
    return it != impl_->shared->gates.end() && it->second.waiting >= count;
  });
}

}  // namespace tools::account_lab
