#include "app/uploads/steps.hpp"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <curl/curl.h>
#include <fmt/format.h>

#include "app/uploads/azure.hpp"
#include "app/uploads/share.hpp"
#include "base/blocking.hpp"

namespace app::uploads {

namespace {

using json = nlohmann::json;

constexpr std::size_t read_chunk = 4u << 20;

std::string code_of(const base::Error& e) { return e.layers().empty() ? std::string() : e.layers().front().text; }

base::Error short_read() { return base::Error(std::make_error_code(std::errc::io_error), "failed to fill whole buffer"); }

struct Source {
  int fd = -1;
  std::string_view text;  // the body when there is no file
  std::uint64_t offset = 0;
  std::uint64_t left = 0;
  bool short_file = false;
  int error = 0;
};

std::size_t read_source(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* s = static_cast<Source*>(user);
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>({s->left, size * count, read_chunk}));
  if (want == 0) return 0;
  if (s->fd < 0) {
    std::memcpy(buffer, s->text.data() + s->offset, want);
    s->offset += want;
    s->left -= want;
    return want;
  }
  for (;;) {
    const auto got = ::pread(s->fd, buffer, want, static_cast<off_t>(s->offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      s->error = errno;
      return CURL_READFUNC_ABORT;
    }
    if (got == 0) {
      s->short_file = true;
      return CURL_READFUNC_ABORT;
    }
    s->offset += static_cast<std::uint64_t>(got);
    s->left -= static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }
}

std::size_t header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto* etag = static_cast<std::optional<std::string>*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) etag->reset();  // a new answer head
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == "etag") {
      auto value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      *etag = std::string(value);
    }
  }
  return size * count;
}

constexpr std::size_t answer_kept = 64u << 10;

std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const auto n = size * count;
  body->append(data, std::min(n, answer_kept - std::min(answer_kept, body->size())));
  return n;
}

// PUTs `length` bytes of `file` from `offset`, or the text `text` when `file` is empty.
base::Result<PutAnswer> put_now(const StorageSettings& settings, const std::string& url,
                                const std::filesystem::path& file, std::uint64_t offset, std::uint64_t length,
                                std::string_view text, const std::vector<std::string>& extra) {
  int fd = -1;
  if (!file.empty()) {
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::fail(std::error_code(errno, std::generic_category()));
  } else {
    offset = 0;
    length = text.size();
  }
  Source source{fd, text, offset, length, false, 0};
  CURL* e = curl_easy_init();
  if (!e) {
    if (fd >= 0) ::close(fd);
    return base::fail("storage client");
  }
  std::optional<std::string> etag;
  std::string body;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));
  curl_easy_setopt(e, CURLOPT_READFUNCTION, read_source);
  curl_easy_setopt(e, CURLOPT_READDATA, &source);
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, header_line);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &etag);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, keep_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count() * 1000));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout.count() * 1000));
  if (!settings.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, settings.ca_file.c_str());
  // No "Expect: 100-continue" and no content type unless one is given: the body goes as it stands.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  const bool typed = std::any_of(extra.begin(), extra.end(), [](const std::string& h) {
    return h.size() > 13 && strncasecmp(h.c_str(), "content-type:", 13) == 0;
  });
  if (!typed) headers = curl_slist_append(headers, "Content-Type:");
  for (const auto& h : extra) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  const CURLcode rc = curl_easy_perform(e);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(e);
  curl_slist_free_all(headers);
  if (fd >= 0) ::close(fd);
  if (source.short_file) return base::fail(short_read());
  if (source.error) return base::fail(std::error_code(source.error, std::generic_category()));
  if (rc != CURLE_OK) return base::fail(curl_easy_strerror(rc));
  return PutAnswer{status, std::move(etag), std::move(body)};
}

bool visible_ascii(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

json registration_body(const Job& job) {
  json b = json::object();  // written with its members sorted by name
  b["deviceName"] = job.device_name;
  b["ended"] = job.ended;
  b["ext"] = job.ext;
  b["key"] = job.key;
  b["opened"] = job.opened == 0 ? json(nullptr) : json(job.opened);
  b["peerId"] = job.peer_id;
  b["peerName"] = job.peer_name;
  b["size"] = job.size;
  b["started"] = job.started;
  b["team"] = job.team ? json(*job.team) : json(nullptr);
  return b;
}

std::string recording_path(const Job& job, std::string_view what) {
  return fmt::format("/v1/team/recordings/{}/{}", *job.remote, what);
}

base::Task<base::Status> complete(const RequestFn& request, const Job& job) {
  json list = json::array();
  for (const auto& [n, etag] : job.parts) {
    json item = json::object();
    item["etag"] = etag;
    item["part"] = n;
    list.push_back(std::move(item));
  }
  if (job.kind != "s3") list = json::array();
  json body = json::object();
  body["parts"] = std::move(list);
  body["size"] = job.size;
  auto sending = request("POST", recording_path(job, "complete"), std::move(body));
  auto done = co_await std::move(sending);
  if (!done) co_return base::fail(done.error());
  co_return base::Status{};
}

base::Task<base::Status> s3_parts(const StorageClient& storage, const RequestFn& request, const SaveFn& save, Job& job,
                                  base::Clock& clock) {
  if (job.part_size < min_part_size) co_return base::fail("server_error");
  // The storage takes parts of at most 5 GiB and at most 10,000 of them.
  const std::uint64_t count = job.size / job.part_size + (job.size % job.part_size ? 1 : 0);
  if (job.part_size > max_part_size || count > max_parts) co_return base::fail("server_error");
  for (;;) {
    const auto missing = job.missing_parts();
    if (missing.empty()) {
      job.reconcile = true;
      if (!save(job)) co_return base::fail("queue_unsaved");
      auto completing = complete(request, job);
      co_return co_await std::move(completing);
    }
    const std::vector<std::uint32_t> batch(missing.begin(),
                                           missing.begin() + static_cast<std::ptrdiff_t>(std::min(missing.size(), grant_batch)));
    json asked_for = json::object();
    asked_for["parts"] = batch;
    auto asking = request("POST", recording_path(job, "grant"), std::move(asked_for));
    auto grant = co_await std::move(asking);
    if (!grant) co_return base::fail(grant.error());
    const auto arrived = clock.now();
    const auto before = job.parts.size();
    const std::set<std::uint32_t> asked(batch.begin(), batch.end());
    static const json no_parts = json::array();
    const json& elements = grant->is_object() && grant->contains("parts") && (*grant)["parts"].is_array()
                               ? (*grant)["parts"]
                               : no_parts;
    for (const auto& element : elements) {
      if (job.parts.size() > before && clock.now() - arrived >= grant_life) break;
      if (!element.is_object()) continue;
      const auto part = element.find("part");
      const auto url = element.find("url");
      if (part == element.end() || url == element.end() || !part->is_number_unsigned() || !url->is_string()) continue;
      if (part->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) continue;
      const auto n = part->get<std::uint32_t>();
      if (n == 0 || n > count || !asked.contains(n)) continue;
      if (std::any_of(job.parts.begin(), job.parts.end(), [&](const auto& p) { return p.first == n; })) continue;
      // Only https addresses are used: no part goes to another scheme.
      const auto address = url->get<std::string>();
      if (!address.starts_with("https://")) continue;
      const auto offset = static_cast<std::uint64_t>(n - 1) * job.part_size;
      const auto length = std::min(job.part_size, job.size - offset);
      auto putting = storage.put(address, job.local, offset, length);
      auto put = co_await std::move(putting);
      if (!put) {
        if (put.error().has(std::make_error_code(std::errc::io_error)) || put.error().code()) co_return base::fail(put.error());
        co_return base::fail(std::move(put.error()).context("storage_unreachable"));
      }
      if (put->status == 404) co_return base::fail("storage_upload_gone");
      if (put->status < 200 || put->status > 299) co_return base::failf("storage_http_{}", put->status);
      if (!put->etag || !visible_ascii(*put->etag)) co_return base::fail("storage_no_etag");
      job.parts.emplace_back(n, *put->etag);
      (void)save(job);
    }
    if (job.parts.size() == before) co_return base::fail("server_error");
  }
}

}  // namespace

base::Result<std::string> read_piece(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(std::error_code(errno, std::generic_category()));
  std::string out(static_cast<std::size_t>(length), '\0');
  std::uint64_t have = 0;
  while (have < length) {
    const auto got = ::pread(fd, out.data() + have, static_cast<std::size_t>(length - have), static_cast<off_t>(offset + have));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int err = errno;
      ::close(fd);
      return base::fail(std::error_code(err, std::generic_category()));
    }
    if (got == 0) {
      ::close(fd);
      return base::fail(short_read());
    }
    have += static_cast<std::uint64_t>(got);
  }
  ::close(fd);
  return out;
}

base::Task<base::Result<PutAnswer>> StorageClient::put(std::string url, std::filesystem::path file,
                                                       std::uint64_t offset, std::uint64_t length,
                                                       std::vector<std::string> headers) const {
  // The work and its task are named: GCC 12 destroys captures of a temporary in a co_await twice.
  auto work = [settings = settings_, url = std::move(url), file = std::move(file), offset, length,
               headers = std::move(headers)] { return put_now(settings, url, file, offset, length, {}, headers); };
  auto putting = base::on_blocking(pool_, std::move(work), "storage put");
  auto answer = co_await std::move(putting);
  co_return answer;
}

base::Task<base::Result<PutAnswer>> StorageClient::put_text(std::string url, std::string body,
                                                            std::vector<std::string> headers) const {
  auto work = [settings = settings_, url = std::move(url), body = std::move(body), headers = std::move(headers)] {
    return put_now(settings, url, {}, 0, 0, body, headers);
  };
  auto putting = base::on_blocking(pool_, std::move(work), "storage put");
  auto answer = co_await std::move(putting);
  co_return answer;
}

base::Task<base::Status> steps(const StorageClient& storage, const RequestFn& request, const SaveFn& save, Job& job,
                               base::Clock& clock) {
  std::optional<json> registered;  // the registration answer of this call
  if (!job.remote) {
    if (job.key.empty()) {
      job.key = new_key();
      (void)save(job);
    }
    auto registering = request("POST", "/v1/team/recordings", registration_body(job));
    auto answer = co_await std::move(registering);
    if (!answer) co_return base::fail(answer.error());
    const json& grant = *answer;
    job.remote.reset();
    if (grant.is_object()) {
      if (auto id = grant.find("id"); id != grant.end()) {
        if (id->is_number_unsigned() && id->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
          job.remote = id->get<std::int64_t>();
        else if (id->is_number_integer() && !id->is_number_unsigned())
          job.remote = id->get<std::int64_t>();
      }
      if (auto done = grant.find("done"); done != grant.end() && done->is_boolean() && done->get<bool>() && job.remote)
        co_return base::Status{};
      auto kind = grant.find("kind");
      job.kind = kind != grant.end() && kind->is_string() ? std::optional(kind->get<std::string>()) : std::nullopt;
      auto part_size = grant.find("partSize");
      job.part_size = part_size != grant.end() && part_size->is_number_unsigned() ? part_size->get<std::uint64_t>() : 0;
    } else {
      job.kind.reset();
      job.part_size = 0;
    }
    (void)save(job);
    if (!job.remote) co_return base::fail("server_error");
    registered = grant;
  }
  if (job.reconcile && (job.kind == "azure" || job.kind == "smb")) {
    auto completing = complete(request, job);
    co_return co_await std::move(completing);
  }
  // One branch per storage kind; a kind this program does not store to is the server's fault.
  if (job.kind == "s3") {
    auto storing = s3_parts(storage, request, save, job, clock);
    co_return co_await std::move(storing);
  }
  if (job.kind == "azure" || job.kind == "smb") {
    auto storing = job.kind == "azure" ? azure_store(storage, request, save, job, registered)
                                       : share_store(storage, request, save, job, registered);
    auto stored = co_await std::move(storing);
    if (!stored) co_return base::fail(stored.error());
    auto completing = complete(request, job);
    co_return co_await std::move(completing);
  }
  co_return base::fail("server_error");
}

base::Task<base::Status> start_over(const RequestFn& request, Job& job, const SaveFn& save) {
  const auto reason = job.restart.value_or("");
  if (job.remote) {
    json body = json::object();
    body["error"] = reason;
    auto reporting = request("POST", recording_path(job, "fail"), std::move(body));
    auto sent = co_await std::move(reporting);
    if (!sent && !final_code(code_of(sent.error()))) co_return base::fail(sent.error());
  }
  job.remote.reset();
  job.kind.reset();
  job.restart.reset();
  job.parts.clear();
  job.blocks = 0;
  job.attempts = 0;
  job.reconcile = false;
  job.committing = false;
  (void)save(job);
  co_return base::Status{};
}

base::Task<base::Result<std::string>> let_go(std::string code, const RequestFn& request, const Job& job) {
  if (!job.remote) co_return code;
  json body = json::object();
  body["error"] = code;
  auto reporting = request("POST", recording_path(job, "fail"), std::move(body));
  auto sent = co_await std::move(reporting);
  if (!sent && !final_code(code_of(sent.error()))) co_return base::fail(sent.error());
  co_return code;
}

}  // namespace app::uploads
