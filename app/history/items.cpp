#include "app/history/items.hpp"

namespace app::history {

namespace {

using Json = nlohmann::json;

std::string direction_text(Direction d) { return d == Direction::incoming ? "incoming" : "outgoing"; }

Json permissions_json(const std::optional<proto::Permissions>& p) {
  if (!p) return nullptr;
  return Json{{"control", p->control}, {"download", p->download},     {"upload", p->upload},
              {"sound", p->sound},     {"microphone", p->microphone}, {"admin", p->admin}};
}

Json files_json(const std::vector<FileItem>& files) {
  Json out = Json::array();
  for (const auto& f : files) out.push_back(Json{{"name", f.name}, {"size", f.size}, {"sent", f.sent}});
  return out;
}

Json events_json(const std::vector<Event>& events) {
  Json out = Json::array();
  for (const auto& e : events) {
    Json item{{"at", e.at}, {"kind", e.kind}};
    if (!e.detail.is_null()) item["detail"] = e.detail;
    out.push_back(std::move(item));
  }
  return out;
}

template <typename Take>
List pick(const List& list, Take&& take) {
  List out;
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    if (take(*it)) out.push_back(*it);
  return out;
}

}  // namespace

List to_share(const List& list, std::string_view account, std::uint64_t since) {
  return pick(list, [&](const Entry& e) {
    return !e.shared && e.share_to && *e.share_to == account && e.ended && *e.ended >= since;
  });
}

List to_audit(const List& list, std::string_view account) {
  return pick(list, [&](const Entry& e) { return !e.audited && e.audit_to && *e.audit_to == account && e.ended; });
}

Json share_item(const Entry& e) {
  return Json{{"id", e.id},
              {"direction", direction_text(e.direction)},
              {"peerId", e.peer_id},
              {"peerName", e.peer_name},
              {"started", e.started},
              {"ended", e.ended ? Json(*e.ended) : Json(nullptr)},
              {"endReason", e.end_reason ? Json(*e.end_reason) : Json(nullptr)},
              {"permissions", permissions_json(e.permissions)},
              {"unattended", e.unattended},
              {"files", files_json(e.files)}};
}

Json audit_item(const Entry& e) {
  return Json{{"entryId", e.id},
              {"direction", direction_text(e.direction)},
              {"peerId", e.peer_id},
              {"peerName", first_chars(e.peer_name, audit_text_chars)},
              {"started", e.started},
              {"ended", e.ended.value_or(e.started)},
              {"endReason", e.end_reason ? Json(first_chars(*e.end_reason, audit_text_chars)) : Json(nullptr)},
              {"unattended", e.unattended},
              {"permissions", permissions_json(e.permissions)},
              {"files", files_json(e.files)},
              {"events", events_json(e.events)}};
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A character begins at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) {
      if (count == n) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

std::string compact(const nlohmann::json& body) {
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace app::history
