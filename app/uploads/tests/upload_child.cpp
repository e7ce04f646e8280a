// A program that runs the recording upload worker over a configuration folder until the queue is
// empty, for the tests that kill it midway:
//   upload-worker-child <config folder> <account server origin> <CA file>
// The account comes from the folder's "account.json"; the CA file is trusted for the account
// server and the storage. Ends with 0 once the queue is empty and saved.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "app/account/client.hpp"
#include "app/account/store.hpp"
#include "app/program/app_state.hpp"
#include "app/uploads/worker.hpp"
#include "base/runtime.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: upload-worker-child CONFIG_FOLDER ORIGIN CA_FILE\n");
    return 2;
  }
  base::Runtime runtime{2, 1};
  asio::thread_pool pool{1};
  auto paths = app::AppPaths::in(argv[1], std::nullopt);
  auto stored = app::account::load(paths.account_path);
  auto state = std::make_shared<app::AppState>(std::move(paths), proto::SigningKey::generate(), app::Settings{},
                                               std::move(stored));
  app::account::ClientSettings settings;
  settings.origin = argv[2];
  settings.ca_file = argv[3];
  auto client = app::account::Client::create(runtime.executor(), settings);
  if (!client) {
    std::fprintf(stderr, "no account client: %s\n", client.error().message().c_str());
    return 1;
  }
  state->client = std::move(*client);
  state->uploads = std::make_shared<app::uploads::Uploads>();
  state->uploads->storage.ca_file = argv[3];
  state->uploads->blocking = pool.get_executor();
  state->uploads->host_name = [] { return std::string("desk"); };
  app::uploads::spawn_uploads(*state);
  asio::co_spawn(runtime.executor(), state->background.wait(), asio::use_future).get();
  asio::co_spawn(runtime.executor(), state->background.stop(), asio::use_future).get();
  state->uploads->stop();
  pool.join();
  return 0;
}
