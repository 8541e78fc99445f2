// Request kinds, list addresses, text helpers, file and folder names.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errors.h"
#include "test_support.h"
#include "queues.h"
#include "requests.h"
#include "saver.h"
#include "text.h"

namespace gagfetch {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test_support::ScratchDir;

// ---------------------------------------------------------------------------------------------
// Request kinds

struct KindRow {
  // Checks, table by table, the pure helpers that turn request kinds into their text forms and
  // list addresses, decode and escape text from addresses and the network, and derive saved file
  // and folder names, then runs the folder helpers against a real scratch directory. The KINDS
  // table and the sub-kind rows are compared index by index with ALL_GAG_TYPES and
  // ALL_GAG_SUBTYPES, so they must keep declaration order and the same length. Only the folder
  // tests touch the file system, and each makes its own ScratchDir, so no case leans on another's
  // files.
  GAG_TYPE type;
  // The exact upper-case member name, the only spelling gag_type_from_name accepts.
  const char* name;
  const char* value;
  // Two-letter prefix that media_folder_name puts before "_" and the token for most kinds;
  // DEFAULT's folder is the token alone.
  const char* prefix;
  // Last path segment of a user list address, e.g. "posts" in .../type/posts; empty for kinds that
  // are not user lists.
  const char* list_type;
  const char* lower;
};

// Rows must sit in the same order as ALL_GAG_TYPES, because the next test pairs them by index; a
// new kind needs its row at the matching position.
const KindRow KINDS[] = {
    {GAG_TYPE::POST_COMMENTS, "POST_COMMENTS", "pcomments", "pc", "", "post_comments"},
    {GAG_TYPE::USER_POSTS, "USER_POSTS", "uposts", "up", "posts", "user_posts"},
    {GAG_TYPE::USER_LIKES, "USER_LIKES", "ulikes", "ul", "likes", "user_likes"},
    {GAG_TYPE::USER_COMMENTS, "USER_COMMENTS", "ucomments", "uc", "comments", "user_comments"},
    {GAG_TYPE::USER_SAVED, "USER_SAVED", "usaved", "us", "saved", "user_saved"},
    {GAG_TYPE::TAG, "TAG", "tag", "ta", "", "tag"},
    {GAG_TYPE::INTEREST, "INTEREST", "interest", "in", "", "interest"},
    {GAG_TYPE::DEFAULT, "DEFAULT", "9gag", "9g", "", "default"},
};

TEST(RequestKindTest, TextFormsOfEveryKind) {
  // ASSERT rather than EXPECT, so a count mismatch stops the test before the loop indexes past the
  // shorter array.
  ASSERT_EQ(std::size(ALL_GAG_TYPES), std::size(KINDS));
  for (std::size_t i = 0; i < std::size(KINDS); ++i) {
    const KindRow& row = KINDS[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ALL_GAG_TYPES[i], row.type);  // declaration order
    EXPECT_EQ(name(row.type), row.name);
    EXPECT_EQ(value(row.type), row.value);
    EXPECT_EQ(folder_prefix(row.type), row.prefix);
    EXPECT_EQ(user_list_type(row.type), row.list_type);
    EXPECT_EQ(lower_name(row.type), row.lower);
    // Round trip: the printed name must look up to the same kind again.
    EXPECT_EQ(gag_type_from_name(row.name), row.type);
  }
}

TEST(RequestKindTest, TextFormsOfEverySubKind) {
  const std::pair<const char*, const char*> rows[] = {
      {"HOT", "hot"}, {"FRESH", "fresh"}, {"HOME", "home"}, {"TOP", "top"}, {"TRENDING", "trending"}};
  ASSERT_EQ(std::size(ALL_GAG_SUBTYPES), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].first);
    EXPECT_EQ(name(ALL_GAG_SUBTYPES[i]), rows[i].first);
    EXPECT_EQ(value(ALL_GAG_SUBTYPES[i]), rows[i].second);
    EXPECT_EQ(gag_subtype_from_name(rows[i].first), ALL_GAG_SUBTYPES[i]);
  }
}

TEST(RequestKindTest, LookupIsByExactMemberName) {
  // Lookup is by exact member name only: the value, the lower name, other letter case, a trailing
  // space, empty text and a sub-kind's name all give nullopt.
  for (const char* not_a_kind : {"user_posts", "uposts", "hot", "User_Posts", "USER_POSTS ", "", "HOT"}) {
    EXPECT_EQ(gag_type_from_name(not_a_kind), std::nullopt) << not_a_kind;
  }
  // "HOT" is rejected here only because of its case and space variants; "USER_POSTS" shows that
  // kind names are not accepted as sub-kinds.
  for (const char* not_a_sub_kind : {"hot", "Hot", "HOT ", "", "USER_POSTS"}) {
    EXPECT_EQ(gag_subtype_from_name(not_a_sub_kind), std::nullopt) << not_a_sub_kind;
  }
}

// ---------------------------------------------------------------------------------------------
// List addresses

struct EndpointCase {
  GAG_TYPE type;
  std::string token;
  GAG_SUBTYPE subtype;
  std::string host;
  std::string url;
  std::string method;
};

TEST(ListAddressTest, AddressAndMethodPerKind) {
  const EndpointCase cases[] = {
      {GAG_TYPE::USER_POSTS, "jo", GAG_SUBTYPE::HOT, "9gag.com", "https://9gag.com/v1/user-posts/username/jo/type/posts", "POST"},
      {GAG_TYPE::USER_LIKES, "jo", GAG_SUBTYPE::TOP, "9gag.com", "https://9gag.com/v1/user-posts/username/jo/type/likes", "POST"},
      {GAG_TYPE::USER_SAVED, "jo", GAG_SUBTYPE::HOT, "9gag.com", "https://9gag.com/v1/user-posts/username/jo/type/saved", "POST"},
      {GAG_TYPE::TAG, "cats", GAG_SUBTYPE::HOME, "9gag.com", "https://9gag.com/v1/tag-posts/tag/cats/type/home", "GET"},
      {GAG_TYPE::TAG, "cats", GAG_SUBTYPE::FRESH, "9gag.com", "https://9gag.com/v1/tag-posts/tag/cats/type/fresh", "GET"},
      {GAG_TYPE::INTEREST, "anime", GAG_SUBTYPE::TRENDING, "9gag.com", "https://9gag.com/v1/interest-posts/interest/anime/type/trending", "GET"},
      {GAG_TYPE::DEFAULT, "abc", GAG_SUBTYPE::HOME, "9gag.com", "https://9gag.com/v1/feed-posts/type/home", "GET"},
      {GAG_TYPE::DEFAULT, "9gag_hot", GAG_SUBTYPE::HOT, "9gag.com", "https://9gag.com/v1/group-posts/type/hot", "GET"},
      {GAG_TYPE::DEFAULT, "", GAG_SUBTYPE::TRENDING, "9gag.com", "https://9gag.com/v1/group-posts/type/trending", "GET"},
      {GAG_TYPE::USER_POSTS, "jo", GAG_SUBTYPE::HOT, "127.0.0.1:8443", "https://127.0.0.1:8443/v1/user-posts/username/jo/type/posts", "POST"},
      {GAG_TYPE::DEFAULT, "x", GAG_SUBTYPE::FRESH, "127.0.0.1:8443", "https://127.0.0.1:8443/v1/group-posts/type/fresh", "GET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto got = get_url_and_method(c.type, c.token, c.subtype, c.host);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first, c.url);
    EXPECT_EQ(got->second, c.method);
  }
}

TEST(ListAddressTest, UserCommentsIgnoresTheSubKind) {
  for (const GAG_SUBTYPE sub : ALL_GAG_SUBTYPES) {
    // USER_COMMENTS must give the same address and POST for every sub-kind.
    EXPECT_EQ(get_url_and_method(GAG_TYPE::USER_COMMENTS, "jo", sub, "9gag.com"),
              std::pair("https://9gag.com/v1/user-posts/username/jo/type/comments"s, "POST"s))
        << name(sub);
  }
}

TEST(ListAddressTest, PostCommentsHasNoPostsList) {
  // POST_COMMENTS has no posts list, so the result is nullopt rather than an address.
  EXPECT_EQ(get_url_and_method(GAG_TYPE::POST_COMMENTS, "k1", GAG_SUBTYPE::HOT, "9gag.com"), std::nullopt);
}

TEST(ListAddressTest, TokenIsEncodedAsOnePathSegment) {
  // Only letters, digits and -._~ pass; every other byte, including '/', '?', '#', '%' and each
  // byte of a multi-byte sequence, becomes %XX in upper-case hex, e.g. "50%" gives "50%25".
  const std::pair<std::string, std::string> cases[] = {
      {"a/b?c#d e", "a%2Fb%3Fc%23d%20e"},
      {"\xC3\xA9", "%C3%A9"},
      {"Az09-._~", "Az09-._~"},
      {"50%", "50%25"},
  };
  for (const auto& [token, segment] : cases) {
    EXPECT_EQ(percent_encode_segment(token), segment);
    // The same encoding must appear inside the TAG address, so a token can never add path
    // segments, a query or a fragment.
    EXPECT_EQ(get_url_and_method(GAG_TYPE::TAG, token, GAG_SUBTYPE::HOT, "9gag.com")->first,
              "https://9gag.com/v1/tag-posts/tag/" + segment + "/type/hot");
  }
}

// ---------------------------------------------------------------------------------------------
// Percent-decoding

TEST(PercentDecodeTest, DecodesEscapesAsUtf8AndKeepsTheEscapesOfOtherBytes) {
  struct Case {
    std::string in;
    std::string text;   // percent_decode
    std::string bytes;  // percent_decode_bytes
  };
  // '+' is not a space here; a '%' without two hex digits after it stays literal and scanning
  // resumes at the next character, so "%%41" gives "%A". percent_decode keeps, in their written
  // spelling, the escapes whose bytes would not form valid UTF-8, while percent_decode_bytes
  // decodes every well-formed escape; "a%25b" gives "a%b", not decoded twice.
  const Case cases[] = {
      {"after%3Dab%2Ccd", "after=ab,cd", "after=ab,cd"},
      {"a+b%2B", "a+b+", "a+b+"},
      {"%zz", "%zz", "%zz"},
      {"ab%4", "ab%4", "ab%4"},
      {"%", "%", "%"},
      {"%%41", "%A", "%A"},
      {"%C3%A9", "\xC3\xA9", "\xC3\xA9"},
      {"%e2%82%ac", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"%F0%9F%98%80!", "\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
      {"\xC3\xA9%20", "\xC3\xA9 ", "\xC3\xA9 "},  // unescaped text passes as it is
      {"%FF", "%FF", "\xFF"},
      {"%ff", "%ff", "\xFF"},  // an escape kept is kept as written
      {"%C3", "%C3", "\xC3"},
      {"%C3x", "%C3x", "\xC3x"},
      {"%E2%82", "%E2%82", "\xE2\x82"},          // one maximal invalid subpart
      {"%E2%82%41", "%E2%82A", "\xE2\x82" "A"},  // the truncated sequence, then a valid byte
      {"%ED%A0%80", "%ED%A0%80", "\xED\xA0\x80"},  // a surrogate
      {"%C3%A9%FF%C3%A9", "\xC3\xA9%FF\xC3\xA9", "\xC3\xA9\xFF\xC3\xA9"},
      {"a%25b", "a%b", "a%b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percent_decode(c.in), c.text) << c.in;
    EXPECT_EQ(percent_decode_bytes(c.in), c.bytes) << c.in;
  }
}

// A decoded cursor after the "?": only what cannot stand in an address is escaped.
TEST(EncodeCursorTest, EscapesOnlyWhatCannotStandInAnAddress) {
  // Kept: '&', '=', ',', '+' and escapes already present such as "%41", so an escaped cursor is
  // not escaped again. Escaped: space, '#', control bytes including CR, LF and tab, DEL and every
  // non-ASCII byte.
  const std::pair<std::string, std::string> cases[] = {
      {"after=ab,cd&x=1+2%41", "after=ab,cd&x=1+2%41"},
      {"a b", "a%20b"},
      {"a#b", "a%23b"},
      {"x\r\ny\t\x01", "x%0D%0Ay%09%01"},
      {"del\x7F", "del%7F"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(encode_cursor(in), out) << in;
}

// Text from the network on the console: controls escaped, all else as it came.
TEST(PrintableTest, EscapesControlCharactersOnly) {
  // Each escape is \x with two upper-case hex digits. A C1 control written as two UTF-8 bytes
  // becomes one escape for its code point, as does a lone C1 byte; other invalid bytes and valid
  // UTF-8 pass unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text, caf\xC3\xA9 \xE2\x82\xAC", "plain text, caf\xC3\xA9 \xE2\x82\xAC"},
      {"a\x1B]0;title\x07" "b", "a\\x1B]0;title\\x07b"},
      {"line\r\nforged", "line\\x0D\\x0Aforged"},
      {"tab\tdel\x7F", "tab\\x09del\\x7F"},
      {"c1 \xC2\x85 \xC2\x9B", "c1 \\x85 \\x9B"},       // U+0085, U+009B as UTF-8
      {"stray \x9B[2J", "stray \\x9B[2J"},                  // a lone C1 byte, no UTF-8
      {"bad \xFF\xC3", "bad \xFF\xC3"},                    // other invalid bytes pass
      {std::string("nul\0x", 5), "nul\\x00x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(printable(in), out) << in;
}

// ---------------------------------------------------------------------------------------------
// File names

TEST(FilenameFromUrlTest, DerivesTheSavedName) {
  // Within the last path segment the extension is the text after the last '.', and the name is the
  // text before that dot, after any earlier dot, cut at its first '_': "x.y_z.png" gives "y" plus
  // ".png". A query stays part of the extension, and a segment with no path is used as it is.
  const std::pair<std::string, std::string> cases[] = {
      {"https://img.example.com/photo/k7Q2_big.jpg", "k7Q2.jpg"},
      {"https://img.example.com/photo/k7Q2_small.mp4", "k7Q2.mp4"},
      {"https://img.example.com/photo/x.y_z.png", "y.png"},
      {"https://img.example.com/photo/plain.webp", "plain.webp"},
      {"https://img.example.com/photo/a_b_c.jpg", "a.jpg"},
      {"https://img.example.com/photo/_big.jpg", ".jpg"},
      {"https://img.example.com/photo/a_b.jpg?x=1", "a.jpg?x=1"},
      {"https://img.example.com/a.b/c_d.gif", "c.gif"},
      {"k7Q2_big.jpg", "k7Q2.jpg"},
  };
  for (const auto& [url, filename] : cases) EXPECT_EQ(filename_from_url(url), filename) << url;
}

TEST(FilenameFromUrlTest, ThrowsWhenThereIsNoUsableName) {
  // Throws when the last segment has no dot (a dot in an earlier segment does not count), the
  // extension is empty ("_." and ".."), the address is empty, or it holds a zero byte.
  const std::string cases[] = {
      "https://img.example.com/photo/noext",
      "https://img.example.com/photo/",
      "https://img.example.com/photo.d/noext",
      "https://img.example.com/photo/_.",
      "https://img.example.com/photo/..",
      "",
      "https://img.example.com/photo/a\0b.jpg"s,
  };
  for (const auto& url : cases) EXPECT_THROW(filename_from_url(url), FilenameError) << url;
}

// ---------------------------------------------------------------------------------------------
// Folder names

TEST(FolderNameTest, TargetFolderDisplayName) {
  // The path is normalised first (".", "..", repeated and trailing slashes), then its last two
  // components are shown; a single component under the root keeps its leading "/". E.g.
  // "a/./b//c/../d" becomes a/b/d, shown as "b/d".
  const std::pair<std::string, std::string> cases[] = {
      {"/data/media/up_jo", "media/up_jo"}, {"/data/media/up_jo/", "media/up_jo"},
      {"/up_jo", "/up_jo"},                 {"./up_jo", "up_jo"},
      {"up_jo", "up_jo"},                   {"a/./b//c/../d", "b/d"},
      {"/data//media///up_jo", "media/up_jo"},
  };
  for (const auto& [folder, display] : cases) EXPECT_EQ(target_folder_name(folder), display) << folder;
}

TEST(FolderNameTest, MediaFolderName) {
  struct Case {
    GAG_TYPE type;
    std::string token;
    std::string folder;
  };
  const Case cases[] = {
      {GAG_TYPE::DEFAULT, "9gag_hot", "9gag_hot"},
      {GAG_TYPE::TAG, "a/b:c", "ta_abc"},
      {GAG_TYPE::USER_POSTS, "x*y?", "up_xy"},
      {GAG_TYPE::USER_LIKES, "jo", "ul_jo"},
      {GAG_TYPE::INTEREST, "a\\b/c*d?e:f\"g<h>i|j", "in_abcdefghij"},
      {GAG_TYPE::POST_COMMENTS, "k1 .-_#%'", "pc_k1 .-_#%'"},
      {GAG_TYPE::USER_SAVED, "", "us_"},
  };
  for (const auto& c : cases) EXPECT_EQ(media_folder_name(c.type, c.token), c.folder) << c.token;
}

// ---------------------------------------------------------------------------------------------
// Folder helpers

TEST(FolderHelpersTest, RemovedFileNamesNothingThere) {
  ScratchDir dir;
  // A missing path and a path that is a file both give an empty set rather than an error.
  EXPECT_TRUE(get_removed_filenames(dir.str("missing")).empty());
  dir.touch("a-file");
  EXPECT_TRUE(get_removed_filenames(dir.str("a-file")).empty());
}

TEST(FolderHelpersTest, RemovedFileNamesCollectsFilesAtEveryDepthOnly) {
  // Names, not paths, of files at any depth are collected; the empty folder adds nothing, the
  // folder link is not followed (so hidden.jpg is absent) and the link to a file counts under its
  // own name.
  ScratchDir dir;
  dir.touch("removed/a.jpg");
  dir.touch("removed/sub/b.jpg");
  dir.touch("removed/sub/deeper/c.mp4");
  fs::create_directories(dir.path() / "removed/empty");
  dir.touch("outside/hidden.jpg");
  fs::create_directory_symlink(dir.path() / "outside", dir.path() / "removed/folder-link");
  fs::create_symlink(dir.path() / "outside/hidden.jpg", dir.path() / "removed/file-link");

  EXPECT_EQ(get_removed_filenames(dir.str("removed")), (NameSet{"a.jpg", "b.jpg", "c.mp4", "file-link"}));
}

TEST(FolderHelpersTest, ExistingFileNamesAreTheDirectEntriesThatAreNotFolders) {
  ScratchDir dir;
  dir.touch("media/one.jpg");
  dir.touch("media/two.mp4");
  dir.touch("media/sub/three.jpg");
  // Only direct entries that are not folders: sub/three.jpg is left out, and a missing folder
  // gives an empty set.
  EXPECT_EQ(existing_file_names(dir.str("media")), (NameSet{"one.jpg", "two.mp4"}));
  EXPECT_TRUE(existing_file_names(dir.str("missing")).empty());
}

TEST(FolderHelpersTest, CreateFolder) {
  ScratchDir dir;
  // create_folder is true only when it made the folder now; an existing folder gives false.
  EXPECT_FALSE(create_folder(dir.str()));  // already there

  const std::string nested = dir.str("a/b/c");
  // Parents are created too, three levels here.
  EXPECT_TRUE(create_folder(nested));
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_FALSE(create_folder(nested));

  dir.touch("blocker");
  // A file at the path gives false and the file is left as a regular file; a file as parent gives
  // false and nothing is made.
  EXPECT_FALSE(create_folder(dir.str("blocker")));
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "blocker"));
  EXPECT_FALSE(create_folder(dir.str("blocker/child")));
  EXPECT_FALSE(fs::exists(dir.path() / "blocker/child"));
}

}  // namespace
}  // namespace gagfetch
