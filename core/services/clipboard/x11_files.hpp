// Copied files on the X11 clipboard: the program owns the CLIPBOARD selection itself and
// answers the targets file managers and editors ask for (the GNOME copied-files form, a URI
// list, and the paths as plain text), until another program takes the clipboard.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "base/thread.hpp"
#include "core/services/clipboard/clipboard_x11.hpp"

namespace core::x11_files {

// The "file://" URI of a path: bytes other than A-Z a-z 0-9 - . / _ ~ are written as %XX.
[[nodiscard]] std::string file_uri(const std::filesystem::path& path);

// The owner threads of the files one clipboard put there. Each serves until its selection is
// lost (a later put takes it too); the ended ones are joined at the next put, and the rest are
// stopped and joined when the owners go.
class Owners {
public:
  Owners() = default;
  ~Owners();
  Owners(const Owners&) = delete;
  Owners& operator=(const Owners&) = delete;

  // Offers the files on a new owner thread; true when that owner holds the clipboard within
  // 2 s. `display` names the X display; empty: the display named by DISPLAY.
  bool put(const std::vector<std::filesystem::path>& paths, const std::string& display = {});

private:
  struct Entry {
    std::shared_ptr<std::atomic<bool>> done;
    base::Thread thread;
  };
  base::Guarded<std::vector<Entry>> list_{"file owners"};
};

// The owner's work on its own connection to `display`: claims CLIPBOARD with a server
// timestamp, sends whether it holds it on `owned`, then serves until the selection is lost or
// `stop` is requested. An error when the connection or a request fails.
[[nodiscard]] base::Status serve(const std::vector<std::string>& uris, const std::string& text,
                                 clipboard::x11::Reply owned, std::stop_token stop = {},
                                 const std::string& display = {});

}  // namespace core::x11_files
