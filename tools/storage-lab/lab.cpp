#include "tools/storage-lab/lab.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "base/asio.hpp"
#include "base/log.hpp"
#include "tools/https-lab/server.hpp"

namespace tools::storage_lab {

namespace {

namespace http = boost::beast::http;
using https_lab::TlsStream;

constexpr std::uint64_t body_limit = 1ull << 30;

std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string digest_hex(const EVP_MD* md, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, md, nullptr);
  return hex(out, n);
}

std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  return std::string(reinterpret_cast<const char*>(out), n);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

using Query = std::vector<std::pair<std::string, std::string>>;

Query parse_query(std::string_view q) {
  Query out;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto item = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos)
      out.emplace_back(decode(item), "");
    else
      out.emplace_back(decode(item.substr(0, eq)), decode(item.substr(eq + 1)));
  }
  return out;
}

std::optional<std::string> member(const Query& q, std::string_view name) {
  for (const auto& [k, v] : q)
    if (k == name) return v;
  return std::nullopt;
}

bool has(const Query& q, std::string_view name) { return member(q, name).has_value(); }

std::string canonical_query(const Query& q, bool skip_signature) {
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& [k, v] : q) {
    if (skip_signature && k == "X-Amz-Signature") continue;
    items.emplace_back(sigv4::encode(k), sigv4::encode(v));
  }
  std::sort(items.begin(), items.end());
  std::string out;
  for (const auto& [k, v] : items) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

std::string trim_spaces(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::string signing_key(const Credentials& creds, std::string_view date) {
  auto k = hmac("AWS4" + creds.secret_key, date);
  k = hmac(k, creds.region);
  k = hmac(k, "s3");
  return hmac(k, "aws4_request");
}

std::string signature(const Credentials& creds, std::string_view amz_date, const std::string& canonical_request) {
  const auto date = amz_date.substr(0, 8);
  const auto scope = fmt::format("{}/{}/s3/aws4_request", date, creds.region);
  const auto to_sign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amz_date, scope, sigv4::sha256_hex(canonical_request));
  const auto key = signing_key(creds, date);
  const auto sig = hmac(key, to_sign);
  return hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
}

std::string amz_date_of(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::optional<std::chrono::system_clock::time_point> parse_amz_date(const std::string& s) {
  std::tm tm{};
  if (s.size() != 16 || !strptime(s.c_str(), "%Y%m%dT%H%M%SZ", &tm)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

bool same_text(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

struct Upload {
  std::string bucket, key;
  std::map<std::uint32_t, Part> parts;
};

struct Answer {
  unsigned status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool stall = false;
};

Answer error(unsigned status, std::string_view code, std::string_view message) {
  return {status,
          fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>{}</Code><Message>{}</Message></Error>",
                      code, message),
          {{"content-type", "application/xml"}}};
}

Answer xml(std::string body) {
  return {200, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + body, {{"content-type", "application/xml"}}};
}

// The values of every <tag>…</tag> inside `text`, in order.
std::vector<std::string> elements(std::string_view text, std::string_view tag) {
  std::vector<std::string> out;
  const auto open = fmt::format("<{}>", tag), close = fmt::format("</{}>", tag);
  std::size_t at = 0;
  while ((at = text.find(open, at)) != std::string_view::npos) {
    const auto start = at + open.size();
    const auto end = text.find(close, start);
    if (end == std::string_view::npos) break;
    out.emplace_back(text.substr(start, end - start));
    at = end + close.size();
  }
  return out;
}

std::string unescape_xml(std::string s) {
  const std::pair<std::string_view, std::string_view> entities[] = {
      {"&quot;", "\""}, {"&#34;", "\""}, {"&apos;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities) {
    for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
      s.replace(at, from.size(), to);
  }
  return s;
}

std::string escape_xml(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

namespace sigv4 {

std::string encode(std::string_view text, bool keep_slash) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) { return digest_hex(EVP_sha256(), bytes); }

std::string presign(const Credentials& creds, const std::string& base_url, const std::string& method,
                    const std::string& path, const std::map<std::string, std::string>& query,
                    std::chrono::seconds expires, std::chrono::system_clock::time_point now) {
  const auto host = base_url.substr(base_url.find("://") + 3);
  const auto amz_date = amz_date_of(now);
  Query q(query.begin(), query.end());
  q.emplace_back("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
  q.emplace_back("X-Amz-Credential",
                 fmt::format("{}/{}/{}/s3/aws4_request", creds.access_key, amz_date.substr(0, 8), creds.region));
  q.emplace_back("X-Amz-Date", amz_date);
  q.emplace_back("X-Amz-Expires", std::to_string(expires.count()));
  q.emplace_back("X-Amz-SignedHeaders", "host");
  const auto cq = canonical_query(q, false);
  const auto canonical = fmt::format("{}\n{}\n{}\nhost:{}\n\nhost\nUNSIGNED-PAYLOAD", method, path, cq, host);
  return fmt::format("{}{}?{}&X-Amz-Signature={}", base_url, path, cq, signature(creds, amz_date, canonical));
}

}  // namespace sigv4

struct Lab::Impl {
  explicit Impl(LabConfig c) : config(std::move(c)) {}

  LabConfig config;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::string, Upload> uploads;
  std::map<std::string, std::string> objects;  // "bucket/key" -> bytes
  std::deque<Fault> faults;
  std::chrono::seconds clock_offset{0};
  std::vector<Seen> log;
  std::uint64_t next_upload = 1;
  std::unique_ptr<https_lab::Server> server;

  std::chrono::system_clock::time_point now() const {
    std::lock_guard lock(mutex);
    return std::chrono::system_clock::now() + clock_offset;
  }

  std::string new_upload(const std::string& bucket, const std::string& key) {
    std::lock_guard lock(mutex);
    auto id = fmt::format("lab-upload-{}", next_upload++);
    uploads[id] = Upload{bucket, key, {}};
    return id;
  }

  // Whether the request carries a valid signature; the reason when not.
  std::optional<std::string> refused(const http::request<http::string_body>& req, const std::string& path,
                                     const Query& q) const {
    const auto& creds = config.credentials;
    const auto host = std::string(req[http::field::host]);
    if (has(q, "X-Amz-Signature")) {
      if (member(q, "X-Amz-Algorithm") != "AWS4-HMAC-SHA256") return "algorithm";
      const auto credential = member(q, "X-Amz-Credential").value_or("");
      const auto amz_date = member(q, "X-Amz-Date").value_or("");
      const auto signed_headers = member(q, "X-Amz-SignedHeaders").value_or("");
      long expires = 0;
      try {
        expires = std::stol(member(q, "X-Amz-Expires").value_or("x"));
      } catch (...) {
        return "expiry";
      }
      const auto when = parse_amz_date(amz_date);
      if (!when) return "date";
      if (credential != fmt::format("{}/{}/{}/s3/aws4_request", creds.access_key, amz_date.substr(0, 8), creds.region))
        return "credential";
      if (expires < 1 || expires > 604800 || now() > *when + std::chrono::seconds(expires)) return "expired";
      std::string headers;
      for (std::string_view rest = signed_headers; !rest.empty();) {
        auto semi = rest.find(';');
        auto name = std::string(rest.substr(0, semi));
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
        headers += name + ":" + trim_spaces(std::string(req[name])) + "\n";
      }
      const auto canonical = fmt::format("{}\n{}\n{}\n{}\n{}\nUNSIGNED-PAYLOAD", std::string(req.method_string()), path,
                                         canonical_query(q, true), headers, signed_headers);
      if (!same_text(signature(creds, amz_date, canonical), member(q, "X-Amz-Signature").value_or("")))
        return "signature";
      (void)host;
      return std::nullopt;
    }
    const auto auth = std::string(req[http::field::authorization]);
    if (!auth.starts_with("AWS4-HMAC-SHA256 ")) return "unsigned";
    auto field = [&](std::string_view name) -> std::string {
      auto at = auth.find(std::string(name) + "=");
      if (at == std::string::npos) return {};
      at += name.size() + 1;
      auto end = auth.find(',', at);
      return auth.substr(at, end == std::string::npos ? std::string::npos : end - at);
    };
    const auto credential = field("Credential"), signed_headers = field("SignedHeaders"), sig = field("Signature");
    const auto amz_date = std::string(req["x-amz-date"]);
    const auto when = parse_amz_date(amz_date);
    if (!when) return "date";
    if (credential != fmt::format("{}/{}/{}/s3/aws4_request", creds.access_key, amz_date.substr(0, 8), creds.region))
      return "credential";
    const auto skew = now() - *when;
    if (skew > std::chrono::minutes(15) || skew < -std::chrono::minutes(15)) return "skewed";
    const auto payload = std::string(req["x-amz-content-sha256"]);
    if (payload.empty()) return "payload";
    if (payload != "UNSIGNED-PAYLOAD" && payload != sigv4::sha256_hex(req.body())) return "payload hash";
    std::string headers;
    for (std::string_view rest = signed_headers; !rest.empty();) {
      auto semi = rest.find(';');
      auto name = std::string(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      headers += name + ":" + trim_spaces(std::string(req[name])) + "\n";
    }
    if (signed_headers.find("host") == std::string::npos) return "host unsigned";
    const auto canonical = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", std::string(req.method_string()), path,
                                       canonical_query(q, false), headers, signed_headers, payload);
    if (!same_text(signature(creds, amz_date, canonical), sig)) return "signature";
    return std::nullopt;
  }

  Answer answer(const http::request<http::string_body>& req, const std::string& path, const Query& q, Seen& seen) {
    if (auto why = refused(req, path, q)) {
      base::log::info("[storage-lab] refused: {}", *why);
      return error(403, "AccessDenied", "Access Denied");
    }
    // "/bucket/key"
    const auto slash = path.find('/', 1);
    if (path.size() < 2 || slash == std::string::npos || slash + 1 >= path.size())
      return error(400, "InvalidRequest", "path-style /bucket/key only");
    const auto bucket = decode(path.substr(1, slash - 1)), key = decode(path.substr(slash + 1));
    const auto method = std::string(req.method_string());
    const auto upload_id = member(q, "uploadId");

    if (method == "POST" && has(q, "uploads")) {
      const auto id = new_upload(bucket, key);
      return xml(fmt::format("<InitiateMultipartUploadResult><Bucket>{}</Bucket><Key>{}</Key><UploadId>{}</UploadId>"
                             "</InitiateMultipartUploadResult>",
                             escape_xml(bucket), escape_xml(key), id));
    }
    if (method == "PUT" && upload_id && has(q, "partNumber")) {
      long number = 0;
      try {
        number = std::stol(*member(q, "partNumber"));
      } catch (...) {
      }
      if (number < 1 || number > 10000) return error(400, "InvalidArgument", "partNumber");
      seen.part = static_cast<std::uint32_t>(number);
      std::optional<Fault> fault;
      std::lock_guard lock(mutex);
      if (!faults.empty()) {
        fault = faults.front();
        faults.pop_front();
      }
      if (fault && fault->kind == Fault::Kind::stall) return {.status = 0, .body = {}, .headers = {}, .stall = true};
      if (fault && fault->kind == Fault::Kind::forbidden) return error(403, "AccessDenied", "Access Denied");
      if (fault && fault->kind == Fault::Kind::redirect) {
        Answer moved{307, "", {}};
        moved.headers.emplace_back("location", fault->etag);
        return moved;
      }
      auto it = uploads.find(*upload_id);
      if (it == uploads.end() || (fault && fault->kind == Fault::Kind::no_such_upload))
        return error(404, "NoSuchUpload", "The specified upload does not exist.");
      if (it->second.bucket != bucket || it->second.key != key) return error(404, "NoSuchUpload", "other key");
      Part part{seen.part, "\"" + digest_hex(EVP_md5(), req.body()) + "\"", req.body()};
      Answer ok{200, "", {}};
      if (!fault || fault->kind == Fault::Kind::none) ok.headers.emplace_back("etag", part.etag);
      if (fault && fault->kind == Fault::Kind::etag) ok.headers.emplace_back("etag", fault->etag);
      it->second.parts[part.number] = std::move(part);
      return ok;
    }
    if (method == "GET" && upload_id) {
      std::lock_guard lock(mutex);
      auto it = uploads.find(*upload_id);
      if (it == uploads.end()) return error(404, "NoSuchUpload", "The specified upload does not exist.");
      std::string body = fmt::format("<ListPartsResult><Bucket>{}</Bucket><Key>{}</Key><UploadId>{}</UploadId>",
                                     escape_xml(bucket), escape_xml(key), *upload_id);
      for (const auto& [n, p] : it->second.parts)
        body += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag><Size>{}</Size></Part>", n,
                            escape_xml(p.etag), p.bytes.size());
      body += "<IsTruncated>false</IsTruncated></ListPartsResult>";
      return xml(body);
    }
    if (method == "POST" && upload_id) {
      std::vector<std::pair<std::uint32_t, std::string>> parts;
      for (const auto& p : elements(req.body(), "Part")) {
        const auto numbers = elements(p, "PartNumber");
        const auto etags = elements(p, "ETag");
        if (numbers.size() != 1 || etags.size() != 1) return error(400, "MalformedXML", "part");
        std::uint32_t n = 0;
        try {
          n = static_cast<std::uint32_t>(std::stoul(numbers[0]));
        } catch (...) {
          return error(400, "MalformedXML", "part number");
        }
        parts.emplace_back(n, unescape_xml(etags[0]));
      }
      auto done = complete(bucket, key, *upload_id, parts);
      if (!done) {
        const auto code = done.error().message();
        return error(code == "NoSuchUpload" ? 404 : 400, code, "complete");
      }
      return xml(fmt::format("<CompleteMultipartUploadResult><Bucket>{}</Bucket><Key>{}</Key><ETag>\"{}-{}\"</ETag>"
                             "</CompleteMultipartUploadResult>",
                             escape_xml(bucket), escape_xml(key), sigv4::sha256_hex(*upload_id).substr(0, 32),
                             parts.size()));
    }
    if (method == "DELETE" && upload_id) {
      std::lock_guard lock(mutex);
      uploads.erase(*upload_id);
      return {204, "", {}};
    }
    if (method == "GET" && !upload_id) {
      std::lock_guard lock(mutex);
      auto it = objects.find(bucket + "/" + key);
      if (it == objects.end()) return error(404, "NoSuchKey", "The specified key does not exist.");
      return {200, it->second,
              {{"content-type", "application/octet-stream"},
               {"etag", "\"" + digest_hex(EVP_md5(), it->second) + "\""}}};
    }
    return error(400, "InvalidRequest", "not served by storage-lab");
  }

  base::Status complete(const std::string& bucket, const std::string& key, const std::string& upload,
                        const std::vector<std::pair<std::uint32_t, std::string>>& parts) {
    std::lock_guard lock(mutex);
    auto it = uploads.find(upload);
    if (it == uploads.end() || it->second.bucket != bucket || it->second.key != key)
      return base::fail("NoSuchUpload");
    std::uint32_t last = 0;
    std::size_t size = 0;
    for (const auto& [n, etag] : parts) {
      if (n <= last) return base::fail("InvalidPartOrder");
      last = n;
      auto p = it->second.parts.find(n);
      if (p == it->second.parts.end() || p->second.etag != etag) return base::fail("InvalidPart");
      size += p->second.bytes.size();
    }
    // Made in one piece: a large object grown part by part spends seconds moving its bytes.
    std::string object;
    object.reserve(size);
    for (const auto& [n, etag] : parts) object += it->second.parts.at(n).bytes;
    objects[bucket + "/" + key] = std::move(object);
    uploads.erase(it);
    return {};
  }

  base::Task<> serve(TlsStream& stream) {
    boost::system::error_code ec;
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(body_limit);
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto req = parser.release();
      const auto target = std::string(req.target());
      const auto qmark = target.find('?');
      const auto path = target.substr(0, qmark);
      const auto q = parse_query(qmark == std::string::npos ? std::string_view() : std::string_view(target).substr(qmark + 1));
      Seen seen{std::string(req.method_string()), path, 0, 0, req.body().size()};
      auto a = answer(req, path, q, seen);
      seen.status = a.stall ? 0 : a.status;
      base::log::info("[storage-lab] {} {}{} -> {}", seen.method, seen.path,
                      seen.part ? fmt::format(" part {}", seen.part) : std::string(), seen.status);
      {
        std::lock_guard lock(mutex);
        log.push_back(seen);
      }
      changed.notify_all();
      if (a.stall) {
        auto drained = https_lab::drain(stream);
        co_await std::move(drained);
        co_return;
      }
      const bool keep_alive = req.keep_alive();
      const auto reason = http::obsolete_reason(static_cast<http::status>(a.status));
      std::string head =
          fmt::format("HTTP/1.1 {} {}\r\n", a.status, std::string_view(reason.data(), reason.size()));
      for (const auto& [k, v] : a.headers) head += fmt::format("{}: {}\r\n", k, v);
      head += fmt::format("content-length: {}\r\n", a.body.size());
      if (!keep_alive) head += "connection: close\r\n";
      head += "\r\n";
      const std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(a.body)};
      co_await asio::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !keep_alive) co_return;
    }
  }
};

Lab::Lab(LabConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {
  https_lab::ServerConfig sc;
  sc.name = "storage-lab";
  sc.host = impl_->config.host;
  sc.port = impl_->config.port;
  Impl* impl = impl_.get();
  impl_->server = std::make_unique<https_lab::Server>(sc, [impl](TlsStream& s) { return impl->serve(s); });
}

Lab::~Lab() { stop(); }

base::Status Lab::start() { return impl_->server->start(); }
void Lab::stop() { impl_->server->stop(); }
std::uint16_t Lab::port() const { return impl_->server->port(); }
std::string Lab::base_url() const { return impl_->server->base_url(); }
std::string Lab::ca_pem() const { return impl_->server->ca_pem(); }
const Credentials& Lab::credentials() const { return impl_->config.credentials; }

std::string Lab::create_upload(const std::string& bucket, const std::string& key) {
  return impl_->new_upload(bucket, key);
}

std::string Lab::presign_part(const std::string& bucket, const std::string& key, const std::string& upload,
                              std::uint32_t part, std::chrono::seconds expires) const {
  return sigv4::presign(impl_->config.credentials, base_url(), "PUT",
                        "/" + sigv4::encode(bucket) + "/" + sigv4::encode(key, true),
                        {{"partNumber", std::to_string(part)}, {"uploadId", upload}}, expires, impl_->now());
}

base::Status Lab::complete(const std::string& bucket, const std::string& key, const std::string& upload,
                           const std::vector<std::pair<std::uint32_t, std::string>>& parts) {
  return impl_->complete(bucket, key, upload, parts);
}

void Lab::abort(const std::string& upload) {
  std::lock_guard lock(impl_->mutex);
  impl_->uploads.erase(upload);
}

std::optional<std::vector<Part>> Lab::parts(const std::string& upload) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->uploads.find(upload);
  if (it == impl_->uploads.end()) return std::nullopt;
  std::vector<Part> out;
  for (const auto& [n, p] : it->second.parts) out.push_back(p);
  return out;
}

std::optional<std::string> Lab::object(const std::string& bucket, const std::string& key) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->objects.find(bucket + "/" + key);
  if (it == impl_->objects.end()) return std::nullopt;
  return it->second;
}

void Lab::fault_next(Fault fault) {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.push_back(std::move(fault));
}

void Lab::shift_clock(std::chrono::seconds offset) {
  std::lock_guard lock(impl_->mutex);
  impl_->clock_offset += offset;
}

std::vector<Seen> Lab::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

void Lab::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

bool Lab::wait_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->log.size() >= count; });
}

}  // namespace tools::storage_lab
