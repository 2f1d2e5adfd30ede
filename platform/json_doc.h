#pragma once
// JsonDoc: a read-only JSON document held in a few flat arrays (nodes, object members, array
// elements, and one text buffer: a copy of the JSON text read, its strings decoded in place),
// so that reading a capture costs a handful of allocations instead of one per member and
// string. Objects keep their members in byte order of their names, a repeated name holding
// its last value, as a map would.
// JsonNode is a small view of one value; it stays valid while its document lives unmoved.
// A document is built by JsonReader::readValue and then only read, so it may be read from
// any thread.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

using JsonValue = nlohmann::json;

class JsonNode;

class JsonDoc {
 public:
  enum class Kind : uint8_t { kNull, kFalse, kTrue, kNumber, kString, kArray, kObject };
  using Index = uint32_t;
  static constexpr Index kNone = UINT32_MAX;

  // The value at `index` (from readValue); kNone gives an absent node, read as null.
  JsonNode node(Index index) const;
  // Empties the document, keeping its memory for the next one.
  void clear() {
    text_.clear();
    copyOf_ = 0;
    nodes_.clear();
    members_.clear();
    elements_.clear();
  }
  // The memory the document holds.
  size_t capacityBytes() const {
    return text_.capacity() + nodes_.capacity() * sizeof(Node) + members_.capacity() * sizeof(Member) +
           elements_.capacity() * sizeof(Index);
  }
  // Makes room for the values of a JSON text of `textBytes`, so reading it rarely allocates.
  void reserve(size_t textBytes) {
    text_.reserve(textBytes);
    nodes_.reserve(textBytes / 24 + 4);
    members_.reserve(textBytes / 32 + 4);
  }

  // The storage layout, written by JsonReader and read through JsonNode.
  struct Node {
    Kind kind = Kind::kNull;
    uint32_t begin = 0;  // string: offset in text_; array: in elements_; object: in members_
    uint32_t size = 0;   // bytes of a string, elements of an array, members of an object
    double number = 0;
  };
  struct Member {
    uint32_t keyBegin = 0;
    uint32_t keySize = 0;
    Index value = kNone;
  };

 private:
  friend class JsonNode;
  friend class JsonReader;

  std::string_view textAt(uint32_t begin, uint32_t size) const { return {text_.data() + begin, size}; }

  // Every string and member name, unescaped: where the reader found it in its copy of the
  // JSON text (the text's first bytes), or after it.
  std::string text_;
  uint64_t copyOf_ = 0;  // the reader whose input text_ begins with (0: none)
  std::vector<Node> nodes_;
  std::vector<Member> members_;
  std::vector<Index> elements_;
};

class JsonNode {
 public:
  using Kind = JsonDoc::Kind;

  JsonNode() = default;  // absent: reads as null
  JsonNode(const JsonDoc* doc, JsonDoc::Index index)
      : doc_(index == JsonDoc::kNone ? nullptr : doc), index_(index) {}

  // False for an absent node (a missing member, or a null that was never stored).
  explicit operator bool() const { return doc_ != nullptr; }
  Kind kind() const { return doc_ ? node().kind : Kind::kNull; }
  bool isNull() const { return kind() == Kind::kNull; }
  bool isObject() const { return kind() == Kind::kObject; }
  bool isArray() const { return kind() == Kind::kArray; }
  bool isString() const { return kind() == Kind::kString; }
  bool isNumber() const { return kind() == Kind::kNumber; }
  bool isBool() const { return kind() == Kind::kTrue || kind() == Kind::kFalse; }

  // The text of a string (empty for any other kind).
  std::string_view text() const {
    return isString() ? doc_->textAt(node().begin, node().size) : std::string_view();
  }
  // The value of a number (0 for any other kind).
  double number() const { return isNumber() ? node().number : 0; }
  bool boolean() const { return kind() == Kind::kTrue; }

  // Members of an object or elements of an array; 0 for any other kind.
  size_t size() const { return isObject() || isArray() ? node().size : 0; }
  // The i-th member's name and value of an object (i < size()), in byte order of names.
  std::string_view keyAt(size_t i) const;
  JsonNode valueAt(size_t i) const;
  // The i-th element of an array (i < size()).
  JsonNode at(size_t i) const;
  // The member `name` of an object; absent when this is no object or lacks it.
  JsonNode find(std::string_view name) const;

  // The same value as an nlohmann tree (every number a double).
  JsonValue toJsonValue() const;

 private:
  const JsonDoc::Node& node() const { return doc_->nodes_[index_]; }

  const JsonDoc* doc_ = nullptr;
  JsonDoc::Index index_ = JsonDoc::kNone;
};

inline JsonNode JsonDoc::node(Index index) const {
  return JsonNode(this, index);
}
