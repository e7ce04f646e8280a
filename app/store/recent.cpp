#include "app/store/recent.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "app/store/state_file.hpp"
#include "base/private_file.hpp"
#include "proto/session_json.hpp"

namespace app {

namespace {

using Json = nlohmann::json;

constexpr std::array<std::string_view, 8> recent_keys = {"id",  "alias",    "hostName", "os", "lastConnected",
                                                         "key", "password", "macs"};

bool same_device(const RecentDevice& r, std::uint64_t id, std::string_view key) {
  return r.id == id || (r.key && *r.key == key);
}

// Reads the value of `key` into `out`: a missing key keeps the default unless it is required.
template <typename T>
base::Status recent_field(const Json& record, std::string_view key, bool required, T& out) {
  const auto it = record.find(key);
  if (it == record.end()) {
    if (required) return base::failf("missing field `{}`", key);
    return {};
  }
  auto r = proto::json_form::read_value<T>(*it);
  if (!r) return base::fail(std::move(r.error()).context(fmt::format("field `{}`", key)));
  out = std::move(*r);
  return {};
}

// A text that may be missing but, when given, is no null.
base::Status recent_text(const Json& record, std::string_view key, std::optional<std::string>& out) {
  if (!record.contains(key)) return {};
  std::string text;
  if (auto st = recent_field(record, key, true, text); !st) return st;
  out = std::move(text);
  return {};
}

base::Status recent_macs(const Json& record, std::vector<std::string>& out) {
  const auto it = record.find("macs");
  if (it == record.end()) return {};
  if (!it->is_array())
    return base::fail(
        base::Error::format("invalid type: {}, expected an array", it->type_name()).context("field `macs`"));
  for (const Json& m : *it) {
    if (!m.is_string())
      return base::fail(
          base::Error::format("invalid type: {}, expected a string", m.type_name()).context("field `macs`"));
    out.push_back(m.get<std::string>());
  }
  return {};
}

base::Result<RecentDevice> read_device(const Json& v) {
  if (!v.is_object()) return proto::json_form::wrong_type("a recent device as an object", v);
  RecentDevice d;
  base::Status st = recent_field(v, "id", true, d.id);
  if (st) st = recent_field(v, "alias", false, d.alias);
  if (st) st = recent_field(v, "hostName", true, d.host_name);
  if (st) st = recent_field(v, "os", true, d.os);
  if (st) st = recent_field(v, "lastConnected", true, d.last_connected);
  if (st) st = recent_text(v, "key", d.key);
  if (st) st = recent_text(v, "password", d.password);
  if (st) st = recent_macs(v, d.macs);
  if (!st) return base::fail(std::move(st.error()));
  return d;
}

// What went wrong in the JSON text, in words that quote none of it (it holds passwords).
std::string describe_bad_json(const base::Error& e) {
  const std::string& m = e.message();
  constexpr std::string_view twice = "duplicate field `";
  if (m.starts_with(twice) && m.ends_with('`')) {
    const auto key = std::string_view(m).substr(twice.size(), m.size() - twice.size() - 1);
    if (std::find(recent_keys.begin(), recent_keys.end(), key) != recent_keys.end()) return m;
    return "duplicate field (a key that is not a recent-device field)";
  }
  // The parser says where: "… at line 3, column 7: …" (numbers only).
  const auto at = m.find(" at line ");
  const auto colon = at == std::string::npos ? at : m.find(':', at);
  if (colon != std::string::npos) return fmt::format("not JSON (syntax error{})", m.substr(at, colon - at));
  return "not JSON";
}

}  // namespace

bool PendingMacs::tell(RecentList& list, std::uint64_t id, std::vector<std::string> macs) {
  if (std::any_of(list.begin(), list.end(), [id](const RecentDevice& r) { return r.id == id; })) {
    waiting.erase(id);
    return recent::set_macs(list, id, std::move(macs));
  }
  if (waiting.size() >= max_devices) waiting.clear();
  waiting[id] = std::move(macs);
  return false;
}

bool PendingMacs::listed(RecentList& list, std::uint64_t id) {
  const auto it = waiting.find(id);
  if (it == waiting.end()) return false;
  auto macs = std::move(it->second);
  waiting.erase(it);
  return recent::set_macs(list, id, std::move(macs));
}

namespace recent {

namespace {

// The fields a record shares with its row in the pages' list, in file order.
nlohmann::ordered_json shown_fields(const RecentDevice& d) {
  nlohmann::ordered_json r;
  r["id"] = d.id;
  r["alias"] = d.alias ? nlohmann::ordered_json(*d.alias) : nlohmann::ordered_json(nullptr);
  r["hostName"] = d.host_name;
  r["os"] = d.os;
  r["lastConnected"] = d.last_connected;
  return r;
}

}  // namespace

std::string to_file_text(const RecentList& list) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const RecentDevice& d : list) {
    nlohmann::ordered_json r = shown_fields(d);
    if (d.key) r["key"] = *d.key;
    if (d.password) r["password"] = *d.password;
    if (!d.macs.empty()) r["macs"] = d.macs;
    out.push_back(std::move(r));
  }
  return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

base::Result<RecentList> from_file_text(std::string_view text) {
  auto parsed = proto::json_form::parse_strict(text);
  if (!parsed) return base::fail(describe_bad_json(parsed.error()));
  if (!parsed->is_array()) return base::fail("not a JSON array");
  RecentList out;
  out.reserve(parsed->size());
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    auto d = read_device((*parsed)[i]);
    if (!d) return base::fail(std::move(d.error()).context(fmt::format("record {}", i)));
    out.push_back(std::move(*d));
  }
  return out;
}

RecentList load(const std::filesystem::path& path, const base::Clock& clock) {
  const auto text = store::read_state_file(path, "recent", clock);
  if (!text) return {};
  auto list = from_file_text(*text);
  if (!list) {
    store::keep_broken(path, "recent", *text, list.error().message(), "the list starts empty", clock);
    return {};
  }
  drop_legacy_duplicates(*list);
  return std::move(*list);
}

base::Status save(const std::filesystem::path& path, const RecentList& list) {
  return base::private_file::write(path, to_file_text(list));
}

void drop_legacy_duplicates(RecentList& list) {
  std::vector<std::pair<std::string, std::string>> seen;
  RecentList kept;
  kept.reserve(list.size());
  for (RecentDevice& d : list) {
    std::pair<std::string, std::string> pair{d.host_name, d.os};
    const bool again = std::find(seen.begin(), seen.end(), pair) != seen.end();
    seen.push_back(std::move(pair));
    if (!d.key && again) continue;
    kept.push_back(std::move(d));
  }
  list = std::move(kept);
}

void touch(RecentList& list, std::uint64_t id, std::string_view key, std::string_view host_name, std::string_view os,
           std::uint64_t now) {
  // A kept value: first from a record with this id, then from any record of the device.
  auto kept = [&](auto member) -> std::optional<std::string> {
    for (const RecentDevice& r : list)
      if (r.id == id && r.*member) return r.*member;
    for (const RecentDevice& r : list)
      if (same_device(r, id, key) && r.*member) return r.*member;
    return std::nullopt;
  };
  RecentDevice fresh;
  fresh.id = id;
  fresh.alias = kept(&RecentDevice::alias);
  fresh.host_name = host_name;
  fresh.os = os;
  fresh.last_connected = now;
  fresh.key = std::string(key);
  fresh.password = kept(&RecentDevice::password);
  for (const RecentDevice& r : list)
    if (same_device(r, id, key) && !r.macs.empty()) {
      fresh.macs = r.macs;
      break;
    }
  std::erase_if(list, [&](const RecentDevice& r) { return same_device(r, id, key); });
  list.insert(list.begin(), std::move(fresh));
  if (list.size() > max_devices) list.resize(max_devices);
}

bool set_macs(RecentList& list, std::uint64_t id, std::vector<std::string> macs) {
  const auto it = std::find_if(list.begin(), list.end(), [id](const RecentDevice& r) { return r.id == id; });
  if (it == list.end() || it->macs == macs) return false;
  it->macs = std::move(macs);
  return true;
}

nlohmann::ordered_json views(const RecentList& list) {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const RecentDevice& d : list) {
    nlohmann::ordered_json row = shown_fields(d);
    row["savedPassword"] = d.password.has_value();
    row["wakeable"] = !d.macs.empty();
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace recent
}  // namespace app
