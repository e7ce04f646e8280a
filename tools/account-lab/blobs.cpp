#include "tools/account-lab/blobs.hpp"

#include <chrono>
#include <ctime>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/percent.hpp"

namespace tools::account_lab {

namespace {

std::string base64(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::string unbase64(const std::string& text) {
  std::string out(3 * text.size() / 4 + 1, '\0');
  const int len = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // The block decoder counts the padding's zero bytes too.
  std::size_t padding = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '=' && padding < 2; ++it) ++padding;
  out.resize(len < 0 ? 0 : static_cast<std::size_t>(len) - padding);
  return out;
}

std::string in_an_hour() {
  const auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + std::chrono::hours(1));
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

struct Upload {
  const std::string* body;
  std::size_t at = 0;
};

std::size_t feed(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* u = static_cast<Upload*>(user);
  const auto n = std::min(size * count, u->body->size() - u->at);
  std::copy_n(u->body->data() + u->at, n, buffer);
  u->at += n;
  return n;
}

}  // namespace

BlobAccount::BlobAccount(std::string endpoint, std::string ca_file, BlobCredentials credentials)
    : endpoint_(std::move(endpoint)), ca_file_(std::move(ca_file)), credentials_(std::move(credentials)) {}

std::string BlobAccount::sign(const std::string& text) const {
  const auto key = unbase64(credentials_.key);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac, &len);
  return base64(mac, len);
}

std::string BlobAccount::blob_url(const std::string& container, const std::string& name,
                                  const std::string& permissions) const {
  const auto expiry = in_an_hour();
  const auto resource = fmt::format("/blob/{}/{}/{}", credentials_.account, container, name);
  // permissions, start, expiry, resource, identifier, IP, protocol, version, resource kind,
  // snapshot time, encryption scope, then five response headers.
  const auto text = fmt::format("{}\n\n{}\n{}\n\n\nhttps\n{}\nb\n\n\n\n\n\n\n", permissions, expiry, resource,
                                blob_version);
  return fmt::format("{}/{}/{}/{}?sv={}&sp={}&sr=b&se={}&spr=https&sig={}", endpoint_, credentials_.account, container,
                     name, blob_version, permissions, base::percent_encode(expiry), base::percent_encode(sign(text)));
}

base::Status BlobAccount::create_container(const std::string& container) const {
  const auto expiry = in_an_hour();
  // account, permissions, services, resource types, start, expiry, IP, protocol, version,
  // encryption scope.
  const auto text = fmt::format("{}\nc\nb\nc\n\n{}\n\nhttps\n{}\n\n", credentials_.account, expiry, blob_version);
  const auto url = fmt::format("{}/{}/{}?restype=container&sv={}&ss=b&srt=c&sp=c&se={}&spr=https&sig={}", endpoint_,
                               credentials_.account, container, blob_version, base::percent_encode(expiry), base::percent_encode(sign(text)));
  auto answer = send("PUT", url, "");
  if (!answer) return base::fail(answer.error());
  if (answer->status == 201 || answer->status == 409) return {};
  return base::fail(fmt::format("container {}: {} {}", container, answer->status, answer->body));
}

base::Result<BlobAccount::Answer> BlobAccount::send(const std::string& method, const std::string& url,
                                                    const std::string& body,
                                                    const std::vector<std::string>& headers) const {
  CURL* e = curl_easy_init();
  if (!e) return base::fail("blob client");
  Answer answer;
  Upload upload{&body};
  curl_slist* list = curl_slist_append(nullptr, (std::string("x-ms-version: ") + blob_version).c_str());
  list = curl_slist_append(list, "Expect:");
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CAINFO, ca_file_.c_str());
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "PUT") {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, feed);
    curl_easy_setopt(e, CURLOPT_READDATA, &upload);
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(e, CURLOPT_TIMEOUT, 120L);
  const auto rc = curl_easy_perform(e);
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_easy_cleanup(e);
  curl_slist_free_all(list);
  if (rc != CURLE_OK) return base::fail(curl_easy_strerror(rc));
  return answer;
}

void serve_blob_endpoint(Lab& lab, const std::string& path) {
  lab.handle(path, [](const Seen&) { return Script{.status = 201, .body = "", .content_type = "application/xml"}; });
}

}  // namespace tools::account_lab
