#include "platform/json_doc.h"

#include <algorithm>

#include "platform/text.h"

std::string_view JsonNode::keyAt(size_t i) const {
  const JsonDoc::Member& m = doc_->members_[node().begin + i];
  return doc_->textAt(m.keyBegin, m.keySize);
}

JsonNode JsonNode::valueAt(size_t i) const {
  return JsonNode(doc_, doc_->members_[node().begin + i].value);
}

JsonNode JsonNode::at(size_t i) const {
  return JsonNode(doc_, doc_->elements_[node().begin + i]);
}

namespace {
constexpr uint32_t kLinearFindMembers = 16;
}  // namespace

JsonNode JsonNode::find(std::string_view name) const {
  if (!isObject()) return {};
  const auto first = doc_->members_.begin() + node().begin;
  const auto last = first + node().size;
  // Most objects of a capture are small: looking at each name's length first is cheaper than
  // the ordered comparisons of a binary search (names are unique once read).
  if (node().size <= kLinearFindMembers) {
    for (auto m = first; m != last; ++m) {
      if (doc_->textAt(m->keyBegin, m->keySize) == name) return JsonNode(doc_, m->value);
    }
    return {};
  }
  auto it = std::lower_bound(first, last, name, [this](const JsonDoc::Member& m, std::string_view key) {
    return bytesBefore(doc_->textAt(m.keyBegin, m.keySize), key);
  });
  if (it == last || it->keySize != name.size() || bytesBefore(name, doc_->textAt(it->keyBegin, it->keySize)))
    return {};
  return JsonNode(doc_, it->value);
}

JsonValue JsonNode::toJsonValue() const {
  switch (kind()) {
    case Kind::kNull:
      return nullptr;
    case Kind::kFalse:
      return false;
    case Kind::kTrue:
      return true;
    case Kind::kNumber:
      return number();
    case Kind::kString:
      return std::string(text());
    case Kind::kArray: {
      JsonValue out = JsonValue::array();
      auto& items = out.get_ref<JsonValue::array_t&>();
      items.reserve(size());
      for (size_t i = 0; i < size(); ++i) items.push_back(at(i).toJsonValue());
      return out;
    }
    case Kind::kObject: {
      JsonValue out = JsonValue::object();
      auto& members = out.get_ref<JsonValue::object_t&>();
      for (size_t i = 0; i < size(); ++i)
        members.emplace_hint(members.end(), keyAt(i), valueAt(i).toJsonValue());
      return out;
    }
  }
  return nullptr;
}
