// Copied files on the X11 clipboard: the program owns the CLIPBOARD selection itself and
// answers the targets file managers and editors ask for (the GNOME copied-files form, a URI
// list, and the paths as plain text), until another program takes the clipboard.
#pragma once

#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "core/services/clipboard/clipboard_x11.hpp"

namespace core::x11_files {

// The "file://" URI of a path: bytes other than A-Z a-z 0-9 - . / _ ~ are written as %XX.
[[nodiscard]] std::string file_uri(const std::filesystem::path& path);

// Offers the files on a new owner thread; true when that owner holds the clipboard within 2 s.
// The owner keeps serving until the selection is lost (a later put takes it too). `display`
// names the X display; empty: the display named by DISPLAY.
bool put(const std::vector<std::filesystem::path>& paths, const std::string& display = {});

// The owner's work on its own connection to `display`: claims CLIPBOARD with a server
// timestamp, sends whether it holds it on `owned`, then serves until the selection is lost or
// `stop` is requested. An error when the connection or a request fails.
[[nodiscard]] base::Status serve(const std::vector<std::string>& uris, const std::string& text,
                                 clipboard::x11::Reply owned, std::stop_token stop = {},
                                 const std::string& display = {});

}  // namespace core::x11_files
