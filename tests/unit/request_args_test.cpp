// Requests as the user writes them: short forms, site addresses, request files, labels.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "errors.h"
#include "request_args.h"
#include "test_support.h"

namespace gagfetch {
namespace {

using test_support::ScratchDir;
using Sub = std::optional<GAG_SUBTYPE>;
// NONE marks a request whose text names no sub-kind.
constexpr auto NONE = std::nullopt;

// One accepted row holds the text as written, the kind, token and sub-kind read from it, and its
// label without and with a file default.
struct Accepted {
  const char* text;
  GAG_TYPE kind;
  const char* token;
  Sub subtype;
  const char* label;               // with no default of the file
  const char* label_with_default;  // with the file's gag_subtype FRESH
};

// Kind words and sub-kind names are read in any case, but a token keeps its case. A lone sub-kind
// is a default request with an empty token. tag and interest without a sub-kind label as hot, or
// as fresh when the file gives FRESH. The other kinds never show a sub-kind. Percent escapes in
// addresses are decoded into the token.
const Accepted ACCEPTED[] = {
    // The short forms, kind words and sub-kind names in any case; the token as written.
    {"user_posts:jo", GAG_TYPE::USER_POSTS, "jo", NONE, "user_posts:jo", "user_posts:jo"},
    {"user_likes:jo", GAG_TYPE::USER_LIKES, "jo", NONE, "user_likes:jo", "user_likes:jo"},
    {"USER_Comments:Jo", GAG_TYPE::USER_COMMENTS, "Jo", NONE, "user_comments:Jo", "user_comments:Jo"},
    {"user_saved:jo", GAG_TYPE::USER_SAVED, "jo", NONE, "user_saved:jo", "user_saved:jo"},
    {"tag:cats", GAG_TYPE::TAG, "cats", NONE, "tag:cats:hot", "tag:cats:fresh"},
    {"Tag:cats:TOP", GAG_TYPE::TAG, "cats", GAG_SUBTYPE::TOP, "tag:cats:top", "tag:cats:top"},
    {"tag:funny cats:hot", GAG_TYPE::TAG, "funny cats", GAG_SUBTYPE::HOT, "tag:funny cats:hot", "tag:funny cats:hot"},
    {"interest:pics", GAG_TYPE::INTEREST, "pics", NONE, "interest:pics:hot", "interest:pics:fresh"},
    {"INTEREST:pics:Trending", GAG_TYPE::INTEREST, "pics", GAG_SUBTYPE::TRENDING, "interest:pics:trending",
     "interest:pics:trending"},
    {"default:trending", GAG_TYPE::DEFAULT, "", GAG_SUBTYPE::TRENDING, "default:trending", "default:trending"},
    {"Default:HOME", GAG_TYPE::DEFAULT, "", GAG_SUBTYPE::HOME, "default:home", "default:home"},
    {"hot", GAG_TYPE::DEFAULT, "", GAG_SUBTYPE::HOT, "default:hot", "default:hot"},
    {"fresh", GAG_TYPE::DEFAULT, "", GAG_SUBTYPE::FRESH, "default:fresh", "default:fresh"},
    {"Home", GAG_TYPE::DEFAULT, "", GAG_SUBTYPE::HOME, "default:home", "default:home"},
    {"TOP", GAG_TYPE::DEFAULT, "", GAG_SUBTYPE::TOP, "default:top", "default:top"},
    {"trending", GAG_TYPE::DEFAULT, "", GAG_SUBTYPE::TRENDING, "default:trending", "default:trending"},
    {"post_comments:aXYZ", GAG_TYPE::POST_COMMENTS, "aXYZ", NONE, "post_comments:aXYZ", "post_comments:aXYZ"},
    {"tag:ünïcode", GAG_TYPE::TAG, "ünïcode", NONE, "tag:ünïcode:hot", "tag:ünïcode:fresh"},
    // Site addresses: every path, any scheme and host form, query, fragment, trailing "/".
    {"https://9gag.com/u/jo", GAG_TYPE::USER_POSTS, "jo", NONE, "user_posts:jo", "user_posts:jo"},
    {"https://9gag.com/u/jo/posts", GAG_TYPE::USER_POSTS, "jo", NONE, "user_posts:jo", "user_posts:jo"},
    {"https://9gag.com/u/jo/likes", GAG_TYPE::USER_LIKES, "jo", NONE, "user_likes:jo", "user_likes:jo"},
    {"https://9gag.com/u/jo/comments", GAG_TYPE::USER_COMMENTS, "jo", NONE, "user_comments:jo", "user_comments:jo"},
    {"https://9gag.com/u/jo/saved/", GAG_TYPE::USER_SAVED, "jo", NONE, "user_saved:jo", "user_saved:jo"},
    {"https://9gag.com/tag/cats", GAG_TYPE::TAG, "cats", NONE, "tag:cats:hot", "tag:cats:fresh"},
    {"https://9gag.com/tag/cats/fresh", GAG_TYPE::TAG, "cats", GAG_SUBTYPE::FRESH, "tag:cats:fresh", "tag:cats:fresh"},
    {"https://9gag.com/interest/pics", GAG_TYPE::INTEREST, "pics", NONE, "interest:pics:hot", "interest:pics:fresh"},
    {"https://9gag.com/hot", GAG_TYPE::DEFAULT, "", GAG_SUBTYPE::HOT, "default:hot", "default:hot"},
    {"https://9gag.com/fresh/", GAG_TYPE::DEFAULT, "", GAG_SUBTYPE::FRESH, "default:fresh", "default:fresh"},
    {"https://9gag.com/home", GAG_TYPE::DEFAULT, "", GAG_SUBTYPE::HOME, "default:home", "default:home"},
    {"https://9gag.com/top", GAG_TYPE::DEFAULT, "", GAG_SUBTYPE::TOP, "default:top", "default:top"},
    {"https://9gag.com/trending?ref=nav", GAG_TYPE::DEFAULT, "", GAG_SUBTYPE::TRENDING, "default:trending",
     "default:trending"},
    {"http://9gag.com/tag/cats", GAG_TYPE::TAG, "cats", NONE, "tag:cats:hot", "tag:cats:fresh"},
    {"https://www.9gag.com/tag/cats/", GAG_TYPE::TAG, "cats", NONE, "tag:cats:hot", "tag:cats:fresh"},
    {"https://m.9gag.com/u/jo/likes?x=1#top", GAG_TYPE::USER_LIKES, "jo", NONE, "user_likes:jo", "user_likes:jo"},
    {"HTTPS://WWW.9GAG.COM/TAG/Cats", GAG_TYPE::TAG, "Cats", NONE, "tag:Cats:hot", "tag:Cats:fresh"},
    {"www.9gag.com/tag/cats", GAG_TYPE::TAG, "cats", NONE, "tag:cats:hot", "tag:cats:fresh"},
    {"m.9gag.com/hot", GAG_TYPE::DEFAULT, "", GAG_SUBTYPE::HOT, "default:hot", "default:hot"},
    {"9gag.com/u/jo#likes", GAG_TYPE::USER_POSTS, "jo", NONE, "user_posts:jo", "user_posts:jo"},
    {"https://9gag.com/tag/funny%20cats", GAG_TYPE::TAG, "funny cats", NONE, "tag:funny cats:hot",
     "tag:funny cats:fresh"},
    {"https://9gag.com/tag/caf%C3%A9?page=2", GAG_TYPE::TAG, "café", NONE, "tag:café:hot", "tag:café:fresh"},
    {"https://9gag.com/u/a%2Bb", GAG_TYPE::USER_POSTS, "a+b", NONE, "user_posts:a+b", "user_posts:a+b"},
    // The default port of the scheme written out; a post's address for its comments.
    {"https://9gag.com:443/tag/cats", GAG_TYPE::TAG, "cats", NONE, "tag:cats:hot", "tag:cats:fresh"},
    {"http://www.9gag.com:80/u/jo/likes", GAG_TYPE::USER_LIKES, "jo", NONE, "user_likes:jo", "user_likes:jo"},
    {"9gag.com:443/hot", GAG_TYPE::DEFAULT, "", GAG_SUBTYPE::HOT, "default:hot", "default:hot"},
    {"post_comments:https://9gag.com/gag/aBc", GAG_TYPE::POST_COMMENTS, "aBc", NONE, "post_comments:aBc",
     "post_comments:aBc"},
    {"Post_Comments:m.9gag.com/gag/aBc/?ref=share#c", GAG_TYPE::POST_COMMENTS, "aBc", NONE, "post_comments:aBc",
     "post_comments:aBc"},
    {"post_comments:https://127.0.0.1:8443/gag/a%2Bb", GAG_TYPE::POST_COMMENTS, "a+b", NONE, "post_comments:a+b",
     "post_comments:a+b"},
    // The configured site host, with or without its port.
    {"https://127.0.0.1:8443/tag/cats", GAG_TYPE::TAG, "cats", NONE, "tag:cats:hot", "tag:cats:fresh"},
    {"http://www.127.0.0.1:8443/u/jo/saved", GAG_TYPE::USER_SAVED, "jo", NONE, "user_saved:jo", "user_saved:jo"},
};

// The site's own host and port, accepted next to the web host wherever a SITE argument is passed.
constexpr const char* SITE = "127.0.0.1:8443";

// For each row, every field and both labels are checked, then the label with FRESH is read back as
// a request.
TEST(RequestTextTest, EveryFormOfRequestIsRead) {
  for (const Accepted& row : ACCEPTED) {
    SCOPED_TRACE(row.text);
    const WrittenRequest request = read_request(row.text, SITE);
    EXPECT_EQ(request.kind, row.kind);
    EXPECT_EQ(request.token, row.token);
    EXPECT_EQ(request.subtype, row.subtype);
    EXPECT_EQ(request.label(), row.label);
    EXPECT_EQ(request.label(GAG_SUBTYPE::FRESH), row.label_with_default);
    // A label read back is the same request, with its sub-kind made explicit where it shows.
    const WrittenRequest again = read_request(request.label(GAG_SUBTYPE::FRESH), SITE);
    EXPECT_EQ(again.kind, request.kind);
    EXPECT_EQ(again.token, request.token);
    EXPECT_EQ(again.label(), request.label(GAG_SUBTYPE::FRESH));
  }
}

// resolved_subtype takes the sub-kind written in the text first, then the one passed in, then HOT.
TEST(RequestTextTest, SubKindComesFromTheTextThenTheFileThenHot) {
  const WrittenRequest named = read_request("tag:cats:top");
  const WrittenRequest plain = read_request("tag:cats");
  EXPECT_EQ(named.resolved_subtype(), GAG_SUBTYPE::TOP);
  EXPECT_EQ(named.resolved_subtype(GAG_SUBTYPE::FRESH), GAG_SUBTYPE::TOP);
  EXPECT_EQ(plain.resolved_subtype(), GAG_SUBTYPE::HOT);
  EXPECT_EQ(plain.resolved_subtype(GAG_SUBTYPE::FRESH), GAG_SUBTYPE::FRESH);
  // Even for a kind that takes no sub-kind, the value passed in is what comes back.
  EXPECT_EQ(read_request("user_likes:jo").resolved_subtype(GAG_SUBTYPE::HOME), GAG_SUBTYPE::HOME);
}

// One refused row holds the text and the exact reason read_request must give.
struct Refused {
  const char* text;
  const char* why;
};

// Tokens are refused when empty, blank, "." or "..", when they hold control characters (tab, ESC,
// DEL, U+0085) or when they are not UTF-8. Percent escapes are decoded before these checks, so
// %2e%2e counts as "..". A host must match exactly, with no user part, and a port must be the
// scheme's default. A post's address is refused with its key named in the reason.
const Refused REFUSED[] = {
    {"", "the request is empty"},
    {"cats", "not a request; write KIND:TOKEN, a sub-kind alone (hot, fresh, home, top, trending) or an address of "
             "9gag.com"},
    {"tag", "tag needs a token: tag:TOKEN"},
    {"USER_LIKES", "user_likes needs a token: user_likes:TOKEN"},
    {"default", "default needs a sub-kind: default:SUB"},
    {"users:jo", "unknown kind \"users\"; the kinds are post_comments, user_posts, user_likes, user_comments, "
                 "user_saved, tag, interest, default"},
    {":jo", "unknown kind \"\"; the kinds are post_comments, user_posts, user_likes, user_comments, user_saved, "
            "tag, interest, default"},
    {"tag:", "the token is empty"},
    {"user_posts:", "the token is empty"},
    {"post_comments:", "the token is empty"},
    {"tag::hot", "the token is empty"},
    {"tag: ", "the token is blank"},
    {"interest:  :fresh", "the token is blank"},
    {"tag:..", "the token is \"..\""},
    {"user_posts:.", "the token is \".\""},
    {"post_comments:..", "the token is \"..\""},
    {"tag:..:fresh", "the token is \"..\""},
    {"default:", "the sub-kind is empty; the sub-kinds are hot, fresh, home, top, trending"},
    {"tag:cats:", "the sub-kind is empty; the sub-kinds are hot, fresh, home, top, trending"},
    {"tag:cats:new", "unknown sub-kind \"new\"; the sub-kinds are hot, fresh, home, top, trending"},
    {"default:best", "unknown sub-kind \"best\"; the sub-kinds are hot, fresh, home, top, trending"},
    {"tag:cats:hot:x", "too many \":\" parts; write tag:TOKEN or tag:TOKEN:SUB"},
    {"interest:a:b:c:d", "too many \":\" parts; write interest:TOKEN or interest:TOKEN:SUB"},
    {"default:hot:x", "too many \":\" parts; write default:SUB"},
    {"user_likes:jo:hot", "too many \":\" parts; write user_likes:TOKEN (user_likes takes no sub-kind)"},
    {"post_comments:aXYZ:fresh", "too many \":\" parts; write post_comments:TOKEN (post_comments takes no sub-kind)"},
    {"tag:a\tb", "the token holds a control character"},
    {"user_posts:jo\x1b[2J", "the token holds a control character"},
    {"tag:a\x7f", "the token holds a control character"},
    {"tag:a\xc2\x85", "the token holds a control character"},
    {"tag:\xff", "the token is not UTF-8"},
    // Addresses.
    {"ftp://9gag.com/tag/cats", "only http and https addresses are read"},
    {"https://example.com/tag/cats", "the address is not on 9gag.com or 127.0.0.1:8443"},
    {"https://jo@9gag.com/tag/cats", "the address is not on 9gag.com or 127.0.0.1:8443"},
    {"https://9gag.com:444/tag/cats", "the address is not on 9gag.com or 127.0.0.1:8443"},
    {"https://evil9gag.com/tag/cats", "the address is not on 9gag.com or 127.0.0.1:8443"},
    {"https://9gag.com.evil/tag/cats", "the address is not on 9gag.com or 127.0.0.1:8443"},
    {"https://9gag.com/gag/aXYZ", "a post's own media cannot be requested; post_comments:aXYZ saves the media of its "
                                  "comments"},
    {"https://9gag.com/gag", "a post's own media cannot be requested; post_comments:KEY saves the media of its "
                             "comments"},
    {"https://9gag.com:80/tag/cats", "the address is not on 9gag.com or 127.0.0.1:8443"},
    {"http://9gag.com:443/tag/cats", "the address is not on 9gag.com or 127.0.0.1:8443"},
    {"post_comments:https://9gag.com/tag/cats", "post_comments takes a post's key or its address, "
                                                "https://9gag.com/gag/KEY"},
    {"post_comments:https://9gag.com/gag/a/b", "post_comments takes a post's key or its address, "
                                               "https://9gag.com/gag/KEY"},
    {"post_comments:9gag.com", "post_comments takes a post's key or its address, https://9gag.com/gag/KEY"},
    {"post_comments:ftp://9gag.com/gag/a", "only http and https addresses are read"},
    {"post_comments:https://example.com/gag/a", "the address is not on 9gag.com or 127.0.0.1:8443"},
    {"post_comments:https://9gag.com/gag/%2e%2e", "the token is \"..\""},
    {"https://m.9gag.com/gag/a0B1?ref=share", "a post's own media cannot be requested; post_comments:a0B1 saves the "
                                               "media of its comments"},
    {"https://9gag.com/tag/%2e%2e", "the token is \"..\""},
    {"https://9gag.com/tag/caf%E9", "the token is not UTF-8"},
    {"https://9gag.com/tag/%2E", "the token is \".\""},
    {"https://9gag.com/u/%2e%2E/likes", "the token is \"..\""},
    {"https://9gag.com/interest/%20%20", "the token is blank"},
    {"https://9gag.com/tag/./hot", "the token is \".\""},
    {"https://9gag.com/tag/a%3Ab", "the token holds \":\""},
    {"https://9gag.com/u/jo%0A", "the token holds a control character"},
    {"https://9gag.com/tag//cats", "the address has an empty path segment"},
    {"https://9gag.com/tag/cats/new", "unknown sub-kind \"new\"; the sub-kinds are hot, fresh, home, top, trending"},
};

// The reason given for an address on the site whose path names no request.
const char* const NO_REQUEST =
    "the address names no request; the site's addresses read are /u/NAME, /u/NAME/posts, /u/NAME/likes, "
    "/u/NAME/comments, /u/NAME/saved, /tag/TAG, /interest/NAME, /hot, /fresh, /home, /top, /trending";

// These include a bare host, /u, /tag or /interest without a name, extra path segments, an unknown
// path, and a query used in place of a path.
const char* const NAMES_NO_REQUEST[] = {
    "https://9gag.com",       "https://9gag.com/",         "9gag.com",
    "https://9gag.com/u",     "https://9gag.com/u/jo/x",   "https://9gag.com/u/jo/likes/more",
    "https://9gag.com/tag",   "https://9gag.com/tag/a/hot/x", "https://9gag.com/best",
    "https://9gag.com/?tag=cats",   "https://9gag.com/interest",
};

// Each refusal is a RequestError that carries the text as given and the reason; its where is empty
// because the text came from no file.
TEST(RequestTextTest, EveryBadRequestIsRefusedWithItsReason) {
  for (const Refused& row : REFUSED) {
    SCOPED_TRACE(row.text);
    try {
      read_request(row.text, SITE);
      ADD_FAILURE() << "read";
    } catch (const RequestError& error) {
      EXPECT_EQ(error.text(), row.text);
      EXPECT_EQ(error.why(), row.why);
      EXPECT_EQ(error.where(), "");
    }
  }
  for (const char* text : NAMES_NO_REQUEST) {
    SCOPED_TRACE(text);
    try {
      read_request(text, SITE);
      ADD_FAILURE() << "read";
    } catch (const RequestError& error) {
      EXPECT_EQ(error.why(), NO_REQUEST);
    }
  }
}

// Without a site argument only the web host is accepted, and the reason names it alone.
TEST(RequestTextTest, WithoutASiteHostOfItsOwnOnlyTheWebHostIsNamed) {
  EXPECT_EQ(read_request("https://9gag.com/tag/cats").token, "cats");
  try {
    read_request("https://127.0.0.1:8443/tag/cats");
    ADD_FAILURE() << "read";
  } catch (const RequestError& error) {
    EXPECT_EQ(error.why(), "the address is not on 9gag.com");
  }
  // Without a scheme, a text that starts with another host is a short form, and refused as one.
  EXPECT_THROW(read_request("127.0.0.1:8443/tag/cats"), RequestError);
}

// request_error_line joins place, text and reason. Control characters in the text are written as
// escapes, so the line cannot drive the terminal.
TEST(RequestTextTest, ErrorLineShowsTheTextFitForTheConsole) {
  EXPECT_EQ(request_error_line("argument 2", "tag:cats:new", "unknown sub-kind \"new\""),
            "gagfetch: error: argument 2: cannot read the request \"tag:cats:new\": unknown sub-kind \"new\"");
  try {
    read_request("bad\x1b]0;x\x07:jo");
    ADD_FAILURE() << "read";
  } catch (const RequestError& error) {
    const std::string line = request_error_line("list.txt:3", error.text(), error.why());
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    EXPECT_EQ(line.find('\x07'), std::string::npos);
    // rfind at position 0 checks that the line starts with this prefix; ESC shows as \x1B and BEL
    // as \x07.
    EXPECT_EQ(line.rfind("gagfetch: error: list.txt:3: cannot read the request \"bad\\x1B]0;x\\x07:jo\": ", 0), 0u)
        << line;
    // what() holds the same text as the line from "cannot read the request" on, without the
    // program name and place.
    EXPECT_EQ(std::string(error.what()), line.substr(std::string("gagfetch: error: list.txt:3: ").size()));
  }
}

// read_requests takes one request a line. It skips lines that are blank or whitespace-only, and
// lines whose first non-blank character is #. It trims surrounding spaces and a final \r, and
// reads a last line that has no line break.
TEST(RequestFileTest, ReadsOneRequestALineSkippingBlanksAndComments) {
  std::istringstream in(
      "# nightly\n"
      "\n"
      "   \t\n"
      "tag:cats\r\n"
      "  user_likes:jo  \n"
      "\t# indented comment\n"
      "https://9gag.com/hot?x=#y\r\n"
      "interest:pics:fresh");  // no line break at the end
  // With WEB_HOST as the site, only the web host's addresses are accepted.
  const std::vector<WrittenRequest> requests = read_requests(in, "list.txt", WEB_HOST);
  std::vector<std::string> labels;
  for (const WrittenRequest& request : requests) labels.push_back(request.label());
  EXPECT_EQ(labels, (std::vector<std::string>{"tag:cats:hot", "user_likes:jo", "default:hot", "interest:pics:fresh"}));
}

TEST(RequestFileTest, ABadLineIsNamedByFileAndLine) {
  std::istringstream in("# first\ntag:cats\n\ntag:cats:new\nhot\n");
  try {
    read_requests(in, "-", WEB_HOST);
    ADD_FAILURE() << "read";
  } catch (const RequestError& error) {
    EXPECT_EQ(error.where(), "-:4");
    EXPECT_EQ(error.text(), "tag:cats:new");
    // This overload takes its place from where and gives the reason in full.
    EXPECT_EQ(request_error_line(error),
              "gagfetch: error: -:4: cannot read the request \"tag:cats:new\": unknown sub-kind \"new\"; the "
              "sub-kinds are hot, fresh, home, top, trending");
  }
}

// read_request_file reads by path and skips a UTF-8 byte order mark that opens the file.
TEST(RequestFileTest, ReadsAFileByPathAndSkipsAByteOrderMark) {
  ScratchDir dir;
  const std::string path = dir.str("requests.txt");
  std::ofstream(path) << "\xEF\xBB\xBFuser_saved:jo\nhttps://127.0.0.1:8443/tag/dogs\n";
  const std::vector<WrittenRequest> requests = read_request_file(path, SITE);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].label(), "user_saved:jo");
  EXPECT_EQ(requests[1].label(), "tag:dogs:hot");
  // The mark only opens a file; anywhere else it is a character of the request.
  std::ofstream(path) << "hot\n\xEF\xBB\xBFtag:cats\n";
  try {
    read_request_file(path, SITE);
    ADD_FAILURE() << "read";
  } catch (const RequestError& error) {
    EXPECT_EQ(error.where(), path + ":2");
  }
}

// A request file is read as a configuration file is: a regular file or a pipe, within 16 MiB.
TEST(RequestFileTest, OnlyARegularFileOfAtMost16MiBIsRead) {
  ScratchDir dir;
  const std::string large = dir.str("large.txt");
  {
    std::ofstream out(large);
    // Each line is 2 + 1022 + 1 = 1024 bytes, so 16 * 1024 lines make exactly 16 MiB. The "hot\n"
    // line puts the file 4 bytes over the limit.
    const std::string line = "# " + std::string(1022, 'x') + "\n";
    for (int i = 0; i < 16 * 1024; ++i) out << line;
    out << "hot\n";
  }
  const std::string fifo = dir.str("fifo");
  // A named pipe is refused as not a regular file, as /dev/zero is.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::pair<std::string, std::string> cases[] = {
      {dir.str("missing.txt"), dir.str("missing.txt") + ": No such file or directory"},
      {dir.str(), dir.str() + ": Is a directory"},
      {"/dev/zero", "/dev/zero: not a regular file"},
      {fifo, fifo + ": not a regular file"},
      {large, large + ": larger than 16 MiB, not a request file"},
  };
  // Each path must fail with a FileError whose what() is exactly the expected message.
  for (const auto& [path, message] : cases) {
    SCOPED_TRACE(path);
    try {
      read_request_file(path, SITE);
      ADD_FAILURE() << "read";
    } catch (const FileError& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
  }
}

// unique_requests keeps the first request of each label, in order, comparing labels under the file
// default it is given.
TEST(UniqueRequestsTest, KeepsTheFirstOfEachLabelInOrder) {
  const std::vector<WrittenRequest> requests = {
      read_request("tag:cats"),      read_request("hot"),          read_request("TAG:cats:FRESH"),
      read_request("default:hot"),   read_request("user_likes:jo"), read_request("https://9gag.com/u/jo/likes"),
      read_request("tag:Cats"),      read_request("tag:cats:hot"),
  };
  auto labels = [](const std::vector<WrittenRequest>& kept, Sub file_default) {
    std::vector<std::string> out;
    for (const WrittenRequest& request : kept) out.push_back(request.label(file_default));
    return out;
  };
  // Without a default, "tag:cats" and "tag:cats:hot" share the label tag:cats:hot, "hot" equals
  // "default:hot", and user_likes:jo equals its address, so each later one is dropped. tag:Cats is
  // kept because token case counts.
  EXPECT_EQ(labels(unique_requests(requests), NONE),
            (std::vector<std::string>{"tag:cats:hot", "default:hot", "tag:cats:fresh", "user_likes:jo",
                                      "tag:Cats:hot"}));
  // With the file's sub-kind FRESH, "tag:cats" is "tag:cats:fresh" and "tag:cats:hot" differs.
  const std::vector<WrittenRequest> kept = unique_requests(requests, GAG_SUBTYPE::FRESH);
  // With FRESH, "TAG:cats:FRESH" now repeats "tag:cats" and is dropped, while "tag:cats:hot"
  // becomes new and is kept last.
  EXPECT_EQ(labels(kept, GAG_SUBTYPE::FRESH),
            (std::vector<std::string>{"tag:cats:fresh", "default:hot", "user_likes:jo", "tag:Cats:fresh",
                                      "tag:cats:hot"}));
  EXPECT_EQ(kept[0], requests[0]);  // the first one written is the one kept
}

}  // namespace
}  // namespace gagfetch
