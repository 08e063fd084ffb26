#include "internal/protocol/por.h"

#include <mutex>

#include "internal/base/log.h"

namespace velk::protocol {
namespace {

template <class... F>
struct overload : F... {
  using F::operator()...;
};
template <class... F>
overload(F...) -> overload<F...>;

// The references a document carries itself, and the specification it serves.
void intrinsicRefs(const Object& o, std::vector<std::string>& refs, std::string& semantic) {
  auto add = [&](const std::string& cid) {
    if (!ValidCIDText(cid)) return;
    for (const auto& r : refs)
      if (r == cid) return;
    refs.push_back(cid);
  };
  if (const auto* c = std::get_if<ccp::Contract>(&o)) {
    add(c->TaskRef.CID);
    if (ValidCIDText(c->TaskRef.CID)) semantic = c->TaskRef.CID;
  } else if (const auto* t = std::get_if<ets::Template>(&o)) {
    if (t->TaskRef) {
      add(t->TaskRef->CID);
      if (ValidCIDText(t->TaskRef->CID)) semantic = t->TaskRef->CID;
    }
    for (const auto& s : t->Steps)
      if (s.TaskRef && refs.size() < kMaxRefs) add(s.TaskRef->CID);
  }
}

}  // namespace

ordered_json ObjectJSON(const Object& o) {
  return std::visit(overload{[](const ProtocolObject& p) { return ordered_json(p); },
                             [](const ordered_json& j) { return j; },
                             [](const auto& doc) { return doc.MarshalJSON(); }},
                    o);
}

std::pair<std::string, std::string> parseKey(std::string_view key) {
  size_t colon = key.find(':');
  if (colon == std::string_view::npos) return {std::string(key), ""};
  return {std::string(key.substr(0, colon)), std::string(key.substr(colon + 1))};
}

POR::POR(ObjectStore* store) : store_(store) {
  if (store_) warmCache();
}

void POR::warmCache() {
  std::vector<ProtocolObject> rows;
  try {
    rows = store_->ListProtocolObjects();
  } catch (const std::exception& e) {
    log::Linef("[por] warm cache error: {}", e.what());
    return;
  }
  for (auto& r : rows) {
    std::string key = r.ObjType + ":" + r.CID;
    put(key, std::make_shared<const Object>(std::move(r)));
  }
  if (!rows.empty()) log::Linef("[por] warmed cache with {} protocol objects", rows.size());
}

void POR::put(const std::string& key, ObjectPtr value) {
  std::unique_lock lock(mu_);
  cache_[key] = std::move(value);
}

void POR::persist(const std::string& key, const Object& value, ProtocolObject row) {
  try {
    row.PayloadJSON = ObjectJSON(value).dump();
  } catch (const std::exception& e) {
    log::Linef("[por] marshal error for {}: {}", key, e.what());
    throw Error::Wrap("por marshal", e);
  }
  try {
    store_->PutProtocolObject(std::move(row));
  } catch (const std::exception& e) {
    log::Linef("[por] persist error for {}: {}", key, e.what());
    throw;
  }
}

void POR::Store(const std::string& key, Object value) {
  auto [type, cid] = parseKey(key);
  auto ptr = std::make_shared<const Object>(std::move(value));
  if (store_ && !cid.empty()) {
    ProtocolObject row{.CID = cid, .ObjType = type};
    std::vector<std::string> refs;
    intrinsicRefs(*ptr, refs, row.SemanticID);
    if (!refs.empty()) row.Refs = json(refs).dump();
    persist(key, *ptr, std::move(row));
  }
  put(key, std::move(ptr));
}

void POR::StoreWithMeta(const std::string& key, std::optional<Object> value,
                        const std::string& task_id, const std::string& semantic_id,
                        const std::string& author, const std::vector<std::string>& refs) {
  auto [type, cid] = parseKey(key);
  ProtocolObject row{
      .CID = cid, .ObjType = type, .TaskID = task_id, .SemanticID = semantic_id, .Author = author};
  std::vector<std::string> all = refs;
  if (!value) {
    if (!store_ || cid.empty()) return;
    auto old = store_->GetProtocolObject(cid);
    if (!old) return;
    row.ObjType = old->ObjType;
    row.PayloadJSON = old->PayloadJSON;
    row.Refs = json(all).dump();
    store_->PutProtocolObject(std::move(row));
    return;
  }
  auto ptr = std::make_shared<const Object>(std::move(*value));
  if (store_ && !cid.empty()) {
    std::string semantic;
    intrinsicRefs(*ptr, all, semantic);
    if (row.SemanticID.empty()) row.SemanticID = semantic;
    row.Refs = json(all).dump();
    persist(key, *ptr, std::move(row));
  }
  put(key, std::move(ptr));
}

ObjectPtr POR::Load(const std::string& key) {
  {
    std::shared_lock lock(mu_);
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
  }
  auto [type, cid] = parseKey(key);
  if (!store_ || cid.empty()) return nullptr;
  std::optional<ProtocolObject> row;
  try {
    row = store_->GetProtocolObject(cid);
  } catch (const std::exception&) {
    return nullptr;
  }
  if (!row || !SameObjectFamily(row->ObjType, type)) return nullptr;
  auto ptr = std::make_shared<const Object>(std::move(*row));
  put(key, ptr);
  return ptr;
}

void POR::Range(const std::function<bool(const std::string&, const ObjectPtr&)>& fn) const {
  std::vector<std::pair<std::string, ObjectPtr>> items;
  {
    std::shared_lock lock(mu_);
    items.assign(cache_.begin(), cache_.end());
  }
  for (const auto& [k, v] : items)
    if (!fn(k, v)) return;
}

void POR::Delete(const std::string& key) {
  auto [type, cid] = parseKey(key);
  if (store_ && !cid.empty()) store_->DeleteProtocolObject(cid);
  std::unique_lock lock(mu_);
  cache_.erase(key);
}

std::vector<ProtocolObject> POR::GetByTask(std::string_view task_id) const {
  return store_ ? store_->GetProtocolObjectsByTask(task_id) : std::vector<ProtocolObject>{};
}

std::vector<ProtocolObject> POR::GetByTaskAndType(std::string_view task_id,
                                                  std::string_view type) const {
  return store_ ? store_->GetProtocolObjectsByTaskAndType(task_id, type)
                : std::vector<ProtocolObject>{};
}

std::vector<ProtocolObject> POR::GetLineage(std::string_view cid) const {
  return store_ ? store_->GetLineage(cid) : std::vector<ProtocolObject>{};
}

size_t POR::CacheSize() const {
  std::shared_lock lock(mu_);
  return cache_.size();
}

}  // namespace velk::protocol
