#include "app/history/history_bodies.hpp"

#include <fmt/format.h>

#include "app/account/client.hpp"
#include "app/history/items.hpp"
#include "base/log.hpp"

namespace app::account {

namespace {

using Json = nlohmann::json;

template <typename Item>
Json body_of(const proto::PublicKey& key, std::string_view name, std::span<const history::Entry> entries, Item&& item) {
  Json sessions = Json::array();
  for (const auto& e : entries) sessions.push_back(item(e));
  return Json{{"deviceKey", device_key_hex(key)}, {"deviceName", name}, {"sessions", std::move(sessions)}};
}

}  // namespace

std::string device_key_hex(const proto::PublicKey& key) {
  std::string out;
  out.reserve(2 * key.size());
  for (const auto b : key) out += fmt::format("{:02x}", b);
  return out;
}

Json share_body(const proto::PublicKey& key, std::string_view name, std::span<const history::Entry> entries) {
  return body_of(key, name, entries, history::share_item);
}

Json audit_body(const proto::PublicKey& key, std::string_view name, std::span<const history::Entry> entries) {
  return body_of(key, name, entries, history::audit_item);
}

Json audit_start_body(const proto::PublicKey& key, std::string_view name, std::uint64_t entry_id,
                      std::uint64_t peer_id, std::string_view peer_name, std::uint64_t started) {
  return Json{{"deviceKey", device_key_hex(key)}, {"deviceName", name},        {"entryId", entry_id},
              {"peerId", peer_id},                {"peerName", peer_name},     {"started", started}};
}

std::vector<history::List> audit_batches(std::span<const history::Entry> entries, std::size_t limit,
                                         std::string_view name) {
  // Sizes are reckoned with a placeholder key as long as the real one. The sessions are the
  // body's last member, so a body holding items is the empty body plus the items' texts and
  // the commas between them.
  const std::size_t base = history::compact(audit_body(proto::PublicKey{}, name, {})).size();
  std::vector<history::List> batches;
  std::size_t reckoned = 0;  // the last batch's body length plus one
  for (const auto& entry : entries) {
    history::Entry copy = entry;
    std::size_t item = 0;
    bool fits = false;
    for (;;) {
      item = history::compact(history::audit_item(copy)).size();
      if (base + item + 1 <= limit) {
        fits = true;
        break;
      }
      if (!copy.events.empty()) {
        copy.events.resize(copy.events.size() / 2);
      } else if (!copy.files.empty()) {
        copy.files.resize(copy.files.size() / 2);
      } else {
        break;
      }
    }
    if (!fits) {
      base::log::warn("[audit] session {} too big to send", entry.id);
      continue;
    }
    if (batches.empty() || batches.back().size() >= batch_entries || reckoned + item + 1 > limit) {
      batches.emplace_back();
      reckoned = base + item + 1;
    } else {
      reckoned += item + 1;
    }
    batches.back().push_back(std::move(copy));
  }
  return batches;
}

namespace {

Request post(std::string path, std::string token, Json body) {
  Request r;
  r.method = "POST";
  r.path = std::move(path);
  r.token = std::move(token);
  r.body = std::move(body);
  return r;
}

}  // namespace

base::Task<JsonResult> share_sessions(Client& client, std::string token, proto::PublicKey key, std::string name,
                                      history::List batch) {
  co_return co_await client.call(post("/v1/connections", std::move(token), share_body(key, name, batch)));
}

base::Task<JsonResult> audit_log(Client& client, std::string token, Json body) {
  co_return co_await client.call(post("/v1/team/log", std::move(token), std::move(body)));
}

base::Task<JsonResult> audit_start(Client& client, std::string token, Json body) {
  auto request = post("/v1/team/log/start", std::move(token), std::move(body));
  request.timeout = std::chrono::seconds(10);
  co_return co_await client.call(std::move(request));
}

}  // namespace app::account
