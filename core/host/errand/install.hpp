// Files a viewer sends to the host on an errand: a put into a folder, or an installer that the
// host installs. An `Upload` receives the announced bytes into a hidden part file and, once all
// of them arrived, either moves it to a free name in the target folder or installs it. Dropped
// before that, it removes what it wrote.
//
// Installers are told apart by their extension (and an ".exe" by the text in its first 4 MiB).
// On this platform only AppImage files are installed, into $HOME/Applications.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "proto/session_records.hpp"

namespace core::install {

enum class Kind { Msi, Inno, Nsis, Exe, Dmg, Zip, Pkg, AppImage, Unknown };
[[nodiscard]] std::string_view name(Kind k);

// The kind of the installer `file_name`, looking into `head` only for an ".exe".
[[nodiscard]] Kind kind(std::string_view file_name, std::span<const std::uint8_t> head);

// Installs the file at `path`: success, or a failure whose text is "wrong_system" or
// "install_failed" (logged). Blocking.
[[nodiscard]] base::Status run(const std::filesystem::path& path, Kind k);

// The folder that holds installers while they arrive: "tessaline-installers" in the system's
// temporary folder.
[[nodiscard]] std::filesystem::path installers_root();

}  // namespace core::install

namespace core::errand {

inline constexpr std::uint64_t max_file_size = 4'294'967'296;  // 4 GiB
inline constexpr std::size_t head_limit = 4'194'304;            // 4 MiB

class Upload {
public:
  // An installer upload that writes and installs on the blocking pool `pool`; the error's text
  // is the reason code ("too_big", "not_an_installer", "not_saved").
  static base::Task<base::Result<Upload>> start(asio::any_io_executor pool, std::string name, std::uint64_t size);
  // A put into `folder` (the downloads folder when empty) that writes on `pool`; the error's
  // text is "too_big", "not_found" or "not_saved".
  static base::Task<base::Result<Upload>> to(asio::any_io_executor pool, std::string folder, std::string name,
                                             std::uint64_t size);

  Upload(Upload&&) noexcept;
  Upload& operator=(Upload&&) noexcept;
  ~Upload();  // removes the part file and the installer's folder unless the upload was kept

  // Writes at most the bytes still expected; the rest of `chunk` is dropped. Flushes once the
  // last byte is written.
  base::Task<base::Status> write(std::span<const std::uint8_t> chunk);
  [[nodiscard]] std::uint64_t left() const;
  [[nodiscard]] const std::filesystem::path& part() const;
  [[nodiscard]] const std::optional<std::filesystem::path>& token_dir() const;

  // Saves or installs what arrived and answers the errand's outcome. The upload is spent.
  static base::Task<proto::ErrandReply::Done> finish(Upload up);

  struct State;

private:
  explicit Upload(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace core::errand
