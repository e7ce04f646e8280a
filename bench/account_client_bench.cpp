// Account client on loopback: `Client::call` calls per second (GET, a small JSON answer, one
// kept connection) and `ai_upload` throughput (a 64 MiB file PUT), each against a plain curl
// easy handle doing the same requests to the same account-lab in the same rounds (a blocking
// curl_easy_perform on the bench thread; the upload read with curl's own buffer size). The best
// round of each counts; the ratios put the client against the plain handle.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include "app/account/client.hpp"
#include "base/runtime.hpp"
#include "bench/rounds.hpp"
#include "tools/account-lab/lab.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kCalls = 300;
constexpr int kRounds = 5;
constexpr std::size_t kUpload = 64u << 20;

std::size_t drop_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

std::size_t read_file(char* buffer, std::size_t size, std::size_t count, void* user) {
  return std::fread(buffer, 1, size * count, static_cast<std::FILE*>(user));
}

// A plain easy handle for the lab, trusting its authority.
CURL* plain(const std::string& url, const std::string& ca) {
  CURL* e = curl_easy_init();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &drop_body);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  return e;
}

}  // namespace

int main() {
  spdlog::set_level(spdlog::level::warn);  // the lab logs each request
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const fs::path dir = fs::temp_directory_path() / ("tl-account-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  tools::account_lab::Lab lab;
  if (!lab.start()) return 1;
  const auto ca = (dir / "ca.pem").string();
  std::ofstream(ca) << lab.ca_pem();
  lab.script("/v1/ping", {.status = 200, .body = R"({"ok":true,"n":[1,2,3]})"});
  lab.script("/v1/ai/analyses/1/video", {.status = 200, .body = R"({"stored":true})"});
  const auto file = dir / "upload.bin";
  {
    std::ofstream out(file, std::ios::binary);
    const std::string chunk(1 << 20, 'v');
    for (std::size_t i = 0; i < kUpload / chunk.size(); ++i) out << chunk;
  }

  base::Runtime runtime(2, 1);
  app::account::ClientSettings settings;
  settings.origin = lab.base_url();
  settings.ca_file = ca;
  auto client = *app::account::Client::create(runtime.executor(), settings);
  auto wait = [&](base::Task<app::account::JsonResult> t) {
    return asio::co_spawn(runtime.executor(), std::move(t), asio::use_future).get();
  };

  CURL* get = plain(lab.base_url() + "/v1/ping", ca);
  bool ok = true;
  const auto [client_calls, plain_calls] = bench::alternate(
      kRounds,
      [&] {
        for (int i = 0; i < kCalls; ++i) {
          app::account::Request r;
          r.path = "/v1/ping";
          r.token = "bench-token";
          ok = wait(client->call(std::move(r))).has_value() && ok;
        }
      },
      [&] {
        for (int i = 0; i < kCalls; ++i) ok = curl_easy_perform(get) == CURLE_OK && ok;
      });
  curl_easy_cleanup(get);

  const auto [client_upload, plain_upload] = bench::alternate(
      kRounds, [&] { ok = wait(client->ai_upload("bench-token", 1, "video", file)).has_value() && ok; },
      [&] {
        std::FILE* f = std::fopen(file.c_str(), "rb");
        CURL* put = plain(lab.base_url() + "/v1/ai/analyses/1/video", ca);
        curl_easy_setopt(put, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(put, CURLOPT_READFUNCTION, &read_file);
        curl_easy_setopt(put, CURLOPT_READDATA, f);
        curl_easy_setopt(put, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(kUpload));
        curl_slist* headers = curl_slist_append(nullptr, "expect:");
        curl_easy_setopt(put, CURLOPT_HTTPHEADER, headers);
        ok = curl_easy_perform(put) == CURLE_OK && ok;
        curl_slist_free_all(headers);
        curl_easy_cleanup(put);
        std::fclose(f);
      });

  const double mb = static_cast<double>(kUpload) / 1e6;
  std::printf("account client, %d calls per round, best of %d rounds%s\n", kCalls, kRounds, ok ? "" : " (FAILURES)");
  std::printf("  Client::call      %10.0f calls/s   plain easy handle %10.0f calls/s   ratio %.2f\n",
              kCalls / client_calls, kCalls / plain_calls, plain_calls / client_calls);
  std::printf("  ai_upload (64 MiB) %9.1f MB/s      plain curl PUT    %10.1f MB/s      ratio %.2f\n",
              mb / client_upload, mb / plain_upload, plain_upload / client_upload);
  client.reset();
  lab.stop();
  fs::remove_all(dir);
  return ok ? 0 : 1;
}
