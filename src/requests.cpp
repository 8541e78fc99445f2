/*
 * Maps each request kind and sub-kind to its member name and text value, checks tokens, and builds
 * a request's list address and media folder name. Each lookup indexes a constant table by the
 * enum's numeric value, so each table's rows must stay in the enum's declaration order. Token
 * checks walk the text one UTF-8 code point at a time.
 */
#include "requests.h"

#include <array>

#include "text.h"

namespace gagfetch {

// The checks run in order and the first fault found is the one returned, so an empty token is
// never also reported as blank.
std::string token_fault(std::string_view token) {
  if (token.empty()) return "the token is empty";
  if (token.find_first_not_of(" \t") == std::string_view::npos) return "the token is blank";
  if (token == "." || token == "..") return "the token is \"" + std::string(token) + "\"";
  // The loop advances by each code point's decoded length and stops at the first byte sequence
  // that is not valid UTF-8.
  for (std::size_t at = 0; at < token.size();) {
    const Utf8Step step = utf8_step(token, at);
    if (!step.valid) return "the token is not UTF-8";
    const char32_t c = step.code;
    // This rejects C0 controls, DEL and the C1 range; tab is below 0x20, so a tab inside a token
    // is refused here too.
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return "the token holds a control character";
    if (c == ':') return "the token holds \":\"";
    at += step.length;
  }
  return "";
}

// Request kinds

namespace {

struct TypeInfo {
  GAG_TYPE type;
  std::string_view name;
  std::string_view value;
};

// Row i must hold the kind whose enum value is i, because info() reads the row by position, not by
// searching.
constexpr std::array<TypeInfo, 8> TYPE_INFO = {{
    {GAG_TYPE::POST_COMMENTS, "POST_COMMENTS", "pcomments"},
    {GAG_TYPE::USER_POSTS, "USER_POSTS", "uposts"},
    {GAG_TYPE::USER_LIKES, "USER_LIKES", "ulikes"},
    {GAG_TYPE::USER_COMMENTS, "USER_COMMENTS", "ucomments"},
    {GAG_TYPE::USER_SAVED, "USER_SAVED", "usaved"},
    {GAG_TYPE::TAG, "TAG", "tag"},
    {GAG_TYPE::INTEREST, "INTEREST", "interest"},
    {GAG_TYPE::DEFAULT, "DEFAULT", "9gag"},
}};

struct SubtypeInfo {
  GAG_SUBTYPE subtype;
  std::string_view name;
  std::string_view value;
};

constexpr std::array<SubtypeInfo, 5> SUBTYPE_INFO = {{
    {GAG_SUBTYPE::HOT, "HOT", "hot"},
    {GAG_SUBTYPE::FRESH, "FRESH", "fresh"},
    {GAG_SUBTYPE::HOME, "HOME", "home"},
    {GAG_SUBTYPE::TOP, "TOP", "top"},
    {GAG_SUBTYPE::TRENDING, "TRENDING", "trending"},
}};

// No bounds check: an enum value outside the table's size would read past its end.
const TypeInfo& info(GAG_TYPE t) { return TYPE_INFO[static_cast<std::size_t>(t)]; }
const SubtypeInfo& info(GAG_SUBTYPE s) { return SUBTYPE_INFO[static_cast<std::size_t>(s)]; }

bool is_user_kind(GAG_TYPE t) {
  return t == GAG_TYPE::USER_POSTS || t == GAG_TYPE::USER_LIKES || t == GAG_TYPE::USER_COMMENTS ||
         t == GAG_TYPE::USER_SAVED;
}

}  // namespace

std::string_view name(GAG_TYPE t) { return info(t).name; }
std::string_view value(GAG_TYPE t) { return info(t).value; }
// Takes the value's first two characters: "uposts" gives "up", "pcomments" gives "pc", "9gag"
// gives "9g".
std::string_view folder_prefix(GAG_TYPE t) { return value(t).substr(0, 2); }
// Drops the leading "u" of a user kind's value, so "ulikes" gives "likes".
std::string_view user_list_type(GAG_TYPE t) { return is_user_kind(t) ? value(t).substr(1) : std::string_view(); }

std::string lower_name(GAG_TYPE t) {
  std::string out(name(t));
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string_view name(GAG_SUBTYPE s) { return info(s).name; }
std::string_view value(GAG_SUBTYPE s) { return info(s).value; }

std::optional<GAG_TYPE> gag_type_from_name(std::string_view member) {
  for (const auto& i : TYPE_INFO) {
    if (i.name == member) return i.type;
  }
  return std::nullopt;
}

std::optional<GAG_SUBTYPE> gag_subtype_from_name(std::string_view member) {
  for (const auto& i : SUBTYPE_INFO) {
    if (i.name == member) return i.subtype;
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> get_url_and_method(GAG_TYPE gag_type, const std::string& token,
                                                                      GAG_SUBTYPE gag_subtype,
                                                                      const std::string& site_host) {
  const std::string base = "https://" + site_host;
  const std::string segment = percent_encode_segment(token);
  const std::string sub(value(gag_subtype));
  // Every user kind uses POST and one address shape, and it ignores the sub-kind.
  if (is_user_kind(gag_type)) {
    return std::pair{base + "/v1/user-posts/username/" + segment + "/type/" + std::string(user_list_type(gag_type)),
                     std::string("POST")};
  }
  switch (gag_type) {
    case GAG_TYPE::TAG:
      return std::pair{base + "/v1/tag-posts/tag/" + segment + "/type/" + sub, std::string("GET")};
    case GAG_TYPE::INTEREST:
      return std::pair{base + "/v1/interest-posts/interest/" + segment + "/type/" + sub, std::string("GET")};
    case GAG_TYPE::DEFAULT:
      // For DEFAULT, only HOME uses the feed address; every other sub-kind uses the group address.
      if (gag_subtype == GAG_SUBTYPE::HOME) return std::pair{base + "/v1/feed-posts/type/" + sub, std::string("GET")};
      return std::pair{base + "/v1/group-posts/type/" + sub, std::string("GET")};
    // Only POST_COMMENTS reaches this case, so it gets no address.
    default:
      return std::nullopt;
  }
}

std::string media_folder_name(GAG_TYPE gag_type, const std::string& token) {
  // A DEFAULT token is returned unfiltered.
  if (gag_type == GAG_TYPE::DEFAULT) return token;
  std::string cleaned;
  // Forbidden characters are dropped, not replaced: TAG "a:b" gives "ta_ab".
  for (char c : token) {
    if (std::string_view("\\/*?:\"<>|").find(c) == std::string_view::npos) cleaned += c;
  }
  return std::string(folder_prefix(gag_type)) + "_" + cleaned;
}

}  // namespace gagfetch
