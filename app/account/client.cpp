#include "app/account/client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include <curl/curl.h>
#include <fmt/format.h>

#include "app/account/team.hpp"
#include "base/runtime.hpp"

namespace app::account {

namespace transfer_detail {

// The uploaded file, read ahead on the blocking pool in reads of at most 4096 bytes so that
// no runtime thread waits on the disk. curl takes the bytes on the client's strand; when none
// are ready it pauses the transfer, and the reader resumes it on the strand.
struct Feed {
  static constexpr std::size_t read_size = 4096;
  static constexpr std::size_t ahead = 64;  // chunks kept ready

  Feed(int file, asio::any_io_executor reader_pool, asio::strand<asio::any_io_executor> client_strand)
      : fd(file), pool(std::move(reader_pool)), strand(std::move(client_strand)) {}
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;
  ~Feed() { ::close(fd); }

  const int fd;
  const asio::any_io_executor pool;
  const asio::strand<asio::any_io_executor> strand;
  std::mutex mutex;
  std::deque<std::string> chunks;
  std::size_t taken = 0;  // of the front chunk
  bool eof = false;
  int error = 0;
  bool reading = false;
  bool paused = false;
  CURL* easy = nullptr;  // null once the transfer has ended (on the strand)

  // Starts a reader unless one runs or enough is ready; under `mutex`.
  void top_up(const std::shared_ptr<Feed>& self) {
    if (reading || eof || error != 0 || chunks.size() >= ahead) return;
    reading = true;
    asio::post(pool, [self] { self->read_ahead(); });
  }

  void read_ahead() {
    for (;;) {
      std::string chunk(read_size, '\0');
      ssize_t got = 0;
      do got = ::read(fd, chunk.data(), chunk.size());
      while (got < 0 && errno == EINTR);
      const int err = got < 0 ? errno : 0;
      std::lock_guard lock(mutex);
      if (got > 0) {
        chunk.resize(static_cast<std::size_t>(got));
        chunks.push_back(std::move(chunk));
      } else if (got == 0) {
        eof = true;
      } else {
        error = err;
      }
      if (paused) {
        paused = false;
        // On the strand, where `easy` is cleared when the transfer ends; unpausing may call
        // the read callback at once, which takes `mutex`.
        asio::post(strand, [weak = me] {
          auto self = weak.lock();
          if (!self) return;
          CURL* handle = nullptr;
          {
            std::lock_guard relock(self->mutex);
            handle = self->easy;
          }
          if (handle) curl_easy_pause(handle, CURLPAUSE_CONT);
        });
      }
      if (got <= 0 || chunks.size() >= ahead) {
        reading = false;
        return;
      }
    }
  }

  std::weak_ptr<Feed> me;  // itself, for the tasks it posts
};

// One transfer: its easy handle and everything its callbacks read and fill.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string sent;  // the JSON body
  std::shared_ptr<Feed> feed;  // the uploaded file
  std::string received;
  std::size_t cap = max_body;
  bool too_long = false;
  bool head_done = false;
  std::optional<CURLcode> done;
  char error_text[CURL_ERROR_SIZE] = {};
  asio::steady_timer* wake = nullptr;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }
};

}  // namespace transfer_detail

namespace {

using transfer_detail::Transfer;

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->received.size() + n > t->cap) {
    t->too_long = true;
    return 0;  // ends the transfer
  }
  t->received.append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    t->head_done = status >= 200;  // an interim answer (1xx) is not the head
  }
  return n;
}

// Hands curl what the reader has ready, or pauses the transfer until it has more.
std::size_t on_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto& feed = *t->feed;
  std::lock_guard lock(feed.mutex);
  std::size_t given = 0;
  const std::size_t room = size * count;
  while (given < room && !feed.chunks.empty()) {
    auto& front = feed.chunks.front();
    const std::size_t n = std::min(room - given, front.size() - feed.taken);
    std::memcpy(buffer + given, front.data() + feed.taken, n);
    given += n;
    feed.taken += n;
    if (feed.taken == front.size()) {
      feed.chunks.pop_front();
      feed.taken = 0;
    }
  }
  feed.top_up(t->feed);
  if (given > 0) return given;
  if (feed.error != 0) return CURL_READFUNC_ABORT;
  if (feed.eof) return 0;
  feed.paused = true;
  return CURL_READFUNC_PAUSE;
}

base::Error transport_error(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail != nullptr && *detail != '\0') text = fmt::format("{} ({})", text, detail);
  return base::Error(std::move(text));
}

long scaled_ms(std::chrono::milliseconds t, double scale) {
  return std::max(1L, static_cast<long>(static_cast<double>(t.count()) * scale));
}

// What every transfer shares: HTTPS only, no redirect, the whole-request time-out, the
// authorities and the callbacks that fill `t`.
void prepare_easy(Transfer& t, const std::string& url, std::chrono::milliseconds timeout, const ClientSettings& settings) {
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_text);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, scaled_ms(timeout, settings.timeout_scale));
  if (!settings.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, settings.ca_file.c_str());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
}

void add_bearer(Transfer& t, const std::string& token) {
  std::string auth = "authorization: Bearer " + token;
  t.headers = curl_slist_append(t.headers, auth.c_str());
  std::fill(auth.begin(), auth.end(), '\0');
}

}  // namespace

// The multi handle, the sockets it watches and its timer; used on `strand` alone.
struct Client::Core : std::enable_shared_from_this<Core> {
  struct Watch {
    asio::posix::stream_descriptor descriptor;
    int want = 0;
    bool reading = false;
    bool writing = false;
  };

  explicit Core(asio::any_io_executor ex) : strand(asio::make_strand(ex)), timer(strand) {}
  ~Core() {
    for (auto& [fd, w] : watches) release(*w);
    watches.clear();
    if (multi == nullptr) return;
    // The kept connections close with the handle; nothing is watched any more.
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, nullptr);
    curl_multi_cleanup(multi);
  }

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  asio::any_io_executor blocking;  // where an uploaded file is read; none: uploads fail
  CURLM* multi = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;

  static void release(Watch& w) {
    boost::system::error_code ec;
    w.descriptor.cancel(ec);
    (void)w.descriptor.release();  // curl owns the socket
  }

  void forget(curl_socket_t s) {
    auto it = watches.find(s);
    if (it == watches.end()) return;
    auto w = std::move(it->second);
    watches.erase(it);
    w->want = 0;
    release(*w);
  }

  static int on_socket(CURL*, curl_socket_t s, int what, void* user, void* known) {
    auto* core = static_cast<Core*>(user);
    if (what == CURL_POLL_REMOVE) {
      core->forget(s);
      return 0;
    }
    auto it = core->watches.find(s);
    if (it != core->watches.end() && known == nullptr) {
      core->forget(s);  // a socket number reused under an entry curl no longer knows
      it = core->watches.end();
    }
    if (it == core->watches.end()) {
      auto w = std::make_shared<Watch>(Watch{asio::posix::stream_descriptor(core->strand)});
      boost::system::error_code ec;
      w->descriptor.assign(s, ec);
      if (ec) return -1;
      it = core->watches.emplace(s, std::move(w)).first;
      curl_multi_assign(core->multi, s, core);
    }
    it->second->want = what;
    core->arm(s, it->second);
    return 0;
  }

  static int on_timer(CURLM*, long ms, void* user) {
    auto* core = static_cast<Core*>(user);
    if (ms < 0) {
      core->timer.cancel();
      return 0;
    }
    core->timer.expires_after(std::chrono::milliseconds(ms));
    core->timer.async_wait(asio::bind_executor(core->strand, [weak = core->weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->act(CURL_SOCKET_TIMEOUT, 0);
    }));
    return 0;
  }

  void arm(curl_socket_t s, const std::shared_ptr<Watch>& w) {
    const auto wait = [&](asio::posix::descriptor_base::wait_type type, int flag, bool Watch::*pending, int select) {
      if (!(w->want & flag) || w.get()->*pending) return;
      w.get()->*pending = true;
      w->descriptor.async_wait(
          type, asio::bind_executor(strand, [weak = weak_from_this(), s, w, flag, pending, select](
                                                boost::system::error_code ec) {
            w.get()->*pending = false;
            auto self = weak.lock();
            if (ec || !self) return;
            const auto it = self->watches.find(s);
            if (it == self->watches.end() || it->second != w || !(w->want & flag)) return;
            self->act(s, select);
            const auto again = self->watches.find(s);
            if (again != self->watches.end() && again->second == w) self->arm(s, w);
          }));
    };
    wait(asio::posix::descriptor_base::wait_read, CURL_POLL_IN, &Watch::reading, CURL_CSELECT_IN);
    wait(asio::posix::descriptor_base::wait_write, CURL_POLL_OUT, &Watch::writing, CURL_CSELECT_OUT);
  }

  void act(curl_socket_t s, int select) {
    int running = 0;
    curl_multi_socket_action(multi, s, select, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      transfer_detail::Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      if (t == nullptr) continue;
      t->done = msg->data.result;
      if (t->wake) t->wake->cancel();
    }
  }

  // Runs one prepared transfer on the strand to its end.
  static base::Task<void> run(std::shared_ptr<Core> core, transfer_detail::Transfer& t) {
    asio::steady_timer wake(core->strand, asio::steady_timer::time_point::max());
    t.wake = &wake;
    if (const auto added = curl_multi_add_handle(core->multi, t.easy); added != CURLM_OK) {
      t.done = CURLE_FAILED_INIT;
      std::snprintf(t.error_text, sizeof t.error_text, "%s", curl_multi_strerror(added));
      co_return;
    }
    boost::system::error_code ec;
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    t.wake = nullptr;
    curl_multi_remove_handle(core->multi, t.easy);
    if (t.feed) {
      std::lock_guard lock(t.feed->mutex);
      t.feed->easy = nullptr;
    }
    if (!t.done) throw boost::system::system_error(asio::error::operation_aborted);
  }
};

Client::Client(ClientSettings settings, std::shared_ptr<Core> core)
    : settings_(std::move(settings)), core_(std::move(core)) {}

Client::~Client() = default;

ClientSettings ClientSettings::program() {
  ClientSettings s;
#ifdef TL_TESTS
  // Loopback only: a test build never sends the token anywhere else on the word of the
  // environment.
  const auto loopback = [](std::string_view origin) {
    for (std::string_view host : {"https://127.0.0.1:", "https://localhost:"}) {
      if (!origin.starts_with(host)) continue;
      const auto port = origin.substr(host.size());
      return !port.empty() && port.size() <= 5 && std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; });
    }
    return false;
  };
  if (const char* v = std::getenv("TESSALINE_TEST_ACCOUNT_SERVER"); v != nullptr && loopback(v)) {
    s.origin = v;
    if (const char* ca = std::getenv("TESSALINE_TEST_ACCOUNT_CA")) s.ca_file = ca;
  }
  if (const char* v = std::getenv("TESSALINE_TEST_TIMEOUT_SCALE")) {
    char* end = nullptr;
    const double scale = std::strtod(v, &end);
    if (end != v && *end == '\0' && scale > 0 && scale <= 1) s.timeout_scale = scale;
  }
#endif
  return s;
}

asio::any_io_executor Client::executor() const { return core_->strand.get_inner_executor(); }

base::Result<std::shared_ptr<Client>> Client::create(asio::any_io_executor ex, ClientSettings settings,
                                                     asio::any_io_executor blocking) {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return base::fail(base::Error(curl_easy_strerror(global)).context("http client"));
  auto core = std::make_shared<Core>(std::move(ex));
  core->blocking = std::move(blocking);
  core->multi = curl_multi_init();
  if (core->multi == nullptr) return base::fail("http client");
  curl_multi_setopt(core->multi, CURLMOPT_SOCKETFUNCTION, &Core::on_socket);
  curl_multi_setopt(core->multi, CURLMOPT_SOCKETDATA, core.get());
  curl_multi_setopt(core->multi, CURLMOPT_TIMERFUNCTION, &Core::on_timer);
  curl_multi_setopt(core->multi, CURLMOPT_TIMERDATA, core.get());
  return std::shared_ptr<Client>(new Client(std::move(settings), std::move(core)));
}

base::Task<JsonResult> Client::call(Request request) {
  auto sent = send(std::move(request), -1, 0);
  co_return co_await std::move(sent);
}

base::Task<JsonResult> Client::send(Request request, int file, std::int64_t file_size) {
  auto exchanged = exchange(std::move(request), file, file_size);
  co_return interpret(co_await std::move(exchanged));
}

base::Task<Answer> Client::exchange(Request request, int file, std::int64_t file_size) {
  auto t = std::make_unique<Transfer>();
  if (file >= 0) {
    if (!core_->blocking) {
      ::close(file);
      Answer none;
      none.transport = base::Error("no blocking pool");
      co_return none;
    }
    t->feed = std::make_shared<transfer_detail::Feed>(file, core_->blocking, core_->strand);
    t->feed->me = t->feed;
  }
  t->easy = curl_easy_init();
  if (t->easy == nullptr) {
    Answer none;
    none.transport = base::Error("no easy handle");
    co_return none;
  }
  CURL* e = t->easy;
  prepare_easy(*t, settings_.origin + request.path, request.timeout, settings_);
  t->headers = curl_slist_append(t->headers, "accept: application/json");
  t->headers = curl_slist_append(t->headers, "expect:");  // no wait for "100 Continue"
  if (request.token) add_bearer(*t, *request.token);
  if (t->feed) {
    t->feed->easy = e;
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);  // PUT
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &on_upload);
    curl_easy_setopt(e, CURLOPT_READDATA, t.get());
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(file_size));
    t->headers = curl_slist_append(t->headers, "content-type: application/octet-stream");
  } else if (request.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    t->sent = request.body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    t->headers = curl_slist_append(t->headers, "content-type: application/json");
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->sent.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->sent.data());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);

  co_await base::run_on(core_->strand, Core::run(core_, *t));

  Answer answer;
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  answer.received = t->head_done;
  answer.status = status;
  if (t->head_done && *t->done == CURLE_OK && !t->too_long) answer.body = std::move(t->received);
  if (!t->head_done) answer.transport = transport_error(*t->done, t->error_text);
  co_return answer;
}

base::Task<base::Result<RawAnswer>> Client::get(RawRequest request) {
  if (!request.url.starts_with("https://")) co_return base::failf("not an https address: {}", request.url);
  const auto line_break = [](const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; };
  for (const auto& [name, value] : request.headers)
    if (name.empty() || line_break(name) || line_break(value)) co_return base::fail("bad header");
  auto t = std::make_unique<Transfer>();
  t->easy = curl_easy_init();
  if (t->easy == nullptr) co_return base::fail("no easy handle");
  t->cap = request.max_bytes;
  CURL* e = t->easy;
  prepare_easy(*t, request.url, request.timeout, settings_);
  if (request.json_body) {
    t->sent = std::move(*request.json_body);
    t->headers = curl_slist_append(t->headers, "content-type: application/json");
    t->headers = curl_slist_append(t->headers, "expect:");
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->sent.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->sent.data());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  // An announced length above the cap ends the transfer at the head.
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_bytes));
  for (const auto& [name, value] : request.headers)
    t->headers = curl_slist_append(t->headers, fmt::format("{}: {}", name, value).c_str());
  if (request.token) add_bearer(*t, *request.token);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);

  co_await base::run_on(core_->strand, Core::run(core_, *t));

  if (t->too_long || *t->done == CURLE_FILESIZE_EXCEEDED) co_return base::failf("larger than {} bytes", request.max_bytes);
  if (*t->done != CURLE_OK) co_return base::fail(transport_error(*t->done, t->error_text));
  RawAnswer answer;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(t->received);
  co_return answer;
}

JsonResult interpret(Answer answer) {
  if (!answer.received) return base::fail(std::move(answer.transport).context("server_unreachable"));
  nlohmann::json body = nullptr;
  if (answer.body && !answer.body->empty()) {
    auto parsed = nlohmann::json::parse(*answer.body, nullptr, false);
    if (!parsed.is_discarded()) body = std::move(parsed);
  }
  if (answer.status < 200 || answer.status > 299) {
    if (body.is_object())
      if (auto it = body.find("error"); it != body.end() && it->is_string()) return base::fail(it->get<std::string>());
    return base::fail("server_error");
  }
  return body;
}

base::Task<JsonResult> Client::checked(std::string token, std::string method, std::string path,
                                       std::optional<nlohmann::json> body, std::chrono::milliseconds timeout) {
  Request r;
  if (method == "GET" || method == "DELETE") {
    // no body
  } else if (method == "POST") {
    r.body = body && !body->is_null() ? std::move(*body) : nlohmann::json::object();
  } else {
    co_return base::fail("bad_method");
  }
  r.method = std::move(method);
  r.path = std::move(path);
  r.token = std::move(token);
  r.timeout = timeout;
  auto sent = call(std::move(r));
  co_return co_await std::move(sent);
}

base::Task<JsonResult> Client::ai(std::string token, std::string method, std::string path,
                                  std::optional<nlohmann::json> body) {
  if (!path.starts_with("/v1/ai/") || path.find("..") != std::string::npos) co_return base::fail("bad_path");
  auto sent = checked(std::move(token), std::move(method), std::move(path), std::move(body), std::chrono::seconds(30));
  co_return co_await std::move(sent);
}

base::Task<JsonResult> Client::team(std::string token, std::string method, std::string path,
                                    std::optional<nlohmann::json> body) {
  if (!team_path_ok(path)) co_return base::fail("bad_path");
  auto sent = checked(std::move(token), std::move(method), std::move(path), std::move(body), std::chrono::seconds(20));
  co_return co_await std::move(sent);
}

base::Task<JsonResult> Client::ai_upload(std::string token, std::int64_t id, std::string part,
                                         std::filesystem::path file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) co_return base::fail(std::error_code(errno, std::system_category()));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    co_return base::fail(std::error_code(err, std::system_category()));
  }
  Request r;
  r.method = "PUT";
  r.path = fmt::format("/v1/ai/analyses/{}/{}", id, part);
  r.token = std::move(token);
  r.timeout = std::chrono::seconds(3600);
  auto sent = send(std::move(r), fd, st.st_size);
  co_return co_await std::move(sent);
}

base::Task<base::Status> Client::post_diagnostics(nlohmann::json body) {
  Request r;
  r.method = "POST";
  r.path = "/v1/diag/connect";
  r.body = std::move(body);
  r.timeout = std::chrono::seconds(10);
  auto sent = call(std::move(r));
  auto answer = co_await std::move(sent);
  if (!answer) co_return base::fail(std::move(answer.error()));
  co_return base::Status{};
}

std::uint64_t now(const base::Clock& clock) {
  const auto s = clock.unix_seconds();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::string code_of(const base::Error& e) { return e.layers().empty() ? std::string() : e.layers().front().text; }

}  // namespace app::account
