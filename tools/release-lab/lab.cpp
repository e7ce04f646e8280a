#include "tools/release-lab/lab.hpp"

#include <fstream>
#include <mutex>
#include <sstream>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "base/asio.hpp"
#include "tools/https-lab/server.hpp"

namespace tools::release_lab {

namespace {

namespace http = boost::beast::http;
using https_lab::TlsStream;

struct ReleaseShared {
  mutable std::mutex mutex;
  std::filesystem::path folder;
  std::map<std::string, Fault> faults;
  std::vector<Seen> seen;
};

// The file named by `path` under the folder, when there is one.
std::optional<std::string> release_file(const std::filesystem::path& folder, const std::string& path) {
  if (!path.starts_with("/") || path.find("..") != std::string::npos) return std::nullopt;
  const auto file = folder / path.substr(1);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string release_head(unsigned status, std::size_t length, std::string_view type, std::string_view extra) {
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return fmt::format("HTTP/1.1 {} {}\r\ncontent-type: {}\r\ncontent-length: {}\r\n{}\r\n", status,
                     std::string_view(reason.data(), reason.size()), type, length, extra);
}

base::Task<> release_serve(std::shared_ptr<ReleaseShared> shared, TlsStream& stream) {
  boost::system::error_code ec;
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto request = parser.release();
    Seen seen;
    seen.method = std::string(request.method_string());
    seen.target = std::string(request.target());
    seen.headers = https_lab::lower_case_fields(request);
    const std::string path = seen.target.substr(0, seen.target.find('?'));
    std::optional<Fault> fault;
    std::filesystem::path folder;
    {
      std::lock_guard lock(shared->mutex);
      shared->seen.push_back(seen);
      if (auto it = shared->faults.find(path); it != shared->faults.end()) fault = it->second;
      folder = shared->folder;
    }
    const auto body = release_file(folder, path);
    std::string out;
    bool close_after = false, stall = false;
    if (fault && fault->kind == Fault::Kind::status) {
      const std::string text = fmt::format("status {}\n", fault->status);
      out = release_head(fault->status, text.size(), "text/plain", "") + text;
    } else if (fault && fault->kind == Fault::Kind::redirect) {
      out = release_head(302, 0, "text/plain", fmt::format("location: {}\r\n", fault->location));
    } else if (!body) {
      out = release_head(404, 10, "text/plain", "") + "not found\n";
    } else {
      const bool json = path.ends_with(".json");
      const auto type = json ? "application/json" : "application/octet-stream";
      out = release_head(200, body->size(), type, "");
      if (fault) {  // stall or truncate: half the body
        out += body->substr(0, body->size() / 2);
        stall = fault->kind == Fault::Kind::stall;
        close_after = !stall;
      } else {
        out += *body;
      }
    }
    co_await asio::async_write(stream, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (stall) {
      auto drained = https_lab::drain(stream);
      co_await std::move(drained);
      co_return;
    }
    if (close_after || !request.keep_alive()) {
      stream.next_layer().close(ec);
      co_return;
    }
  }
}

}  // namespace

struct Lab::Impl {
  Impl()
      : server({.name = "release-lab",
                .authority = "Tessaline Release Lab",
                .host = "127.0.0.1",
                .port = 0,
                .cert_chain_pem = {},
                .key_pem = {}},
               [state = shared](TlsStream& stream) { return release_serve(state, stream); }) {}

  std::shared_ptr<ReleaseShared> shared = std::make_shared<ReleaseShared>();
  https_lab::Server server;
};

Lab::Lab(std::filesystem::path folder) : impl_(std::make_unique<Impl>()) { impl_->shared->folder = std::move(folder); }

Lab::~Lab() { stop(); }

base::Status Lab::start() { return impl_->server.start(); }

void Lab::stop() { impl_->server.stop(); }

std::uint16_t Lab::port() const { return impl_->server.port(); }
std::string Lab::base_url() const { return impl_->server.base_url(); }
std::string Lab::ca_pem() const { return impl_->server.ca_pem(); }
const std::filesystem::path& Lab::folder() const { return impl_->shared->folder; }

void Lab::fault(const std::string& path, Fault f) {
  std::lock_guard lock(impl_->shared->mutex);
  impl_->shared->faults[path] = std::move(f);
}

void Lab::clear_faults() {
  std::lock_guard lock(impl_->shared->mutex);
  impl_->shared->faults.clear();
}

std::vector<Seen> Lab::requests() const {
  std::lock_guard lock(impl_->shared->mutex);
  return impl_->shared->seen;
}

void Lab::clear_requests() {
  std::lock_guard lock(impl_->shared->mutex);
  impl_->shared->seen.clear();
}

}  // namespace tools::release_lab
