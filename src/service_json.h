// Reading the service's JSON responses: linear in the size of the body whatever its shape, and
// never recursive on its depth.
#pragma once

#include <cstddef>
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace gagfetch {

// How deep a response may nest: far beyond any real page, and bounded so that the reader's
// stack of open containers stays small.
inline constexpr std::size_t MAX_JSON_DEPTH = 1'000'000;

// Parses `body` into a document whose objects keep their members in the order received (a
// repeated member keeps its first place and takes its last value). Throws JSONError for a body
// that is not JSON, holds a number out of range, or nests deeper than MAX_JSON_DEPTH.
//
// The library's own parser finds every new member of an ordered object by a linear search, so
// one object of many members takes quadratic time; this one indexes the members of each object
// while it is open.
nlohmann::ordered_json parse_service_json(std::string_view body);

// How a value that is not the text a message wants is shown instead: "<array>", "<object>",
// "<number>", "<boolean>", "<null>". Never serialises the value, which may be nested deeper
// than any stack.
std::string json_kind(const nlohmann::ordered_json& value);

// Whether `value` holds containers (arrays, objects) more than `limit` levels deep, the value
// itself being the first level when it is one. Looked at without recursion, so that it can tell
// whether serialising the value, which recurses, is safe.
bool nested_deeper_than(const nlohmann::ordered_json& value, std::size_t limit);

}  // namespace gagfetch
