#include "core/net/quic.hpp"

#include <cstring>

#include "core/net/quic_conn.hpp"

namespace core::quic {

// ---- Stream ----

Stream::Stream(std::shared_ptr<ConnOwner> owner, std::int64_t id)
    : owner_(std::move(owner)), core_(owner_->core.get()), id_(id) {}

Stream::Stream(Stream&& o) noexcept
    : owner_(std::move(o.owner_)), core_(std::exchange(o.core_, nullptr)), id_(std::exchange(o.id_, -1)) {}

Stream& Stream::operator=(Stream&& o) noexcept {
  if (this != &o) {
    if (core_) core_->lock()->release_stream(id_);
    owner_ = std::move(o.owner_);
    core_ = std::exchange(o.core_, nullptr);
    id_ = std::exchange(o.id_, -1);
  }
  return *this;
}

Stream::~Stream() {
  if (core_) core_->lock()->release_stream(id_);
}

std::optional<base::Result<std::size_t>> Stream::try_read(std::span<std::uint8_t> out) {
  if (!core_) return base::Result<std::size_t>(base::fail("no stream"));
  return core_->lock()->try_read(id_, out);
}

base::Task<void> Stream::readable() {
  if (!core_) co_return;
  auto& c = *core_;
  for (;;) {
    std::uint64_t v;
    {
      auto l = c.lock();
      if (l->readable(id_)) co_return;
      v = l.version();
    }
    co_await c.changed(v);
  }
}

base::Task<base::Result<std::size_t>> Stream::read_some(std::span<std::uint8_t> out) {
  for (;;) {
    if (auto r = try_read(out)) co_return std::move(*r);
    co_await readable();
  }
}

base::Task<base::Status> Stream::read_exact(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = co_await read_some(out.subspan(got));
    if (!n) co_return base::fail(std::move(n.error()));
    if (*n == 0) co_return base::fail("unexpected end of stream");
    got += *n;
  }
  co_return base::Status{};
}

base::Task<base::Status> Stream::write_all(std::span<const std::uint8_t> data) {
  if (!core_) co_return base::fail("no stream");
  auto& c = *core_;
  std::size_t off = 0;
  while (off < data.size()) {
    std::uint64_t v;
    {
      auto l = c.lock();
      auto n = l->queue_write(id_, data.subspan(off));
      if (!n) co_return base::fail(std::move(n.error()));
      off += *n;
      if (*n > 0) continue;
      v = l.version();
    }
    co_await c.changed(v);
  }
  co_return base::Status{};
}

base::Status Stream::finish() {
  if (!core_) return base::fail("no stream");
  return core_->lock()->finish(id_);
}

void Stream::reset(std::uint64_t code) {
  if (core_) core_->lock()->reset(id_, code);
}

// ---- Connection ----

Connection::Connection(std::shared_ptr<ConnOwner> owner) : owner_(std::move(owner)), core_(owner_->core.get()) {}

base::Task<base::Result<Stream>> Connection::open_bi() {
  if (!core_) co_return base::fail("no connection");
  auto& c = *core_;
  for (;;) {
    auto v = c.lock().version();
    auto opening = c.open_bi();
    auto sid = co_await std::move(opening);
    if (!sid) co_return base::fail(std::move(sid.error()));
    if (*sid) co_return Stream(owner_, **sid);
    co_await c.changed(v);
  }
}

base::Task<base::Result<Stream>> Connection::accept_bi() {
  if (!core_) co_return base::fail("no connection");
  auto& c = *core_;
  for (;;) {
    std::uint64_t v;
    {
      auto l = c.lock();
      if (auto sid = l->take_incoming()) co_return Stream(owner_, *sid);
      if (l->reason()) co_return base::fail(*l->reason());
      v = l.version();
    }
    co_await c.changed(v);
  }
}

std::optional<std::size_t> Connection::max_datagram_size() const {
  if (!core_) return std::nullopt;
  return core_->lock()->max_datagram_size();
}

std::size_t Connection::datagram_send_buffer_space() const {
  if (!core_) return 0;
  return core_->lock()->datagram_send_space();
}

std::size_t Connection::datagram_send_buffer_size() const {
  if (!core_) return 0;
  return core_->lock()->datagram_send_buffer_size();
}

base::Task<DatagramOutcome> Connection::send_datagram(std::vector<std::uint8_t> data) {
  if (!core_) co_return DatagramOutcome::connection_lost;
  auto& c = *core_;
  for (;;) {
    std::uint64_t v;
    {
      auto l = c.lock();
      if (auto out = l->queue_datagram(data)) co_return *out;
      v = l.version();
    }
    co_await c.changed(v);
  }
}

base::Task<base::Result<std::vector<std::uint8_t>>> Connection::read_datagram() {
  if (!core_) co_return base::fail("no connection");
  auto& c = *core_;
  for (;;) {
    std::uint64_t v;
    {
      auto l = c.lock();
      if (auto d = l->take_datagram()) co_return std::move(*d);
      if (l->reason()) co_return base::fail(*l->reason());
      v = l.version();
    }
    co_await c.changed(v);
  }
}

Stats Connection::stats() const {
  if (!core_) return {};
  return core_->lock()->stats();
}

std::optional<base::Error> Connection::close_reason() const {
  if (!core_) return base::Error("no connection");
  return core_->lock()->reason();
}

base::Task<base::Error> Connection::closed() const {
  if (!core_) co_return base::Error("no connection");
  auto& c = *core_;
  co_await c.until_closed();
  co_return *c.lock()->reason();
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  if (core_) core_->close_app(code, reason);
}

udp::endpoint Connection::remote_address() const { return core_ ? core_->remote() : udp::endpoint{}; }

std::vector<std::uint8_t> Connection::peer_certificate() const {
  if (!core_) return {};
  return core_->lock()->peer_certificate();
}

std::string Connection::alpn() const {
  if (!core_) return {};
  return core_->lock()->selected_alpn();
}

// ---- Connecting ----

base::Task<base::Result<Connection>> Connecting::established() {
  if (!owner_) co_return base::fail("no connection");
  auto& c = *owner_->core;
  for (;;) {
    std::uint64_t v;
    {
      auto l = c.lock();
      if (l->reason()) co_return base::fail(*l->reason());
      if (l->handshake_done()) co_return Connection(owner_);
      v = l.version();
    }
    co_await c.changed(v);
  }
}

udp::endpoint Connecting::remote_address() const { return owner_ ? owner_->core->remote() : udp::endpoint{}; }

// ---- Endpoint ----

base::Result<Endpoint> Endpoint::server(std::shared_ptr<transport::DatagramSocket> socket, ServerConfig config,
                                        asio::any_io_executor ex) {
  if (!config.transport || !config.identity) return base::fail("quic server: incomplete configuration");
  auto core = std::make_shared<EndpointCore>(std::move(socket), std::move(ex));
  core->is_server = true;
  core->server_cfg = std::move(config);
  core->start();
  return Endpoint(std::move(core));
}

base::Result<Endpoint> Endpoint::client(std::shared_ptr<transport::DatagramSocket> socket, ClientConfig config,
                                        asio::any_io_executor ex) {
  if (!config.transport) return base::fail("quic client: incomplete configuration");
  auto cert = AnyCert::make();
  if (!cert) return base::fail(std::move(cert.error()));
  auto core = std::make_shared<EndpointCore>(std::move(socket), std::move(ex));
  core->client_cfg = std::move(config);
  core->any_cert = std::move(*cert);
  core->start();
  return Endpoint(std::move(core));
}

Endpoint& Endpoint::operator=(Endpoint&& o) noexcept {
  if (this != &o) {
    if (core_) core_->close_and_wait();
    core_ = std::move(o.core_);
  }
  return *this;
}

Endpoint::~Endpoint() {
  if (core_) core_->close_and_wait();
}

void Endpoint::close() {
  if (core_) core_->close_and_wait();
}

base::Task<std::optional<Connecting>> Endpoint::accept() {
  if (!core_) co_return std::nullopt;
  auto& e = *core_;
  for (;;) {
    std::uint64_t v;
    {
      std::lock_guard l(e.m);
      if (!e.accept_queue.empty()) {
        auto o = std::move(e.accept_queue.front());
        e.accept_queue.pop_front();
        co_return Connecting(std::move(o));
      }
      if (e.closed) co_return std::nullopt;
      v = e.changed.version();
    }
    co_await e.changed.changed(v);
  }
}

base::Result<Connecting> Endpoint::connect(const udp::endpoint& to, const std::string& server_name) {
  if (!core_) return base::fail("no endpoint");
  {
    std::lock_guard l(core_->m);
    if (core_->closed) return base::fail(base::Error(make_error_code(Errc::endpoint_closed), "endpoint closed"));
  }
  if (!core_->client_cfg) return base::fail("no client configuration");
  if (to.port() == 0 || to.address().is_unspecified()) return base::failf("unusable address {}", to.address().to_string());
  if (to.protocol() != core_->local.protocol())
    return base::failf("address family of {} does not match the socket", to.address().to_string());
  auto c = std::make_shared<ConnCore>(core_, false, core_->client_cfg->transport, core_->client_cfg->alpn, to);
  if (auto st = c->init_client(*core_->any_cert, server_name); !st) return base::fail(std::move(st.error()));
  auto owner = std::make_shared<ConnOwner>(c);
  c->start();
  return Connecting(std::move(owner));
}

udp::endpoint Endpoint::local_address() const { return core_ ? core_->local : udp::endpoint{}; }

std::vector<std::uint8_t> Endpoint::certificate() const {
  if (!core_ || !core_->server_cfg) return {};
  return core_->server_cfg->identity->certificate_der;
}

}  // namespace core::quic
