#include "core/viewer/errand.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/blocking.hpp"
#include "base/fd.hpp"
#include "base/log.hpp"
#include "core/route/punch.hpp"
#include "core/services/files/files.hpp"
#include "proto/random.hpp"
#include "proto/reason.hpp"

namespace core::viewer {

namespace secure = proto::secure;
using proto::ErrandAsk;
using proto::ErrandReply;
using proto::HostMsg;
using proto::ViewerMsg;
using namespace std::chrono_literals;

namespace {

class ErrandCategory final : public std::error_category {
public:
  const char* name() const noexcept override { return "errand"; }
  std::string message(int) const override { return "the host does not know this errand"; }
};

base::Error timeout() { return route::punch::server_error(proto::ServerError::Timeout); }
base::Error access_denied() { return secure::auth_error(secure::AuthError::AccessDenied); }
base::Error os_error(int e) { return base::Error(std::error_code(e, std::generic_category())); }

// Runs `f` (which gives a Result) on the link's blocking executor and resumes with its result;
// a throw (logged) becomes the failure "`what` failed: <its text>".
template <typename F>
base::Task<std::invoke_result_t<F&>> on_pool(const ErrandLink& link, F f, const char* what) {
  std::string text;
  try {
    auto work = base::on_blocking(link.blocking, std::move(f), what);
    co_return co_await std::move(work);
  } catch (const std::exception& e) {
    text = e.what();
  }
  co_return base::fail(base::Error::format("{} failed: {}", what, text));
}

// A local file opened for reading, with its length.
struct Source {
  base::Fd fd;
  std::uint64_t size = 0;
};

base::Result<Source> open_source(const std::filesystem::path& file) {
  base::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return base::fail(os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::fail(os_error(errno));
  return Source{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

// Created exclusively: an existing file is never truncated by a fetch.
base::Result<base::Fd> create_target(const std::filesystem::path& to) {
  base::Fd fd(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) return base::fail(os_error(errno));
  return fd;
}

// Up to `buf.size()` bytes; 0 at the end of the file.
base::Result<std::size_t> read_some(int fd, std::span<std::uint8_t> buf) {
  for (;;) {
    auto n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return base::fail(os_error(errno));
  }
}

base::Task<base::Status> say(ErrandLink& link, const ViewerMsg& m) {
  auto bytes = proto::codec::encode(m);
  auto sealed = link.sender.seal(bytes);
  if (!sealed) co_return base::fail(std::move(sealed).error());
  auto all = QuicFrames::framed(*sealed);
  auto task = link.stream->write_all(all);
  co_return co_await std::move(task);
}

// The next host message within `limit`: the message, its failure, or "timeout".
base::Task<base::Result<HostMsg>> next_msg(ErrandLink& link, base::Clock::Duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto frame = link.receiver.recv(link.reader);
  auto wait = link.clock.sleep(limit);
  auto race = std::move(frame) || std::move(wait);
  auto got = co_await std::move(race);
  if (got.index() == 1) co_return base::fail(timeout());
  auto& bytes = std::get<0>(got);
  if (!bytes) co_return base::fail(std::move(bytes).error());
  co_return HostMsg::decode(*bytes);
}

base::Status write_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(os_error(errno));
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

base::Task<std::optional<proto::AccessTicket>> ask_provider(const TicketProvider& p, std::uint64_t org,
                                                            base::Clock& clock) {
  using namespace asio::experimental::awaitable_operators;
  auto call = (*p)(org);
  auto limit = clock.sleep(15s);
  auto race = std::move(call) || std::move(limit);
  auto got = co_await std::move(race);
  if (got.index() == 0) co_return std::move(std::get<0>(got));
  co_return std::nullopt;
}

}  // namespace

const std::error_category& errand_category() {
  static const ErrandCategory c;
  return c;
}

base::Error ErrandUnsupported() { return base::Error(std::error_code(1, errand_category())); }

bool errand_unsupported(const base::Error& e) {
  if (secure::find_auth_error(e) == secure::AuthError::BadIdentity) return true;
  if (e.find(errand_category())) return true;
  const std::error_code eof(boost::system::error_code(asio::error::eof));
  for (const auto& layer : e.layers()) {
    if (layer.text == "read confirm") return true;
    if (layer.text == "unexpected end of file" || (layer.code && layer.code == eof)) return true;
    if (layer.code == quic::make_error_code(quic::Errc::application_closed)) return true;
  }
  return false;
}

std::chrono::seconds reply_wait(const ErrandAsk& ask) {
  if (auto* m = ask.get_if<ErrandAsk::Manage>()) {
    const auto i = m->action.index();
    if (i == 3 || i == 7) return 360s;
    if (auto* u = m->action.get_if<proto::ManageAction::Upgrade>())
      return 1860s * static_cast<long>(std::max<std::size_t>(u->keys.size(), 1));
    return 1860s;
  }
  if (ask.is<ErrandAsk::SystemUpdates>()) return 360s;
  if (ask.is<ErrandAsk::SystemUpdate>()) return 7500s;
  if (auto* p = ask.get_if<ErrandAsk::Packages>())
    return 1860s * static_cast<long>(std::max<std::size_t>(p->ids.size(), 1));
  return errand_first_answer;
}

base::Task<base::Result<ErrandReply>> errand_answer(ErrandLink& link, base::Clock::Duration limit) {
  for (;;) {
    auto m = co_await next_msg(link, limit);
    if (!m) co_return base::fail(std::move(m).error());
    auto* e = m->get_if<HostMsg::Errand>();
    if (!e) continue;
    if (auto* d = e->reply.get_if<ErrandReply::Done>(); d && !d->ok && d->reason == proto::name_of(proto::Reason::unsupported))
      co_return base::fail(ErrandUnsupported());
    co_return std::move(e->reply);
  }
}

base::Task<base::Result<ErrandReply>> send_errand_file(ErrandLink& link, std::filesystem::path file,
                                                       std::optional<std::string> folder) {
  auto source = co_await on_pool(link, [&file] { return open_source(file); }, "errand file open");
  if (!source) co_return base::fail(std::move(source).error());
  const auto size = source->size;
  const int fd = source->fd.get();
  auto name = files::lossy_utf8(file.filename().native());
  ErrandAsk ask = folder ? ErrandAsk(ErrandAsk::Put{*folder, name, size}) : ErrandAsk(ErrandAsk::Install{name, size});
  const ViewerMsg announce{ViewerMsg::Errand{std::move(ask)}};
  auto said = co_await say(link, announce);
  if (!said) co_return base::fail(std::move(said).error());
  auto first = co_await errand_answer(link, errand_first_answer);
  if (!first) co_return first;
  if (auto* d = first->get_if<ErrandReply::Done>(); !d || !d->ok) co_return first;
  std::vector<std::uint8_t> buf(errand_chunk);
  for (;;) {
    auto n = co_await on_pool(link, [fd, &buf] { return read_some(fd, buf); }, "errand file read");
    if (!n) co_return base::fail(std::move(n).error());
    if (*n == 0) break;
    const ViewerMsg piece{ViewerMsg::Errand{
        ErrandAsk::Data{proto::codec::Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n))}}};
    auto sent = co_await say(link, piece);
    if (!sent) co_return base::fail(std::move(sent).error());
  }
  co_return co_await errand_answer(link, folder ? base::Clock::Duration(errand_piece_wait)
                                                : base::Clock::Duration(errand_install_wait));
}

base::Task<base::Result<ErrandReply>> fetch_errand_file(ErrandLink& link, std::string path, std::filesystem::path to) {
  const ViewerMsg ask{ViewerMsg::Errand{ErrandAsk::Fetch{std::move(path)}}};
  auto said = co_await say(link, ask);
  if (!said) co_return base::fail(std::move(said).error());
  auto first = co_await errand_answer(link, errand_first_answer);
  if (!first) co_return first;
  auto* fetching = first->get_if<ErrandReply::Fetching>();
  if (!fetching) co_return first;
  const auto size = fetching->size;
  auto file = co_await on_pool(link, [&to] { return create_target(to); }, "errand file create");
  if (!file) co_return base::fail(std::move(file).error());
  const int fd = file->get();
  std::uint64_t count = 0;
  bool over = false;
  base::Status broke;
  for (;;) {
    auto r = co_await errand_answer(link, errand_piece_wait);
    if (!r) {
      broke = base::fail(std::move(r).error());
      break;
    }
    if (r->is<ErrandReply::Done>()) break;
    auto* data = r->get_if<ErrandReply::Data>();
    if (!data) continue;
    if (data->bytes.empty()) break;
    if (data->bytes.size() > size - count) {
      over = true;  // more than announced: the host does not get to fill the disk
      break;
    }
    auto w = co_await on_pool(link, [fd, data] { return write_all(fd, data->bytes); }, "errand file write");
    if (!w) {
      broke = std::move(w);
      break;
    }
    count += data->bytes.size();
  }
  if (!broke) {
    ::unlink(to.c_str());
    co_return base::fail(std::move(broke).error());
  }
  if (over || count != size) {
    ::unlink(to.c_str());
    co_return ErrandReply{ErrandReply::Done{false, "not_complete"}};
  }
  co_return ErrandReply{ErrandReply::Done{true, files::lossy_utf8(to.native())}};
}

base::Task<base::Result<std::vector<ErrandReply>>> errand(quic::Connection& connection, ErrandParams p) {
  using namespace asio::experimental::awaitable_operators;
  auto& clock = p.clock ? *p.clock : base::Clock::real();
  auto accepted = co_await connection.accept_bi();
  if (!accepted) co_return base::fail(std::move(accepted).error());
  auto stream = std::make_shared<quic::Stream>(std::move(*accepted));
  std::optional<base::SecretBytes> password;
  if (p.password)
    password = base::SecretBytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(p.password->data()),
                                                               p.password->size()));
  QuicFrames io(*stream);
  secure::ViewerParams params{p.key, p.host_key, p.host_id, p.name, std::move(password), true};
  auto shaking = secure::viewer_handshake(io, std::move(params), proto::RandomSource(proto::os_random));
  auto limit = clock.sleep(errand_setup_wait);
  auto race = std::move(shaking) || std::move(limit);
  auto shaken = co_await std::move(race);
  if (shaken.index() == 1) co_return base::fail(timeout());
  auto& channel = std::get<0>(shaken);
  if (!channel) co_return base::fail(std::move(channel).error());
  StreamReader reader{stream};
  ErrandLink link{channel->sender, channel->receiver, stream, reader, clock, p.blocking};

  bool ticket_sent = false;
  for (;;) {
    auto m = co_await next_msg(link, errand_setup_wait);
    if (!m) co_return base::fail(std::move(m).error());
    if (m->is<HostMsg::Accepted>()) break;
    if (m->is<HostMsg::Rejected>()) co_return base::fail(access_denied());
    if (auto* a = m->get_if<HostMsg::AccessRequired>(); a && !ticket_sent) {
      if (!p.tickets) co_return base::fail(access_denied());
      auto ticket = co_await ask_provider(*p.tickets, a->org, clock);
      if (!ticket) co_return base::fail(access_denied());
      const ViewerMsg presented{ViewerMsg::AccessTicket{std::move(*ticket)}};
      auto w = co_await say(link, presented);
      if (!w) co_return base::fail(std::move(w).error());
      ticket_sent = true;
    }
  }
  if (p.pins) p.pins->remember(p.host_id, p.host_key);

  std::vector<ErrandReply> replies;
  for (auto& ask : p.asks) {
    const auto wait = reply_wait(ask);
    const ViewerMsg m{ViewerMsg::Errand{std::move(ask)}};
    auto w = co_await say(link, m);
    if (!w) co_return base::fail(std::move(w).error());
    auto r = co_await errand_answer(link, wait);
    if (!r) co_return base::fail(std::move(r).error());
    replies.push_back(std::move(*r));
  }
  if (p.transfer) {
    base::Result<ErrandReply> r = base::fail("no transfer");
    if (auto* i = std::get_if<errand_transfer::Install>(&*p.transfer)) {
      auto task = send_errand_file(link, i->file, std::nullopt);
      r = co_await std::move(task);
    } else if (auto* put = std::get_if<errand_transfer::Put>(&*p.transfer)) {
      auto task = send_errand_file(link, put->file, put->dir);
      r = co_await std::move(task);
    } else {
      auto& f = std::get<errand_transfer::Fetch>(*p.transfer);
      auto task = fetch_errand_file(link, f.path, f.to);
      r = co_await std::move(task);
    }
    if (!r) co_return base::fail(std::move(r).error());
    replies.push_back(std::move(*r));
  }
  co_return replies;
}

}  // namespace core::viewer
