// "account.json": the account store on disk, and the program's reads and writes of it.
//
// The file is one JSON object, two spaces per level, one key per line, in the order of
// `Stored`'s fields, absent values as null, private to the user (0600). A file that is missing,
// unreadable or not exactly such an object (a key given twice, trailing text, a known key of the
// wrong type) loads as the signed-out defaults and is replaced by the next save. Keys the
// program does not know are skipped, and are gone after that save.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "app/account/stored.hpp"
#include "base/error.hpp"

namespace app {
struct AppState;
namespace shell {
class Application;
}
}  // namespace app

namespace app::account {

// The store in `path`; the defaults when it cannot be used. Never fails, logs nothing.
[[nodiscard]] Stored load(const std::filesystem::path& path);
// The file's text for `stored`.
[[nodiscard]] std::string to_text(const Stored& stored);
// Writes `stored` to `path` as a whole new private file.
[[nodiscard]] base::Status save(const std::filesystem::path& path, const Stored& stored);

// Writes the current store (a copy taken under "account lock", one writer at a time under
// "account save lock") and sends "account-changed" to the pages, even when the write failed
// ("[account] cannot save: …" in the log).
void save_account(shell::Application& app, AppState& state);
// A copy of the token, or "signed_out".
[[nodiscard]] base::Result<std::string> account_token(AppState& state);
// {"signedIn", "email"} as the pages read it.
[[nodiscard]] nlohmann::ordered_json account_view(AppState& state);

}  // namespace app::account
