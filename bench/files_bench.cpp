// An upload over a loopback QUIC session stream against a plain TCP copy of the same file, in
// the same run.
//
// Ours: send_file reads the file into the files lane of a viewer outbox; the session writer
// seals each message and writes it as a frame on a QUIC stream between two endpoints on
// loopback UDP; on the other end the frames are opened, decoded, and every FileMsg goes to a
// Receiver that writes the file. The host's side and the viewer's side each run on a program of
// their own (bench/two_programs.hpp), as they do in two processes. The reference: one thread
// reads the same file in 64 KiB pieces into a loopback TCP socket, another writes what arrives
// into a new file. The two take turns in rounds (the order turning every round) and the best
// round of each counts.
// For reading the figure, a third side copies the same file over a bare QUIC stream of the
// same connection (64 KiB reads, no messages, no sealing): the share of the transport itself.
// Every received file is checked against its source (bytes of the first, the size of the
// others); the bench stops with an error on any difference. Prints the rates and the ratios.
//
// Usage: files_bench [file MiB (1024)] [rounds (3)]
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/asio.hpp"
#include "bench/rounds.hpp"
#include "bench/two_programs.hpp"
#include "core/net/quic.hpp"
#include "core/net/transport.hpp"
#include "core/services/files/file_transfer.hpp"
#include "core/session/outbox.hpp"
#include "proto/frame.hpp"
#include "proto/secure.hpp"
#include "proto/session.hpp"

namespace {

namespace fs = std::filesystem;
namespace files = core::files;
namespace quic = core::quic;
using base::operator&&;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "files_bench: %s\n", what.c_str());
  std::exit(1);
}

void write_source(const fs::path& p, std::size_t size) {
  std::vector<std::uint8_t> block(1 << 20);
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("cannot create " + p.string());
  std::uint32_t x = 12345;
  for (std::size_t done = 0; done < size; done += block.size()) {
    for (auto& b : block) {
      x = x * 1664525u + 1013904223u;
      b = static_cast<std::uint8_t>(x >> 24);
    }
    const auto n = std::min(block.size(), size - done);
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) die("write failed");
  }
  ::close(fd);
}

bool same(const fs::path& a, const fs::path& b) {
  const int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC), fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  if (fa < 0 || fb < 0) return false;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  bool equal = true;
  for (;;) {
    const auto na = ::read(fa, ba.data(), ba.size()), nb = ::read(fb, bb.data(), bb.size());
    if (na != nb || na < 0) {
      equal = false;
      break;
    }
    if (na == 0) break;
    if (std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) != 0) {
      equal = false;
      break;
    }
  }
  ::close(fa);
  ::close(fb);
  return equal;
}

// ---- the reference: a plain copy through a loopback TCP connection ----

void tcp_copy(const fs::path& from, const fs::path& to) {
  asio::io_context io;  // only to own the sockets; all I/O here blocks
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::ip::tcp::socket out(io), in(io);
  out.connect(acceptor.local_endpoint());
  acceptor.accept(in);
  std::thread writer([&] {
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) die("copy: cannot create " + to.string());
    std::vector<std::uint8_t> buf(files::chunk_size);
    for (;;) {
      boost::system::error_code ec;
      const auto n = in.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::eof) break;
      if (ec) die("copy: receive failed: " + ec.message());
      if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) die("copy: write failed");
    }
    ::close(fd);
  });
  const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("copy: cannot open " + from.string());
  std::vector<std::uint8_t> buf(files::chunk_size);
  for (;;) {
    const auto n = ::read(fd, buf.data(), buf.size());
    if (n < 0) die("copy: read failed");
    if (n == 0) break;
    asio::write(out, asio::buffer(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  out.shutdown(asio::ip::tcp::socket::shutdown_send);
  writer.join();
}

// ---- ours: send_file → sealed session stream over QUIC → Receiver ----

// The writer's sending side: seals each message and writes it as one frame.
struct SealedWriter {
  proto::secure::SecureSender sender;

  base::Task<base::Status> send(std::shared_ptr<quic::Stream>& stream, std::span<const std::uint8_t> plaintext) {
    auto sealed = sender.seal(plaintext);
    if (!sealed) co_return base::fail(std::move(sealed).error());
    const auto prefix = proto::frame::length_prefix(static_cast<std::uint32_t>(sealed->size()));
    std::vector<std::uint8_t> frame(prefix.begin(), prefix.end());
    frame.insert(frame.end(), sealed->begin(), sealed->end());
    co_return co_await stream->write_all(frame);
  }
};

// The reading side in the form the secure receiver reads from.
struct StreamReader {
  quic::Stream* stream;

  template <typename Token>
  base::Task<std::tuple<boost::system::error_code, std::size_t>> async_read_some(asio::mutable_buffer buffer, Token) {
    auto n = co_await stream->read_some(std::span<std::uint8_t>(static_cast<std::uint8_t*>(buffer.data()), buffer.size()));
    if (!n) co_return std::tuple{boost::system::error_code(asio::error::connection_reset), std::size_t{0}};
    if (*n == 0) co_return std::tuple{boost::system::error_code(asio::error::eof), std::size_t{0}};
    co_return std::tuple{boost::system::error_code(), *n};
  }
};

proto::secure::Key session_key() {
  std::array<std::uint8_t, 32> raw{};
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return proto::secure::Key{std::span<const std::uint8_t, 32>(raw)};
}

// The viewer side: one upload through the files lane of its outbox, written sealed on a new
// stream, which is finished once the lane is drained.
base::Task<void> upload(bench::QuicPair& p, const fs::path& from, asio::thread_pool& pool) {
  auto opened = co_await p.vc.open_bi();
  if (!opened) die("open stream: " + opened.error().message());
  auto stream = std::make_shared<quic::Stream>(std::move(*opened));
  auto [box, inbox] = core::outbox::outbox<proto::ViewerMsg>();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto sending = files::send_file(box.lane(core::outbox::Lane::Files), 1, from, cancel, &proto::ViewerMsg::file,
                                  [](const files::TransferUpdate& u) {
                                    if (auto* f = std::get_if<files::transfer_update::Failed>(&u))
                                      die("sender: " + f->reason);
                                  },
                                  pool);
  { auto gone = std::move(box); }  // only the sending task holds a lane now
  auto writing = core::outbox::run_writer(std::move(inbox), SealedWriter{proto::secure::SecureSender(session_key(), 1)},
                                          stream, [](const proto::ViewerMsg&) { return false; });
  auto written = co_await (std::move(sending) && std::move(writing));
  if (!written) die("writer: " + written.error().message());
  if (auto fin = (*written)->finish(); !fin) die("finish: " + fin.error().message());
  // Keep the stream until the host has read all of it.
  std::vector<std::uint8_t> ack(1);
  auto acked = co_await (*written)->read_some(ack);
  (void)acked;
}

// The host side: opens and decodes every frame of the next stream and hands each FileMsg to a
// receiver writing into `into`; gives where the file landed.
base::Task<fs::path> receive(bench::QuicPair& p, const fs::path& into, asio::thread_pool& pool) {
  auto accepted = co_await p.hc.accept_bi();
  if (!accepted) die("accept stream: " + accepted.error().message());
  quic::Stream stream = std::move(*accepted);
  files::Receiver receiver(into, nullptr, files::ReceiverIo{pool.get_executor(), nullptr, {}});
  proto::secure::SecureReceiver opener(session_key(), 1);
  StreamReader reader{&stream};
  std::optional<fs::path> landed;
  for (;;) {
    auto plain = co_await opener.recv(reader);
    if (!plain) break;  // the end of the stream
    auto m = proto::ViewerMsg::decode(*plain);
    if (!m) die("decode: " + m.error().message());
    auto* f = m->get_if<proto::ViewerMsg::File>();
    if (!f) die("not a file message");
    auto handling = receiver.handle(std::move(f->msg));
    auto u = co_await std::move(handling);
    if (!u) continue;
    if (auto* failed = std::get_if<files::transfer_update::Failed>(&*u)) die("receiver: " + failed->reason);
    if (auto* done = std::get_if<files::transfer_update::Finished>(&*u)) landed = done->path;
  }
  std::vector<std::uint8_t> ack(1, 1);
  (void)co_await stream.write_all(ack);
  (void)stream.finish();
  if (!landed) die("nothing landed");
  co_return *landed;
}

// The same bytes over a bare stream of the same connection, written into a file as they come.
base::Task<void> bare_send(bench::QuicPair& p, const fs::path& from) {
  auto opened = co_await p.vc.open_bi();
  if (!opened) die("open stream: " + opened.error().message());
  quic::Stream stream = std::move(*opened);
  const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("bare: cannot open " + from.string());
  std::vector<std::uint8_t> buf(files::chunk_size);
  for (;;) {
    const auto n = ::read(fd, buf.data(), buf.size());
    if (n < 0) die("bare: read failed");
    if (n == 0) break;
    auto wrote = co_await stream.write_all(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    if (!wrote) die("bare: send failed: " + wrote.error().message());
  }
  ::close(fd);
  (void)stream.finish();
  std::vector<std::uint8_t> ack(1);
  (void)co_await stream.read_some(ack);
}

base::Task<void> bare_receive(bench::QuicPair& p, const fs::path& to) {
  auto accepted = co_await p.hc.accept_bi();
  if (!accepted) die("accept stream: " + accepted.error().message());
  quic::Stream stream = std::move(*accepted);
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) die("bare: cannot create " + to.string());
  // Written in pieces of 1 MiB: the stream gives a packet's worth at a time.
  std::vector<std::uint8_t> buf(std::size_t{1} << 20);
  std::size_t filled = 0;
  auto flush = [&] {
    if (::write(fd, buf.data(), filled) != static_cast<ssize_t>(filled)) die("bare: write failed");
    filled = 0;
  };
  for (;;) {
    auto n = co_await stream.read_some(std::span<std::uint8_t>(buf.data() + filled, buf.size() - filled));
    if (!n) die("bare: receive failed: " + n.error().message());
    if (*n == 0) break;
    filled += *n;
    if (filled == buf.size()) flush();
  }
  flush();
  ::close(fd);
  std::vector<std::uint8_t> ack(1, 1);
  (void)co_await stream.write_all(ack);
  (void)stream.finish();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[1]))) : 1024;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::size_t size = mib << 20;

  std::string tmpl = (fs::temp_directory_path() / "files-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp failed");
  const fs::path dir = tmpl;
  const auto source = dir / "source.bin";
  write_source(source, size);

  bench::Program host_side("bench-host"), viewer_side("bench-viewer");
  auto pair = bench::connect_on_loopback(host_side, viewer_side);

  // The first file of each side is compared byte for byte, later ones by size.
  auto check = [&](const fs::path& landed, bool& compared, const char* what) {
    if (!compared) {
      if (!same(source, landed)) die(std::string(what) + ": received file differs from its source");
      compared = true;
    } else if (fs::file_size(landed) != size) {
      die(std::string(what) + ": received file has the wrong size");
    }
  };
  // Each side times only its transfer; the check and the clean-up come after the clock.
  struct Side {
    const char* what;
    std::function<fs::path()> run;  // gives where the file landed
    double best = 1e30;
    bool compared = false;
  };
  std::array<Side, 3> sides{
      Side{"TCP copy",
           [&] {
             tcp_copy(source, dir / "copy.bin");
             return dir / "copy.bin";
           }},
      Side{"session upload",
           [&] {
             return bench::on_both(host_side, receive(pair, dir / "in", host_side.pool), viewer_side,
                            upload(pair, source, viewer_side.pool));
           }},
      Side{"bare QUIC copy",
           [&] {
             bench::on_both(host_side, bare_receive(pair, dir / "bare.bin"), viewer_side, bare_send(pair, source));
             return dir / "bare.bin";
           }},
  };
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t k = 0; k < sides.size(); ++k) {  // the order turns every round
      auto& side = sides[(k + static_cast<std::size_t>(r)) % sides.size()];
      fs::path landed;
      side.best = std::min(side.best, bench::seconds([&] { landed = side.run(); }));
      check(landed, side.compared, side.what);
      fs::remove(landed);
    }
  }
  const double tcp_s = sides[0].best, ours_s = sides[1].best, bare_s = sides[2].best;
  fs::remove_all(dir);

  const double m = static_cast<double>(mib);
  std::printf("file of %zu MiB, best of %d rounds (the three taking turns)\n", mib, rounds);
  std::printf("plain TCP copy on loopback (64 KiB pieces):           %8.0f MiB/s\n", m / tcp_s);
  std::printf("send_file -> sealed QUIC session stream -> Receiver:  %8.0f MiB/s\n", m / ours_s);
  std::printf("ratio (ours / TCP copy): %.2f\n", tcp_s / ours_s);
  std::printf("for reading it: a bare QUIC stream copy of the same file: %8.0f MiB/s (ours / bare QUIC %.2f)\n",
              m / bare_s, bare_s / ours_s);
  return 0;
}
