#include "core/net/quic_conn.hpp"

#include <algorithm>
#include <cstring>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/short_code.hpp"

namespace core::quic {

namespace {

class QuicCategory final : public base::CodedCategory {
public:
  const char* name() const noexcept override { return "quic"; }
  // Every failure of a connection or stream reads as a lost connection on the pages.
  std::string_view short_code(int) const override { return "connection_lost"; }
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

// ---- trampolines: ngtcp2 calls these with the connection's state as user data (on the strand,
// as every call into ngtcp2 is); they call the state's member and report failure to ngtcp2 ----

template <auto Member, typename... Args>
int call(void* ud, Args... args) noexcept {
  try {
    return (static_cast<ConnState*>(ud)->*Member)(args...) ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
  } catch (const std::exception& e) {
    base::log::error("[quic] callback failed: {}", e.what());
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
}

int cb_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t, const uint8_t* data, size_t len,
                        void* ud, void*) {
  return call<&ConnState::on_recv_stream_data>(ud, flags, sid, std::span<const std::uint8_t>(data, len));
}

int cb_stream_open(ngtcp2_conn*, int64_t sid, void* ud) { return call<&ConnState::on_stream_open>(ud, sid); }

int cb_acked_stream_data_offset(ngtcp2_conn*, int64_t sid, uint64_t offset, uint64_t len, void* ud, void*) {
  return call<&ConnState::on_acked_stream_data_offset>(ud, sid, offset, len);
}

int cb_stream_close(ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t code, void* ud, void*) {
  return call<&ConnState::on_stream_close>(ud, flags, sid, code);
}

int cb_stream_reset(ngtcp2_conn*, int64_t sid, uint64_t, uint64_t code, void* ud, void*) {
  return call<&ConnState::on_stream_reset>(ud, sid, code);
}

int cb_extend_max_streams(ngtcp2_conn*, uint64_t, void* ud) { return call<&ConnState::on_extend_max_streams>(ud); }

int cb_extend_max_stream_data(ngtcp2_conn*, int64_t sid, uint64_t, void* ud, void*) {
  return call<&ConnState::on_extend_max_stream_data>(ud, sid);
}

int cb_recv_datagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* ud) {
  return call<&ConnState::on_recv_datagram>(ud, std::span<const std::uint8_t>(data, len));
}

int cb_handshake_completed(ngtcp2_conn*, void* ud) { return call<&ConnState::on_handshake_completed>(ud); }

void cb_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { gnutls_rnd(GNUTLS_RND_NONCE, dest, len); }

int cb_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  return call<&ConnState::on_new_connection_id>(ud, cid, token, cidlen);
}

int cb_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  return call<&ConnState::on_remove_connection_id>(ud, cid);
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnState*>(ref->user_data)->conn(); }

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


// ---- ChangeSignal ----

ChangeSignal::ChangeSignal() : s_(std::make_shared<State>()) {}

std::uint64_t ChangeSignal::version() const {
  std::lock_guard l(s_->m);
  return s_->version;
}

base::Task<void> ChangeSignal::changed(std::uint64_t seen) const {
  auto s = s_;
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<asio::steady_timer> timer;
  std::uint64_t id = 0;
  {
    std::lock_guard l(s->m);
    if (s->version != seen) co_return;
    timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    id = s->next_id++;
    s->waiting.emplace(id, timer);
  }
  struct Unlist {
    State& s;
    std::uint64_t id;
    ~Unlist() {
      std::lock_guard l(s.m);
      s.waiting.erase(id);
    }
  } unlist{*s, id};
  // A notification ends the wait with operation_aborted; only the caller's cancellation counts.
  // The initiation holds plain pointers (this frame keeps both alive): GCC 12 destroys the
  // captures of a temporary in a co_await expression twice.
  (void)co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>, void(boost::system::error_code)>(
      [st = s.get(), t = timer.get()](auto handler) {
        std::lock_guard l(st->m);
        t->async_wait(std::move(handler));
      },
      asio::as_tuple(asio::use_awaitable));
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
}

void ChangeSignal::notify() {
  std::lock_guard l(s_->m);
  ++s_->version;
  for (auto& [id, timer] : s_->waiting) timer->expires_at(asio::steady_timer::time_point::min());
  s_->waiting.clear();
}

// ---- the write path ----

std::size_t StreamState::gather(ngtcp2_vec* vec, std::size_t max, std::uint64_t& end) const {
  std::size_t nv = 0;
  std::uint64_t off = tx_sent;
  std::size_t idx = cursor;
  std::uint64_t cstart = cursor_start;
  while (nv < max && idx < tx.size()) {
    auto& ch = tx[idx];
    std::size_t skip = static_cast<std::size_t>(off - cstart);
    if (skip < ch.size()) {
      vec[nv++] = {const_cast<std::uint8_t*>(ch.data()) + skip, ch.size() - skip};
      off = cstart + ch.size();
    }
    cstart += ch.size();
    ++idx;
  }
  end = off;
  return nv;
}

void StreamState::advance(std::uint64_t n, bool fin) {
  tx_sent += n;
  while (cursor < tx.size() && cursor_start + tx[cursor].size() <= tx_sent) {
    cursor_start += tx[cursor].size();
    ++cursor;
  }
  if (fin && tx_sent == tx_end) fin_sent = true;
}

void StreamCursor::schedule(std::int64_t id, StreamState& st) {
  if (st.scheduled || !st.has_pending()) return;
  st.scheduled = true;
  queue_.push_back(id);
}

std::pair<std::int64_t, StreamState*> StreamCursor::current(std::map<std::int64_t, StreamState>& streams) {
  while (!queue_.empty()) {
    auto sid = queue_.front();
    auto it = streams.find(sid);
    if (it != streams.end() && it->second.has_pending()) return {sid, &it->second};
    if (it != streams.end()) it->second.scheduled = false;
    queue_.pop_front();
  }
  return {-1, nullptr};
}

void StreamCursor::end_turn(std::int64_t id, StreamState& st, bool blocked) {
  queue_.pop_front();
  st.scheduled = false;
  if (!blocked) schedule(id, st);
}
// ---- ConnState: set-up ----

ConnState::ConnState(std::shared_ptr<EndpointCore> ep, bool server, std::shared_ptr<const TransportConfig> cfg,
                     std::string alpn, udp::endpoint remote)
    : ep_(std::move(ep)), server_(server), cfg_(std::move(cfg)), alpn_(std::move(alpn)), remote_(remote),
      timer_(ep_->strand) {
  ref_.get_conn = get_conn;
  ref_.user_data = this;
}

ConnState::~ConnState() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

base::Status ConnState::init_client(std::weak_ptr<ConnCore> self, const AnyCert& cred, const std::string& server_name) {
  self_ = std::move(self);
  auto dcid_b = random_bytes(cid_len), scid_b = random_bytes(cid_len);
  ngtcp2_cid dcid, scid;
  ngtcp2_cid_init(&dcid, reinterpret_cast<const uint8_t*>(dcid_b.data()), cid_len);
  ngtcp2_cid_init(&scid, reinterpret_cast<const uint8_t*>(scid_b.data()), cid_len);
  auto path = make_path(ep_->local, remote_);
  auto cb = make_callbacks(false);
  ngtcp2_settings s;
  fill_settings(s, *cfg_);
  ngtcp2_transport_params p;
  fill_params(p, *cfg_);
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr, this);
  if (rv != 0) return base::failf("quic client: {}", ngtcp2_strerror(rv));
  auto session = make_client_session(cred, alpn_, server_name, &ref_);
  if (!session) return base::fail(std::move(session.error()));
  tls_ = *session;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  ngtcp2_conn_set_keep_alive_timeout(conn_, static_cast<ngtcp2_duration>(cfg_->keep_alive.count()) * NGTCP2_MILLISECONDS);
  cids_.push_back(scid_b);
  ep_->register_cid(scid_b, self_.lock());
  return {};
}

base::Status ConnState::init_server(std::weak_ptr<ConnCore> self, const TlsIdentity& id, const ngtcp2_pkt_hd& hd) {
  self_ = std::move(self);
  auto scid_b = random_bytes(cid_len);
  ngtcp2_cid scid;
  ngtcp2_cid_init(&scid, reinterpret_cast<const uint8_t*>(scid_b.data()), cid_len);
  auto path = make_path(ep_->local, remote_);
  auto cb = make_callbacks(true);
  ngtcp2_settings s;
  fill_settings(s, *cfg_);
  ngtcp2_transport_params p;
  fill_params(p, *cfg_);
  p.original_dcid = hd.dcid;
  int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &s, &p, nullptr, this);
  if (rv != 0) return base::failf("quic server: {}", ngtcp2_strerror(rv));
  auto session = make_server_session(id, alpn_, &ref_);
  if (!session) return base::fail(std::move(session.error()));
  tls_ = *session;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  ngtcp2_conn_set_keep_alive_timeout(conn_, static_cast<ngtcp2_duration>(cfg_->keep_alive.count()) * NGTCP2_MILLISECONDS);
  std::string odcid(reinterpret_cast<const char*>(hd.dcid.data), hd.dcid.datalen);
  cids_.push_back(scid_b);
  cids_.push_back(odcid);
  auto me = self_.lock();
  ep_->register_cid(scid_b, me);
  ep_->register_cid(odcid, me);
  return {};
}

// ---- ConnState: ngtcp2's callbacks ----

void ConnState::mark(std::int64_t sid, StreamState& st) {
  if (!st.changed) {
    st.changed = true;
    changed_.push_back(sid);
  }
  round_.wake = true;
}

bool ConnState::on_recv_stream_data(std::uint32_t flags, std::int64_t sid, std::span<const std::uint8_t> data) {
  auto& st = streams_[sid];
  if (!data.empty()) {
    if (st.rx_stage.capacity() == 0) {
      if (!spare_.empty()) {
        st.rx_stage = std::move(spare_.back());
        spare_.pop_back();
      }
      // Room for a whole batch of full packets, so that the buffer does not grow in a round.
      st.rx_stage.reserve(std::max<std::size_t>(128 * 1024, data.size()));
    }
    st.rx_stage.insert(st.rx_stage.end(), data.begin(), data.end());
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st.rx_fin = true;
  mark(sid, st);
  return true;
}

bool ConnState::on_stream_open(std::int64_t sid) {
  if (!ngtcp2_is_bidi_stream(sid) || ngtcp2_conn_is_local_stream(conn_, sid)) return true;
  mark(sid, streams_[sid]);
  incoming_.push_back(sid);
  return true;
}

bool ConnState::on_acked_stream_data_offset(std::int64_t sid, std::uint64_t offset, std::uint64_t len) {
  auto it = streams_.find(sid);
  if (it == streams_.end()) return true;
  auto& st = it->second;
  st.tx_acked = std::max(st.tx_acked, offset + len);
  while (!st.tx.empty() && st.tx_base + st.tx.front().size() <= st.tx_acked && st.cursor > 0) {
    auto n = st.tx.front().size();
    st.tx_base += n;
    released_ += n;
    if (tx_spare_.size() < max_spare_chunks) tx_spare_.push_back(std::move(st.tx.front()));
    st.tx.pop_front();
    --st.cursor;
  }
  return true;
}

void ConnState::drop_tx(StreamState& st) {
  for (auto& ch : st.tx) released_ += ch.size();
  st.tx.clear();
  st.cursor = 0;
  st.tx_base = st.cursor_start = st.tx_sent = st.tx_end;
}

void ConnState::erase_stream(std::map<std::int64_t, StreamState>::iterator it) {
  erased_.push_back(it->first);
  round_.wake = true;
  streams_.erase(it);
}

bool ConnState::on_stream_close(std::uint32_t flags, std::int64_t sid, std::uint64_t code) {
  auto it = streams_.find(sid);
  if (it == streams_.end()) return true;
  auto& st = it->second;
  st.closed = true;
  bool app = flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET;
  if (!st.rx_fin && !st.rx_error)
    st.rx_error = quic_error(Errc::stream_reset, fmt::format("stream reset (code {})", app ? code : 0));
  if ((st.tx_acked < st.tx_end || (st.fin_queued && !st.fin_sent)) && !st.tx_error)
    st.tx_error = quic_error(Errc::stream_stopped, fmt::format("stream stopped (code {})", app ? code : 0));
  if (!st.fin_queued && !st.tx_error)
    st.tx_error = quic_error(Errc::stream_stopped, fmt::format("stream closed (code {})", app ? code : 0));
  drop_tx(st);
  mark(sid, st);
  if (st.handle_dropped) erase_stream(it);
  return true;
}

bool ConnState::on_stream_reset(std::int64_t sid, std::uint64_t code) {
  auto it = streams_.find(sid);
  if (it == streams_.end()) return true;
  if (!it->second.rx_error)
    it->second.rx_error = quic_error(Errc::stream_reset, fmt::format("stream reset (code {})", code));
  mark(sid, it->second);
  return true;
}

bool ConnState::on_extend_max_streams() {
  round_.wake = true;
  return true;
}

bool ConnState::on_extend_max_stream_data(std::int64_t sid) {
  auto it = streams_.find(sid);
  if (it != streams_.end()) cursor_.schedule(sid, it->second);
  return true;
}

bool ConnState::on_recv_datagram(std::span<const std::uint8_t> data) {
  dgram_rx_.emplace_back(data.begin(), data.end());
  round_.wake = true;
  return true;
}

bool ConnState::on_handshake_completed() {
  auto got = quic::selected_alpn(tls_);
  if (got != alpn_) {
    if (!reason_)
      reason_ = quic_error(Errc::handshake_failed,
                           fmt::format("handshake failed: application protocol \"{}\" instead of \"{}\"", got, alpn_));
    return false;
  }
  handshake_done_ = true;
  peer_cert_ = quic::peer_certificate(tls_);
  round_.wake = true;
  return true;
}

bool ConnState::on_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen) {
  auto bytes = random_bytes(cidlen);
  ngtcp2_cid_init(cid, reinterpret_cast<const uint8_t*>(bytes.data()), cidlen);
  if (gnutls_rnd(GNUTLS_RND_NONCE, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) return false;
  cids_.push_back(bytes);
  ep_->register_cid(bytes, self_.lock());
  return true;
}

bool ConnState::on_remove_connection_id(const ngtcp2_cid* cid) {
  std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
  ep_->unregister_cid(key);
  std::erase(cids_, key);
  return true;
}

// ---- ConnState: driver ----

void ConnState::read_packet(const udp::endpoint& from, std::span<const std::uint8_t> pkt) {
  if (reason_) return;
  udp_in_ += pkt.size();
  auto path = make_path(ep_->local, from);
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, pkt.data(), pkt.size(), now_ts());
  if (rv == 0) return;
  if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
    ngtcp2_connection_close_error ce;
    ngtcp2_conn_get_connection_close_error(conn_, &ce);
    std::string why(reinterpret_cast<const char*>(ce.reason), ce.reason ? ce.reasonlen : 0);
    base::Error e;
    if (ce.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION)
      e = quic_error(Errc::application_closed, fmt::format("closed by the peer (code {}){}{}", ce.error_code,
                                                            why.empty() ? "" : ": ", why));
    else if (!handshake_done_)
      e = quic_error(Errc::handshake_failed,
                     (ce.error_code & 0xff00) == NGTCP2_CRYPTO_ERROR
                         ? fmt::format("handshake failed: peer sent TLS alert {}", ce.error_code & 0xff)
                         : fmt::format("handshake failed: peer closed with error 0x{:x}", ce.error_code));
    else
      e = quic_error(Errc::transport_closed, fmt::format("closed by the peer with transport error 0x{:x}{}{}",
                                                          ce.error_code, why.empty() ? "" : ": ", why));
    close(std::move(e), nullptr);
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    close(quic_error(Errc::internal, "connection dropped"), nullptr);
    return;
  }
  if (rv == NGTCP2_ERR_DISCARD_PKT) return;
  fail_liberr(rv, "read");
}

void ConnState::fail_liberr(int rv, const char* where) {
  ngtcp2_connection_close_error ce;
  ngtcp2_connection_close_error_default(&ce);
  base::Error e;
  if (rv == NGTCP2_ERR_CRYPTO) {
    auto alert = ngtcp2_conn_get_tls_alert(conn_);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ce, alert, nullptr, 0);
    e = quic_error(Errc::handshake_failed, fmt::format("handshake failed: TLS alert {}", alert));
  } else if (rv == NGTCP2_ERR_CALLBACK_FAILURE && reason_) {
    // A callback recorded why (application protocol mismatch): tell the peer.
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ce, 120, nullptr, 0);
    e = *reason_;
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ce, rv, nullptr, 0);
    e = quic_error(handshake_done_ ? Errc::internal : Errc::handshake_failed,
                   fmt::format("{} failed: {}", where, ngtcp2_strerror(rv)));
  }
  close(std::move(e), &ce);
}

void ConnState::close(base::Error why, const ngtcp2_connection_close_error* ccerr) {
  // Only the first reason counts; a later call may still have to tell the peer and clean up.
  if (!reason_) reason_ = std::move(why);
  if (ccerr && conn_ && !ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
    std::vector<std::uint8_t> buf(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), ccerr, now_ts());
    if (n > 0) (void)ep_->socket->try_send({std::span(buf.data(), static_cast<std::size_t>(n)), remote_, std::nullopt});
  }
  for (auto& c : cids_) ep_->unregister_cid(c);
  cids_.clear();
  timer_.cancel();
  armed_ = UINT64_MAX;
  for (auto& [id, st] : streams_) {
    if (!st.rx_error && !st.rx_fin) st.rx_error = *reason_;
    if (!st.tx_error) st.tx_error = *reason_;
    mark(id, st);
  }
  for (auto& d : dgram_tx_) dgram_tx_left_ += d.size();
  dgram_tx_dropped_ += dgram_tx_.size();
  dgram_tx_.clear();
  round_.wake = true;
}

void ConnState::close_app(std::uint64_t code, std::string_view why, Errc kind) {
  if (reason_) return;
  ngtcp2_connection_close_error ce;
  ngtcp2_connection_close_error_default(&ce);
  ngtcp2_connection_close_error_set_application_error(&ce, code, reinterpret_cast<const uint8_t*>(why.data()),
                                                      why.size());
  close(quic_error(kind, why.empty() ? std::string("closed locally") : fmt::format("closed locally: {}", why)), &ce);
}

bool ConnState::send_packets(std::span<const transport::Transmit> pkts) {
  for (const auto& p : pkts) udp_out_ += p.contents.size();
  std::size_t sent = 0;
  auto ec = ep_->socket->try_send_many(pkts, sent);
  if (ec != std::errc::operation_would_block) return true;  // other failures lose packets; loss recovery resends
  for (std::size_t i = sent; i < pkts.size(); ++i)
    pending_.push_back({std::vector<std::uint8_t>(pkts[i].contents.begin(), pkts[i].contents.end()), pkts[i].segment_size});
  tx_blocked_ = true;
  round_.wait_writable = true;
  return false;
}

void ConnState::on_writable() {
  round_.wake = true;
  if (reason_) return;
  tx_blocked_ = false;
  while (!pending_.empty()) {
    std::size_t sent = 0;
    transport::Transmit t{pending_.front().bytes, remote_, pending_.front().segment_size};
    auto ec = ep_->socket->try_send_many(std::span(&t, 1), sent);
    if (ec == std::errc::operation_would_block) {
      tx_blocked_ = true;
      round_.wait_writable = true;
      return;
    }
    pending_.pop_front();
  }
  drive();
}

ngtcp2_ssize ConnState::write_datagram(ngtcp2_path* path, ngtcp2_pkt_info* pi, std::uint8_t* dest, std::size_t max,
                                       ngtcp2_tstamp ts) {
  auto& d = dgram_tx_.front();
  int accepted = 0;
  ngtcp2_vec v{d.data(), d.size()};
  auto nwrite = ngtcp2_conn_writev_datagram(conn_, path, pi, dest, max, &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_MORE,
                                            dgram_tx_next_id_++, &v, 1, ts);
  if (accepted || nwrite == NGTCP2_ERR_INVALID_ARGUMENT || nwrite == NGTCP2_ERR_INVALID_STATE) {
    // Sent, or never sendable (grown too large, or the peer takes none): either way it leaves.
    if (!accepted) ++dgram_tx_dropped_;
    dgram_tx_left_ += d.size();
    dgram_tx_.pop_front();
    round_.wake = true;
  }
  prefer_dgram_ = false;
  return nwrite;
}

ngtcp2_ssize ConnState::write_stream(std::int64_t sid, StreamState& st, ngtcp2_path* path, ngtcp2_pkt_info* pi,
                                     std::uint8_t* dest, std::size_t max, ngtcp2_tstamp ts) {
  ngtcp2_vec vec[16];
  std::uint64_t end = 0;
  std::size_t nv = st.gather(vec, std::size(vec), end);
  std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
  if (st.fin_queued && end == st.tx_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
  ngtcp2_ssize ndatalen = -1;
  auto nwrite = ngtcp2_conn_writev_stream(conn_, path, pi, dest, max, &ndatalen, flags, sid, vec, nv, ts);
  if (ndatalen >= 0) st.advance(static_cast<std::uint64_t>(ndatalen), flags & NGTCP2_WRITE_STREAM_FLAG_FIN);
  prefer_dgram_ = true;
  bool blocked = nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
                 nwrite == NGTCP2_ERR_STREAM_NOT_FOUND;
  // Out of the connection's credit with some of its own left: ngtcp2 writes nothing (or says
  // STREAM_DATA_BLOCKED) and has no callback for the MAX_DATA that ends it. The stream leaves the
  // cursor until a round finds credit again (resume_credit_waiters), and the round goes on with
  // datagrams and the other frames instead of ending at it.
  if ((nwrite == 0 || nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) && st.tx_sent < st.tx_end &&
      (nwrite != 0 || ngtcp2_conn_get_max_data_left(conn_) == 0) &&
      ngtcp2_conn_get_max_stream_data_left(conn_, sid) > 0) {
    blocked = true;
    nwrite = NGTCP2_ERR_STREAM_DATA_BLOCKED;
    if (!st.awaits_connection_credit) {
      st.awaits_connection_credit = true;
      credit_waiters_.push_back(sid);
    }
  }
  cursor_.end_turn(sid, st, blocked);
  return nwrite;
}

namespace {

// A short-header packet's bytes around its frames: first byte, DCID, up to 4 bytes of packet
// number and the AEAD tag.
std::size_t packet_overhead(ngtcp2_conn* conn) { return 1 + ngtcp2_conn_get_dcid(conn)->datalen + 4 + 16; }

}  // namespace

// A packet holding DATAGRAM frames only asks for an acknowledgement, but ngtcp2 arms no probe
// time-out for it. When the packets in flight are such packets and all of them are lost, nothing
// acknowledges anything newer and nothing times out: their bytes stay in flight for good, the
// congestion window (by then one packet) stays full and the connection never sends again. An
// empty STREAM frame at the start of each datagram packet makes it count for the probe time-out,
// as any ack-eliciting packet should; max_datagram_size() leaves room for it.
//
// The probes that time-out asks for need the same frame: with nothing else to send, ngtcp2 looks
// for frames to send again in the packets in flight, finds only these empty ones, takes the
// packets off the time-out and sends no probe at all. So while probes are due, a packet without
// a datagram carries the empty frame too (`datagram` null).
ngtcp2_ssize ConnState::write_probe_frame(const std::vector<std::uint8_t>* datagram, std::size_t destlen,
                                          ngtcp2_path* path, ngtcp2_pkt_info* pi, std::uint8_t* dest,
                                          ngtcp2_tstamp ts) {
  const std::size_t max_udp = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  // A bidirectional stream the peer knows: its own, or ours once something went on it.
  for (auto& [sid, st] : streams_) {
    bool local = ((sid & 1) != 0) == server_;
    if ((sid & 2) != 0 || st.closed || st.fin_queued || st.tx_error || (local && st.tx_sent == 0)) continue;
    if (datagram) {
      std::size_t frame = probe_frame_size(sid, st.tx_sent);
      std::size_t room = max_udp - std::min(max_udp, packet_overhead(conn_));
      if (frame > probe_frame_room || frame + 1 + quic_varint_len(datagram->size()) + datagram->size() > room) continue;
    }
    ngtcp2_ssize ndatalen = -1;
    return ngtcp2_conn_writev_stream(conn_, path, pi, dest, destlen, &ndatalen,
                                     datagram ? NGTCP2_WRITE_STREAM_FLAG_MORE : NGTCP2_WRITE_STREAM_FLAG_NONE, sid,
                                     nullptr, 0, ts);
  }
  return 0;
}


void ConnState::flush() {
  if (reason_ || tx_blocked_ || !conn_) return;
  auto ts = now_ts();
  std::size_t max_udp = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  std::size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
  // A round writes up to the send quantum, and at least 64 KiB (ngtcp2's largest quantum): on a
  // short path the quantum falls to 10 packets, and each round costs a wake-up and a pacing
  // timer. Pacing still holds the rate: the next round waits for the bytes this one sent.
  constexpr std::size_t min_burst = 64 * 1024;
  std::size_t max_pkts =
      std::clamp<std::size_t>(std::max(quantum, min_burst) / std::max<std::size_t>(max_udp, 1), 1, 64);
  // Every packet gets room for the largest size path-MTU discovery may probe: ngtcp2 keeps its
  // packets to the path's size by itself, and writes a probe only where the room takes it.
  const std::size_t room = std::max(max_udp, cfg_->max_mtu);
  // Packets are written one after the other and leave together at the end: each run of packets
  // of one size (the last of a run may be shorter) as one transmission, which the socket sends
  // with segmentation offload where it can.
  constexpr std::size_t max_segments = 64, max_transmission = 65000;
  if (txbuf_.size() < max_pkts * room) txbuf_.resize(max_pkts * room);
  transport::Transmit batch[64];
  std::size_t ntx = 0;
  std::size_t end = 0;                                // end of the packets written so far
  std::size_t run_start = 0, run_seg = 0, run_n = 0;  // the transmission being gathered
  auto end_run = [&] {
    if (run_n == 0) return;
    batch[ntx++] = {std::span<const std::uint8_t>(txbuf_.data() + run_start, end - run_start), remote_,
                    run_n > 1 ? std::optional<std::size_t>(run_seg) : std::nullopt};
    run_n = 0;
  };
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::size_t pkts = 0;
  bool more = false;
  bool open = false;  // ngtcp2 is filling a packet (it answered NGTCP2_ERR_WRITE_MORE)
  while (pkts < max_pkts) {
    ngtcp2_ssize nwrite;
    std::uint8_t* dest = txbuf_.data() + end;
    auto [sid, st] = cursor_.current(streams_);
    // Datagrams and streams take turns, a packet each.
    if (!dgram_tx_.empty() && (prefer_dgram_ || !st)) {
      nwrite = open ? 0 : write_probe_frame(&dgram_tx_.front(), room, &ps.path, &pi, dest, ts);
      open = open || nwrite == NGTCP2_ERR_WRITE_MORE;
      if (nwrite <= 0) {  // a packet of its own when it came out whole: the datagram waits for the next
        nwrite = write_datagram(&ps.path, &pi, dest, room, ts);
        if (nwrite == NGTCP2_ERR_WRITE_MORE || nwrite == NGTCP2_ERR_INVALID_ARGUMENT ||
            nwrite == NGTCP2_ERR_INVALID_STATE) {
          open = nwrite == NGTCP2_ERR_WRITE_MORE || open;
          continue;
        }
      }
    } else if (st) {
      nwrite = write_stream(sid, *st, &ps.path, &pi, dest, room, ts);
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
          nwrite == NGTCP2_ERR_STREAM_NOT_FOUND || nwrite == NGTCP2_ERR_WRITE_MORE) {
        open = nwrite == NGTCP2_ERR_WRITE_MORE || open;
        continue;  // a blocked stream comes back when its credit grows (write_stream)
      }
    } else {
      nwrite = probes_due_ > 0 && !open ? write_probe_frame(nullptr, room, &ps.path, &pi, dest, ts) : 0;
      if (nwrite <= 0) nwrite = ngtcp2_conn_write_pkt(conn_, &ps.path, &pi, dest, room, ts);
    }
    if (nwrite < 0) {
      end_run();
      if (ntx > 0) send_packets(std::span(batch, ntx));
      fail_liberr(static_cast<int>(nwrite), "write");
      return;
    }
    if (nwrite == 0) break;
    open = false;
    if (probes_due_ > 0) --probes_due_;
    auto n = static_cast<std::size_t>(nwrite);
    if (run_n > 0 && (n > run_seg || run_n == max_segments || end + n - run_start > max_transmission)) end_run();
    if (run_n == 0) {
      run_start = end;
      run_seg = n;
    }
    end += n;
    ++run_n;
    if (n < run_seg) end_run();  // a shorter packet ends its run
    ++pkts;
    if (pkts == max_pkts) more = true;
  }
  end_run();
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  if (ntx > 0 && !send_packets(std::span(batch, ntx))) return;
  if (more && (!dgram_tx_.empty() || !cursor_.empty())) round_.flush = true;
}

void ConnState::arm_timer() {
  // A round that flushes again follows at once and arms the timer itself: arming it here too
  // would cost a system call for nothing.
  if (reason_ || !conn_ || round_.flush) return;
  auto exp = ngtcp2_conn_get_expiry(conn_);
  // A later expiry leaves the timer as it is: it goes off early, finds nothing due and is armed
  // again. Moving it would cost a system call for nearly every flush.
  if (exp == armed_ || (armed_ != UINT64_MAX && exp > armed_)) return;
  armed_ = exp;
  if (exp == UINT64_MAX) {
    timer_.cancel();
    return;
  }
  timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(exp)));
  timer_.async_wait([weak = self_](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_timer();
  });
}


void ConnState::resume_credit_waiters() {
  if (credit_waiters_.empty() || reason_ || ngtcp2_conn_get_max_data_left(conn_) == 0) return;
  for (auto sid : credit_waiters_) {
    auto it = streams_.find(sid);
    if (it == streams_.end()) continue;
    it->second.awaits_connection_credit = false;
    cursor_.schedule(sid, it->second);
  }
  credit_waiters_.clear();
}

void ConnState::drive() {
  apply_requests();
  resume_credit_waiters();
  flush();
  if (auto c = std::exchange(closing_, std::nullopt)) close_app(c->code, c->why, c->kind);
  arm_timer();
}

void ConnState::on_expiry() {
  armed_ = UINT64_MAX;
  if (reason_ || !conn_) return;
  ngtcp2_conn_stat before;
  ngtcp2_conn_get_conn_stat(conn_, &before);
  int rv = ngtcp2_conn_handle_expiry(conn_, now_ts());
  ngtcp2_conn_stat after;
  ngtcp2_conn_get_conn_stat(conn_, &after);
  if (handshake_done_ && after.pto_count > before.pto_count) probes_due_ = 2;  // as ngtcp2 sends after a time-out
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    close(quic_error(Errc::timed_out, "timed out"), nullptr);
  } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    close(quic_error(Errc::handshake_failed, "handshake failed: timed out"), nullptr);
  } else if (rv != 0) {
    fail_liberr(rv, "timer");
  } else {
    drive();
  }
}


std::optional<std::size_t> ConnState::max_datagram_size() const {
  if (reason_ || !handshake_done_ || cfg_->datagram_send_buffer == 0) return std::nullopt;
  auto* rp = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!rp || rp->max_datagram_frame_size == 0) return std::nullopt;
  std::size_t payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  // The packet's own bytes, DATAGRAM frame type and a 2-byte length, and room for the frame that
  // keeps the probe time-out armed (flush).
  std::size_t overhead = packet_overhead(conn_) + 3 + probe_frame_room;
  std::size_t by_path = payload > overhead ? payload - overhead : 0;
  std::size_t by_peer = rp->max_datagram_frame_size > 3 ? static_cast<std::size_t>(rp->max_datagram_frame_size) - 3 : 0;
  return std::min(by_path, by_peer);
}


// ---- ConnState: a round's requests and results ----

void ConnState::take_requests(Exchange& ex) {
  for (auto sid : ex.requests_) {
    auto it = ex.streams_.find(sid);
    if (it == ex.streams_.end()) continue;
    auto& sx = it->second;
    sx.requested = false;
    Taken::Stream t;
    t.id = sid;
    t.writes.swap(sx.tx_in);
    t.fin = sx.fin_queued;
    t.dropped = sx.handle_dropped;
    t.reset_code = std::exchange(sx.reset_code, std::nullopt);
    t.read = sx.rx_read;
    sx.rx_since_round = 0;
    taken_.streams.push_back(std::move(t));
  }
  ex.requests_.clear();
  if (ex.close_request_) taken_.close = std::exchange(ex.close_request_, std::nullopt);
  ex.dgram_tx_.take_into(dgram_tx_);
  rx_unread_credit_ += std::exchange(ex.unread_credit_, 0);
  while (!ex.spare_.empty() && spare_.size() < 8) {
    spare_.push_back(std::move(ex.spare_.back()));
    ex.spare_.pop_back();
  }
}

void ConnState::apply_requests() {
  auto taken = std::exchange(taken_, Taken{});
  for (auto& t : taken.streams) {
    auto it = streams_.find(t.id);
    if (it == streams_.end()) {
      for (auto& w : t.writes) released_ += w.size();
      continue;
    }
    auto& st = it->second;
    for (auto& w : t.writes) {
      if (st.tx_error || reason_) {
        released_ += w.size();
        continue;
      }
      st.tx_end += w.size();
      st.tx.push_back(std::move(w));
    }
    if (t.reset_code && !reason_) {
      ngtcp2_conn_shutdown_stream(conn_, t.id, *t.reset_code);
      if (!st.tx_error) st.tx_error = quic_error(Errc::stream_reset, "stream reset locally");
    }
    if (t.fin) st.fin_queued = true;
    if (t.read > st.rx_credited) {
      // Reading frees receive window for the peer.
      if (!reason_) ngtcp2_conn_extend_max_stream_offset(conn_, t.id, t.read - st.rx_credited);
      st.rx_credited = t.read;
    }
    if (t.dropped && !st.handle_dropped) {
      st.handle_dropped = true;
      if (st.closed || reason_) {
        erase_stream(it);
        continue;
      }
      if (!st.rx_fin && !st.rx_error) ngtcp2_conn_shutdown_stream_read(conn_, t.id, 0);
    }
    cursor_.schedule(t.id, st);
  }
  if (rx_unread_credit_ > 0 && !reason_) ngtcp2_conn_extend_max_offset(conn_, rx_unread_credit_);
  rx_unread_credit_ = 0;
  if (taken.close) {
    if (!reason_ && conn_ && handshake_done_)
      closing_ = std::move(taken.close);
    else
      close_app(taken.close->code, taken.close->why, taken.close->kind);
  }
  if (reason_ && !dgram_tx_.empty()) {  // queued just before the connection closed: they never leave
    for (auto& d : dgram_tx_) dgram_tx_left_ += d.size();
    dgram_tx_dropped_ += dgram_tx_.size();
    dgram_tx_.clear();
  }
}

void ConnState::hand_over(Exchange& ex) {
  for (auto sid : changed_) {
    auto it = streams_.find(sid);
    if (it == streams_.end()) continue;
    auto& st = it->second;
    st.changed = false;
    auto& sx = ex.streams_[sid];
    if (auto n = st.rx_stage.size(); n > 0 && !sx.handle_dropped) {
      // A few bytes join the last chunk when it has room; more move over as a chunk of their own.
      auto* last = sx.rx.empty() ? nullptr : &sx.rx.back();
      if (last && n <= 4096 && last->capacity() - last->size() >= n) {
        last->insert(last->end(), st.rx_stage.begin(), st.rx_stage.end());
        st.rx_stage.clear();
      } else {
        sx.rx.push_back(std::exchange(st.rx_stage, {}));
      }
      sx.rx_bytes += n;
    }
    st.rx_stage.clear();
    sx.rx_fin = st.rx_fin;
    if (st.rx_error && !sx.rx_error) sx.rx_error = st.rx_error;
    if (st.tx_error && !sx.tx_error) sx.tx_error = st.tx_error;
  }
  changed_.clear();
  for (auto sid : erased_) {
    auto it = ex.streams_.find(sid);
    if (it == ex.streams_.end()) continue;
    for (auto& w : it->second.tx_in) released_ += w.size();
    ex.streams_.erase(it);
  }
  erased_.clear();
  for (auto sid : incoming_) {
    ex.streams_[sid];
    ex.incoming_.push_back(sid);
  }
  incoming_.clear();
  // Writers wait only while the send window is full: they are woken once it has room for a good
  // part of it again, not for every chunk acknowledged. The window itself follows the congestion
  // window (taken with the statistics below).
  auto full = [&ex](std::uint64_t window) { return ex.buffered_ + std::max<std::uint64_t>(window / 8, 1) > window; };
  const bool full_before = full(ex.send_limit_);
  ex.buffered_ -= std::min(std::exchange(released_, 0), ex.buffered_);
  while (!tx_spare_.empty() && ex.tx_spare_.size() < max_spare_chunks) {
    ex.tx_spare_.push_back(std::move(tx_spare_.back()));
    tx_spare_.pop_back();
  }
  tx_spare_.clear();
  ex.dgram_tx_.left(std::exchange(dgram_tx_left_, 0));

  for (auto& d : dgram_rx_) {
    ex.dgram_rx_bytes_ += d.size();
    ex.dgram_rx_.push_back(std::move(d));
  }
  dgram_rx_.clear();
  // A full receive buffer drops the oldest datagrams, and counts them.
  while (ex.dgram_rx_bytes_ > cfg_->datagram_receive_buffer && ex.dgram_rx_.size() > 1) {
    ex.dgram_rx_bytes_ -= ex.dgram_rx_.front().size();
    ex.dgram_rx_.pop_front();
    ++ex.dgram_rx_dropped_;
  }

  if (reason_ && !ex.reason_) ex.reason_ = reason_;
  if (handshake_done_ && !ex.handshake_done_) {
    ex.handshake_done_ = true;
    ex.peer_cert_ = peer_cert_;
    ex.alpn_ = quic::selected_alpn(tls_);
    auto* rp = ngtcp2_conn_get_remote_transport_params(conn_);
    ex.peer_takes_datagrams_ = rp && rp->max_datagram_frame_size > 0;
  }
  ex.max_datagram_ = max_datagram_size();

  if (conn_) {
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(conn_, &cs);
    auto& s = ex.stats_;
    s.rtt = std::chrono::nanoseconds(cs.smoothed_rtt);
    s.min_rtt = std::chrono::nanoseconds(cs.min_rtt);
    s.cwnd = cs.cwnd;
    s.bytes_in_flight = cs.bytes_in_flight;
    s.max_udp_payload = cs.max_tx_udp_payload_size;
    s.udp_bytes_in = udp_in_;
    s.udp_bytes_out = udp_out_;
    s.datagrams_dropped_in = ex.dgram_rx_dropped_;
    s.datagrams_dropped_out = dgram_tx_dropped_;
    ex.send_limit_ = send_limit(*cfg_, cs.cwnd);
  }
  if (full_before && !full(ex.send_limit_)) round_.wake = true;
}

base::Result<std::optional<std::int64_t>> ConnState::open_bi(std::mutex& m, Exchange& ex) {
  if (reason_) return base::fail(*reason_);
  std::int64_t sid = -1;
  int rv = ngtcp2_conn_open_bidi_stream(conn_, &sid, nullptr);
  if (rv == 0) {
    streams_[sid];
    std::lock_guard l(m);
    ex.streams_[sid];
    return sid;
  }
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::optional<std::int64_t>();
  return base::failf("open stream: {}", ngtcp2_strerror(rv));
}

// ---- Exchange: the user side ----

void DatagramQueue::push(std::vector<std::uint8_t> d) {
  bytes_ += d.size();
  queue_.push_back(std::move(d));
}

void DatagramQueue::take_into(std::deque<std::vector<std::uint8_t>>& out) {
  for (auto& d : queue_) out.push_back(std::move(d));
  queue_.clear();
}

void DatagramQueue::clear() {
  queue_.clear();
  bytes_ = 0;
}

Exchange::Exchange(std::shared_ptr<const TransportConfig> cfg)
    : cfg_(std::move(cfg)), send_limit_(send_limit(*cfg_, 0)), dgram_tx_(cfg_->datagram_send_buffer) {}

StreamExchange* Exchange::stream(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

void Exchange::request(std::int64_t id, StreamExchange& sx) {
  if (!sx.requested) {
    sx.requested = true;
    requests_.push_back(id);
  }
}

std::optional<base::Result<std::size_t>> Exchange::try_read(std::int64_t id, std::span<std::uint8_t> out) {
  auto* sx = stream(id);
  if (!sx) return base::Result<std::size_t>(base::fail("stream closed"));
  if (sx->rx_bytes > 0 && !out.empty()) {
    std::size_t n = 0;
    while (n < out.size() && !sx->rx.empty()) {
      auto& ch = sx->rx.front();
      std::size_t take = std::min(out.size() - n, ch.size() - sx->rx_head);
      std::memcpy(out.data() + n, ch.data() + sx->rx_head, take);
      n += take;
      sx->rx_head += take;
      if (sx->rx_head == ch.size()) {
        ch.clear();
        if (spare_.size() < 8) spare_.push_back(std::move(ch));
        sx->rx.pop_front();
        sx->rx_head = 0;
      }
    }
    sx->rx_bytes -= n;
    if (!reason_) {
      // The next round gives the window back. A peer that has used up its window sends nothing
      // that would start one, so a good part of a window read wakes the driver at once.
      sx->rx_read += n;
      sx->rx_since_round += n;
      unread_credit_ += n;
      request(id, *sx);
      if (sx->rx_since_round >= cfg_->stream_receive_window / 8 || unread_credit_ >= cfg_->receive_window / 8) {
        sx->rx_since_round = 0;
        after_.drive = true;
      }
    }
    return base::Result<std::size_t>(n);
  }
  if (sx->rx_fin || (out.empty() && sx->rx_bytes > 0)) return base::Result<std::size_t>(std::size_t{0});
  if (sx->rx_error) return base::Result<std::size_t>(base::fail(*sx->rx_error));
  if (reason_) return base::Result<std::size_t>(base::fail(*reason_));
  return std::nullopt;
}

bool Exchange::readable(std::int64_t id) const {
  auto it = streams_.find(id);
  if (it == streams_.end() || reason_) return true;
  auto& sx = it->second;
  return sx.rx_bytes > 0 || sx.rx_fin || sx.rx_error;
}

base::Result<std::size_t> Exchange::queue_write(std::int64_t id, std::span<const std::uint8_t> data) {
  // Written in chunks that the driver keeps until they are acknowledged (and then hands back for
  // reuse); a call copies a bounded amount, so that the lock is never held for long.
  constexpr std::size_t chunk = 64 * 1024, most = 4 * chunk;
  auto* sx = stream(id);
  if (!sx) return base::fail("stream closed");
  if (sx->tx_error) return base::fail(*sx->tx_error);
  if (reason_) return base::fail(*reason_);
  if (sx->fin_queued) return base::fail("stream already finished");
  if (buffered_ >= send_limit_) return std::size_t{0};
  std::size_t take = std::min({static_cast<std::size_t>(send_limit_ - buffered_), data.size(), most});
  for (std::size_t off = 0; off < take;) {
    std::size_t n = std::min(chunk, take - off);
    auto piece = data.subspan(off, n);
    if (!tx_spare_.empty()) {  // a chunk the peer has acknowledged, with its memory
      sx->tx_in.push_back(std::move(tx_spare_.back()));
      tx_spare_.pop_back();
      sx->tx_in.back().assign(piece.begin(), piece.end());
    } else {
      sx->tx_in.emplace_back(piece.begin(), piece.end());
    }
    off += n;
  }
  buffered_ += take;
  request(id, *sx);
  after_.drive = true;
  return take;
}

base::Status Exchange::finish(std::int64_t id) {
  auto* sx = stream(id);
  if (!sx) return base::fail("stream closed");
  if (sx->tx_error) return base::fail(*sx->tx_error);
  if (reason_) return base::fail(*reason_);
  sx->fin_queued = true;
  request(id, *sx);
  after_.drive = true;
  return {};
}

void Exchange::reset(std::int64_t id, std::uint64_t code) {
  auto* sx = stream(id);
  if (!sx || reason_) return;
  sx->reset_code = code;
  sx->fin_queued = true;
  if (!sx->tx_error) sx->tx_error = quic_error(Errc::stream_reset, "stream reset locally");
  request(id, *sx);
  after_.drive = true;
}

void Exchange::release_stream(std::int64_t id) {
  auto* sx = stream(id);
  if (!sx) return;
  sx->handle_dropped = true;
  sx->fin_queued = true;
  sx->rx.clear();
  sx->rx_bytes = 0;
  request(id, *sx);
  after_.drive = true;
}

std::optional<std::int64_t> Exchange::take_incoming() {
  if (incoming_.empty()) return std::nullopt;
  auto sid = incoming_.front();
  incoming_.pop_front();
  return sid;
}

std::optional<DatagramOutcome> Exchange::queue_datagram(std::vector<std::uint8_t>& data) {
  if (reason_) return DatagramOutcome::connection_lost;
  if (cfg_->datagram_send_buffer == 0) return DatagramOutcome::disabled;
  if (!handshake_done_) return std::nullopt;
  if (!peer_takes_datagrams_) return DatagramOutcome::unsupported_by_peer;
  if (!max_datagram_ || data.size() > *max_datagram_) return DatagramOutcome::too_large;
  if (!dgram_tx_.fits(data.size())) return std::nullopt;
  dgram_tx_.push(std::move(data));
  after_.drive = true;
  return DatagramOutcome::sent;
}

std::optional<std::vector<std::uint8_t>> Exchange::take_datagram() {
  if (dgram_rx_.empty()) return std::nullopt;
  auto d = std::move(dgram_rx_.front());
  dgram_rx_.pop_front();
  dgram_rx_bytes_ -= d.size();
  return d;
}

std::optional<std::size_t> Exchange::max_datagram_size() const {
  if (reason_) return std::nullopt;
  return max_datagram_;
}

void Exchange::request_close(std::uint64_t code, std::string_view why, Errc kind) {
  if (reason_) return;
  reason_ = quic_error(kind, why.empty() ? std::string("closed locally") : fmt::format("closed locally: {}", why));
  close_request_ = CloseRequest{code, std::string(why), kind};
  after_.drive = true;
  after_.wake = true;
}

// ---- ConnCore ----

ConnCore::Locked::~Locked() {
  auto todo = c_.ex_.take_after_unlock();
  l_.unlock();
  c_.after_unlock(todo);
}

ConnCore::ConnCore(std::shared_ptr<EndpointCore> ep, bool server, std::shared_ptr<const TransportConfig> cfg,
                   std::string alpn, udp::endpoint remote)
    : ep_(ep), remote_(remote), ex_(cfg), state_(std::move(ep), server, std::move(cfg), std::move(alpn), remote) {}

void ConnCore::after_unlock(AfterUnlock todo) {
  if (todo.drive) request_round();
  if (todo.wake) changed_.notify();
}

void ConnCore::take_requests() {
  std::lock_guard l(m_);
  state_.take_requests(ex_);
}

void ConnCore::end_round() {
  {
    std::lock_guard l(m_);
    state_.hand_over(ex_);
  }
  auto todo = state_.take_round_end();
  if (todo.wait_writable) (void)ep_->tasks.spawn(wait_writable(shared_from_this()), "quic writable wait");
  if (todo.flush) post_round();
  if (todo.wake) changed_.notify();
}

base::Task<void> ConnCore::until_closed() {
  for (;;) {
    std::uint64_t v;
    {
      auto l = lock();
      if (l->reason()) co_return;
      v = l.version();
    }
    co_await changed(v);
  }
}

namespace {
// What opening a stream on the strand gives back (default-constructible, as a spawned task's
// result must be).
struct OpenedOnStrand {
  std::optional<base::Error> error;
  std::optional<std::int64_t> id;
};
}  // namespace

base::Task<base::Result<std::optional<std::int64_t>>> ConnCore::open_bi() {
  auto job = [self = shared_from_this()] {
    auto r = self->state_.open_bi(self->m_, self->ex_);
    return r ? OpenedOnStrand{std::nullopt, *r} : OpenedOnStrand{std::move(r.error()), std::nullopt};
  };
  auto opening = base::offload(asio::any_io_executor(ep_->strand), std::move(job));
  auto got = co_await std::move(opening);
  if (got.error) co_return base::fail(std::move(*got.error));
  co_return got.id;
}

base::Task<void> ConnCore::wait_writable(std::shared_ptr<ConnCore> self) {
  using base::operator||;
  // Closing the connection ends the wait; closing the endpoint (and its socket) ends both.
  auto sock = self->ep_->socket;
  co_await (sock->writable() || self->until_closed());
  self->take_requests();
  self->state_.on_writable();
  self->end_round();
}

base::Status ConnCore::init_client(const AnyCert& cred, const std::string& server_name) {
  return state_.init_client(weak_from_this(), cred, server_name);
}

base::Status ConnCore::init_server(const TlsIdentity& id, const ngtcp2_pkt_hd& hd) {
  return state_.init_server(weak_from_this(), id, hd);
}

void ConnCore::read_packet(const udp::endpoint& from, std::span<const std::uint8_t> pkt) {
  state_.read_packet(from, pkt);
}

void ConnCore::after_reads() {
  take_requests();
  state_.drive();
  end_round();
}

void ConnCore::on_timer() {
  take_requests();
  state_.on_expiry();
  end_round();
}

void ConnCore::close_app(std::uint64_t code, std::string_view why, Errc kind) { lock()->request_close(code, why, kind); }

void ConnCore::close_endpoint_gone() { close_app(0, "endpoint closed", Errc::endpoint_closed); }

void ConnCore::post_round() {
  if (round_posted_.exchange(true)) return;
  asio::post(ep_->strand, [self = shared_from_this()] { self->on_round(); });
}

void ConnCore::request_round() {
  if (round_posted_.exchange(true)) return;
  asio::dispatch(ep_->strand, [self = shared_from_this()] { self->on_round(); });
}

void ConnCore::on_round() {
  round_posted_ = false;
  take_requests();
  state_.drive();
  end_round();
}

// ---------------------------------------------------------------------------------------------

std::unique_ptr<DriverLoop> DriverLoop::for_socket(transport::DatagramSocket& socket) {
  auto ctx = std::make_shared<asio::io_context>(1);
  if (!socket.move_to(ctx)) return nullptr;
  return std::make_unique<DriverLoop>(std::move(ctx));
}

DriverLoop::DriverLoop(std::shared_ptr<asio::io_context> ctx)
    : ctx_(std::move(ctx)), work_(ctx_->get_executor()), thread_("quic-endpoint", [ctx = ctx_] {
        ctx->run();
        // What was queued when the loop stopped still runs, once: the socket's close that the
        // endpoint's close posted, for one. Left queued, such a handler would hold the socket,
        // and the socket this context, for good.
        ctx->restart();
        ctx->poll();
      }) {}

DriverLoop::~DriverLoop() {
  work_.reset();
  ctx_->stop();
  thread_.reset();  // from the loop's own thread: ends once the running handler returns
}

EndpointCore::EndpointCore(std::shared_ptr<transport::DatagramSocket> s, asio::any_io_executor ex)
    : socket(std::move(s)),
      loop(DriverLoop::for_socket(*socket)),
      strand(asio::make_strand(loop ? loop->executor() : std::move(ex))),
      local(socket->local_endpoint()) {}

void EndpointCore::start() { (void)tasks.spawn(recv_loop(shared_from_this()), "quic receive loop"); }

void EndpointCore::register_cid(const std::string& cid, const std::shared_ptr<ConnCore>& c) {
  std::lock_guard l(m);
  if (!closed && c) {
    by_cid[cid] = c;
    cid_epoch.fetch_add(1, std::memory_order_release);
  }
}

void EndpointCore::unregister_cid(const std::string& cid) {
  std::lock_guard l(m);
  by_cid.erase(cid);
  cid_epoch.fetch_add(1, std::memory_order_release);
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
    cid_epoch.fetch_add(1, std::memory_order_release);
    unaccepted.swap(accept_queue);
  }
  unaccepted.clear();
  std::sort(conns.begin(), conns.end());
  conns.erase(std::unique(conns.begin(), conns.end()), conns.end());
  for (auto& c : conns) c->close_endpoint_gone();
  // Closing the socket ends the receive loop and any wait for the socket to take packets. It
  // comes after the rounds that tell the peers.
  asio::post(strand, [sock = socket] { sock->close(); });
  changed.notify();
}

void EndpointCore::close_and_wait() {
  close();
  if (!loop || loop->on_this_thread()) return;
  std::unique_lock l(done_m_);
  done_cv_.wait_for(l, std::chrono::seconds(5), [&] { return receiving_ended_; });
}

base::Task<void> EndpointCore::recv_loop(std::shared_ptr<EndpointCore> self) {
  // However the loop ends (its socket closed, the endpoint closed, its frame destroyed), those
  // who close the endpoint and wait learn of it.
  struct Ended {
    EndpointCore& e;
    ~Ended() {
      {
        std::lock_guard l(e.done_m_);
        e.receiving_ended_ = true;
      }
      e.done_cv_.notify_all();
    }
  } ended{*self};
  // A batch is one round of the driver: one acknowledgement, one hand-over and one wake-up of
  // the readers for up to this many packets (a few of the socket's coalesced reads).
  constexpr std::size_t batch = 256, slot_size = 2048;
  std::vector<std::uint8_t> storage(batch * slot_size);
  std::vector<transport::RecvSlot> slots(batch);
  std::vector<std::shared_ptr<ConnCore>> touched;
  CidCache cache;
  for (;;) {
    for (std::size_t i = 0; i < batch; ++i) slots[i] = {std::span(storage.data() + i * slot_size, slot_size), 0, {}};
    auto n = co_await self->socket->receive(slots);
    if (!n) {
      base::log::debug("[quic] receive loop ended: {}", n.error());
      co_return;
    }
    touched.clear();
    for (std::size_t i = 0; i < *n; ++i)
      self->dispatch(slots[i].source, std::span<const std::uint8_t>(slots[i].buffer.data(), slots[i].length), cache,
                     touched);
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    for (auto& c : touched) c->after_reads();
    {
      std::lock_guard l(self->m);
      if (self->closed) co_return;
    }
    touched.clear();
    // Let the tasks woken by this batch (readers, writers, timers) run before the next one.
    co_await asio::post(self->strand, asio::use_awaitable);
  }
}

void EndpointCore::dispatch(const udp::endpoint& from, std::span<const std::uint8_t> pkt, CidCache& cache,
                            std::vector<std::shared_ptr<ConnCore>>& touched) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), cid_len);
  if (rv != 0) return;  // not QUIC (a stray punch packet) or a version we do not speak
  std::string_view dcid(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  std::shared_ptr<ConnCore> conn;
  if (cache.conn && cache.epoch == cid_epoch.load(std::memory_order_acquire) && cache.cid == dcid) {
    conn = cache.conn;
  } else {
    std::lock_guard l(m);
    if (closed) return;
    if (auto it = by_cid.find(std::string(dcid)); it != by_cid.end()) {
      conn = it->second;
      cache = {cid_epoch.load(std::memory_order_relaxed), std::string(dcid), conn};
    }
  }
  if (conn) {
    conn->read_packet(from, pkt);
    if (touched.empty() || touched.back() != conn) touched.push_back(std::move(conn));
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
  changed.notify();
}

}  // namespace core::quic
