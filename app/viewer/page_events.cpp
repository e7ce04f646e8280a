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

// The page form of the event type E: its "kind" and how its fields are written, in order. There
// is no general one: an event type of UiViewerEvent without its own form does not compile.
template <typename E>
struct PageForm;

// The reserved places: no kind, never written.
template <std::size_t N>
struct PageForm<ui::Reserved<N>> {
  static constexpr std::string_view kind{};
};

struct PageNoFields {
  static void fields(BodyWriter&, const auto&) {}
};

template <> struct PageForm<ev::AwaitingApproval> : PageNoFields {
  static constexpr std::string_view kind = "awaitingApproval";
};
template <> struct PageForm<ev::Permissions> {
  static constexpr std::string_view kind = "permissions";
  static void fields(BodyWriter& w, const ev::Permissions& e) { w.field("permissions", e.perms); }
};
template <> struct PageForm<ui::Hello> {
  static constexpr std::string_view kind = "hello";
  static void fields(BodyWriter& w, const ui::Hello& e) {
    w.field("hostName", e.host_name);
    w.field("os", e.os);
    w.field("fingerprint", e.fingerprint);
    w.field("historyStarted", e.history_started);
  }
};
template <> struct PageForm<ev::HostVersion> {
  static constexpr std::string_view kind = "hostVersion";
  static void fields(BodyWriter& w, const ev::HostVersion& e) { w.field("version", e.version); }
};
template <> struct PageForm<ev::Chat> {
  static constexpr std::string_view kind = "chat";
  static void fields(BodyWriter& w, const ev::Chat& e) { w.field("text", e.text); }
};
template <> struct PageForm<ui::WakeAddresses> {
  static constexpr std::string_view kind = "wakeAddresses";
  static void fields(BodyWriter& w, const ui::WakeAddresses& e) { w.field("macs", e.macs); }
};
template <> struct PageForm<ev::PrivacyOff> : PageNoFields {
  static constexpr std::string_view kind = "privacyOff";
};
template <> struct PageForm<ev::PrivacyLost> : PageNoFields {
  static constexpr std::string_view kind = "privacyLost";
};
template <> struct PageForm<ev::PrintAsk> {
  static constexpr std::string_view kind = "printAsk";
  static void fields(BodyWriter& w, const ev::PrintAsk& e) { w.field("name", e.name); }
};
template <> struct PageForm<ev::Printing> {
  static constexpr std::string_view kind = "printing";
  static void fields(BodyWriter& w, const ev::Printing& e) { w.field("name", e.name); }
};
template <> struct PageForm<ev::Printed> {
  static constexpr std::string_view kind = "printed";
  static void fields(BodyWriter& w, const ev::Printed& e) {
    w.field("name", e.name);
    w.field("error", e.error);
  }
};
template <> struct PageForm<ev::Capture> {
  static constexpr std::string_view kind = "capture";
  static void fields(BodyWriter& w, const ev::Capture& e) { w.field("allowed", e.allowed); }
};
template <> struct PageForm<ev::TextFocus> {
  static constexpr std::string_view kind = "textFocus";
  static void fields(BodyWriter& w, const ev::TextFocus& e) {
    std::string field = "none";
    switch (e.field) {
      case proto::TextField::None: field = "none"; break;
      case proto::TextField::Text: field = "text"; break;
      case proto::TextField::Secret: field = "secret"; break;
      case proto::TextField::Number: field = "number"; break;
    }
    w.field("field", field);
  }
};
template <> struct PageForm<ev::DeviceScreen> {
  static constexpr std::string_view kind = "deviceScreen";
  static void fields(BodyWriter& w, const ev::DeviceScreen& e) { w.field("on", e.on); }
};
template <> struct PageForm<ev::DeviceScreenRefused> {
  static constexpr std::string_view kind = "deviceScreenRefused";
  static void fields(BodyWriter& w, const ev::DeviceScreenRefused& e) { w.field("reason", e.reason); }
};
template <> struct PageForm<ui::Windows> {
  static constexpr std::string_view kind = "windows";
  static void fields(BodyWriter& w, const ui::Windows& e) { w.field("windows", e.windows); }
};
template <> struct PageForm<ui::WindowPreview> {
  static constexpr std::string_view kind = "windowPreview";
  static void fields(BodyWriter& w, const ui::WindowPreview& e) {
    w.field("id", e.id);
    w.field("url", e.url);
  }
};
template <> struct PageForm<ui::Apps> {
  static constexpr std::string_view kind = "apps";
  static void fields(BodyWriter& w, const ui::Apps& e) { w.field("apps", e.apps); }
};
template <> struct PageForm<ui::ShownApp> {
  static constexpr std::string_view kind = "shownApp";
  static void fields(BodyWriter& w, const ui::ShownApp& e) {
    w.field("app", e.app);
    w.field("title", e.title);
    w.field("icon", e.icon);
  }
};
template <> struct PageForm<ev::Popups> {
  static constexpr std::string_view kind = "popups";
  static void fields(BodyWriter& w, const ev::Popups& e) {
    w.field("width", e.main_width);
    w.field("height", e.main_height);
    w.field("list", e.list);
  }
};
template <> struct PageForm<ui::PopupImage> {
  static constexpr std::string_view kind = "popupImage";
  static void fields(BodyWriter& w, const ui::PopupImage& e) {
    w.field("id", e.id);
    w.field("url", e.url);
  }
};
template <> struct PageForm<ev::ShownClosed> : PageNoFields {
  static constexpr std::string_view kind = "shownClosed";
};
template <> struct PageForm<ev::ShownSize> {
  static constexpr std::string_view kind = "shownSize";
  static void fields(BodyWriter& w, const ev::ShownSize& e) {
    w.field("width", e.width);
    w.field("height", e.height);
  }
};
template <> struct PageForm<ev::Manageable> {
  static constexpr std::string_view kind = "manageable";
  static void fields(BodyWriter& w, const ev::Manageable& e) { w.field("actions", e.names); }
};
template <> struct PageForm<ev::ManageDone> {
  static constexpr std::string_view kind = "manageDone";
  static void fields(BodyWriter& w, const ev::ManageDone& e) {
    w.field("id", e.id);
    w.field("ok", e.ok);
    w.field("reason", e.reason);
  }
};
template <> struct PageForm<ev::ReconnectGrant> {
  static constexpr std::string_view kind = "reconnectGrant";
  static void fields(BodyWriter& w, const ev::ReconnectGrant& e) {
    w.field("secret", e.secret);
    w.field("validSecs", e.valid_secs);
  }
};
template <> struct PageForm<ui::ManageList> {
  static constexpr std::string_view kind = "manageList";
  static void fields(BodyWriter& w, const ui::ManageList& e) {
    w.field("id", e.id);
    w.field("rows", e.rows);
  }
};
template <> struct PageForm<ev::MicFailed> : PageNoFields {
  static constexpr std::string_view kind = "micFailed";
};
template <> struct PageForm<ev::Stats> {
  static constexpr std::string_view kind = "stats";
  static void fields(BodyWriter& w, const ev::Stats& e) {
    w.field("bitrateKbps", e.bitrate_kbps);
    w.field("rttMs", e.rtt_ms);
  }
};
template <> struct PageForm<ev::Throughput> {
  static constexpr std::string_view kind = "throughput";
  static void fields(BodyWriter& w, const ev::Throughput& e) {
    w.field("receivedKbps", e.received_kbps);
    w.field("sentKbps", e.sent_kbps);
  }
};
template <> struct PageForm<ev::VideoConfig> {
  static constexpr std::string_view kind = "videoConfig";
  static void fields(BodyWriter& w, const ev::VideoConfig& e) {
    w.field("codec", e.codec);
    w.bytes_field("description", e.description);
    w.field("width", e.width);
    w.field("height", e.height);
  }
};
template <> struct PageForm<ev::Cursor> {
  static constexpr std::string_view kind = "cursor";
  static void fields(BodyWriter& w, const ev::Cursor& e) {
    w.field("x", e.x);
    w.field("y", e.y);
    w.field("visible", e.visible);
  }
};
template <> struct PageForm<ev::CursorShape> {
  static constexpr std::string_view kind = "cursorShape";
  static void fields(BodyWriter& w, const ev::CursorShape& e) {
    w.field("id", std::to_string(e.shape.id));
    w.field("width", e.shape.width);
    w.field("height", e.shape.height);
    w.field("hotX", e.shape.hot_x);
    w.field("hotY", e.shape.hot_y);
    w.field("displayWidth", e.shape.display_width);
    w.bytes_field("rgba", e.shape.rgba);
  }
};
template <> struct PageForm<ev::Displays> {
  static constexpr std::string_view kind = "displays";
  static void fields(BodyWriter& w, const ev::Displays& e) { w.field("displays", e.list); }
};
template <> struct PageForm<ev::HostAudioUnavailable> : PageNoFields {
  static constexpr std::string_view kind = "hostAudioUnavailable";
};
template <> struct PageForm<ev::ScreenUnavailable> : PageNoFields {
  static constexpr std::string_view kind = "screenUnavailable";
};
template <> struct PageForm<ev::DirListing> {
  static constexpr std::string_view kind = "dirListing";
  static void fields(BodyWriter& w, const ev::DirListing& e) { w.record_fields(e.listing); }
};
template <> struct PageForm<ui::Transfer> {
  static constexpr std::string_view kind = "transfer";
  static void fields(BodyWriter& w, const ui::Transfer& e) {
    w.field("upload", e.upload);
    w.field("id", e.id);
    w.field("state", e.state);
    w.field("name", e.name);
    w.field("size", e.size);
    w.field("done", e.done);
    w.field("path", e.path);
    w.field("reason", e.reason);
  }
};
template <> struct PageForm<ev::ClipboardOffer> {
  static constexpr std::string_view kind = "clipboardOffer";
  static void fields(BodyWriter& w, const ev::ClipboardOffer& e) {
    w.record_fields(e.offer);
    w.field("promised", e.promised);
  }
};
template <> struct PageForm<ui::ClipFilesView> {
  static constexpr std::string_view kind = "clipboardFilesResult";
  static void fields(BodyWriter& w, const ui::ClipFilesView& e) {
    w.field("direction", e.direction);
    w.field("ok", e.ok);
    w.field("reason", e.reason);
    w.field("count", e.count);
    w.field("paths", e.paths);
  }
};
template <> struct PageForm<ev::Closed> {
  static constexpr std::string_view kind = "closed";
  static void fields(BodyWriter& w, const ev::Closed& e) { w.field("reason", e.reason); }
};

template <typename E>
inline constexpr bool page_reserved = false;
template <std::size_t N>
inline constexpr bool page_reserved<ui::Reserved<N>> = true;

inline constexpr std::size_t page_kind_count = std::variant_size_v<UiViewerEvent>;

// The "kind" of each place of UiViewerEvent, taken from the forms.
constexpr std::array<std::string_view, page_kind_count> page_kinds =
    []<std::size_t... I>(std::index_sequence<I...>) {
      return std::array<std::string_view, page_kind_count>{
          PageForm<std::variant_alternative_t<I, UiViewerEvent>>::kind...};
    }(std::make_index_sequence<page_kind_count>{});

// Every place but the reserved ones has a kind, and no two share one.
constexpr bool page_kinds_sound() {
  constexpr std::array<bool, page_kind_count> reserved = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<bool, page_kind_count>{page_reserved<std::variant_alternative_t<I, UiViewerEvent>>...};
  }(std::make_index_sequence<page_kind_count>{});
  for (std::size_t i = 0; i < page_kind_count; ++i) {
    if (page_kinds[i].empty() != reserved[i]) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (!page_kinds[i].empty() && page_kinds[i] == page_kinds[j]) return false;
  }
  return true;
}
static_assert(page_kinds_sound(), "each page event needs a kind of its own");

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
  std::visit(
      [&w]<typename E>(const E& e) {
        if constexpr (!page_reserved<E>) PageForm<E>::fields(w, e);
      },
      event);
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
