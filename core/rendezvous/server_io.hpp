// The server link: one duplex byte stream to the rendezvous server, plain TCP or TLS over TCP,
// behind one type.
//
// ServerIo models asio's AsyncReadStream and AsyncWriteStream, so proto::frame's functions and
// asio::async_read/async_write work on it. Every operation runs on the link's own strand, so the
// read half and the write half that split() gives may be used by different tasks on any threads
// at once (a TLS stream shares one engine between both directions). Operations honour per-
// operation cancellation (for example the `||` of awaitable operators).
//
// Ownership: one holder, handed over by moving. Dropping the ServerIo (or, after split(), both
// halves) closes the connection, which completes any operation still pending with an error.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <variant>

#include <boost/asio/ssl.hpp>

#include "base/asio.hpp"
#include "base/error.hpp"

namespace core {

namespace detail {

struct ServerIoState {
  using Tcp = asio::ip::tcp::socket;
  using Tls = asio::ssl::stream<asio::ip::tcp::socket>;

  ServerIoState(asio::strand<asio::any_io_executor> s, Tcp tcp) : strand(std::move(s)), stream(std::move(tcp)) {}
  ServerIoState(asio::strand<asio::any_io_executor> s, Tls tls, std::shared_ptr<void> keep)
      : strand(std::move(s)), stream(std::in_place_type<Tls>, std::move(tls)), keep_alive(std::move(keep)) {}

  Tcp::lowest_layer_type& socket() {
    return std::visit([](auto& s) -> Tcp::lowest_layer_type& { return s.lowest_layer(); }, stream);
  }
  void close() {
    boost::system::error_code ignored;
    socket().close(ignored);
  }

  asio::strand<asio::any_io_executor> strand;
  std::variant<Tcp, Tls> stream;
  std::shared_ptr<void> keep_alive;  // what the TLS stream's context lives in
};

// Closes the connection when the last holder (the link or its two halves) lets go.
struct ServerIoOwner {
  std::shared_ptr<ServerIoState> st;
  explicit ServerIoOwner(std::shared_ptr<ServerIoState> s) : st(std::move(s)) {}
  ~ServerIoOwner() {
    asio::post(st->strand, [s = st] { s->close(); });
  }
};

// Starts `op(stream, handler)` on the strand and completes `handler` on its own executor.
// Cancellation of the caller's operation is carried over to the strand; once the inner operation
// has completed, a late cancellation does nothing.
template <typename Handler, typename Op>
void start_on_strand(const std::shared_ptr<ServerIoState>& st, Handler handler, Op op) {
  auto sig = std::make_shared<asio::cancellation_signal>();
  auto done = std::make_shared<bool>(false);
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    slot.assign([st, sig, done](asio::cancellation_type t) {
      asio::dispatch(st->strand, [sig, done, t] {
        if (!*done) sig->emit(t);
      });
    });
  }
  auto work = asio::make_work_guard(asio::get_associated_executor(handler, st->strand));
  asio::dispatch(st->strand, [st, sig, done, op = std::move(op), handler = std::move(handler),
                              work = std::move(work)]() mutable {
    auto inner = asio::bind_cancellation_slot(
        sig->slot(), asio::bind_executor(st->strand, [sig, done, handler = std::move(handler), work = std::move(work)](
                                                         boost::system::error_code ec, std::size_t n) mutable {
          *done = true;
          auto ex = work.get_executor();
          work.reset();
          asio::dispatch(ex, [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
        }));
    std::visit([&](auto& s) { op(s, std::move(inner)); }, st->stream);
  });
}

}  // namespace detail

class ServerIo {
public:
  using executor_type = asio::any_io_executor;
  using Tcp = detail::ServerIoState::Tcp;
  using Tls = detail::ServerIoState::Tls;

  // A plain TCP link.
  explicit ServerIo(Tcp socket);
  // A TLS link whose handshake is done; `keep_alive` holds whatever the stream's ssl::context
  // lives in (the stream refers to it).
  ServerIo(Tls stream, std::shared_ptr<void> keep_alive);

  ServerIo(ServerIo&&) noexcept = default;
  ServerIo& operator=(ServerIo&&) noexcept = default;

  [[nodiscard]] executor_type get_executor() const { return owner_->st->strand; }
  [[nodiscard]] bool is_tls() const { return std::holds_alternative<Tls>(owner_->st->stream); }
  // The far end's address, or nothing when the socket is gone.
  [[nodiscard]] std::optional<asio::ip::tcp::endpoint> remote_endpoint() const;

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<detail::ServerIoState> st, MutableBuffers b) {
          detail::start_on_strand(st, std::move(handler),
                                  [b](auto& s, auto h) { s.async_read_some(b, std::move(h)); });
        },
        token, owner_->st, buffers);
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<detail::ServerIoState> st, ConstBuffers b) {
          detail::start_on_strand(st, std::move(handler),
                                  [b](auto& s, auto h) { s.async_write_some(b, std::move(h)); });
        },
        token, owner_->st, buffers);
  }

  // Ends the sending direction with a TCP shutdown of the send side (on a TLS link without a
  // close_notify: the peer sees the stream end). Reading stays possible.
  base::Task<base::Status> shutdown();
  // Closes the connection at once; pending operations complete with an error.
  void close();
  // Closes with a TCP reset instead of an orderly end (for tests of abrupt ends).
  void reset();

  class ReadHalf;
  class WriteHalf;
  // Splits the link into a read half and a write half that may be used by different tasks.
  std::pair<ReadHalf, WriteHalf> split() &&;

private:
  explicit ServerIo(std::shared_ptr<detail::ServerIoOwner> o) : owner_(std::move(o)) {}
  std::shared_ptr<detail::ServerIoOwner> owner_;
};

class ServerIo::ReadHalf {
public:
  using executor_type = asio::any_io_executor;
  [[nodiscard]] executor_type get_executor() const { return io_.get_executor(); }
  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return io_.async_read_some(buffers, std::forward<Token>(token));
  }

private:
  friend class ServerIo;
  explicit ReadHalf(ServerIo io) : io_(std::move(io)) {}
  ServerIo io_;
};

class ServerIo::WriteHalf {
public:
  using executor_type = asio::any_io_executor;
  [[nodiscard]] executor_type get_executor() const { return io_.get_executor(); }
  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return io_.async_write_some(buffers, std::forward<Token>(token));
  }
  base::Task<base::Status> shutdown() { return io_.shutdown(); }

private:
  friend class ServerIo;
  explicit WriteHalf(ServerIo io) : io_(std::move(io)) {}
  ServerIo io_;
};

}  // namespace core
