#include "app/viewer/page_events.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "proto/describe_json.hpp"
#include "proto/session_json.hpp"

namespace app {

namespace {

namespace ev = core::viewer::event;

constexpr std::array<std::string_view, 45> page_kinds = {
    "awaitingApproval", "permissions", "hello", "hostVersion", "chat", "wakeAddresses", "privacyOff",
    "privacyLost", "printAsk", "printing", "printed", "capture", "textFocus", "deviceScreen",
    "deviceScreenRefused", "windows", "windowPreview", "apps", "shownApp", "popups", "popupImage",
    "shownClosed", "shownSize", "manageable", "manageDone", "reconnectGrant", "manageList", "micFailed",
    "stats", "throughput", "videoConfig", "cursor", "cursorShape", "displays", "hostAudioUnavailable",
    "screenUnavailable", "dirListing", "transfer", "clipboardOffer", "clipboardFilesResult", "", "", "", "",
    "closed"};

template <typename T>
struct page_is_optional : std::false_type {};
template <typename T>
struct page_is_optional<std::optional<T>> : std::true_type {};
template <typename T>
struct page_is_vector : std::false_type {};
template <typename T, typename A>
struct page_is_vector<std::vector<T, A>> : std::true_type {};

constexpr char page_hex_digits[] = "0123456789abcdef";

// Appends `text` with each sequence that is not UTF-8 (taken in its longest valid start)
// replaced by U+FFFD; `json` escapes it for a JSON string as well.
template <bool json>
void append_utf8(std::string& out, std::string_view text) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      if constexpr (!json) {
        out.push_back(static_cast<char>(c));
        ++i;
        continue;
      }
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(page_hex_digits[c >> 4]);
            out.push_back(page_hex_digits[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // The sequence's length and the range of its second byte.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    std::size_t good = len == 0 ? 0 : 1;
    if (good && i + 1 < n && s[i + 1] >= lo && s[i + 1] <= hi) {
      good = 2;
      while (good < len && i + good < n && s[i + good] >= 0x80 && s[i + good] <= 0xBF) ++good;
    }
    if (len != 0 && good == len) {
      out.append(text.data() + i, len);
      i += len;
    } else {
      out += replacement;
      i += good == 0 ? 1 : good;
    }
  }
}

// Appends `text` as a JSON string.
void put_json_text(std::string& out, std::string_view text) {
  out.push_back('"');
  append_utf8<true>(out, text);
  out.push_back('"');
}

// Writes one event object, field by field; the first fault is kept and the body dropped.
class BodyWriter {
public:
  explicit BodyWriter(std::string& out) : out_(out) {}

  void open(std::string_view kind) {
    out_ += "{\"kind\":\"";
    out_ += kind;
    out_.push_back('"');
  }
  void close() { out_.push_back('}'); }
  [[nodiscard]] const std::optional<std::string>& fault() const { return fault_; }

  template <typename V>
  void field(std::string_view key, const V& value) {
    out_ += ",\"";
    out_ += key;
    out_ += "\":";
    put(value);
  }
  // A byte array as numbers 0 to 255.
  void bytes_field(std::string_view key, std::span<const std::uint8_t> bytes) {
    out_ += ",\"";
    out_ += key;
    out_ += "\":[";
    // Pointer images are tens of kilobytes: each byte's text comes from a table.
    static const auto texts = [] {
      std::array<std::array<char, 4>, 256> t{};
      for (unsigned b = 0; b < 256; ++b) {
        auto& e = t[b];
        const auto [end, ec] = std::to_chars(e.data(), e.data() + 3, b);
        e[3] = static_cast<char>(end - e.data());
      }
      return t;
    }();
    const std::size_t start = out_.size();
    out_.resize(start + bytes.size() * 4);  // at most three digits and a comma each
    char* p = out_.data() + start;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i) *p++ = ',';
      const auto& e = texts[bytes[i]];
      std::memcpy(p, e.data(), 3);
      p += e[3];
    }
    out_.resize(static_cast<std::size_t>(p - out_.data()));
    out_.push_back(']');
  }
  // The fields of a wire record written into the event's own object, under the record's keys.
  template <typename R>
  void record_fields(const R& record) {
    proto::json_form::for_each_field(record, [&](const std::string& key, const auto& member) { field(key, member); });
  }

  template <typename V>
  void put(const V& v) {
    if constexpr (std::is_same_v<V, bool>) {
      out_ += v ? "true" : "false";
    } else if constexpr (std::is_same_v<V, float>) {
      if (!std::isfinite(v)) {
        if (!fault_) fault_ = "an f32 field is not a finite number";
        out_ += "null";
        return;
      }
      std::array<char, 32> buf{};
      const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
      out_.append(buf.data(), end);
    } else if constexpr (std::is_integral_v<V>) {
      put_number(v);
    } else if constexpr (std::is_same_v<V, std::string>) {
      put_json_text(out_, v);
    } else if constexpr (page_is_optional<V>::value) {
      if (v) put(*v);
      else out_ += "null";
    } else if constexpr (page_is_vector<V>::value) {
      out_.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out_.push_back(',');
        first = false;
        put(e);
      }
      out_.push_back(']');
    } else if constexpr (std::is_same_v<V, ui::HostWindow>) {
      out_.push_back('{');
      out_ += "\"id\":";
      put(v.id);
      out_ += ",\"app\":";
      put(v.app);
      out_ += ",\"title\":";
      put(v.title);
      out_ += ",\"icon\":";
      put(v.icon);
      out_.push_back('}');
    } else if constexpr (std::is_same_v<V, ui::HostApp>) {
      out_ += "{\"id\":";
      put(v.id);
      out_ += ",\"name\":";
      put(v.name);
      out_ += ",\"icon\":";
      put(v.icon);
      out_.push_back('}');
    } else if constexpr (std::is_same_v<V, ui::ManageRow>) {
      out_ += "{\"key\":";
      put(v.key);
      out_ += ",\"name\":";
      put(v.name);
      out_ += ",\"detail\":";
      put(v.detail);
      out_.push_back('}');
    } else if constexpr (proto::json_form::Described<V>) {
      // A wire record nested as an object (permissions, displays, folder entries, pop-ups, files).
      out_.push_back('{');
      bool first = true;
      proto::json_form::for_each_field(v, [&](const std::string& key, const auto& member) {
        if (!first) out_.push_back(',');
        first = false;
        out_.push_back('"');
        out_ += key;
        out_ += "\":";
        put(member);
      });
      out_.push_back('}');
    } else {
      static_assert(sizeof(V) == 0, "no page form for this value");
    }
  }

private:
  template <typename I>
  void put_number(I v) {
    std::array<char, 24> buf{};
    const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    out_.append(buf.data(), end);
  }

  std::string& out_;
  std::optional<std::string> fault_;
};

// The fields of each kind, in their declared order.
struct KindFields {
  BodyWriter& w;

  void operator()(const ev::AwaitingApproval&) const {}
  void operator()(const ev::Permissions& e) const { w.field("permissions", e.perms); }
  void operator()(const ui::Hello& e) const {
    w.field("hostName", e.host_name);
    w.field("os", e.os);
    w.field("fingerprint", e.fingerprint);
    w.field("historyStarted", e.history_started);
  }
  void operator()(const ev::HostVersion& e) const { w.field("version", e.version); }
  void operator()(const ev::Chat& e) const { w.field("text", e.text); }
  void operator()(const ui::WakeAddresses& e) const { w.field("macs", e.macs); }
  void operator()(const ev::PrivacyOff&) const {}
  void operator()(const ev::PrivacyLost&) const {}
  void operator()(const ev::PrintAsk& e) const { w.field("name", e.name); }
  void operator()(const ev::Printing& e) const { w.field("name", e.name); }
  void operator()(const ev::Printed& e) const {
    w.field("name", e.name);
    w.field("error", e.error);
  }
  void operator()(const ev::Capture& e) const { w.field("allowed", e.allowed); }
  void operator()(const ev::TextFocus& e) const {
    std::string field = "none";
    switch (e.field) {
      case proto::TextField::None: field = "none"; break;
      case proto::TextField::Text: field = "text"; break;
      case proto::TextField::Secret: field = "secret"; break;
      case proto::TextField::Number: field = "number"; break;
    }
    w.field("field", field);
  }
  void operator()(const ev::DeviceScreen& e) const { w.field("on", e.on); }
  void operator()(const ev::DeviceScreenRefused& e) const { w.field("reason", e.reason); }
  void operator()(const ui::Windows& e) const { w.field("windows", e.windows); }
  void operator()(const ui::WindowPreview& e) const {
    w.field("id", e.id);
    w.field("url", e.url);
  }
  void operator()(const ui::Apps& e) const { w.field("apps", e.apps); }
  void operator()(const ui::ShownApp& e) const {
    w.field("app", e.app);
    w.field("title", e.title);
    w.field("icon", e.icon);
  }
  void operator()(const ev::Popups& e) const {
    w.field("width", e.main_width);
    w.field("height", e.main_height);
    w.field("list", e.list);
  }
  void operator()(const ui::PopupImage& e) const {
    w.field("id", e.id);
    w.field("url", e.url);
  }
  void operator()(const ev::ShownClosed&) const {}
  void operator()(const ev::ShownSize& e) const {
    w.field("width", e.width);
    w.field("height", e.height);
  }
  void operator()(const ev::Manageable& e) const { w.field("actions", e.names); }
  void operator()(const ev::ManageDone& e) const {
    w.field("id", e.id);
    w.field("ok", e.ok);
    w.field("reason", e.reason);
  }
  void operator()(const ev::ReconnectGrant& e) const {
    w.field("secret", e.secret);
    w.field("validSecs", e.valid_secs);
  }
  void operator()(const ui::ManageList& e) const {
    w.field("id", e.id);
    w.field("rows", e.rows);
  }
  void operator()(const ev::MicFailed&) const {}
  void operator()(const ev::Stats& e) const {
    w.field("bitrateKbps", e.bitrate_kbps);
    w.field("rttMs", e.rtt_ms);
  }
  void operator()(const ev::Throughput& e) const {
    w.field("receivedKbps", e.received_kbps);
    w.field("sentKbps", e.sent_kbps);
  }
  void operator()(const ev::VideoConfig& e) const {
    w.field("codec", e.codec);
    w.bytes_field("description", e.description);
    w.field("width", e.width);
    w.field("height", e.height);
  }
  void operator()(const ev::Cursor& e) const {
    w.field("x", e.x);
    w.field("y", e.y);
    w.field("visible", e.visible);
  }
  void operator()(const ev::CursorShape& e) const {
    w.field("id", std::to_string(e.shape.id));
    w.field("width", e.shape.width);
    w.field("height", e.shape.height);
    w.field("hotX", e.shape.hot_x);
    w.field("hotY", e.shape.hot_y);
    w.field("displayWidth", e.shape.display_width);
    w.bytes_field("rgba", e.shape.rgba);
  }
  void operator()(const ev::Displays& e) const { w.field("displays", e.list); }
  void operator()(const ev::HostAudioUnavailable&) const {}
  void operator()(const ev::ScreenUnavailable&) const {}
  void operator()(const ev::DirListing& e) const { w.record_fields(e.listing); }
  void operator()(const ui::Transfer& e) const {
    w.field("upload", e.upload);
    w.field("id", e.id);
    w.field("state", e.state);
    w.field("name", e.name);
    w.field("size", e.size);
    w.field("done", e.done);
    w.field("path", e.path);
    w.field("reason", e.reason);
  }
  void operator()(const ev::ClipboardOffer& e) const {
    w.record_fields(e.offer);
    w.field("promised", e.promised);
  }
  void operator()(const ui::ClipFilesView& e) const {
    w.field("direction", e.direction);
    w.field("ok", e.ok);
    w.field("reason", e.reason);
    w.field("count", e.count);
    w.field("paths", e.paths);
  }
  template <std::size_t N>
  void operator()(const ui::Reserved<N>&) const {}
  void operator()(const ev::Closed& e) const { w.field("reason", e.reason); }
};

template <typename Row, typename Wire, typename F>
std::vector<Row> convert_page_rows(std::vector<Wire> rows, F&& one) {
  std::vector<Row> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(one(std::move(r)));
  return out;
}

}  // namespace

std::string_view page_kind(std::size_t index) { return index < page_kinds.size() ? page_kinds[index] : ""; }

base::Result<std::string> page_body(const UiViewerEvent& event) {
  const std::string_view kind = page_kind(event.index());
  if (kind.empty()) return base::failf("page event {} is reserved and never sent", event.index());
  std::string out;
  out.reserve(128);
  BodyWriter w(out);
  w.open(kind);
  std::visit(KindFields{w}, event);
  w.close();
  if (w.fault()) return base::failf("page event \"{}\": {}", kind, *w.fault());
  return out;
}

ui::Transfer transfer_event(bool upload, const core::files::TransferUpdate& update) {
  namespace tu = core::files::transfer_update;
  ui::Transfer t;
  t.upload = upload;
  t.id = core::files::id_of(update);
  std::visit(
      [&](const auto& u) {
        using U = std::decay_t<decltype(u)>;
        if constexpr (std::is_same_v<U, tu::Started>) {
          t.state = "started";
          t.name = u.name;
          t.size = u.size;
        } else if constexpr (std::is_same_v<U, tu::Progress>) {
          t.state = "progress";
          t.done = u.done;
        } else if constexpr (std::is_same_v<U, tu::Finished>) {
          t.state = "finished";
          if (u.path) t.path = utf8_text(u.path->native());
        } else {
          t.state = "failed";
          t.reason = u.reason;
        }
      },
      update);
  return t;
}

std::vector<ui::HostWindow> page_windows(std::vector<proto::HostWindow> rows) {
  return convert_page_rows<ui::HostWindow>(std::move(rows), [](proto::HostWindow&& w) {
    return ui::HostWindow{w.id, std::move(w.app), std::move(w.title), icon_url(w.icon)};
  });
}

std::vector<ui::HostApp> page_apps(std::vector<proto::HostApp> rows) {
  return convert_page_rows<ui::HostApp>(std::move(rows), [](proto::HostApp&& a) {
    return ui::HostApp{a.id, std::move(a.name), icon_url(a.icon)};
  });
}

std::vector<ui::ManageRow> page_manage_rows(std::vector<proto::ManageRow> rows) {
  return convert_page_rows<ui::ManageRow>(std::move(rows), [](proto::ManageRow&& r) {
    return ui::ManageRow{std::move(r.key), std::move(r.name), std::move(r.detail)};
  });
}

ui::ClipFilesView clip_files_view(const core::viewer::ClipFilesResult& result) {
  ui::ClipFilesView v;
  v.direction = result.to_host ? "toHost" : "fromHost";
  v.ok = result.ok;
  v.reason = result.reason;
  v.count = result.count;
  v.paths.reserve(result.paths.size());
  for (const auto& p : result.paths) v.paths.push_back(utf8_text(p.native()));
  return v;
}

std::string data_url(std::string_view mime, std::span<const std::uint8_t> bytes) {
  return fmt::format("data:{};base64,{}", mime, proto::json_form::base64(bytes));
}

std::optional<std::string> icon_url(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  return data_url("image/png", bytes);
}

std::string preview_url(std::span<const std::uint8_t> bytes) {
  const bool png = bytes.size() >= 4 && bytes[0] == 0x89 && bytes[1] == 0x50 && bytes[2] == 0x4E && bytes[3] == 0x47;
  return data_url(png ? "image/png" : "image/jpeg", bytes);
}

std::string utf8_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_utf8<false>(out, bytes);
  return out;
}

}  // namespace app
