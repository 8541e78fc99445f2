// The cookies file: its lines, their fields, and which cookies the site would be sent.
#include "cookies_file.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <ctime>
#include <limits>
#include <optional>
#include <system_error>

#include "config_file.h"
#include "text.h"

namespace gagfetch::cookies_file {
namespace {

constexpr std::string_view kHttpOnlyPrefix = "#HttpOnly_";
constexpr std::size_t kFields = 7;

// A file exported from a browser holds the cookies of every site; a broken one could give a
// warning a line.
using Warnings = config_file::CappedWarnings;

bool blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t'; });
}

std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> fields;
  while (true) {
    const std::size_t tab = line.find('\t');
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return fields;
    line.remove_prefix(tab + 1);
  }
}

bool is_true(std::string_view flag) { return equal_ignoring_case(flag, "TRUE"); }

// Whole seconds, with an optional sign and fraction (some exporters write "1700000000.5");
// numbers beyond the range of 64 bits are taken as the nearest end of it.
std::optional<std::int64_t> expiry_of(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  const std::size_t digits = std::min(text.find('.'), text.size());
  std::string_view whole = text.substr(0, digits);
  std::string_view fraction = digits < text.size() ? text.substr(digits + 1) : std::string_view{};
  auto all_digits = [](std::string_view part) {
    return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (whole.empty() || !all_digits(whole) || !all_digits(fraction)) return std::nullopt;
  if (digits < text.size() && fraction.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(whole.data(), whole.data() + whole.size(), value);
  if (error == std::errc::result_out_of_range) {
    return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  (void)end;
  return negative ? -value : value;
}

bool is_ip_address(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

// A value goes into the Cookie header as it is: a control character there could end the
// header or forge one, and ";" would add a cookie of its own.
bool fit_for_header(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f || c == ';';
  });
}

std::string utc_text(std::int64_t when) {
  const auto seconds = static_cast<std::time_t>(when);
  std::tm parts{};
  char text[64];
  if (static_cast<std::int64_t>(seconds) == when && ::gmtime_r(&seconds, &parts) != nullptr &&
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) > 0) {
    return text;
  }
  return "Unix time " + std::to_string(when);
}

// A name or domain from the file as a message shows it: at most 100 characters of it.
std::string shown(std::string_view text) {
  constexpr std::size_t kShownLength = 100;
  if (text.size() <= kShownLength) return printable(text);
  return printable(text.substr(0, kShownLength)) + "...";
}

}  // namespace

std::string host_of(std::string_view site_host) {
  std::string_view host = site_host;
  if (host.starts_with('[')) {
    host = host.substr(1, host.find(']') == std::string_view::npos ? host.npos : host.find(']') - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    host = host.substr(0, host.find(':'));
  }
  return lower(host);
}

bool domain_matches(std::string_view domain, bool subdomains, std::string_view host) {
  if (domain.starts_with('.')) domain.remove_prefix(1);
  if (domain.empty() || host.empty()) return false;
  const std::string wanted = lower(domain);
  const std::string actual = lower(host);
  if (wanted == actual) return true;
  if (!subdomains || is_ip_address(actual)) return false;
  return actual.size() > wanted.size() && actual.ends_with(wanted) &&
         actual[actual.size() - wanted.size() - 1] == '.';
}

Found find(const std::string& origin, std::string_view text, std::string_view site_host,
           const std::vector<std::string_view>& names, std::int64_t now, const WarningSink& warn) {
  const std::string host = host_of(site_host);
  Found found;
  Warnings warnings(warn);
  if (text.starts_with(config_file::kByteOrderMark)) text.remove_prefix(config_file::kByteOrderMark.size());

  int number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    if (line.starts_with(kHttpOnlyPrefix)) {
      line.remove_prefix(kHttpOnlyPrefix.size());
    } else if (blank(line) || line.starts_with('#')) {
      continue;
    }
    const std::string where = origin + ":" + std::to_string(number) + ": ";
    const std::vector<std::string_view> fields = split_tabs(line);
    if (fields.size() != kFields) {
      warnings.add(where + "not a cookie line: " + std::to_string(fields.size()) +
                   (fields.size() == 1 ? " field" : " fields") + " where 7 separated by tabs are expected; "
                   "the line is skipped");
      continue;
    }
    const std::string_view domain = fields[0];
    const std::string_view name = fields[5];
    const std::string_view value = fields[6];
    const std::optional<std::int64_t> expiry = expiry_of(fields[4]);
    if (!expiry) {
      warnings.add(where + "the expiry of a cookie is no number of seconds; the line is skipped");
      continue;
    }
    if (std::find(names.begin(), names.end(), name) == names.end()) continue;
    if (!domain_matches(domain, is_true(fields[1]), host)) continue;
    const std::string cookie = "cookie '" + shown(name) + "' of " + shown(domain);
    if (*expiry != 0 && *expiry < now) {
      warnings.add(where + cookie + " expired on " + utc_text(*expiry) + "; it is not used");
      continue;
    }
    if (!fit_for_header(value)) {
      warnings.add(where + cookie + " holds a control character or \";\" in its value; it is not used");
      continue;
    }
    found.insert_or_assign(std::string(name), std::string(value));
  }
  warnings.finish();
  return found;
}

}  // namespace gagfetch::cookies_file
