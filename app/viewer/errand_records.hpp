// The errand records as the pages write and read them, and their wire forms.
//
// An ask and a transfer are read from an object whose "kind" names the variant (its members by
// name, others ignored) or from an array [kind, members in order]; a reply is written "kind"
// first, then its members, nullable ones always written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "proto/session_records.hpp"

namespace app {

namespace ui_errand {
struct Screenshot {};
struct Running {};
struct Installed {};
struct Quit {
  std::uint32_t pid = 0;
};
struct Open {
  std::uint32_t id = 0;
};
struct Power {
  std::string action;
};
struct Health {};
struct ListDir {
  std::string path;
};
struct Delete {
  std::string path;
};
struct MakeDir {
  std::string path;
};
struct Programs {};
struct Uninstall {
  std::string key;
};
struct Upgrades {};
struct Upgrade {
  std::vector<std::string> keys;
};
struct SystemUpdates {};
struct SystemUpdate {
  std::vector<std::string> keys;
  bool restart = false;
};
struct Packages {
  std::vector<std::string> ids;
};

struct InstallFile {
  std::string file;
};
struct PutFile {
  std::string file;
  std::string dir;
};
struct FetchFile {
  std::string path;
};
}  // namespace ui_errand

using UiErrandAsk =
    std::variant<ui_errand::Screenshot, ui_errand::Running, ui_errand::Installed, ui_errand::Quit, ui_errand::Open,
                 ui_errand::Power, ui_errand::Health, ui_errand::ListDir, ui_errand::Delete, ui_errand::MakeDir,
                 ui_errand::Programs, ui_errand::Uninstall, ui_errand::Upgrades, ui_errand::Upgrade,
                 ui_errand::SystemUpdates, ui_errand::SystemUpdate, ui_errand::Packages>;
using UiErrandTransfer = std::variant<ui_errand::InstallFile, ui_errand::PutFile, ui_errand::FetchFile>;
// A reply as the page receives it.
using UiErrandReply = nlohmann::ordered_json;

// The readers of the page records; the error is the reader's message.
[[nodiscard]] base::Result<UiErrandAsk> read_errand_ask(const nlohmann::json& v);
[[nodiscard]] base::Result<UiErrandTransfer> read_errand_transfer(const nlohmann::json& v);

// The wire ask of a page ask; none for a power action other than "restart", "shutdown", "sleep".
[[nodiscard]] std::optional<proto::ErrandAsk> errand_ask(UiErrandAsk ask);
// The page reply of a wire reply; a fetch's own pieces become a failed "done" ("unexpected").
[[nodiscard]] UiErrandReply errand_reply(proto::ErrandReply reply);

// The local name of a fetched host file: its last component (either slash separating), made
// safe; "invalid_path" when it has none.
[[nodiscard]] base::Result<std::string> fetch_name(std::string_view host_path);

}  // namespace app
