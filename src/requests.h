// The request kinds and sub-kinds, their list addresses and the media folder a request saves
// into.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace gagfetch {

// Request kinds and sub-kinds. Configured by member name; written into text as their value.
enum class GAG_TYPE { POST_COMMENTS, USER_POSTS, USER_LIKES, USER_COMMENTS, USER_SAVED, TAG, INTEREST, DEFAULT };
enum class GAG_SUBTYPE { HOT, FRESH, HOME, TOP, TRENDING };

inline constexpr GAG_TYPE ALL_GAG_TYPES[] = {
    GAG_TYPE::POST_COMMENTS, GAG_TYPE::USER_POSTS, GAG_TYPE::USER_LIKES, GAG_TYPE::USER_COMMENTS,
    GAG_TYPE::USER_SAVED,    GAG_TYPE::TAG,        GAG_TYPE::INTEREST,   GAG_TYPE::DEFAULT};
inline constexpr GAG_SUBTYPE ALL_GAG_SUBTYPES[] = {GAG_SUBTYPE::HOT, GAG_SUBTYPE::FRESH, GAG_SUBTYPE::HOME,
                                                   GAG_SUBTYPE::TOP, GAG_SUBTYPE::TRENDING};

std::string_view name(GAG_TYPE t);        // "USER_POSTS"
std::string_view value(GAG_TYPE t);       // "uposts"
std::string_view folder_prefix(GAG_TYPE t);   // "up"
std::string_view user_list_type(GAG_TYPE t);  // "posts"; empty for non-user kinds
std::string lower_name(GAG_TYPE t);       // "user_posts"
std::string_view name(GAG_SUBTYPE s);     // "HOT"
std::string_view value(GAG_SUBTYPE s);    // "hot"

// Exact, case-sensitive lookup by member name.
std::optional<GAG_TYPE> gag_type_from_name(std::string_view member);
std::optional<GAG_SUBTYPE> gag_subtype_from_name(std::string_view member);

// Why `token` cannot name a request, or "" when it can. A token becomes one segment of a list
// address and part of a folder name and of a label: it must be there, hold something besides
// blanks, stay one segment ("." and ".." would be folded away by the client, fetching another
// list into this request's folder; a "/" is sent encoded and so stays in its segment), and hold
// nothing that could move the console or split the label.
std::string token_fault(std::string_view token);

// The list address ("https://{site_host}/v1/...") and method ("GET"/"POST") of a posts
// request; nothing for POST_COMMENTS, whose pages come from the comment API. The token is
// percent-encoded as one path segment, so it can never change the address's shape.
std::optional<std::pair<std::string, std::string>> get_url_and_method(GAG_TYPE gag_type, const std::string& token,
                                                                      GAG_SUBTYPE gag_subtype,
                                                                      const std::string& site_host);

// The media folder's name for a request: "9gag_{sub-kind}" for DEFAULT (the token already is
// that), else "{prefix}_{token without \ / * ? : " < > |}".
std::string media_folder_name(GAG_TYPE gag_type, const std::string& token);

}  // namespace gagfetch
