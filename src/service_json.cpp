#include "service_json.h"

#include <type_traits>
#include <unordered_map>
#include <vector>

#include "errors.h"
#include "text.h"

namespace gagfetch {

using nlohmann::ordered_json;

namespace {

// Builds the document with an explicit stack, as the library's own builder does, but gathers
// the members of each object in a list of its own and makes the object at its end, in one
// allocation, finding repeated names then. Growing the library's ordered object member by
// member would search it for every new name (quadratic time) and copy every earlier member on
// each reallocation (its names are const), and copying a value recurses on its depth.
class OrderedBuilder {
 public:
  explicit OrderedBuilder(ordered_json& root) : root_(root) {}

  bool null() { return place(nullptr); }
  bool boolean(bool value) { return place(value); }
  bool number_integer(ordered_json::number_integer_t value) { return place(value); }
  bool number_unsigned(ordered_json::number_unsigned_t value) { return place(value); }
  bool number_float(ordered_json::number_float_t value, const std::string&) { return place(value); }
  bool string(std::string& value) { return place(std::move(value)); }
  bool binary(ordered_json::binary_t& value) { return place(std::move(value)); }

  bool start_object(std::size_t) {
    open(ordered_json::value_t::object);
    return true;
  }

  bool key(std::string& name) {
    frames_.back().members.emplace_back(std::move(name), nullptr);
    return true;
  }

  // Repeated names are found here, once the object is whole: its members then stand still, so
  // the index can hold views of their names instead of copies.
  bool end_object() {
    Frame& frame = frames_.back();
    ordered_json object(ordered_json::value_t::object);
    auto& members = static_cast<Members&>(*object.get_ptr<ordered_json::object_t*>());
    members.reserve(frame.members.size());  // no reallocation, so every value is moved
    std::unordered_map<std::string_view, std::size_t> index;
    const bool indexed = frame.members.size() > SMALL_OBJECT;
    if (indexed) index.reserve(frame.members.size());
    for (auto& [name, value] : frame.members) {
      std::size_t earlier = members.size();
      if (indexed) {
        if (const auto at = index.find(name); at != index.end()) earlier = at->second;
      } else {
        for (std::size_t i = 0; i < members.size(); ++i) {
          if (members[i].first == name) earlier = i;
        }
      }
      if (earlier < members.size()) {
        members[earlier].second = std::move(value);  // the last value wins, in the first place
        continue;
      }
      members.emplace_back(std::move(name), std::move(value));
      if (indexed) index.emplace(members.back().first, members.size() - 1);
    }
    *frame.value = std::move(object);
    frames_.pop_back();
    return true;
  }

  bool start_array(std::size_t) {
    open(ordered_json::value_t::array);
    return true;
  }

  bool end_array() {
    frames_.pop_back();
    return true;
  }

  [[noreturn]] bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    throw JSONError("response is not JSON: " + printable(error.what()));
  }

 private:
  using Members = ordered_json::object_t::Container;

  // Objects of up to this many members find repeated names without an index.
  static constexpr std::size_t SMALL_OBJECT = 16;

  struct Frame {
    ordered_json* value;  // where the container goes; an array grows in place
    // Objects only: the members so far, names not const, so that moving them never copies.
    std::vector<std::pair<std::string, ordered_json>> members;
  };
  // Growing the stack or a member list must move what it holds: a copy would recurse.
  static_assert(std::is_nothrow_move_constructible_v<Frame>);
  static_assert(std::is_nothrow_move_constructible_v<std::pair<std::string, ordered_json>>);

  // Where the next value goes: the root, a new element of the open array, or the member whose
  // name was just read. Only the innermost open container grows, and only between its values,
  // so the places the frames below it hold stay valid (they lie in heap blocks that a move of
  // their owner does not move).
  ordered_json& slot() {
    if (frames_.empty()) return root_;
    Frame& top = frames_.back();
    if (top.value->is_array()) {
      auto& elements = *top.value->get_ptr<ordered_json::array_t*>();
      elements.emplace_back();
      return elements.back();
    }
    return top.members.back().second;
  }

  void open(ordered_json::value_t kind) {
    // A page nested this deep is no page of the service's; its stack would take the memory.
    if (frames_.size() >= MAX_JSON_DEPTH) {
      throw JSONError("response nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels");
    }
    ordered_json& where = slot();
    where = ordered_json(kind);
    frames_.push_back(Frame{&where, {}});
  }

  template <class T>
  bool place(T&& value) {
    slot() = ordered_json(std::forward<T>(value));
    return true;
  }

  ordered_json& root_;
  std::vector<Frame> frames_;
};

}  // namespace

ordered_json parse_service_json(std::string_view body) {
  ordered_json root;
  OrderedBuilder builder(root);
  ordered_json::sax_parse(body, &builder);
  return root;
}

std::string json_kind(const ordered_json& value) {
  switch (value.type()) {
    case ordered_json::value_t::array: return "<array>";
    case ordered_json::value_t::object: return "<object>";
    case ordered_json::value_t::boolean: return "<boolean>";
    case ordered_json::value_t::null: return "<null>";
    case ordered_json::value_t::string: return "<text>";
    case ordered_json::value_t::binary: return "<binary>";
    default: return "<number>";
  }
}

bool nested_deeper_than(const ordered_json& value, std::size_t limit) {
  // Every container waiting to be looked into, with its level.
  std::vector<std::pair<const ordered_json*, std::size_t>> pending;
  if (value.is_structured()) pending.emplace_back(&value, 1);
  while (!pending.empty()) {
    const auto [container, level] = pending.back();
    pending.pop_back();
    if (level > limit) return true;
    for (const ordered_json& element : *container) {
      if (element.is_structured()) pending.emplace_back(&element, level + 1);
    }
  }
  return false;
}

}  // namespace gagfetch
