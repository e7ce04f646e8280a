#include "app/store/history.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/store/state_file.hpp"
#include "base/log.hpp"
#include "base/private_file.hpp"
#include "proto/describe_json.hpp"

namespace app::history {

namespace {

using Json = nlohmann::json;

// --- Writing -----------------------------------------------------------------------------------

void put_raw(std::string& out, std::string_view s) { out.append(s.data(), s.size()); }

void put_number(std::string& out, std::uint64_t n) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out.append(buf, static_cast<std::size_t>(end - buf));
}

void put_text(std::string& out, std::string_view s) {
  // Most texts need no escape: they go in as they are.
  const bool plain = std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
  });
  if (plain) {
    out.push_back('"');
    put_raw(out, s);
    out.push_back('"');
    return;
  }
  put_raw(out, Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace));
}

void put_bool(std::string& out, bool b) { put_raw(out, b ? "true" : "false"); }

// Any JSON value, as nlohmann's compact dump writes it (object keys in sorted order), without
// its temporary strings.
void put_json(std::string& out, const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: put_raw(out, "null"); return;
    case Json::value_t::boolean: put_bool(out, *j.get_ptr<const Json::boolean_t*>()); return;
    case Json::value_t::number_unsigned: put_number(out, *j.get_ptr<const Json::number_unsigned_t*>()); return;
    case Json::value_t::number_integer: {
      const auto n = *j.get_ptr<const Json::number_integer_t*>();
      if (n < 0) out.push_back('-');
      put_number(out, n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n));
      return;
    }
    case Json::value_t::string: put_text(out, *j.get_ptr<const Json::string_t*>()); return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& v : *j.get_ptr<const Json::array_t*>()) {
        if (!first) out.push_back(',');
        first = false;
        put_json(out, v);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, v] : *j.get_ptr<const Json::object_t*>()) {
        if (!first) out.push_back(',');
        first = false;
        put_text(out, k);
        out.push_back(':');
        put_json(out, v);
      }
      out.push_back('}');
      return;
    }
    default: put_raw(out, j.dump(-1, ' ', false, Json::error_handler_t::replace)); return;
  }
}

template <typename T, typename Put>
void put_optional(std::string& out, const std::optional<T>& v, Put&& put) {
  if (v)
    put(out, *v);
  else
    put_raw(out, "null");
}

// `"key":` after a comma unless it is the first key of its object.
void put_key(std::string& out, std::string_view key, bool first = false) {
  if (!first) out.push_back(',');
  out.push_back('"');
  put_raw(out, key);
  put_raw(out, "\":");
}

void put_permissions(std::string& out, const proto::Permissions& p) {
  out.push_back('{');
  put_key(out, "control", true);
  put_bool(out, p.control);
  put_key(out, "download");
  put_bool(out, p.download);
  put_key(out, "upload");
  put_bool(out, p.upload);
  put_key(out, "sound");
  put_bool(out, p.sound);
  put_key(out, "microphone");
  put_bool(out, p.microphone);
  put_key(out, "admin");
  put_bool(out, p.admin);
  out.push_back('}');
}

void put_entry(std::string& out, const Entry& e) {
  out.push_back('{');
  put_key(out, "id", true);
  put_number(out, e.id);
  put_key(out, "direction");
  put_raw(out, e.direction == Direction::incoming ? "\"incoming\"" : "\"outgoing\"");
  put_key(out, "peerId");
  put_number(out, e.peer_id);
  put_key(out, "peerName");
  put_text(out, e.peer_name);
  put_key(out, "started");
  put_number(out, e.started);
  put_key(out, "ended");
  put_optional(out, e.ended, put_number);
  put_key(out, "endReason");
  put_optional(out, e.end_reason, put_text);
  put_key(out, "permissions");
  put_optional(out, e.permissions, put_permissions);
  put_key(out, "unattended");
  put_bool(out, e.unattended);
  put_key(out, "files");
  out.push_back('[');
  for (std::size_t i = 0; i < e.files.size(); ++i) {
    const FileItem& f = e.files[i];
    if (i) out.push_back(',');
    out.push_back('{');
    put_key(out, "name", true);
    put_text(out, f.name);
    put_key(out, "size");
    put_number(out, f.size);
    put_key(out, "sent");
    put_bool(out, f.sent);
    out.push_back('}');
  }
  out.push_back(']');
  put_key(out, "inputEvents");
  put_number(out, e.input_events);
  put_key(out, "foldersBrowsed");
  put_number(out, e.folders_browsed);
  put_key(out, "sound");
  put_bool(out, e.sound);
  put_key(out, "microphone");
  put_bool(out, e.microphone);
  put_key(out, "screenshots");
  put_number(out, e.screenshots);
  put_key(out, "shared");
  put_bool(out, e.shared);
  put_key(out, "shareTo");
  put_optional(out, e.share_to, put_text);
  put_key(out, "events");
  out.push_back('[');
  for (std::size_t i = 0; i < e.events.size(); ++i) {
    const Event& ev = e.events[i];
    // The bulk of a long history: its keys go in with their punctuation.
    put_raw(out, i ? ",{\"at\":" : "{\"at\":");
    put_number(out, ev.at);
    put_raw(out, ",\"kind\":");
    put_text(out, ev.kind);
    if (!ev.detail.is_null()) {
      put_raw(out, ",\"detail\":");
      put_json(out, ev.detail);
    }
    out.push_back('}');
  }
  out.push_back(']');
  put_key(out, "auditTo");
  put_optional(out, e.audit_to, put_text);
  put_key(out, "audited");
  put_bool(out, e.audited);
  out.push_back('}');
}

// --- Reading -----------------------------------------------------------------------------------

// The keys of an entry in file order; an entry given as an array holds its values in this order.
constexpr std::array<std::string_view, 20> entry_keys = {
    "id",          "direction",  "peerId",  "peerName",    "started",        "ended",  "endReason",
    "permissions", "unattended", "files",   "inputEvents", "foldersBrowsed", "sound",  "microphone",
    "screenshots", "shared",     "shareTo", "events",      "auditTo",        "audited"};
// The values an entry given as an array must have.
constexpr std::size_t entry_array_minimum = 5;

// Whether `key` is one of the keys this file's records use (and so no text of the user's).
bool is_history_key(std::string_view key) {
  static const std::set<std::string_view> known = [] {
    std::set<std::string_view> k(entry_keys.begin(), entry_keys.end());
    for (std::string_view more :
         {"at", "kind", "detail", "name", "size", "sent", "control", "download", "upload", "admin"})
      k.insert(more);
    return k;
  }();
  return known.contains(key);
}

std::string twice_text(std::string_view key) {
  if (is_history_key(key)) return fmt::format("duplicate field `{}`", key);
  return "duplicate field (a key that is not a history field)";
}

// The value of field `i` named `key`: by its key in an object, by its place in an array; null
// when it is not given.
template <typename J>
J* history_field(J& record, std::size_t i, std::string_view key) {
  if (record.is_object()) {
    const auto it = record.find(key);
    return it == record.end() ? nullptr : &*it;
  }
  return i < record.size() ? &record[i] : nullptr;
}

// Reads a plain (or optional) value into `out`; a missing value keeps the default unless it is
// required.
template <typename T>
base::Status take_field(const Json* value, std::string_view key, bool required, T& out) {
  if (!value) {
    if (required) return base::failf("missing field `{}`", key);
    return {};
  }
  auto r = proto::json_form::read_value<T>(*value);
  if (!r) return base::fail(std::move(r.error()).context(fmt::format("field `{}`", key)));
  out = std::move(*r);
  return {};
}

// An event; its detail is moved out of `v`.
base::Result<Event> read_event(Json& v) {
  if (!v.is_object() && !v.is_array()) return proto::json_form::wrong_type("an event as an object or an array", v);
  if (v.is_array() && (v.size() < 2 || v.size() > 3))
    return base::failf("invalid length {}, expected an array of 2 or 3 values", v.size());
  Event e;
  if (auto st = take_field(history_field(v, 0, "at"), "at", true, e.at); !st) return base::fail(std::move(st.error()));
  if (auto st = take_field(history_field(v, 1, "kind"), "kind", true, e.kind); !st)
    return base::fail(std::move(st.error()));
  if (Json* d = history_field(v, 2, "detail")) e.detail = std::move(*d);
  return e;
}

template <typename T, typename Read>
base::Status take_list(Json* value, std::string_view key, std::string_view what, std::vector<T>& out, Read&& read) {
  if (!value) return {};
  if (!value->is_array())
    return base::fail(base::Error::format("invalid type: {}, expected an array", value->type_name())
                          .context(fmt::format("field `{}`", key)));
  out.reserve(value->size());
  for (std::size_t i = 0; i < value->size(); ++i) {
    auto item = read((*value)[i]);
    if (!item) return base::fail(std::move(item.error()).context(fmt::format("field `{}`: {} {}", key, what, i)));
    out.push_back(std::move(*item));
  }
  return {};
}

base::Result<Entry> read_entry_from(Json& v);

// Reads the file's array one entry at a time, so that only one entry's JSON lives at once. A
// key given twice anywhere in an entry leaves that entry out. The warnings wait until the whole
// text has read: a file that turns out broken gives none of them.
class HistoryReader final : public nlohmann::json_sax<Json> {
public:
  bool null() override { return value(Json(nullptr)); }
  bool boolean(bool b) override { return value(Json(b)); }
  bool number_integer(number_integer_t n) override { return value(Json(n)); }
  bool number_unsigned(number_unsigned_t n) override { return value(Json(n)); }
  bool number_float(number_float_t n, const string_t&) override { return value(Json(n)); }
  bool string(string_t& s) override { return value(Json(std::move(s))); }
  bool binary(binary_t& b) override { return value(Json::binary(std::move(b))); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override {
    if (!outer_seen_) {
      outer_seen_ = true;
      return true;
    }
    return open(Json::array());
  }
  bool key(string_t& k) override {
    if (!twice_ && open_.back()->contains(k)) twice_ = k;
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool end_array() override {
    if (open_.empty()) return true;  // the outer array
    return close();
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    // The parser's own message quotes the text it read; only the place is told.
    fault_ = fmt::format("not JSON (syntax error near byte {})", position);
    return false;
  }

  // The entries, or what kept the text from reading.
  base::Result<List> finish() && {
    if (!fault_.empty()) return base::fail(fault_);
    for (const auto& w : left_out_) base::log::warn("[history] an entry left out: {}", w);
    return std::move(entries_);
  }

private:
  // A scalar: the next value of the open container, or an entry of its own.
  bool value(Json v) {
    if (!outer_seen_) return not_an_array();
    if (open_.empty()) {
      element_ = std::move(v);
      entry_done();
      return true;
    }
    place(std::move(v));
    return true;
  }
  bool open(Json container) {
    if (!outer_seen_) return not_an_array();
    if (open_.empty()) {
      element_ = std::move(container);
      open_.push_back(&element_);
    } else {
      // The parent does not grow while this child is open, so the pointer stays good.
      open_.push_back(place(std::move(container)));
    }
    return true;
  }
  bool close() {
    open_.pop_back();
    if (open_.empty()) entry_done();
    return true;
  }
  Json* place(Json v) {
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.get_ptr<Json::array_t*>()->push_back(std::move(v));
      return &parent.get_ptr<Json::array_t*>()->back();
    }
    Json& slot = parent[key_];
    slot = std::move(v);
    return &slot;
  }
  bool not_an_array() {
    fault_ = "not a JSON array";
    return false;
  }
  void entry_done() {
    if (twice_) {
      left_out_.push_back(twice_text(*twice_));
    } else if (auto entry = read_entry_from(element_); !entry) {
      left_out_.push_back(entry.error().message());
    } else {
      entries_.push_back(std::move(*entry));
    }
    twice_.reset();
    element_ = nullptr;
  }

  bool outer_seen_ = false;
  std::vector<Json*> open_;  // the containers of the entry being read, innermost last
  Json element_;
  std::string key_;
  std::optional<std::string> twice_;
  std::string fault_;
  std::vector<std::string> left_out_;
  List entries_;
};

}  // namespace

bool Entry::event(std::uint64_t at, std::string kind, nlohmann::json detail) {
  if (events.size() >= max_events) return false;
  if (kind == "clipboard" && !events.empty() && events.back().kind == "clipboard") {
    const std::uint64_t last = events.back().at;
    if ((at > last ? at - last : 0) < clipboard_spacing) return false;
  }
  events.push_back(Event{at, std::move(kind), std::move(detail)});
  return true;
}

void Entry::host_files(std::span<const std::pair<FileItem, std::uint64_t>> moved) {
  bool added = false;
  for (const auto& [file, at] : moved) {
    if (events.size() >= max_events) break;
    if (at == 0) continue;
    events.push_back(Event{at, "file", Json{{"name", file.name}, {"size", file.size}, {"sent", file.sent}}});
    added = true;
  }
  if (added) std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
  files.clear();
  files.reserve(moved.size());
  for (const auto& item : moved) files.push_back(item.first);
}

void push(List& list, Entry entry) {
  list.insert(list.begin(), std::move(entry));
  if (list.size() > max_entries) list.resize(max_entries);
}

std::string to_file_text(const List& list) {
  std::string out;
  append_file_text(out, list);
  return out;
}

void append_file_text(std::string& out, const List& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    put_entry(out, list[i]);
  }
  out.push_back(']');
}

base::Status save(const std::filesystem::path& path, const List& list) {
  return base::private_file::write(path, to_file_text(list));
}

base::Result<Entry> read_entry(const nlohmann::json& value) {
  Json v = value;
  return read_entry_from(v);
}

namespace {

// An entry; its events' details are moved out of `v`.
base::Result<Entry> read_entry_from(Json& v) {
  if (!v.is_object() && !v.is_array()) return proto::json_form::wrong_type("an entry as an object or an array", v);
  if (v.is_array() && (v.size() < entry_array_minimum || v.size() > entry_keys.size()))
    return base::failf("invalid length {}, expected an array of {} to {} values", v.size(), entry_array_minimum,
                       entry_keys.size());
  Entry e;
  std::size_t i = 0;
  base::Status st;
  // In table order; each step reads the next field, the required ones failing when missing.
  auto next = [&](bool required, auto& field) {
    const std::string_view key = entry_keys[i];
    if (st) st = take_field(history_field(v, i, key), key, required, field);
    ++i;
  };
  next(true, e.id);
  next(true, e.direction);
  next(true, e.peer_id);
  next(false, e.peer_name);
  next(true, e.started);
  next(false, e.ended);
  next(false, e.end_reason);
  next(false, e.permissions);
  next(false, e.unattended);
  if (st) st = take_list(history_field(v, i, "files"), "files", "file", e.files, proto::json_form::from_json<FileItem>);
  ++i;
  next(false, e.input_events);
  next(false, e.folders_browsed);
  next(false, e.sound);
  next(false, e.microphone);
  next(false, e.screenshots);
  next(false, e.shared);
  next(false, e.share_to);
  if (st) st = take_list(history_field(v, i, "events"), "events", "event", e.events, read_event);
  ++i;
  next(false, e.audit_to);
  next(false, e.audited);
  if (!st) return base::fail(std::move(st.error()));
  return e;
}

}  // namespace

List load(const std::filesystem::path& path, const base::Clock& clock) {
  const auto text = store::read_state_file(path, "history", clock);
  if (!text) return {};
  HistoryReader reader;
  (void)Json::sax_parse(text->begin(), text->end(), &reader);
  auto entries = std::move(reader).finish();
  if (!entries) {
    store::keep_broken(path, "history", *text, entries.error().message(), "the history starts empty", clock);
    return {};
  }
  for (Entry& e : *entries) {
    // Still open when the program stopped.
    if (!e.ended) {
      e.ended = e.started;
      e.end_reason = "app_closed";
    }
  }
  return std::move(*entries);
}

}  // namespace app::history
