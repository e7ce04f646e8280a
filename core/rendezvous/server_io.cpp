#include "core/rendezvous/server_io.hpp"

#include "base/runtime.hpp"

namespace core {

namespace {
asio::strand<asio::any_io_executor> strand_for(asio::any_io_executor ex) { return asio::make_strand(std::move(ex)); }
}  // namespace

ServerIo::ServerIo(Tcp socket) {
  auto strand = strand_for(socket.get_executor());
  owner_ = std::make_shared<detail::ServerIoOwner>(
      std::make_shared<detail::ServerIoState>(std::move(strand), std::move(socket)));
}

ServerIo::ServerIo(Tls stream, std::shared_ptr<void> keep_alive) {
  auto strand = strand_for(stream.get_executor());
  owner_ = std::make_shared<detail::ServerIoOwner>(
      std::make_shared<detail::ServerIoState>(std::move(strand), std::move(stream), std::move(keep_alive)));
}

std::optional<asio::ip::tcp::endpoint> ServerIo::remote_endpoint() const {
  boost::system::error_code ec;
  auto ep = owner_->st->socket().remote_endpoint(ec);
  if (ec) return std::nullopt;
  return ep;
}

namespace {
base::Task<boost::system::error_code> shutdown_send(std::shared_ptr<detail::ServerIoState> st) {
  boost::system::error_code e;
  st->socket().shutdown(asio::socket_base::shutdown_send, e);
  co_return e;
}
}  // namespace

base::Task<base::Status> ServerIo::shutdown() {
  auto st = owner_->st;
  auto ec = co_await base::run_on(st->strand, shutdown_send(st));
  if (ec) co_return base::fail(base::Error(std::error_code(ec), ec.message()));
  co_return base::Status{};
}

void ServerIo::close() {
  asio::post(owner_->st->strand, [st = owner_->st] { st->close(); });
}

void ServerIo::reset() {
  asio::post(owner_->st->strand, [st = owner_->st] {
    boost::system::error_code ignored;
    st->socket().set_option(asio::socket_base::linger(true, 0), ignored);
    st->close();
  });
}

std::pair<ServerIo::ReadHalf, ServerIo::WriteHalf> ServerIo::split() && {
  auto owner = std::move(owner_);
  return {ReadHalf(ServerIo(owner)), WriteHalf(ServerIo(owner))};
}

}  // namespace core
