// The key table and everything it drives: reading each key's value, its bounds, the names of
// the request kinds, and the warnings of a reading.
#include "keys.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <limits>
#include <system_error>
#include <variant>

#include "config_file.h"
#include "errors.h"
#include "text.h"
#include "requests.h"

namespace gagfetch {

void set_header(std::vector<Header>& headers, const std::string& name, const std::string& value) {
  auto first = std::find_if(headers.begin(), headers.end(),
                            [&](const Header& h) { return equal_ignoring_case(h.first, name); });
  if (first == headers.end()) {
    headers.emplace_back(name, value);
    return;
  }
  *first = Header{name, value};
  headers.erase(std::remove_if(std::next(first), headers.end(),
                               [&](const Header& h) { return equal_ignoring_case(h.first, name); }),
                headers.end());
}

namespace settings {
namespace {

using config_file::Expect;
using config_file::Kind;
using config_file::Mapping;
using config_file::Text;
using config_file::Value;

// The keys of the record in the order in which they are copied; the type of each field decides
// what the file must hold for it.
using Field = std::variant<std::vector<Header> Settings::*, std::string Settings::*, bool Settings::*,
                           long long Settings::*, double Settings::*>;

// The smallest and the largest value a number may take, both allowed.
struct Bounds {
  double low;
  double high;
};

// When the bounds of a key hold: always, or only for a run that saves (a listing never looks
// at the savers' settings).
enum class When { always, saving };

// The enumeration whose member a key names.
enum class Members { none, gag_type, gag_subtype, file_times };

struct Key {
  std::string_view name;
  Field field;
  bool required = false;
  std::optional<Bounds> bounds = std::nullopt;  // numbers only
  When when = When::always;
  // A credential, or values sent as headers: no message ever shows what is written for it.
  bool secret = false;
  // A path or a part of one: a control character that an escape made there is told.
  bool path = false;
  Members members = Members::none;
  // Text keys: what is wrong with a value, or nothing. The message must not show the value.
  std::optional<std::string> (*fault)(std::string_view value) = nullptr;
  // A whole number of bytes per second, written in digits or as a quoted text with a suffix.
  bool byte_rate = false;
};

// A proxy address as libcurl takes it, with a scheme it can tunnel HTTPS through. Its user info
// may hold a password, so no message shows any of it.
std::optional<std::string> proxy_fault(std::string_view proxy) {
  if (proxy.empty()) return std::nullopt;
  for (const char c : proxy) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "'proxy' holds a line break or a control character";
  }
  static constexpr std::array kSchemes{std::string_view("http://"), std::string_view("https://"),
                                       std::string_view("socks5://"), std::string_view("socks5h://")};
  const auto scheme = std::find_if(kSchemes.begin(), kSchemes.end(), [&](std::string_view s) {
    return proxy.size() >= s.size() && equal_ignoring_case(proxy.substr(0, s.size()), s);
  });
  if (scheme == kSchemes.end()) {
    return "'proxy' must start with http://, https://, socks5:// or socks5h://, such as \"http://proxy.example:3128\"";
  }
  std::string_view authority = proxy.substr(scheme->size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  const std::string_view host =
      authority.starts_with('[') ? authority.substr(0, authority.find(']') + 1) : authority.substr(0, authority.find(':'));
  if (host.empty() || host == "[]") return "'proxy' names no host";
  return std::nullopt;
}

// "0", "1048576", "512k", "16M", "1G": the suffixes count 1024, 1048576 and 1073741824 bytes,
// either case. Nothing for anything else, or a rate above a tebibyte a second.
std::optional<long long> read_byte_rate(std::string_view text) {
  long long unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'k': case 'K': unit = 1LL << 10; break;
      case 'm': case 'M': unit = 1LL << 20; break;
      case 'g': case 'G': unit = 1LL << 30; break;
      default: break;
    }
  }
  if (unit != 1) text.remove_suffix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  long long number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  constexpr long long kMost = 1LL << 40;
  if (error != std::errc() || end != text.data() + text.size() || number > kMost / unit) return std::nullopt;
  return number * unit;
}

// Below a millisecond libcurl takes a time limit for none at all; above a million seconds the
// limit overflows the clock's count.
constexpr Bounds kTimeoutBounds{0.001, 1e6};

constexpr std::array kKeys{
    Key{.name = "headers", .field = &Settings::headers, .required = true, .secret = true},
    Key{.name = "appId", .field = &Settings::appId, .required = true},
    Key{.name = "auth_key", .field = &Settings::auth_key, .required = true, .secret = true},
    Key{.name = "root_folder", .field = &Settings::root_folder, .required = true, .path = true},
    Key{.name = "removed_folder_suffix", .field = &Settings::removed_folder_suffix, .required = true, .path = true},
    Key{.name = "should_save", .field = &Settings::should_save, .required = true},
    Key{.name = "get_image_only", .field = &Settings::get_image_only, .required = true},
    Key{.name = "get_image_with_video", .field = &Settings::get_image_with_video, .required = true},
    // A saver is a thread with a connection of its own.
    Key{.name = "max_save_workers",
        .field = &Settings::max_save_workers,
        .required = true,
        .bounds = Bounds{1, 256},
        .when = When::saving},
    Key{.name = "pause_find", .field = &Settings::pause_find, .required = true},
    Key{.name = "overwrite", .field = &Settings::overwrite, .required = true},
    // A day at most: a longer pause is a slip, and a huge one overflows the clock.
    Key{.name = "sleeptime",
        .field = &Settings::sleeptime,
        .required = true,
        .bounds = Bounds{0, 86400},
        .when = When::saving},
    Key{.name = "PHPSESSID", .field = &Settings::PHPSESSID, .required = true, .secret = true},
    Key{.name = "session", .field = &Settings::session, .required = true, .secret = true},
    Key{.name = "token", .field = &Settings::token, .required = true},
    Key{.name = "gag_type", .field = &Settings::gag_type, .required = true, .members = Members::gag_type},
    Key{.name = "gag_subtype", .field = &Settings::gag_subtype, .required = true, .members = Members::gag_subtype},
    Key{.name = "site_host", .field = &Settings::site_host},
    Key{.name = "comment_host", .field = &Settings::comment_host},
    Key{.name = "ca_file", .field = &Settings::ca_file, .path = true},
    Key{.name = "connect_timeout", .field = &Settings::connect_timeout, .bounds = kTimeoutBounds},
    Key{.name = "read_timeout", .field = &Settings::read_timeout, .bounds = kTimeoutBounds},
    Key{.name = "retries", .field = &Settings::retries, .bounds = Bounds{0, 1000}},
    Key{.name = "progress", .field = &Settings::progress},
    Key{.name = "reuse_connections", .field = &Settings::reuse_connections},
    Key{.name = "stop_after_saved", .field = &Settings::stop_after_saved, .bounds = Bounds{0, 1e9}},
    Key{.name = "write_metadata", .field = &Settings::write_metadata},
    Key{.name = "sync_files", .field = &Settings::sync_files},
    Key{.name = "archive", .field = &Settings::archive, .path = true},
    Key{.name = "gallery", .field = &Settings::gallery, .path = true},
    Key{.name = "cookies_file", .field = &Settings::cookies_file, .path = true},
    Key{.name = "proxy", .field = &Settings::proxy, .secret = true, .fault = proxy_fault},
    Key{.name = "limit_rate", .field = &Settings::limit_rate, .byte_rate = true},
    Key{.name = "file_times", .field = &Settings::file_times, .members = Members::file_times},
};

constexpr std::size_t kLongestKey = [] {
  std::size_t longest = 0;
  for (const Key& key : kKeys) longest = std::max(longest, key.name.size());
  return longest;
}();

const Key* find_key(std::string_view name) {
  auto found = std::find_if(kKeys.begin(), kKeys.end(), [&](const Key& key) { return key.name == name; });
  return found == kKeys.end() ? nullptr : &*found;
}

template <typename Member>
bool holds(const Key& key) {
  return std::holds_alternative<Member>(key.field);
}

Kind kind_of(const Key& key) {
  if (key.byte_rate) return Kind::unknown;  // digits or a quoted text
  if (holds<bool Settings::*>(key)) return Kind::truth;
  if (holds<long long Settings::*>(key) || holds<double Settings::*>(key)) return Kind::number;
  if (holds<std::vector<Header> Settings::*>(key)) return Kind::mapping;
  return Kind::text;
}

Expect expect_of(const Key* key) {
  if (!key) return Expect{};
  return Expect{kind_of(*key), true, key->secret};
}

// A name as a message shows it: at most 64 characters of it.
std::string shown_name(std::string_view name) {
  constexpr std::size_t kShown = 64;
  if (name.size() <= kShown) return printable(name);
  return printable(name.substr(0, kShown)) + "...";
}

// ---------------------------------------------------------------------------------------------
// The nearest key

// Edits (a character put in, left out, changed, or two neighbours swapped) that turn one name
// into the other, case ignored. Three rows of the table at a time.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  const std::size_t width = b.size() + 1;
  std::vector<std::size_t> before(width), previous(width), current(width);
  for (std::size_t j = 0; j < width; ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j < width; ++j) {
      const std::size_t change = ascii_lower(a[i - 1]) == ascii_lower(b[j - 1]) ? 0 : 1;
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + change});
      if (i > 1 && j > 1 && ascii_lower(a[i - 1]) == ascii_lower(b[j - 2]) &&
          ascii_lower(a[i - 2]) == ascii_lower(b[j - 1])) {
        current[j] = std::min(current[j], before[j - 2] + 1);
      }
    }
    std::swap(before, previous);
    std::swap(previous, current);
  }
  return previous[b.size()];
}

bool contains_ignoring_case(std::string_view text, std::string_view part) {
  auto same = [](char x, char y) { return ascii_lower(x) == ascii_lower(y); };
  return std::search(text.begin(), text.end(), part.begin(), part.end(), same) != text.end();
}

// ---------------------------------------------------------------------------------------------
// Warnings

using Warnings = config_file::CappedWarnings;

// ---------------------------------------------------------------------------------------------
// Values into the record

// "a number from 0.001 to 1000000": bounds written out in plain digits.
std::string plain(double number) {
  char text[64];
  auto [end, error] = std::to_chars(text, text + sizeof text, number, std::chars_format::fixed);
  return error == std::errc() ? std::string(text, end) : std::to_string(number);
}

std::string number_kind(const Key& key) {
  return holds<long long Settings::*>(key) ? "a whole number" : "a number";
}

std::string with_bounds(const Key& key, const std::string& kind) {
  if (!key.bounds) return kind;
  return kind + " from " + plain(key.bounds->low) + " to " + plain(key.bounds->high);
}

bool within(const Bounds& bounds, double number) { return number >= bounds.low && number <= bounds.high; }

bool safe_header_text(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Copies one value into its field, checking its kind and the bounds that always hold.
class Copier {
 public:
  Copier(const Key& key, const Value& value, const std::string& where, const std::function<std::string(int)>& place,
         Warnings& warnings)
      : key_(key), value_(value), where_(where), place_(place), warnings_(warnings) {}

  void operator()(std::string& field) const {
    const auto* text = std::get_if<Text>(&value_);
    if (!text) wrong_kind("a quoted text");
    // The secrets go into a header or a form as they are: a line break there would end the
    // header early or forge one.
    if (key_.secret && !safe_header_text(text->value)) {
      fail(where_, key_name() + " holds a line break or a NUL character");
    }
    if (key_.fault) {
      if (auto fault = key_.fault(text->value)) fail(where_, *fault);
    }
    if (key_.path && !text->control_escape.empty()) {
      warnings_.add(where_ + ": " + std::string(key_.name) + " holds a control character made by the escape " +
                    text->control_escape + "; write the path with / or as r\"...\"");
    }
    field = text->value;
  }

  void operator()(bool& field) const {
    const auto* truth = std::get_if<bool>(&value_);
    if (!truth) wrong_kind("True or False");
    field = *truth;
  }

  void operator()(long long& field) const {
    if (key_.byte_rate) return byte_rate(field);
    const auto* whole = std::get_if<long long>(&value_);
    if (!whole || !within_bounds(static_cast<double>(*whole))) wrong_kind(expected_number());
    field = *whole;
  }

  void operator()(double& field) const {
    double number = 0;
    if (const auto* whole = std::get_if<long long>(&value_)) {
      number = static_cast<double>(*whole);
    } else if (const auto* decimal = std::get_if<double>(&value_)) {
      number = *decimal;
    } else {
      wrong_kind(expected_number());
    }
    if (!within_bounds(number)) wrong_kind(expected_number());
    field = number;
  }

  // Header names and values go into the requests as they are: a line break or a NUL there
  // would end a header early or forge one, so they are refused here, at their line.
  void operator()(std::vector<Header>& field) const {
    static constexpr const char* kExpected = "a mapping of quoted texts";
    const auto* mapping = std::get_if<Mapping>(&value_);
    if (!mapping) wrong_kind(kExpected);
    std::vector<Header> headers;
    for (const auto& pair : *mapping) {
      const auto* text = std::get_if<Text>(&pair.value);
      if (!text) wrong_kind(kExpected);
      const std::string name = key_name();
      if (pair.name.value.empty()) fail(place_(pair.line), "a header name in " + name + " is empty");
      if (!safe_header_text(pair.name.value)) {
        fail(place_(pair.line), "a header name in " + name + " holds a line break or a NUL character");
      }
      if (!safe_header_text(text->value)) {
        fail(place_(pair.line), "a header value in " + name + " holds a line break or a NUL character");
      }
      headers.emplace_back(pair.name.value, text->value);
    }
    field = std::move(headers);
  }

 private:
  // Appended piece by piece: g++ 12 takes `"'" + std::string` for an overlapping copy (-Wrestrict).
  std::string key_name() const {
    std::string name(1, '\'');
    name += key_.name;
    name += '\'';
    return name;
  }

  [[noreturn]] static void fail(const std::string& where, const std::string& message) {
    throw ConfigError(where + ": " + message);
  }

  [[noreturn]] void wrong_kind(const std::string& expected) const {
    fail(where_, key_name() + " must be " + expected);
  }

  // Only the bounds that always hold are told with the kind; the others are checked with the
  // whole record.
  bool always_bounded() const { return key_.bounds && key_.when == When::always; }
  bool within_bounds(double number) const { return !always_bounded() || within(*key_.bounds, number); }
  std::string expected_number() const {
    return always_bounded() ? with_bounds(key_, number_kind(key_)) : number_kind(key_);
  }

  void byte_rate(long long& field) const {
    std::optional<long long> rate;
    if (const auto* whole = std::get_if<long long>(&value_); whole && *whole >= 0) {
      rate = read_byte_rate(std::to_string(*whole));
    } else if (const auto* text = std::get_if<Text>(&value_)) {
      rate = read_byte_rate(text->value);
    }
    if (!rate) {
      fail(where_, key_name() + " must be 0 (no limit) or bytes per second, in digits or as a quoted text with k, M or "
                                "G for 1024, 1048576 or 1073741824 bytes, such as \"512k\" or \"16M\", up to 1024G");
    }
    field = *rate;
  }

  const Key& key_;
  const Value& value_;
  const std::string& where_;
  const std::function<std::string(int)>& place_;
  Warnings& warnings_;
};

// Puts `value` into the key's field and remembers where it came from. `place` names the line
// of a pair of a mapping.
void apply(Configuration& configuration, const Key& key, const Value& value, const std::string& where,
           const std::function<std::string(int)>& place, Warnings& warnings) {
  std::visit([&](auto member) { Copier(key, value, where, place, warnings)(configuration.record.*member); },
             key.field);
  configuration.places.insert_or_assign(std::string(key.name), where);
}

// ---------------------------------------------------------------------------------------------
// Checks across keys

// A member as the file names it, and the value it stands for.
using Member = std::pair<std::string_view, std::string_view>;

std::string unknown_member_message(const Key& key, const std::string& given, const std::vector<Member>& members) {
  std::string message = std::string(key.name) + " \"" + printable(given) + "\" is not one of ";
  std::optional<std::string_view> meant;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& [member_name, member_value] = members[i];
    if (i > 0) message += ", ";
    message += member_name;
    // The usual slips: the member's name in other case, or its value ("uposts", "hot").
    if (!meant && (equal_ignoring_case(given, member_name) || equal_ignoring_case(given, member_value))) {
      meant = member_name;
    }
  }
  if (meant) message += "; did you mean " + std::string(*meant) + "?";
  return message;
}

template <typename Kind, std::size_t N>
std::string unknown_member_message(const Key& key, const std::string& given, const Kind (&members)[N]) {
  std::vector<Member> listed;
  for (const Kind& member : members) listed.emplace_back(name(member), value(member));
  return unknown_member_message(key, given, listed);
}

void check_members(const Configuration& configuration, const Key& key) {
  if (key.members == Members::none || !configuration.given(key.name)) return;
  const std::string& given = configuration.record.*std::get<std::string Settings::*>(key.field);
  std::string message;
  if (key.members == Members::gag_type && !gag_type_from_name(given)) {
    message = unknown_member_message(key, given, ALL_GAG_TYPES);
  } else if (key.members == Members::gag_subtype && !gag_subtype_from_name(given)) {
    message = unknown_member_message(key, given, ALL_GAG_SUBTYPES);
  } else if (key.members == Members::file_times && given != FILE_TIMES_DOWNLOAD && given != FILE_TIMES_POST) {
    message = unknown_member_message(key, given,
                                     {{FILE_TIMES_DOWNLOAD, FILE_TIMES_DOWNLOAD}, {FILE_TIMES_POST, FILE_TIMES_POST}});
  }
  if (!message.empty()) throw LookupError(configuration.where(key.name) + ": " + message);
}

void check_saving_bounds(const Configuration& configuration, const Key& key) {
  if (key.when != When::saving || !key.bounds || !configuration.record.should_save) return;
  const double number = std::visit(
      [&](auto member) -> double {
        using Type = std::remove_cvref_t<decltype(configuration.record.*member)>;
        if constexpr (std::is_same_v<Type, long long> || std::is_same_v<Type, double>) {
          return static_cast<double>(configuration.record.*member);
        } else {
          return 0;
        }
      },
      key.field);
  if (within(*key.bounds, number)) return;
  throw ConfigError(configuration.where(key.name) + ": '" + std::string(key.name) + "' must be " +
                    with_bounds(key, number_kind(key)) + " when should_save is True");
}

}  // namespace

// ---------------------------------------------------------------------------------------------

bool Configuration::given(std::string_view key) const { return places.find(key) != places.end(); }

std::string Configuration::where(std::string_view key) const {
  auto found = places.find(key);
  return found == places.end() ? path : found->second;
}

std::optional<std::string_view> closest_key(std::string_view name) {
  // No key is near a name much longer than every key; such a name is not compared at all.
  if (name.size() > 2 * kLongestKey) return std::nullopt;
  std::optional<std::string_view> best;
  std::size_t best_distance = std::numeric_limits<std::size_t>::max();
  for (const Key& key : kKeys) {
    // A few edits away (a third of the key's length, at least two), or one holding the other as
    // a part of four or more characters ("workers", "session_id"). The fewest edits win; among
    // equals, the first key of the table.
    const std::size_t allowed = std::max<std::size_t>(2, key.name.size() / 3);
    const std::string_view shorter = name.size() < key.name.size() ? name : key.name;
    const bool part = shorter.size() >= 4 &&
                      (contains_ignoring_case(key.name, name) || contains_ignoring_case(name, key.name));
    const std::size_t apart = name.size() > key.name.size() ? name.size() - key.name.size() : key.name.size() - name.size();
    if (!part && apart > allowed) continue;  // the lengths alone need more edits than allowed
    const std::size_t distance = edit_distance(name, key.name);
    if ((part || distance <= allowed) && distance < best_distance) {
      best = key.name;
      best_distance = distance;
    }
  }
  return best;
}

Configuration read_keys(const std::string& path, std::string_view text, const WarningSink& warn) {
  struct Given {
    Value value;
    int line;
  };
  std::array<std::optional<Given>, kKeys.size()> given;
  Warnings warnings(warn);
  auto where = [&](int line) { return path + ":" + std::to_string(line); };

  config_file::read_assignments(
      path, text, [](std::string_view name) { return expect_of(find_key(name)); },
      [&](config_file::Assignment&& assignment) {
        const Key* key = find_key(assignment.name);
        if (!key) {
          // Names that are no key are ignored; more often a slip than meant, so they are told.
          if (!warnings.room()) return warnings.count();
          std::string message = where(assignment.line) + ": unknown key '" + shown_name(assignment.name) + "' is ignored";
          if (auto meant = closest_key(assignment.name)) message += "; did you mean '" + std::string(*meant) + "'?";
          return warnings.add(message);
        }
        auto& slot = given[static_cast<std::size_t>(key - kKeys.data())];
        if (slot) {
          warnings.add(where(assignment.line) + ": '" + assignment.name + "' is given again (also on line " +
                       std::to_string(slot->line) + "); the last one counts");
        }
        slot = Given{std::move(assignment.value), assignment.line};
      });

  Configuration configuration;
  configuration.path = path;
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (given[i]) apply(configuration, kKeys[i], given[i]->value, where(given[i]->line), where, warnings);
  }
  warnings.finish();
  return configuration;
}

void override_key(Configuration& configuration, std::string_view assignment, const WarningSink& warn) {
  const std::size_t equals = assignment.find('=');
  // Without "=" the text may be a secret typed in the wrong place: it is not shown.
  if (equals == std::string_view::npos) throw ConfigError("-o: expected KEY=VALUE, such as -o token=cats");
  const std::string name(assignment.substr(0, equals));
  const std::string origin = "-o " + shown_name(name);
  const Key* key = find_key(name);
  if (!key) {
    std::string message = origin + ": unknown key '" + shown_name(name) + "'";
    if (auto meant = closest_key(name)) message += "; did you mean '" + std::string(*meant) + "'?";
    throw ConfigError(message);
  }
  const std::string_view text = assignment.substr(equals + 1);
  std::optional<Value> value;
  if (kind_of(*key) == Kind::text || key->byte_rate) {
    // A key that takes text takes the text as given when it is no quoted text
    // (-o token=jo, -o root_folder=/srv/9gag).
    try {
      value = config_file::read_value(origin, text, name, expect_of(key));
    } catch (const ConfigError&) {
    }
    if (!value || !std::holds_alternative<Text>(*value)) value = Text{std::string(text), ""};
  } else {
    value = config_file::read_value(origin, text, name, expect_of(key));
  }
  Warnings warnings(warn);
  apply(configuration, *key, *value, origin, [&](int) { return origin; }, warnings);
  warnings.finish();
}

void set_text_key(Configuration& configuration, std::string_view name, const std::string& text,
                  const std::string& origin, const WarningSink& warn) {
  const Key* key = find_key(std::string(name));
  if (!key || kind_of(*key) != Kind::text) throw ConfigError(origin + ": '" + std::string(name) + "' takes no text");
  const Value value = Text{text, ""};
  Warnings warnings(warn);
  apply(configuration, *key, value, origin, [&](int) { return origin; }, warnings);
  warnings.finish();
}

std::vector<std::string_view> missing_keys(const Configuration& configuration) {
  std::vector<std::string_view> missing;
  for (const Key& key : kKeys) {
    if (key.required && !configuration.given(key.name)) missing.push_back(key.name);
  }
  return missing;
}

void check_required(const Configuration& configuration, const std::vector<std::string_view>& not_required) {
  for (std::string_view key : missing_keys(configuration)) {
    if (std::find(not_required.begin(), not_required.end(), key) != not_required.end()) continue;
    throw ConfigError(configuration.path + ": missing key '" + std::string(key) + "'");
  }
}

void check_values(const Configuration& configuration) {
  for (const Key& key : kKeys) {
    check_saving_bounds(configuration, key);
    check_members(configuration, key);
  }
}

void check_file_token(const Configuration& configuration) {
  if (!configuration.given("token")) return;
  // The reading has checked the member's name; an unknown one is told there.
  const std::optional<GAG_TYPE> kind = gag_type_from_name(configuration.record.gag_type);
  if (!kind || *kind == GAG_TYPE::DEFAULT) return;
  const std::string why = token_fault(configuration.record.token);
  if (why.empty()) return;
  throw ConfigError(configuration.where("token") + ": 'token' cannot name a request: " + printable(why));
}

Settings read_config_file(const std::string& path, const WarningSink& warn) {
  const config_file::Source source = config_file::load(path);
  Configuration configuration = read_keys(source.name, source.text, warn);
  check_required(configuration);
  check_values(configuration);
  check_file_token(configuration);
  return std::move(configuration.record);
}

std::vector<std::string_view> key_names() {
  std::vector<std::string_view> names;
  for (const Key& key : kKeys) names.push_back(key.name);
  return names;
}

}  // namespace settings
}  // namespace gagfetch
