// Writing files into a media folder so that a file under its final name is always whole.
#pragma once

#include <string>
#include <string_view>

namespace gagfetch {

// A temporary name that no other writer of any process uses and that is never a media name
// (those never start with "." followed by more than one "."-piece).
std::string temporary_name();

// Writes `content` into `folder`/`filename` through a temporary file in the same folder, renamed
// onto `filename` only once the whole content is written; an existing file of that name is
// replaced. Throws FileError; the temporary file is removed on every failure.
void write_whole_file(const std::string& folder, const std::string& filename, std::string_view content);

}  // namespace gagfetch
