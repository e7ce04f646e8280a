// The links handed to the program, parsed as the URL Standard (WHATWG) parses a URL of a scheme
// that is not one of its special ones (http, file, …): the scheme lower-cased, the host kept as
// written (percent-encoded where it must be), tabs and line breaks dropped anywhere, blanks and
// control characters cut at both ends, and the path's "." and ".." segments resolved. Every
// scheme is read this way: only our own scheme's links are acted on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace app::links {

struct Url {
  std::string scheme;  // lower case
  std::string username, password;
  // None for a link without an authority ("tessaline:x"); "" for an empty one ("tessaline:///x").
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  // As the standard serialises it: "/a/b" (segments percent-encoded), "" for none, or the
  // opaque path of a link without an authority.
  std::string path;
  std::optional<std::string> query, fragment;
};

// The link, or none when the standard's parser fails on it (no scheme, a bad port, a forbidden
// character in the host, credentials or a port without a host).
[[nodiscard]] std::optional<Url> parse_url(std::string_view input);

}  // namespace app::links
