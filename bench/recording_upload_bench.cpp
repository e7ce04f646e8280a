// Recording upload on loopback: `uploads::steps` storing a 256 MiB file in 8 MiB parts through
// account-lab's pre-signed grants on storage-lab (registration, grants, one PUT per part streamed
// from the file, completion), against a plain curl easy handle PUTting the same parts from the
// same file to addresses pre-signed by the same lab, in the same rounds. The best round of each
// counts; the ratio puts the worker's steps against the plain PUTs. Each round's upload is
// aborted afterwards, so the lab holds at most one upload's parts.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include "app/account/client.hpp"
#include "app/uploads/steps.hpp"
#include "base/runtime.hpp"
#include "bench/rounds.hpp"
#include "tools/account-lab/recordings.hpp"
#include "tools/storage-lab/lab.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::uint64_t kSize = 256ull << 20;
constexpr std::uint64_t kPart = 8ull << 20;
constexpr std::uint32_t kParts = kSize / kPart;
constexpr int kRounds = 3;

std::size_t drop_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

struct Piece {
  std::FILE* file;
  std::uint64_t left;
};

std::size_t read_piece(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* p = static_cast<Piece*>(user);
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(p->left, size * count));
  const auto got = std::fread(buffer, 1, want, p->file);
  p->left -= got;
  return got;
}

}  // namespace

int main() {
  spdlog::set_level(spdlog::level::warn);  // the labs log each request
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const fs::path dir = fs::temp_directory_path() / ("tl-upload-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  tools::account_lab::Lab lab;
  tools::storage_lab::Lab storage;
  if (!lab.start() || !storage.start()) return 1;
  tools::account_lab::Recordings recordings(lab, storage, kPart);
  const auto ca = (dir / "ca.pem").string();
  std::ofstream(ca) << lab.ca_pem() << storage.ca_pem();
  const auto file = dir / "recording.webm";
  {
    std::ofstream out(file, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (std::uint64_t i = 0; i < kSize / chunk.size(); ++i) out << chunk;
  }

  base::Runtime runtime(2, 1);
  asio::thread_pool pool(1);
  app::account::ClientSettings settings;
  settings.origin = lab.base_url();
  settings.ca_file = ca;
  auto client = *app::account::Client::create(runtime.executor(), settings);
  const app::uploads::RequestFn request = [client](std::string method, std::string path,
                                                   std::optional<json> body) -> base::Task<base::Result<json>> {
    app::account::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.token = "bench-token";
    r.body = std::move(body);
    auto calling = client->call(std::move(r));
    co_return co_await std::move(calling);
  };
  const app::uploads::SaveFn save = [](const app::uploads::Job&) { return true; };
  app::uploads::StorageSettings storage_settings;
  storage_settings.ca_file = ca;
  const app::uploads::StorageClient storage_client(storage_settings, pool.get_executor());

  bool ok = true;
  int round = 0;
  const auto [steps_time, plain_time] = bench::alternate(
      kRounds,
      [&] {
        // Completion is answered without assembling the object; the upload is aborted after.
        recordings.script_once("complete", {.status = 200, .body = "{}"});
        auto job = app::uploads::Job::make(file, kSize, 1, "bench", 1000, 1100, "bench");
        auto stepping = app::uploads::steps(storage_client, request, save, job, base::Clock::real());
        const auto done = asio::co_spawn(runtime.executor(), std::move(stepping), asio::use_future).get();
        ok = done.has_value() && job.parts.size() == kParts && ok;
        for (const auto& r : recordings.all())
          if (r.key == job.key) storage.abort(r.upload);
      },
      [&] {
        const auto key = "plain-" + std::to_string(round++);
        const auto upload = storage.create_upload("plain", key);
        std::FILE* f = std::fopen(file.c_str(), "rb");
        CURL* put = curl_easy_init();
        curl_slist* headers = curl_slist_append(nullptr, "expect:");
        for (std::uint32_t n = 1; n <= kParts; ++n) {
          const auto url = storage.presign_part("plain", key, upload, n, std::chrono::seconds(2700));
          Piece piece{f, kPart};
          std::fseek(f, static_cast<long>((n - 1) * kPart), SEEK_SET);
          curl_easy_setopt(put, CURLOPT_URL, url.c_str());
          curl_easy_setopt(put, CURLOPT_CAINFO, ca.c_str());
          curl_easy_setopt(put, CURLOPT_NOSIGNAL, 1L);
          curl_easy_setopt(put, CURLOPT_UPLOAD, 1L);
          curl_easy_setopt(put, CURLOPT_READFUNCTION, &read_piece);
          curl_easy_setopt(put, CURLOPT_READDATA, &piece);
          curl_easy_setopt(put, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(kPart));
          curl_easy_setopt(put, CURLOPT_WRITEFUNCTION, &drop_body);
          curl_easy_setopt(put, CURLOPT_HTTPHEADER, headers);
          long status = 0;
          ok = curl_easy_perform(put) == CURLE_OK && ok;
          curl_easy_getinfo(put, CURLINFO_RESPONSE_CODE, &status);
          ok = status == 200 && ok;
        }
        curl_slist_free_all(headers);
        curl_easy_cleanup(put);
        std::fclose(f);
        storage.abort(upload);
      });

  const double mb = static_cast<double>(kSize) / 1e6;
  std::printf("recording upload, 256 MiB in %u parts of 8 MiB, best of %d rounds%s\n", kParts, kRounds,
              ok ? "" : " (FAILURES)");
  std::printf("  uploads::steps %8.1f MB/s   plain curl PUTs %8.1f MB/s   ratio %.2f\n", mb / steps_time,
              mb / plain_time, plain_time / steps_time);
  lab.stop();
  storage.stop();
  client.reset();
  pool.join();
  fs::remove_all(dir);
  return ok ? 0 : 1;
}
