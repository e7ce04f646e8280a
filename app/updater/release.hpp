// What the release server offers: semantic versions and the release record of the update
// manifest ("/release/latest/update-{target}-{arch}.json").
//
// The manifest is a JSON object {"version", "url", "size", "signature"}: the version on offer,
// the HTTPS address of its package, the package's size in bytes and the package's minisign
// signature (the text of a ".minisig" file). A manifest over 64 KiB is refused unread; a
// package is never larger than 512 MiB.
#pragma once

#include <compare>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace app::updater {

inline constexpr std::size_t max_manifest = 64u << 10;
inline constexpr std::uint64_t max_package = 512ull << 20;

// MAJOR.MINOR.PATCH with an optional pre-release ("-rc.1") and build ("+abc") part; build
// parts do not take part in the order.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers; empty: a release
  std::string build;

  static base::Result<Version> parse(std::string_view text);
  [[nodiscard]] std::string text() const;

  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

struct Release {
  std::string version;  // as the manifest gives it
  Version parsed;
  std::string url;        // https:// only
  std::uint64_t size = 0;  // 1 .. max_package
  std::string signature;  // minisign signature text
};

// Reads a manifest body; fails with "manifest: {why}".
[[nodiscard]] base::Result<Release> parse_manifest(std::string_view body);

// The release in `body` when it is newer than `current`; nothing when it is not; the failure of
// either version or of the manifest otherwise.
[[nodiscard]] base::Result<std::optional<Release>> newer_release(std::string_view body, std::string_view current);

// The endpoint with "{{target}}" and "{{arch}}" filled in: "linux" and "x86_64".
[[nodiscard]] std::string endpoint_for(std::string_view endpoint);

// The trusted comment a package of `version` must carry: "tessaline {version} linux-x86_64".
[[nodiscard]] std::string trusted_comment_for(std::string_view version);

}  // namespace app::updater
