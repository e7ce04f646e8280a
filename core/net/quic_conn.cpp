#include "core/net/quic_conn.hpp"

#include <algorithm>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "base/log.hpp"

namespace core::quic {

namespace {

class QuicCategory final : public std::error_category {
public:
  const char* name() const noexcept override { return "quic"; }
  std::string message(int c) const override {
    switch (static_cast<Errc>(c)) {
      case Errc::locally_closed: return "closed locally";
      case Errc::application_closed: return "closed by the peer";
      case Errc::transport_closed: return "closed by the peer with a transport error";
      case Errc::timed_out: return "timed out";
      case Errc::handshake_failed: return "handshake failed";
      case Errc::endpoint_closed: return "endpoint closed";
      case Errc::stream_reset: return "stream reset by the peer";
      case Errc::stream_stopped: return "stream stopped by the peer";
      case Errc::internal: return "internal error";
    }
    return "quic error";
  }
};

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

base::Error quic_error(Errc e, std::string text) { return base::Error(make_error_code(e), std::move(text)); }

std::string random_bytes(std::size_t n) {
  std::string s(n, '\0');
  gnutls_rnd(GNUTLS_RND_NONCE, s.data(), n);
  return s;
}

ConnCore* self_of(void* user_data) { return static_cast<ConnCore*>(user_data); }

// ---- trampolines: cast user_data, call into the connection, report failure to ngtcp2 ----

int cb_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t, const uint8_t* data, size_t len,
                        void* ud, void*) {
  auto* c = self_of(ud);
  auto& st = c->streams[sid];
  if (len > 0) {
    st.rx.emplace_back(data, data + len);
    st.rx_bytes += len;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st.rx_fin = true;
  c->dirty = true;
  return 0;
}

int cb_stream_open(ngtcp2_conn* conn, int64_t sid, void* ud) {
  auto* c = self_of(ud);
  if (!ngtcp2_is_bidi_stream(sid) || ngtcp2_conn_is_local_stream(conn, sid)) return 0;
  c->streams[sid];
  c->incoming.push_back(sid);
  c->dirty = true;
  return 0;
}

int cb_acked_stream_data_offset(ngtcp2_conn*, int64_t sid, uint64_t offset, uint64_t len, void* ud, void*) {
  auto* c = self_of(ud);
  auto it = c->streams.find(sid);
  if (it == c->streams.end()) return 0;
  auto& st = it->second;
  st.tx_acked = std::max(st.tx_acked, offset + len);
  while (!st.tx.empty() && st.tx_base + st.tx.front().size() <= st.tx_acked && st.cursor > 0) {
    auto n = st.tx.front().size();
    st.tx_base += n;
    c->buffered -= n;
    st.tx.pop_front();
    --st.cursor;
    c->dirty = true;
  }
  return 0;
}

void drop_tx(ConnCore* c, StreamState& st) {
  for (auto& ch : st.tx) c->buffered -= ch.size();
  st.tx.clear();
  st.cursor = 0;
  st.tx_base = st.cursor_start = st.tx_sent = st.tx_end;
}

int cb_stream_close(ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t code, void* ud, void*) {
  auto* c = self_of(ud);
  auto it = c->streams.find(sid);
  if (it == c->streams.end()) return 0;
  auto& st = it->second;
  st.closed = true;
  bool app = flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET;
  if (!st.rx_fin && !st.rx_error)
    st.rx_error = quic_error(Errc::stream_reset, fmt::format("stream reset (code {})", app ? code : 0));
  if ((st.tx_acked < st.tx_end || (st.fin_queued && !st.fin_sent)) && !st.tx_error)
    st.tx_error = quic_error(Errc::stream_stopped, fmt::format("stream stopped (code {})", app ? code : 0));
  if (!st.fin_queued && !st.tx_error)
    st.tx_error = quic_error(Errc::stream_stopped, fmt::format("stream closed (code {})", app ? code : 0));
  drop_tx(c, st);
  c->dirty = true;
  if (st.handle_dropped) c->streams.erase(it);
  return 0;
}

int cb_stream_reset(ngtcp2_conn*, int64_t sid, uint64_t, uint64_t code, void* ud, void*) {
  auto* c = self_of(ud);
  auto it = c->streams.find(sid);
  if (it == c->streams.end()) return 0;
  if (!it->second.rx_error)
    it->second.rx_error = quic_error(Errc::stream_reset, fmt::format("stream reset (code {})", code));
  c->dirty = true;
  return 0;
}

int cb_extend_max_streams(ngtcp2_conn*, uint64_t, void* ud) {
  self_of(ud)->dirty = true;
  return 0;
}

int cb_extend_max_stream_data(ngtcp2_conn*, int64_t sid, uint64_t, void* ud, void*) {
  auto* c = self_of(ud);
  auto it = c->streams.find(sid);
  if (it != c->streams.end()) c->schedule_locked(sid, it->second);
  return 0;
}

int cb_recv_datagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* ud) {
  auto* c = self_of(ud);
  c->dgram_rx.emplace_back(data, data + len);
  c->dgram_rx_bytes += len;
  // A full receive buffer drops the oldest datagrams.
  while (c->dgram_rx_bytes > c->cfg->datagram_receive_buffer && c->dgram_rx.size() > 1) {
    c->dgram_rx_bytes -= c->dgram_rx.front().size();
    c->dgram_rx.pop_front();
  }
  c->dirty = true;
  return 0;
}

int cb_handshake_completed(ngtcp2_conn*, void* ud) {
  auto* c = self_of(ud);
  auto got = selected_alpn(c->tls);
  if (got != c->alpn) {
    if (!c->reason)
      c->reason = quic_error(Errc::handshake_failed,
                             fmt::format("handshake failed: application protocol \"{}\" instead of \"{}\"", got, c->alpn));
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c->handshake_done = true;
  c->peer_cert = peer_certificate(c->tls);
  c->dirty = true;
  return 0;
}

void cb_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { gnutls_rnd(GNUTLS_RND_NONCE, dest, len); }

int cb_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  auto* c = self_of(ud);
  auto bytes = random_bytes(cidlen);
  ngtcp2_cid_init(cid, reinterpret_cast<const uint8_t*>(bytes.data()), cidlen);
  if (gnutls_rnd(GNUTLS_RND_NONCE, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  c->cids.push_back(bytes);
  c->ep->register_cid(bytes, c->shared_from_this());
  return 0;
}

int cb_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* c = self_of(ud);
  std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
  c->ep->unregister_cid(key);
  std::erase(c->cids, key);
  return 0;
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnCore*>(ref->user_data)->conn; }

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = cb_handshake_completed;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.stream_open = cb_stream_open;
  cb.acked_stream_data_offset = cb_acked_stream_data_offset;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.extend_max_local_streams_bidi = cb_extend_max_streams;
  cb.extend_max_stream_data = cb_extend_max_stream_data;
  cb.recv_datagram = cb_recv_datagram;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_get_new_connection_id;
  cb.remove_connection_id = cb_remove_connection_id;
  return cb;
}

void fill_settings(ngtcp2_settings& s, const TransportConfig& cfg) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  s.cc_algo = NGTCP2_CC_ALGO_BBR;
  s.initial_rtt = static_cast<ngtcp2_duration>(cfg.initial_rtt.count()) * NGTCP2_MILLISECONDS;
  // Path-MTU discovery probes up to this size; packets start at ngtcp2's 1200 bytes.
  s.max_tx_udp_payload_size = cfg.max_mtu;
}

void fill_params(ngtcp2_transport_params& p, const TransportConfig& cfg) {
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = cfg.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = cfg.stream_receive_window;
  p.initial_max_stream_data_uni = cfg.stream_receive_window;
  p.initial_max_data = cfg.receive_window;
  p.initial_max_streams_bidi = cfg.max_concurrent_bidi_streams;
  p.initial_max_streams_uni = cfg.max_concurrent_uni_streams;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(cfg.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  p.max_datagram_frame_size = std::min<std::uint64_t>(cfg.datagram_receive_buffer, 65535);
}

ngtcp2_path make_path(const udp::endpoint& local, const udp::endpoint& remote) {
  ngtcp2_path path{};
  path.local.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(local.data()));
  path.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
  path.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()));
  path.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
  return path;
}

}  // namespace

const std::error_category& quic_category() {
  static QuicCategory cat;
  return cat;
}
std::error_code make_error_code(Errc e) { return {static_cast<int>(e), quic_category()}; }

// ---------------------------------------------------------------------------------------------

ConnCore::ConnCore(std::shared_ptr<EndpointCore> e, bool srv, std::shared_ptr<const TransportConfig> c, std::string a,
                   udp::endpoint r)
    : ep(std::move(e)), server(srv), cfg(std::move(c)), alpn(std::move(a)), remote(r), timer(ep->strand) {
  ref.get_conn = get_conn;
  ref.user_data = this;
}

ConnCore::~ConnCore() {
  if (conn) ngtcp2_conn_del(conn);
  if (tls) gnutls_deinit(tls);
}

base::Status ConnCore::init_client(const AnyCert& cred, const std::string& server_name) {
  auto dcid_b = random_bytes(cid_len), scid_b = random_bytes(cid_len);
  ngtcp2_cid dcid, scid;
  ngtcp2_cid_init(&dcid, reinterpret_cast<const uint8_t*>(dcid_b.data()), cid_len);
  ngtcp2_cid_init(&scid, reinterpret_cast<const uint8_t*>(scid_b.data()), cid_len);
  auto path = make_path(ep->local, remote);
  auto cb = make_callbacks(false);
  ngtcp2_settings s;
  fill_settings(s, *cfg);
  ngtcp2_transport_params p;
  fill_params(p, *cfg);
  int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr, this);
  if (rv != 0) return base::failf("quic client: {}", ngtcp2_strerror(rv));
  auto session = make_client_session(cred, alpn, server_name, &ref);
  if (!session) return base::fail(std::move(session.error()));
  tls = *session;
  ngtcp2_conn_set_tls_native_handle(conn, tls);
  ngtcp2_conn_set_keep_alive_timeout(conn, static_cast<ngtcp2_duration>(cfg->keep_alive.count()) * NGTCP2_MILLISECONDS);
  cids.push_back(scid_b);
  ep->register_cid(scid_b, shared_from_this());
  return {};
}

base::Status ConnCore::init_server(const TlsIdentity& id, const ngtcp2_pkt_hd& hd) {
  auto scid_b = random_bytes(cid_len);
  ngtcp2_cid scid;
  ngtcp2_cid_init(&scid, reinterpret_cast<const uint8_t*>(scid_b.data()), cid_len);
  auto path = make_path(ep->local, remote);
  auto cb = make_callbacks(true);
  ngtcp2_settings s;
  fill_settings(s, *cfg);
  ngtcp2_transport_params p;
  fill_params(p, *cfg);
  p.original_dcid = hd.dcid;
  int rv = ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path, hd.version, &cb, &s, &p, nullptr, this);
  if (rv != 0) return base::failf("quic server: {}", ngtcp2_strerror(rv));
  auto session = make_server_session(id, alpn, &ref);
  if (!session) return base::fail(std::move(session.error()));
  tls = *session;
  ngtcp2_conn_set_tls_native_handle(conn, tls);
  ngtcp2_conn_set_keep_alive_timeout(conn, static_cast<ngtcp2_duration>(cfg->keep_alive.count()) * NGTCP2_MILLISECONDS);
  std::string odcid(reinterpret_cast<const char*>(hd.dcid.data), hd.dcid.datalen);
  cids.push_back(scid_b);
  cids.push_back(odcid);
  ep->register_cid(scid_b, shared_from_this());
  ep->register_cid(odcid, shared_from_this());
  return {};
}

void ConnCore::bump() { changed.modify([](char&) {}); }

void ConnCore::schedule_locked(std::int64_t id, StreamState& st) {
  if (st.scheduled || !st.has_pending()) return;
  st.scheduled = true;
  send_queue.push_back(id);
}

void ConnCore::read_packet(const udp::endpoint& from, std::span<const std::uint8_t> pkt) {
  std::lock_guard l(m);
  if (reason) return;
  auto path = make_path(ep->local, from);
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, pkt.data(), pkt.size(), now_ts());
  if (rv == 0) return;
  if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
    ngtcp2_connection_close_error ce;
    ngtcp2_conn_get_connection_close_error(conn, &ce);
    std::string why(reinterpret_cast<const char*>(ce.reason), ce.reason ? ce.reasonlen : 0);
    base::Error e;
    if (ce.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION)
      e = quic_error(Errc::application_closed, fmt::format("closed by the peer (code {}){}{}", ce.error_code,
                                                            why.empty() ? "" : ": ", why));
    else if (!handshake_done)
      e = quic_error(Errc::handshake_failed,
                     (ce.error_code & 0xff00) == NGTCP2_CRYPTO_ERROR
                         ? fmt::format("handshake failed: peer sent TLS alert {}", ce.error_code & 0xff)
                         : fmt::format("handshake failed: peer closed with error 0x{:x}", ce.error_code));
    else
      e = quic_error(Errc::transport_closed, fmt::format("closed by the peer with transport error 0x{:x}{}{}",
                                                          ce.error_code, why.empty() ? "" : ": ", why));
    close_locked(std::move(e), nullptr);
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    close_locked(quic_error(Errc::internal, "connection dropped"), nullptr);
    return;
  }
  if (rv == NGTCP2_ERR_DISCARD_PKT) return;
  fail_liberr_locked(rv, "read");
}

void ConnCore::fail_liberr_locked(int rv, const char* where) {
  ngtcp2_connection_close_error ce;
  ngtcp2_connection_close_error_default(&ce);
  base::Error e;
  if (rv == NGTCP2_ERR_CRYPTO) {
    auto alert = ngtcp2_conn_get_tls_alert(conn);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ce, alert, nullptr, 0);
    e = quic_error(Errc::handshake_failed, fmt::format("handshake failed: TLS alert {}", alert));
  } else if (rv == NGTCP2_ERR_CALLBACK_FAILURE && reason) {
    // A callback recorded why (application protocol mismatch): tell the peer.
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ce, 120, nullptr, 0);
    e = *reason;
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ce, rv, nullptr, 0);
    e = quic_error(handshake_done ? Errc::internal : Errc::handshake_failed,
                   fmt::format("{} failed: {}", where, ngtcp2_strerror(rv)));
  }
  close_locked(std::move(e), &ce);
}

void ConnCore::close_locked(base::Error why, const ngtcp2_connection_close_error* ccerr) {
  // Only the first reason counts; a later call may still have to tell the peer and clean up.
  if (!reason) reason = std::move(why);
  if (ccerr && conn && !ngtcp2_conn_is_in_closing_period(conn) && !ngtcp2_conn_is_in_draining_period(conn)) {
    std::vector<std::uint8_t> buf(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), buf.size(), ccerr, now_ts());
    if (n > 0) (void)ep->socket->try_send({std::span(buf.data(), static_cast<std::size_t>(n)), remote, std::nullopt});
  }
  for (auto& c : cids) ep->unregister_cid(c);
  cids.clear();
  timer.cancel();
  armed = UINT64_MAX;
  for (auto& [id, st] : streams) {
    if (!st.rx_error && !st.rx_fin) st.rx_error = *reason;
    if (!st.tx_error) st.tx_error = *reason;
  }
  dgram_tx.clear();
  dgram_tx_bytes = 0;
  dirty = true;
}

void ConnCore::close_app(std::uint64_t code, std::string_view why, Errc kind) {
  {
    std::lock_guard l(m);
    if (reason) return;
    ngtcp2_connection_close_error ce;
    ngtcp2_connection_close_error_default(&ce);
    ngtcp2_connection_close_error_set_application_error(&ce, code, reinterpret_cast<const uint8_t*>(why.data()),
                                                        why.size());
    close_locked(quic_error(kind, why.empty() ? std::string("closed locally") : fmt::format("closed locally: {}", why)),
                 &ce);
  }
  bump();
}

void ConnCore::close_endpoint_gone() { close_app(0, "endpoint closed", Errc::endpoint_closed); }

std::optional<base::Error> ConnCore::close_reason() {
  std::lock_guard l(m);
  return reason;
}

std::optional<std::size_t> ConnCore::max_datagram_size() {
  if (reason || !handshake_done || cfg->datagram_send_buffer == 0) return std::nullopt;
  auto* rp = ngtcp2_conn_get_remote_transport_params(conn);
  if (!rp || rp->max_datagram_frame_size == 0) return std::nullopt;
  std::size_t payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  std::size_t dcid = ngtcp2_conn_get_dcid(conn)->datalen;
  // Short header (1 + DCID + up to 4 bytes of packet number), AEAD tag, DATAGRAM frame type
  // and a 2-byte length.
  std::size_t overhead = 1 + dcid + 4 + 16 + 3;
  std::size_t by_path = payload > overhead ? payload - overhead : 0;
  std::size_t by_peer = rp->max_datagram_frame_size > 3 ? static_cast<std::size_t>(rp->max_datagram_frame_size) - 3 : 0;
  return std::min(by_path, by_peer);
}

bool ConnCore::send_packets_locked(std::span<const transport::Transmit> pkts) {
  std::size_t sent = 0;
  auto ec = ep->socket->try_send_many(pkts, sent);
  if (ec != std::errc::operation_would_block) return true;  // other failures lose packets; loss recovery resends
  for (std::size_t i = sent; i < pkts.size(); ++i) pending.emplace_back(pkts[i].contents.begin(), pkts[i].contents.end());
  wait_writable_locked();
  return false;
}

void ConnCore::wait_writable_locked() {
  tx_blocked = true;
  std::weak_ptr<ConnCore> weak = weak_from_this();
  auto sock = ep->socket;
  asio::co_spawn(
      ep->strand,
      [weak, sock]() -> base::Task<void> {
        co_await sock->writable();
        if (auto self = weak.lock()) self->on_writable();
      },
      asio::detached);
}

void ConnCore::on_writable() {
  {
    std::lock_guard l(m);
    if (reason) return;
    tx_blocked = false;
    while (!pending.empty()) {
      std::size_t sent = 0;
      transport::Transmit t{pending.front(), remote, std::nullopt};
      auto ec = ep->socket->try_send_many(std::span(&t, 1), sent);
      if (ec == std::errc::operation_would_block) {
        wait_writable_locked();
        return;
      }
      pending.pop_front();
    }
    flush_locked();
    arm_timer_locked();
  }
  bump();
}

void ConnCore::flush_locked() {
  if (reason || tx_blocked || !conn) return;
  auto ts = now_ts();
  std::size_t max_udp = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  std::size_t quantum = ngtcp2_conn_get_send_quantum(conn);
  std::size_t max_pkts = std::clamp<std::size_t>(quantum / std::max<std::size_t>(max_udp, 1), 1, 64);
  // Packets are written side by side and leave together at the end.
  if (txbuf.size() < max_pkts * max_udp) txbuf.resize(max_pkts * max_udp);
  transport::Transmit batch[64];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::size_t pkts = 0;
  bool more = false;
  while (pkts < max_pkts) {
    ngtcp2_ssize nwrite;
    std::uint8_t* dest = txbuf.data() + pkts * max_udp;
    bool dgram_turn = !dgram_tx.empty() && (prefer_dgram || send_queue.empty());
    if (dgram_turn) {
      auto& d = dgram_tx.front();
      int accepted = 0;
      ngtcp2_vec v{d.data(), d.size()};
      nwrite = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, dest, max_udp, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_MORE, dgram_id++, &v, 1, ts);
      if (accepted || nwrite == NGTCP2_ERR_INVALID_ARGUMENT || nwrite == NGTCP2_ERR_INVALID_STATE) {
        // Sent, or never sendable (grown too large, or the peer takes none): either way it leaves.
        dgram_tx_bytes -= d.size();
        dgram_tx.pop_front();
        dirty = true;
      }
      prefer_dgram = false;
      if (nwrite == NGTCP2_ERR_WRITE_MORE || nwrite == NGTCP2_ERR_INVALID_ARGUMENT || nwrite == NGTCP2_ERR_INVALID_STATE)
        continue;
    } else if (!send_queue.empty()) {
      auto sid = send_queue.front();
      auto it = streams.find(sid);
      if (it == streams.end() || !it->second.has_pending()) {
        if (it != streams.end()) it->second.scheduled = false;
        send_queue.pop_front();
        continue;
      }
      auto& st = it->second;
      ngtcp2_vec vec[16];
      std::size_t nv = 0;
      std::uint64_t off = st.tx_sent;
      std::size_t idx = st.cursor;
      std::uint64_t cstart = st.cursor_start;
      while (nv < 16 && idx < st.tx.size()) {
        auto& ch = st.tx[idx];
        std::size_t skip = static_cast<std::size_t>(off - cstart);
        if (skip < ch.size()) {
          vec[nv++] = {ch.data() + skip, ch.size() - skip};
          off = cstart + ch.size();
        }
        cstart += ch.size();
        ++idx;
      }
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (st.fin_queued && off == st.tx_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      ngtcp2_ssize ndatalen = -1;
      nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, dest, max_udp, &ndatalen, flags, sid, vec, nv, ts);
      if (ndatalen >= 0) {
        st.tx_sent += static_cast<std::uint64_t>(ndatalen);
        while (st.cursor < st.tx.size() && st.cursor_start + st.tx[st.cursor].size() <= st.tx_sent) {
          st.cursor_start += st.tx[st.cursor].size();
          ++st.cursor;
        }
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st.tx_sent == st.tx_end) st.fin_sent = true;
      }
      prefer_dgram = true;
      // Round robin: the stream goes to the back of the queue after each turn.
      send_queue.pop_front();
      st.scheduled = false;
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
          nwrite == NGTCP2_ERR_STREAM_NOT_FOUND)
        continue;  // flow control reopens it (extend_max_stream_data)
      schedule_locked(sid, st);
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
    } else {
      nwrite = ngtcp2_conn_write_pkt(conn, &ps.path, &pi, dest, max_udp, ts);
    }
    if (nwrite < 0) {
      if (pkts > 0) send_packets_locked(std::span(batch, pkts));
      fail_liberr_locked(static_cast<int>(nwrite), "write");
      return;
    }
    if (nwrite == 0) break;
    batch[pkts] = {std::span<const std::uint8_t>(dest, static_cast<std::size_t>(nwrite)), remote, std::nullopt};
    ++pkts;
    if (pkts == max_pkts) more = true;
  }
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  if (pkts > 0 && !send_packets_locked(std::span(batch, pkts))) return;
  if (more && (!dgram_tx.empty() || !send_queue.empty())) post_flush();
}

void ConnCore::arm_timer_locked() {
  if (reason || !conn) return;
  auto exp = ngtcp2_conn_get_expiry(conn);
  if (exp == armed) return;
  armed = exp;
  if (exp == UINT64_MAX) {
    timer.cancel();
    return;
  }
  timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(exp)));
  std::weak_ptr<ConnCore> weak = weak_from_this();
  timer.async_wait([weak](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_timer();
  });
}

void ConnCore::on_timer() {
  {
    std::lock_guard l(m);
    armed = UINT64_MAX;
    if (reason || !conn) return;
    int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      close_locked(quic_error(Errc::timed_out, "timed out"), nullptr);
    } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      close_locked(quic_error(Errc::handshake_failed, "handshake failed: timed out"), nullptr);
    } else if (rv != 0) {
      fail_liberr_locked(rv, "timer");
    } else {
      flush_locked();
      arm_timer_locked();
    }
  }
  bump();
}

void ConnCore::post_flush() {
  if (flush_posted.exchange(true)) return;
  asio::post(ep->strand, [self = shared_from_this()] { self->on_flush(); });
}

void ConnCore::on_flush() {
  flush_posted = false;
  bool d;
  {
    std::lock_guard l(m);
    flush_locked();
    arm_timer_locked();
    d = std::exchange(dirty, false);
  }
  if (d) bump();
}

void ConnCore::after_reads() {
  bool d;
  {
    std::lock_guard l(m);
    flush_locked();
    arm_timer_locked();
    d = std::exchange(dirty, false);
  }
  if (d) bump();
}

void ConnCore::release_stream(std::int64_t id) {
  {
    std::lock_guard l(m);
    auto it = streams.find(id);
    if (it == streams.end()) return;
    auto& st = it->second;
    st.handle_dropped = true;
    if (st.closed || reason) {
      streams.erase(it);
      return;
    }
    if (!st.fin_queued && !st.tx_error) {
      st.fin_queued = true;
      schedule_locked(id, st);
    }
    if (!st.rx_fin && !st.rx_error) ngtcp2_conn_shutdown_stream_read(conn, id, 0);
  }
  post_flush();
}

// ---------------------------------------------------------------------------------------------

EndpointCore::EndpointCore(std::shared_ptr<transport::DatagramSocket> s, asio::any_io_executor ex)
    : socket(std::move(s)), strand(asio::make_strand(ex)), local(socket->local_endpoint()),
      cancel(std::make_shared<asio::cancellation_signal>()) {}

void EndpointCore::start() {
  asio::co_spawn(strand, [self = shared_from_this()]() { return self->recv_loop(); },
                 asio::bind_cancellation_slot(cancel->slot(), asio::detached));
}

void EndpointCore::register_cid(const std::string& cid, const std::shared_ptr<ConnCore>& c) {
  std::lock_guard l(m);
  if (!closed) by_cid[cid] = c;
}

void EndpointCore::unregister_cid(const std::string& cid) {
  std::lock_guard l(m);
  by_cid.erase(cid);
}

void EndpointCore::close() {
  std::vector<std::shared_ptr<ConnCore>> conns;
  std::deque<std::shared_ptr<ConnOwner>> unaccepted;  // dropped outside the lock: they close their connections
  {
    std::lock_guard l(m);
    if (closed) return;
    closed = true;
    for (auto& [k, c] : by_cid) conns.push_back(c);
    by_cid.clear();
    unaccepted.swap(accept_queue);
  }
  unaccepted.clear();
  std::sort(conns.begin(), conns.end());
  conns.erase(std::unique(conns.begin(), conns.end()), conns.end());
  for (auto& c : conns) c->close_endpoint_gone();
  asio::post(strand, [sig = cancel, sock = socket] {
    sig->emit(asio::cancellation_type::terminal);
    sock->close();
  });
  changed.modify([](char&) {});
}

base::Task<void> EndpointCore::recv_loop() {
  constexpr std::size_t batch = 32, slot_size = 2048;
  std::vector<std::uint8_t> storage(batch * slot_size);
  std::vector<transport::RecvSlot> slots(batch);
  std::vector<std::shared_ptr<ConnCore>> touched;
  for (;;) {
    for (std::size_t i = 0; i < batch; ++i) slots[i] = {std::span(storage.data() + i * slot_size, slot_size), 0, {}};
    base::Result<std::size_t> n = base::fail("");
    try {
      n = co_await socket->receive(slots);
    } catch (const boost::system::system_error&) {
      co_return;
    }
    if (!n) {
      base::log::debug("[quic] receive loop ended: {}", n.error());
      co_return;
    }
    touched.clear();
    for (std::size_t i = 0; i < *n; ++i)
      dispatch(slots[i].source, std::span<const std::uint8_t>(slots[i].buffer.data(), slots[i].length), touched);
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    for (auto& c : touched) c->after_reads();
    {
      std::lock_guard l(m);
      if (closed) co_return;
    }
    touched.clear();
    // Let the tasks woken by this batch (readers, writers, timers) run before the next one.
    co_await asio::post(strand, asio::use_awaitable);
  }
}

void EndpointCore::dispatch(const udp::endpoint& from, std::span<const std::uint8_t> pkt,
                            std::vector<std::shared_ptr<ConnCore>>& touched) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), cid_len);
  if (rv != 0) return;  // not QUIC (a stray punch packet) or a version we do not speak
  std::string dcid(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  std::shared_ptr<ConnCore> conn;
  {
    std::lock_guard l(m);
    if (closed) return;
    if (auto it = by_cid.find(dcid); it != by_cid.end()) conn = it->second;
  }
  if (conn) {
    conn->read_packet(from, pkt);
    touched.push_back(std::move(conn));
    return;
  }
  if (!is_server || !(pkt[0] & 0x80)) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, pkt.data(), pkt.size()) != 0) return;
  auto c = std::make_shared<ConnCore>(shared_from_this(), true, server_cfg->transport, server_cfg->alpn, from);
  if (auto st = c->init_server(*server_cfg->identity, hd); !st) {
    base::log::warn("[quic] cannot accept from {}:{}: {}", from.address().to_string(), from.port(), st.error());
    return;
  }
  c->read_packet(from, pkt);
  touched.push_back(c);
  {
    std::lock_guard l(m);
    if (closed) return;
    accept_queue.push_back(std::make_shared<ConnOwner>(c));
  }
  changed.modify([](char&) {});
}

}  // namespace core::quic
