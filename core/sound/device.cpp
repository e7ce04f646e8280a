#include "core/sound/device.hpp"

#include <algorithm>
#include <cctype>

#include "base/log.hpp"

namespace core::audio {

base::Guarded<std::optional<std::string>> OUTPUT_DEVICE("output");
std::atomic<std::uint64_t> OUTPUT_GENERATION{0};

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::optional<std::string> device_name(const Device& device) {
  auto d = device.description();
  if (!d) return std::nullopt;
  return d->name;
}

bool device_matches(const Device& device, std::string_view wanted) {
  auto d = device.description();
  if (!d) return false;
  return d->name == wanted || d->pcm == wanted;
}

std::optional<Device> input_device(const Host& host, const std::optional<std::string>& name) {
  if (name) {
    if (auto devices = host.devices()) {
      for (auto& d : *devices) {
        if (d.can_capture() && device_matches(d, *name)) return d;
      }
    }
    base::log::info("[audio] microphone {} not found, using the default", quoted(*name));
  }
  return host.default_input_device();
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool mentions_monitor(std::string_view s) { return lower(s).find("monitor") != std::string::npos; }

std::vector<std::string> list_names(bool capture) {
  std::vector<std::string> out;
  auto host = Host::default_host();
  if (!host) return out;
  auto devices = host->devices();
  if (!devices) return out;
  for (auto& d : *devices) {
    if (capture ? !d.can_capture() : !d.can_play()) continue;
    auto name = device_name(d);
    if (!name) continue;
    if (capture && *name == "Tessaline system sound") continue;
    if (std::find(out.begin(), out.end(), *name) != out.end()) continue;
    out.push_back(std::move(*name));
  }
  return out;
}

}  // namespace

std::optional<Device> monitor_device(const Host& host) {
  auto devices = host.devices();
  if (!devices) return std::nullopt;
  for (auto& d : *devices) {
    if (!d.can_capture()) continue;
    auto desc = d.description();
    if (!desc) continue;
    bool hit = mentions_monitor(desc->name) || mentions_monitor(desc->pcm) ||
               std::any_of(desc->lines.begin(), desc->lines.end(), mentions_monitor);
    if (hit) return d;
  }
  return std::nullopt;
}

std::vector<std::string> input_devices() { return list_names(true); }
std::vector<std::string> output_devices() { return list_names(false); }

void set_output_device(std::optional<std::string> name) {
  {
    auto lock = OUTPUT_DEVICE.lock();
    *lock = std::move(name);
  }
  OUTPUT_GENERATION.fetch_add(1);
}

}  // namespace core::audio
