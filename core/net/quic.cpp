#include "core/net/quic.hpp"

#include <cstring>

#include "core/net/quic_conn.hpp"

namespace core::quic {

namespace {

// Waits for the connection's next state change after version `v`. A caller cancelled while it
// was being woken stops here, before it takes anything out of the connection.
base::Task<void> wait_change(ConnCore& c, std::uint64_t v) {
  co_await c.changed.changed(v);
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace

// ---- Stream ----

Stream::Stream(std::shared_ptr<ConnOwner> owner, std::int64_t id)
    : owner_(std::move(owner)), core_(owner_->core.get()), id_(id) {}

Stream::Stream(Stream&& o) noexcept
    : owner_(std::move(o.owner_)), core_(std::exchange(o.core_, nullptr)), id_(std::exchange(o.id_, -1)) {}

Stream& Stream::operator=(Stream&& o) noexcept {
  if (this != &o) {
    if (core_) core_->release_stream(id_);
    owner_ = std::move(o.owner_);
    core_ = std::exchange(o.core_, nullptr);
    id_ = std::exchange(o.id_, -1);
  }
  return *this;
}

Stream::~Stream() {
  if (core_) core_->release_stream(id_);
}

std::optional<base::Result<std::size_t>> Stream::try_read(std::span<std::uint8_t> out) {
  if (!core_) return base::Result<std::size_t>(base::fail("no stream"));
  auto& c = *core_;
  std::lock_guard l(c.m);
  auto it = c.streams.find(id_);
  if (it == c.streams.end()) return base::Result<std::size_t>(base::fail("stream closed"));
  auto& st = it->second;
  if (st.rx_bytes > 0 && !out.empty()) {
    std::size_t n = 0;
    while (n < out.size() && !st.rx.empty()) {
      auto& ch = st.rx.front();
      std::size_t take = std::min(out.size() - n, ch.size() - st.rx_head);
      std::memcpy(out.data() + n, ch.data() + st.rx_head, take);
      n += take;
      st.rx_head += take;
      if (st.rx_head == ch.size()) {
        st.rx.pop_front();
        st.rx_head = 0;
      }
    }
    st.rx_bytes -= n;
    if (!c.reason) {
      // Reading frees receive window for the peer.
      ngtcp2_conn_extend_max_stream_offset(c.conn, id_, n);
      ngtcp2_conn_extend_max_offset(c.conn, n);
      c.post_flush();
    }
    return base::Result<std::size_t>(n);
  }
  if (st.rx_fin || (out.empty() && st.rx_bytes > 0)) return base::Result<std::size_t>(std::size_t{0});
  if (st.rx_error) return base::Result<std::size_t>(base::fail(*st.rx_error));
  if (c.reason) return base::Result<std::size_t>(base::fail(*c.reason));
  return std::nullopt;
}

base::Task<void> Stream::readable() {
  if (!core_) co_return;
  auto& c = *core_;
  for (;;) {
    std::uint64_t v;
    {
      std::lock_guard l(c.m);
      auto it = c.streams.find(id_);
      if (it == c.streams.end() || c.reason) co_return;
      auto& st = it->second;
      if (st.rx_bytes > 0 || st.rx_fin || st.rx_error) co_return;
      v = c.changed.version();
    }
    co_await wait_change(c, v);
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
  constexpr std::size_t chunk = 64 * 1024;
  std::size_t off = 0;
  while (off < data.size()) {
    std::uint64_t v;
    {
      std::lock_guard l(c.m);
      auto it = c.streams.find(id_);
      if (it == c.streams.end()) co_return base::fail("stream closed");
      auto& st = it->second;
      if (st.tx_error) co_return base::fail(*st.tx_error);
      if (c.reason) co_return base::fail(*c.reason);
      if (st.fin_queued) co_return base::fail("stream already finished");
      if (c.buffered < c.cfg->send_window) {
        std::size_t room = static_cast<std::size_t>(c.cfg->send_window - c.buffered);
        std::size_t take = std::min(room, data.size() - off);
        std::size_t end = off + take;
        while (off < end) {
          std::size_t n = std::min(chunk, end - off);
          st.tx.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(off),
                             data.begin() + static_cast<std::ptrdiff_t>(off + n));
          st.tx_end += n;
          c.buffered += n;
          off += n;
        }
        c.schedule_locked(id_, st);
        c.post_flush();
        continue;
      }
      v = c.changed.version();
    }
    co_await wait_change(c, v);
  }
  co_return base::Status{};
}

base::Status Stream::finish() {
  if (!core_) return base::fail("no stream");
  auto& c = *core_;
  {
    std::lock_guard l(c.m);
    auto it = c.streams.find(id_);
    if (it == c.streams.end()) return base::fail("stream closed");
    auto& st = it->second;
    if (st.tx_error) return base::fail(*st.tx_error);
    if (c.reason) return base::fail(*c.reason);
    st.fin_queued = true;
    c.schedule_locked(id_, st);
  }
  c.post_flush();
  return {};
}

void Stream::reset(std::uint64_t code) {
  if (!core_) return;
  auto& c = *core_;
  {
    std::lock_guard l(c.m);
    auto it = c.streams.find(id_);
    if (it == c.streams.end() || c.reason) return;
    ngtcp2_conn_shutdown_stream(c.conn, id_, code);
    auto& st = it->second;
    st.fin_queued = true;
    if (!st.tx_error) st.tx_error = base::Error(make_error_code(Errc::stream_reset), "stream reset locally");
  }
  c.post_flush();
}

// ---- Connection ----

Connection::Connection(std::shared_ptr<ConnOwner> owner) : owner_(std::move(owner)), core_(owner_->core.get()) {}

base::Task<base::Result<Stream>> Connection::open_bi() {
  if (!core_) co_return base::fail("no connection");
  auto& c = *core_;
  for (;;) {
    std::uint64_t v;
    {
      std::lock_guard l(c.m);
      if (c.reason) co_return base::fail(*c.reason);
      std::int64_t sid = -1;
      int rv = ngtcp2_conn_open_bidi_stream(c.conn, &sid, nullptr);
      if (rv == 0) {
        c.streams[sid];
        co_return Stream(owner_, sid);
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return base::failf("open stream: {}", ngtcp2_strerror(rv));
      v = c.changed.version();
    }
    co_await wait_change(c, v);
  }
}

base::Task<base::Result<Stream>> Connection::accept_bi() {
  if (!core_) co_return base::fail("no connection");
  auto& c = *core_;
  for (;;) {
    std::uint64_t v;
    {
      std::lock_guard l(c.m);
      if (!c.incoming.empty()) {
        auto sid = c.incoming.front();
        c.incoming.pop_front();
        co_return Stream(owner_, sid);
      }
      if (c.reason) co_return base::fail(*c.reason);
      v = c.changed.version();
    }
    co_await wait_change(c, v);
  }
}

std::optional<std::size_t> Connection::max_datagram_size() const {
  if (!core_) return std::nullopt;
  std::lock_guard l(core_->m);
  return core_->max_datagram_size();
}

std::size_t Connection::datagram_send_buffer_space() const {
  if (!core_) return 0;
  std::lock_guard l(core_->m);
  auto cap = core_->cfg->datagram_send_buffer;
  return cap > core_->dgram_tx_bytes ? cap - core_->dgram_tx_bytes : 0;
}

base::Task<DatagramOutcome> Connection::send_datagram(std::vector<std::uint8_t> data) {
  if (!core_) co_return DatagramOutcome::connection_lost;
  auto& c = *core_;
  for (;;) {
    std::uint64_t v;
    {
      std::lock_guard l(c.m);
      if (c.reason) co_return DatagramOutcome::connection_lost;
      if (c.cfg->datagram_send_buffer == 0) co_return DatagramOutcome::disabled;
      if (c.handshake_done) {
        auto* rp = ngtcp2_conn_get_remote_transport_params(c.conn);
        if (!rp || rp->max_datagram_frame_size == 0) co_return DatagramOutcome::unsupported_by_peer;
        auto max = c.max_datagram_size();
        if (!max || data.size() > *max) co_return DatagramOutcome::too_large;
        if (c.dgram_tx.empty() || c.dgram_tx_bytes + data.size() <= c.cfg->datagram_send_buffer) {
          c.dgram_tx_bytes += data.size();
          c.dgram_tx.push_back(std::move(data));
          c.post_flush();
          co_return DatagramOutcome::sent;
        }
      }
      v = c.changed.version();
    }
    co_await wait_change(c, v);
  }
}

base::Task<base::Result<std::vector<std::uint8_t>>> Connection::read_datagram() {
  if (!core_) co_return base::fail("no connection");
  auto& c = *core_;
  for (;;) {
    std::uint64_t v;
    {
      std::lock_guard l(c.m);
      if (!c.dgram_rx.empty()) {
        auto d = std::move(c.dgram_rx.front());
        c.dgram_rx.pop_front();
        c.dgram_rx_bytes -= d.size();
        co_return d;
      }
      if (c.reason) co_return base::fail(*c.reason);
      v = c.changed.version();
    }
    co_await wait_change(c, v);
  }
}

Stats Connection::stats() const {
  Stats s;
  if (!core_) return s;
  std::lock_guard l(core_->m);
  if (!core_->conn) return s;
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(core_->conn, &cs);
  s.rtt = std::chrono::nanoseconds(cs.smoothed_rtt);
  s.min_rtt = std::chrono::nanoseconds(cs.min_rtt);
  s.cwnd = cs.cwnd;
  s.bytes_in_flight = cs.bytes_in_flight;
  s.max_udp_payload = cs.max_tx_udp_payload_size;
  return s;
}

std::optional<base::Error> Connection::close_reason() const {
  if (!core_) return base::Error("no connection");
  return core_->close_reason();
}

base::Task<base::Error> Connection::closed() const {
  if (!core_) co_return base::Error("no connection");
  auto& c = *core_;
  for (;;) {
    std::uint64_t v;
    {
      std::lock_guard l(c.m);
      if (c.reason) co_return *c.reason;
      v = c.changed.version();
    }
    co_await wait_change(c, v);
  }
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  if (core_) core_->close_app(code, reason);
}

udp::endpoint Connection::remote_address() const { return core_ ? core_->remote : udp::endpoint{}; }

std::vector<std::uint8_t> Connection::peer_certificate() const {
  if (!core_) return {};
  std::lock_guard l(core_->m);
  return core_->peer_cert;
}

std::string Connection::alpn() const {
  if (!core_) return {};
  std::lock_guard l(core_->m);
  return core_->handshake_done ? selected_alpn(core_->tls) : std::string();
}

// ---- Connecting ----

base::Task<base::Result<Connection>> Connecting::established() {
  if (!owner_) co_return base::fail("no connection");
  auto& c = *owner_->core;
  for (;;) {
    std::uint64_t v;
    {
      std::lock_guard l(c.m);
      if (c.reason) co_return base::fail(*c.reason);
      if (c.handshake_done) co_return Connection(owner_);
      v = c.changed.version();
    }
    co_await wait_change(c, v);
  }
}

udp::endpoint Connecting::remote_address() const { return owner_ ? owner_->core->remote : udp::endpoint{}; }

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
    if (core_) core_->close();
    core_ = std::move(o.core_);
  }
  return *this;
}

Endpoint::~Endpoint() {
  if (core_) core_->close();
}

void Endpoint::close() {
  if (core_) core_->close();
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
  {
    std::lock_guard l(c->m);
    if (auto st = c->init_client(*core_->any_cert, server_name); !st) return base::fail(std::move(st.error()));
  }
  auto owner = std::make_shared<ConnOwner>(c);
  c->post_flush();
  return Connecting(std::move(owner));
}

udp::endpoint Endpoint::local_address() const { return core_ ? core_->local : udp::endpoint{}; }

std::vector<std::uint8_t> Endpoint::certificate() const {
  if (!core_ || !core_->server_cfg) return {};
  return core_->server_cfg->identity->certificate_der;
}

}  // namespace core::quic
