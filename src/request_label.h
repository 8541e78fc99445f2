// The label of a request given by its parts, for the places that hold a run's request rather
// than a request as the user wrote it.
#pragma once

#include <string>
#include <string_view>

#include "requests.h"

namespace gagfetch {

// What the label of a request of `kind`, `token` (ignored for DEFAULT) and `subkind` is.
std::string request_label(GAG_TYPE kind, std::string_view token, GAG_SUBTYPE subkind);

}  // namespace gagfetch
