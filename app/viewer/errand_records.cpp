#include "app/viewer/errand_records.hpp"

#include <cstddef>
#include <utility>

#include <fmt/format.h>

namespace app {

using nlohmann::json;

namespace {

// The members of one variant: by name from an object, by position from an array.
class ErrandMembers {
public:
  ErrandMembers(const json& v, std::size_t count) : v_(v), count_(count) {}

  template <typename T>
  base::Result<T> get(std::size_t position, std::string_view name) const {
    const json* m = nullptr;
    if (v_.is_array()) {
      m = &v_[position + 1];
    } else {
      const auto it = v_.find(name);
      if (it == v_.end()) return base::failf("missing field `{}`", name);
      m = &*it;
    }
    auto r = read<T>(*m);
    if (!r) return base::fail(std::move(r.error()).context(fmt::format("field `{}`", name)));
    return r;
  }
  // An array form must carry exactly the variant's members.
  [[nodiscard]] base::Status shape() const {
    if (v_.is_array() && v_.size() != count_ + 1)
      return base::failf("invalid length {}, expected {} elements", v_.size(), count_ + 1);
    return {};
  }

private:
  template <typename T>
  static base::Result<T> read(const json& m) {
    if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      if (!m.is_array()) return base::failf("invalid type: expected a sequence, got {}", m.type_name());
      std::vector<std::string> out;
      for (const auto& e : m) {
        TL_TAKE(s, proto::json_form::read_scalar<std::string>(e));
        out.push_back(std::move(s));
      }
      return out;
    } else {
      return proto::json_form::read_scalar<T>(m);
    }
  }

  const json& v_;
  std::size_t count_;
};

template <typename T>
struct ErrandKind;
#define TL_ERRAND_KIND(T, NAME, COUNT, ...)                                        \
  template <>                                                                      \
  struct ErrandKind<ui_errand::T> {                                                \
    using R = ui_errand::T;                                                        \
    static constexpr std::string_view name = NAME;                                 \
    static constexpr std::size_t count = COUNT;                                    \
    static base::Result<R> read([[maybe_unused]] const ErrandMembers& m) { __VA_ARGS__ } \
  };

TL_ERRAND_KIND(Screenshot, "screenshot", 0, return R{};)
TL_ERRAND_KIND(Running, "running", 0, return R{};)
TL_ERRAND_KIND(Installed, "installed", 0, return R{};)
TL_ERRAND_KIND(Quit, "quit", 1, {
  TL_TAKE(pid, m.get<std::uint32_t>(0, "pid"));
  return R{pid};
})
TL_ERRAND_KIND(Open, "open", 1, {
  TL_TAKE(id, m.get<std::uint32_t>(0, "id"));
  return R{id};
})
TL_ERRAND_KIND(Power, "power", 1, {
  TL_TAKE(action, m.get<std::string>(0, "action"));
  return R{std::move(action)};
})
TL_ERRAND_KIND(Health, "health", 0, return R{};)
TL_ERRAND_KIND(ListDir, "listDir", 1, {
  TL_TAKE(path, m.get<std::string>(0, "path"));
  return R{std::move(path)};
})
TL_ERRAND_KIND(Delete, "delete", 1, {
  TL_TAKE(path, m.get<std::string>(0, "path"));
  return R{std::move(path)};
})
TL_ERRAND_KIND(MakeDir, "makeDir", 1, {
  TL_TAKE(path, m.get<std::string>(0, "path"));
  return R{std::move(path)};
})
TL_ERRAND_KIND(Programs, "programs", 0, return R{};)
TL_ERRAND_KIND(Uninstall, "uninstall", 1, {
  TL_TAKE(key, m.get<std::string>(0, "key"));
  return R{std::move(key)};
})
TL_ERRAND_KIND(Upgrades, "upgrades", 0, return R{};)
TL_ERRAND_KIND(Upgrade, "upgrade", 1, {
  TL_TAKE(keys, m.get<std::vector<std::string>>(0, "keys"));
  return R{std::move(keys)};
})
TL_ERRAND_KIND(SystemUpdates, "systemUpdates", 0, return R{};)
TL_ERRAND_KIND(SystemUpdate, "systemUpdate", 2, {
  TL_TAKE(keys, m.get<std::vector<std::string>>(0, "keys"));
  TL_TAKE(restart, m.get<bool>(1, "restart"));
  return R{std::move(keys), restart};
})
TL_ERRAND_KIND(Packages, "packages", 1, {
  TL_TAKE(ids, m.get<std::vector<std::string>>(0, "ids"));
  return R{std::move(ids)};
})
TL_ERRAND_KIND(InstallFile, "install", 1, {
  TL_TAKE(file, m.get<std::string>(0, "file"));
  return R{std::move(file)};
})
TL_ERRAND_KIND(PutFile, "put", 2, {
  TL_TAKE(file, m.get<std::string>(0, "file"));
  TL_TAKE(dir, m.get<std::string>(1, "dir"));
  return R{std::move(file), std::move(dir)};
})
TL_ERRAND_KIND(FetchFile, "fetch", 1, {
  TL_TAKE(path, m.get<std::string>(0, "path"));
  return R{std::move(path)};
})
#undef TL_ERRAND_KIND

// Reads the variant of `Variant` that the value's kind names.
template <typename Variant, std::size_t I = 0>
base::Result<Variant> read_kind_from(std::string_view kind, const json& v) {
  if constexpr (I == std::variant_size_v<Variant>) {
    std::string expected;
    [&]<std::size_t... J>(std::index_sequence<J...>) {
      ((expected += (J ? ", `" : "`") + std::string(ErrandKind<std::variant_alternative_t<J, Variant>>::name) + "`"),
       ...);
    }(std::make_index_sequence<std::variant_size_v<Variant>>{});
    return base::failf("unknown variant `{}`, expected one of {}", kind, expected);
  } else {
    using T = std::variant_alternative_t<I, Variant>;
    if (kind != ErrandKind<T>::name) return read_kind_from<Variant, I + 1>(kind, v);
    const ErrandMembers m(v, ErrandKind<T>::count);
    if (auto s = m.shape(); !s) return base::fail(std::move(s.error()));
    TL_TAKE(r, ErrandKind<T>::read(m));
    return Variant(std::in_place_index<I>, std::move(r));
  }
}

template <typename Variant>
base::Result<Variant> read_errand_record(const json& v) {
  const json* kind = nullptr;
  if (v.is_object()) {
    const auto it = v.find("kind");
    if (it == v.end()) return base::fail("missing field `kind`");
    kind = &*it;
  } else if (v.is_array()) {
    if (v.empty()) return base::fail("invalid length 0, expected the kind first");
    kind = &v[0];
  } else {
    return base::failf("invalid type: {}, expected an object or an array", v.type_name());
  }
  if (!kind->is_string()) return base::failf("invalid type: {}, expected the kind as a string", kind->type_name());
  return read_kind_from<Variant>(kind->get_ref<const std::string&>(), v);
}

}  // namespace

base::Result<UiErrandAsk> read_errand_ask(const json& v) { return read_errand_record<UiErrandAsk>(v); }
base::Result<UiErrandTransfer> read_errand_transfer(const json& v) { return read_errand_record<UiErrandTransfer>(v); }

}  // namespace app
