#include "core/services/manage/manage.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/services/files/files.hpp"

namespace core::manage {

namespace fs = std::filesystem;

std::vector<std::string> available(bool control, bool admin) {
  std::vector<std::string> out;
  if (!control) return out;
  std::vector<proto::ManageAction> actions;
  if (admin) actions.emplace_back(proto::ManageAction::Restart{});
  actions.emplace_back(proto::ManageAction::Processes{});
  actions.emplace_back(proto::ManageAction::Wake{});
  out = offered(actions);
  if (admin) out.emplace_back("kill");
  return out;
}

std::vector<std::string> offered(const std::vector<proto::ManageAction>& actions) {
  std::vector<std::string> out;
  out.reserve(actions.size());
  for (const auto& a : actions) out.emplace_back(a.group());
  return out;
}

bool permitted(const proto::ManageAction& action, const std::vector<std::string>& granted) {
  auto has = [&](std::string_view w) { return std::find(granted.begin(), granted.end(), w) != granted.end(); };
  if (!has(action.group())) return false;
  return !action.is<proto::ManageAction::Kill>() || has("kill");
}

base::Result<std::vector<proto::ManageRow>> installers() { return installers(files::downloads_dir()); }

base::Result<std::vector<proto::ManageRow>> installers(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::vector<proto::ManageRow>{};
  if (ec) return base::fail(base::Error(ec).context("list the download folder"));
  struct Found {
    std::int64_t mtime_ns;
    proto::ManageRow row;
  };
  std::vector<Found> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::fail(base::Error(ec).context("list the download folder"));
    const auto name = it->path().filename().native();
    if (!base::valid_utf8(name)) continue;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    std::string ext = name.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (ext != "msi" && ext != "exe" && ext != "inf") continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    const auto mb = ((size + 1023) / 1024 + 1023) / 1024;
    const std::int64_t mtime = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    found.push_back({mtime, {name, name, fmt::format("{} MB", mb)}});
  }
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.mtime_ns > b.mtime_ns; });
  std::vector<proto::ManageRow> rows;
  for (auto& f : found) rows.push_back(std::move(f.row));
  return rows;
}

}  // namespace core::manage
