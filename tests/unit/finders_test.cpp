// Reading posts pages and comment pages: media choice, queueing, logging and continuations.
#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "download_postcomments_media.h"
#include "archive_run.h"
#include "download_posts_media.h"
#include "errors.h"
#include "keys.h"
#include "queues.h"
#include "requests.h"
#include "saver.h"
#include "text.h"

namespace gagfetch {
namespace {

using nlohmann::ordered_json;
using Items = std::vector<Item>;
using Strings = std::vector<std::string>;

// Spells an absent choice in the case tables below, next to the string literals that name a
// present one.
std::optional<std::string> none() { return std::nullopt; }

// Everything waiting in the log queue, without waiting when it is empty.
Items drain(LockedList& logq) { return logq.size() == 0 ? Items{} : logq.get_all(); }

// ---------------------------------------------------------------------------------------------
// Media choice

struct ChoiceCase {
  // Also becomes the test's name through the name generator at the end of the instantiation, so
  // each label must be unique and made only of letters, digits or underscores, as gtest requires
  // of parameter names.
  const char* label;
  const char* images;  // the post's "images" object; order matters
  // How the two switches combine, as the cases below show: image_only gives the image alone even
  // when the post has a video; otherwise with_video gives both; with both off, a video replaces
  // the image, and the image is kept only when there is no video.
  bool image_only;
  bool with_video;
  // Expected key names in the images object, not addresses; an empty optional means no medium of
  // that kind is chosen.
  std::optional<std::string> image;
  std::optional<std::string> video;
};
// Shown by the test runner in place of the raw bytes of a case.
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.label; }

class ChooseMediaTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ChooseMediaTest, PicksLargestImageAndVideoAsTheSwitchesSay) {
  const ChoiceCase& c = GetParam();
  // Parsed as ordered_json so that choose_media sees the keys in the order they are written, which
  // the tie cases depend on.
  const MediaChoice got = choose_media(ordered_json::parse(c.images), c.image_only, c.with_video);
  EXPECT_EQ(got.image, c.image);
  EXPECT_EQ(got.video, c.video);
}

// The key ending in "sv" is the video; image700 outranks image460, so the image choice is image700
// in every switch case.
constexpr const char* WITH_VIDEO = R"({"image460": {}, "image700": {}, "image460sv": {}})";
constexpr const char* WITHOUT_VIDEO = R"({"image460": {}, "image700": {}})";

// Ranking shown by the size cases: XLarge beats any number, numbers compare by value (1000 over
// 350), a key without a number ranks as 0, and on equal rank the first key in the document wins.
// Video keys end in "sv" and follow the same rule.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChooseMediaTest,
    ::testing::Values(
        // Sizes.
        ChoiceCase{"XLargeWinsOverNumbers", R"({"image120": {}, "image350": {}, "imageXLarge": {}})", false, false, "imageXLarge", none()},
        ChoiceCase{"LargestNumber", R"({"image120": {}, "image350": {}, "imageAbc": {}})", false, false, "image350", none()},
        ChoiceCase{"NumbersCompareAsNumbers", R"({"image350": {}, "image1000": {}})", false, false, "image1000", none()},
        ChoiceCase{"TieGoesToFirst", R"({"imageAbc": {}, "image0": {}})", false, false, "imageAbc", none()},
        ChoiceCase{"TieGoesToFirstInDocumentOrder", R"({"image0": {}, "imageAbc": {}})", false, false, "image0", none()},
        ChoiceCase{"XLargeVideoWins", R"({"image350sv": {}, "imageXLargesv": {}})", false, false, none(), "imageXLargesv"},
        ChoiceCase{"LargestVideoNumber", R"({"image120sv": {}, "image350sv": {}})", false, false, none(), "image350sv"},
        ChoiceCase{"VideoWithoutNumberRanksZero", R"({"imagesv": {}, "imageAbcsv": {}})", false, false, none(), "imagesv"},
        ChoiceCase{"VideoNumberBeatsNoNumber", R"({"imageAbcsv": {}, "image1sv": {}})", false, false, none(), "image1sv"},
        // Switches, post with a video.
        ChoiceCase{"ImageOnlyWithVideo", WITH_VIDEO, true, false, "image700", none()},
        ChoiceCase{"ImageOnlyAndWithVideo", WITH_VIDEO, true, true, "image700", none()},
        ChoiceCase{"ImageAndVideo", WITH_VIDEO, false, true, "image700", "image460sv"},
        ChoiceCase{"VideoInsteadOfImage", WITH_VIDEO, false, false, none(), "image460sv"},
        // Switches, post without a video.
        ChoiceCase{"ImageOnlyNoVideo", WITHOUT_VIDEO, true, false, "image700", none()},
        ChoiceCase{"WithVideoNoVideo", WITHOUT_VIDEO, false, true, "image700", none()},
        ChoiceCase{"BothOffNoVideo", WITHOUT_VIDEO, false, false, "image700", none()},
        // Only videos.
        ChoiceCase{"ImageOnlyWithOnlyVideos", R"({"image460sv": {}})", true, false, none(), none()},
        ChoiceCase{"NoMediaAtAll", R"({})", false, true, none(), none()}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------
// Posts page

TEST(PostsPageTest, QueuesChosenMediaInOrderAndLogsEachPostTogether) {
  FoundMedia media;
  LockedList logq;
  const std::string body = R"({"data": {"posts": [
      {"id": "p1", "images": {"image460": {"url": "https://m/p1_460.jpg"},
                              "image460sv": {"url": "https://m/p1_460sv.mp4"}}},
      {"id": "p2", "images": {"image700": {"url": "https://m/p2_700.jpg"},
                              "imageXLarge": {"url": "https://m/p2_xl.jpg"}}}
    ], "nextCursor": "after%3Dab%2Ccd"}})";

  // Switches false and true give both the image and the video of p1; for p2 XLarge wins over 700.
  // The return value is the next cursor, decoded once: "after%3Dab%2Ccd" becomes "after=ab,cd".
  EXPECT_EQ(handle_posts_page(body, media, logq, false, true), "after=ab,cd");
  EXPECT_EQ(media.addresses(), (Strings{"https://m/p1_460.jpg", "https://m/p1_460sv.mp4", "https://m/p2_xl.jpg"}));
  EXPECT_EQ(drain(logq), (Items{"Found (for post p1): https://m/p1_460.jpg", "Found (for post p1): https://m/p1_460sv.mp4",
                                "Found (for post p2): https://m/p2_xl.jpg"}));
}

// Another thread logs "other" while the page is read; the check is that a post's image and video
// messages still land next to each other, so they reach the queue as one group.
TEST(PostsPageTest, ImageAndVideoMessagesOfAPostStayTogetherUnderOtherWriters) {
  std::string body = R"({"data": {"posts": [)";
  constexpr int kPosts = 5000;
  for (int i = 0; i < kPosts; ++i) {
    if (i) body += ",";
    body += R"({"id": "p)" + std::to_string(i) + R"(", "images": {"image460": {"url": "https://m/)" +
            std::to_string(i) + R"(.jpg"}, "image460sv": {"url": "https://m/)" + std::to_string(i) + R"(.mp4"}}})";
  }
  body += "]}}";

  FoundMedia media;
  LockedList logq;
  std::atomic<bool> done{false};
  std::thread other([&] {
    // The done flag normally ends the loop; the count bound ends it even if the page handling
    // never returns.
    for (int n = 0; !done && n < 2'000'000; ++n) logq.put("other");  // bounded, whatever happens
  });
  handle_posts_page(body, media, logq, false, true);
  done = true;
  other.join();

  const Items items = drain(logq);
  int pairs = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Skips items that hold no text and every message not ending in ".jpg", which includes all of
    // the other writer's.
    if (!items[i] || !items[i]->ends_with(".jpg")) continue;
    // A ".jpg" message in the last place would mean its video message is missing; this also keeps
    // items[i + 1] in range.
    ASSERT_LT(i + 1, items.size());
    const std::string video = items[i]->substr(0, items[i]->size() - 4) + ".mp4";
    EXPECT_EQ(items[i + 1], video) << "a message of another writer fell between a post's two messages";
    ++pairs;
  }
  // One pair per post proves every image message was found with its video message directly behind
  // it.
  EXPECT_EQ(pairs, kPosts);
}

TEST(PostsPageTest, EmptyOrNullAddressIsQueuedWithoutMessage) {
  FoundMedia media;
  LockedList logq;
  const std::string body = R"({"data": {"posts": [
      {"id": "p1", "images": {"image460": {"url": ""}, "image460sv": {"url": "https://m/v.mp4"}}},
      {"id": "p2", "images": {"image460": {"url": null}}}
    ]}})";

  // An empty or null url is queued as "" yet logs nothing; with no nextCursor the result is "",
  // meaning no next page.
  EXPECT_EQ(handle_posts_page(body, media, logq, false, true), "");
  EXPECT_EQ(media.addresses(), (Strings{"", "https://m/v.mp4", ""}));
  EXPECT_EQ(drain(logq), (Items{"Found (for post p1): https://m/v.mp4"}));
}

// A page found by a run that has an address already (an earlier page listed it, or the archive
// owed it) leaves it out, line and all; with the archive, each post that gave a medium tells its
// facts.
TEST(PostsPageTest, AnAddressTheRunHasIsLeftOutAndPostsThatGaveMediaTellTheirFacts) {
  // keep_posts makes the FoundMedia record facts for each post that gave a medium.
  FoundMedia found(/*keep_posts=*/true);
  found.already_have("https://m/old.jpg");
  LockedList logq;
  const std::string body = R"({"data": {"posts": [
      {"id": "p1", "title": "one", "creationTs": 1600000000, "url": "https://site.test/gag/p1",
       "tags": [{"key": "cats"}, "dogs", 5], "images": {"image460": {"url": "https://m/a.jpg"}}},
      {"id": "p2", "title": "two", "images": {"image460": {"url": "https://m/old.jpg"}}},
      {"id": "p3", "creationTs": "soon", "url": "javascript:x", "images": {"image460": {"url": "https://m/b.jpg"}}},
      {"id": "p4", "images": {"image460": {"url": "https://m/a.jpg"}}}
    ]}})";
  // Switches true and false ask for images only. p2's address was already held and p4 repeats
  // p1's, so both are left out and counted by take_offered_again as the 2 below.
  EXPECT_EQ(handle_posts_page(body, found, logq, true, false, nullptr, "site.test"), "");
  EXPECT_EQ(found.addresses(), (Strings{"https://m/a.jpg", "https://m/b.jpg"}));
  EXPECT_EQ(drain(logq), (Items{"Found (for post p1): https://m/a.jpg", "Found (for post p3): https://m/b.jpg"}));
  EXPECT_EQ(found.take_offered_again(), 2u);
  const std::vector<PostFacts> posts = found.take_posts();
  ASSERT_EQ(posts.size(), 2u);
  // Of p1's tags only the "key" of an object and plain strings are kept, so 5 is dropped and the
  // text is ["cats","dogs"].
  EXPECT_EQ(std::tuple(posts[0].post_id, posts[0].title, posts[0].created, posts[0].tags, posts[0].page_url),
            std::tuple(std::string("p1"), std::string("one"), std::optional<std::int64_t>(1'600'000'000),
                       std::string(R"(["cats","dogs"])"), std::string("https://site.test/gag/p1")));
  // p3's text creationTs gives no time, no title gives "", and its page address comes out as the
  // host, "/gag/" and the id rather than its javascript: url.
  EXPECT_EQ(std::tuple(posts[1].post_id, posts[1].title, posts[1].created, posts[1].tags, posts[1].page_url),
            std::tuple(std::string("p3"), std::string(), std::optional<std::int64_t>(), std::string("[]"),
                       std::string("https://site.test/gag/p3")));
  // Without the archive, no facts are kept.
  FoundMedia plain;
  // Even without keep_posts, p4's repeat of a.jpg is still left out; only old.jpg, never marked as
  // held here, comes back.
  handle_posts_page(body, plain, logq, true, false, nullptr, "site.test");
  EXPECT_TRUE(plain.take_posts().empty());
  EXPECT_EQ(plain.addresses(), (Strings{"https://m/a.jpg", "https://m/old.jpg", "https://m/b.jpg"}));
}

// Cases: a percent-encoded cursor is decoded once, with "+" kept as "+"; a lone %E9 stays encoded
// while %C3%A9 becomes é; a cursor that already holds a plain "=" is returned untouched; an empty
// or missing cursor gives "".
TEST(PostsPageTest, CursorIsDecodedOnceUnlessAQueryAndMissingOrEmptyMeansNoNextPage) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"data": {"posts": [], "nextCursor": "after%3Dab%2Ccd+x"}})", "after=ab,cd+x"},
      {R"({"data": {"posts": [], "nextCursor": "after%3Dx%26c%3D10"}})", "after=x&c=10"},
      {R"({"data": {"posts": [], "nextCursor": "after%3Dcaf%E9%C3%A9"}})", "after=caf%E9\u00e9"},
      // Already a query: decoding it again would make its %2B a "+", a blank to the service.
      {R"({"data": {"posts": [], "nextCursor": "after=ab%2Bcd%25ef&c=10"}})", "after=ab%2Bcd%25ef&c=10"},
      {R"({"data": {"posts": [], "nextCursor": "c%3D1&after=a%2B"}})", "c%3D1&after=a%2B"},
      {R"({"data": {"posts": [], "nextCursor": "after=x%E9"}})", "after=x%E9"},
      {R"({"data": {"posts": [], "nextCursor": ""}})", ""},
      {R"({"data": {"posts": []}})", ""},
  };
  for (const auto& [body, cursor] : cases) {
    FoundMedia media;
    LockedList logq;
    // Empty posts lists, so the switches play no part and nothing is queued or logged.
    EXPECT_EQ(handle_posts_page(body, media, logq, false, false), cursor) << body;
    EXPECT_EQ(media.addresses(), Strings{});
    EXPECT_EQ(logq.size(), 0u);
  }
}

// Each body breaks the expected shape: not JSON, the wrong top level, missing or null data, posts
// not an array, a post without images or with null images, an image without a url or with a
// non-text url, or a non-text cursor. A null cursor throws, unlike a null url.
TEST(PostsPageTest, MalformedPageThrowsJsonError) {
  const char* cases[] = {
      "not json",
      "[]",
      "{}",
      R"({"data": null})",
      R"({"data": {}})",
      R"({"data": {"posts": {}}})",
      R"({"data": {"posts": [{"id": "p1"}]}})",
      R"({"data": {"posts": [{"id": "p1", "images": null}]}})",
      R"({"data": {"posts": [{"id": "p1", "images": {"image460": {}}}]}})",
      R"({"data": {"posts": [{"id": "p1", "images": {"image460": {"url": 5}}}]}})",
      R"({"data": {"posts": [], "nextCursor": 5}})",
      R"({"data": {"posts": [], "nextCursor": null}})",
      "1e99999",  // a number out of range is a JSON error too, not a crash
  };
  for (const char* body : cases) {
    FoundMedia media;
    LockedList logq;
    EXPECT_THROW(handle_posts_page(body, media, logq, false, false), JSONError) << body;
  }
}

TEST(PostsPageTest, PostsBeforeAFailingPostStayQueuedAndLogged) {
  FoundMedia media;
  LockedList logq;
  const std::string body = R"({"data": {"posts": [
      {"id": "p1", "images": {"image460": {"url": "https://m/p1.jpg"}}},
      {"id": "p2", "images": {"image460": {"url": "https://m/p2.jpg"}, "image700": {}}},
      {"id": "p3", "images": {"image460": {"url": "https://m/p3.jpg"}}}
    ], "nextCursor": "c"}})";

  // With both switches off and no video, p2's largest image is image700, whose empty object has no
  // url, so the page fails there; p1 stays queued and logged and p3 is never reached.
  EXPECT_THROW(handle_posts_page(body, media, logq, false, false), JSONError);
  EXPECT_EQ(media.addresses(), (Strings{"https://m/p1.jpg"}));
  EXPECT_EQ(drain(logq), (Items{"Found (for post p1): https://m/p1.jpg"}));
}

// ---------------------------------------------------------------------------------------------
// Comment requests

const Nextt FIRST{"hot", "", "app1", "https://comment.9gag.com/v2/comment-list.json", "50"};

// Nextt's fields in order are type, next, appId, url and count; the first record starts with an
// empty next and the list address built from the host.
TEST(CommentRequestTest, FirstNexttComesFromTheCommentAccess) {
  EXPECT_EQ(first_nextt(CommentAccess{"app1", "key", "comment.9gag.com"}), FIRST);
  // A port in the host stays in the list address.
  EXPECT_EQ(first_nextt(CommentAccess{"app2", "key", "c.test:8443"}).url, "https://c.test:8443/v2/comment-list.json");
}

// The first page's body carries viewMode and postKey, the post's page address and the origin
// form-encoded, and auth last.
TEST(CommentRequestTest, FirstPageFormBody) {
  EXPECT_EQ(comment_form_body(FIRST, "k1", "s3cr3t", "9gag.com"),
            "appId=app1&count=50&type=hot&viewMode=list&postKey=k1&url=http%3A%2F%2F9gag.com%2Fgag%2Fk1"
            "&origin=https%3A%2F%2F9gag.com&auth=s3cr3t");
}

// Fields by position: c gives appId, e count, a type and b next; d, the record's url, does not
// appear, since the body's url is still built from the post key.
TEST(CommentRequestTest, LaterPageFormBodyFollowsTheContinuation) {
  const Nextt next = parse_continuation("a=1&b=2&c=3&d=4&e=5");
  EXPECT_EQ(comment_form_body(next, "k1", "s3cr3t", "9gag.com"),
            "appId=3&count=5&type=1&next=2&url=http%3A%2F%2F9gag.com%2Fgag%2Fk1&origin=https%3A%2F%2F9gag.com"
            "&auth=s3cr3t");
}

// A value holding what the form's own syntax uses, or bytes that are no UTF-8, reaches the
// service as the value it is: each field is encoded, and a continuation's bytes come back exact.
TEST(CommentRequestTest, EveryFieldValueIsFormEncoded) {
  // The part every body shares between its own fields and the auth value.
  const std::string tail = "&url=http%3A%2F%2F9gag.com%2Fgag%2Fk1&origin=https%3A%2F%2F9gag.com&auth=";
  struct Case {
    std::string continuation;  // "" for the first page
    std::string auth;
    std::string body;
  };
  // The first case encodes a space as %20 and "+", "&", "%" and "=" by their codes; the others
  // show a decoded next re-encoded to its bytes, a raw "+" kept as a plus (%2B) and not a space,
  // and bytes that are not UTF-8 passing through.
  const Case cases[] = {
      {"", "a+b&c%d=e f", "appId=app1&count=50&type=hot&viewMode=list&postKey=k1" + tail + "a%2Bb%26c%25d%3De%20f"},
      {"a=hot&b=x%2By%26z%25w%3Dv&c=app1&d=u&e=10", "k",
       "appId=app1&count=10&type=hot&next=x%2By%26z%25w%3Dv" + tail + "k"},
      {"a=hot&b=raw+plus&c=app1&d=u&e=10", "k", "appId=app1&count=10&type=hot&next=raw%2Bplus" + tail + "k"},
      {"a=hot&b=caf%E9%C3%A9&c=app1&d=u&e=10", "k", "appId=app1&count=10&type=hot&next=caf%E9%C3%A9" + tail + "k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.continuation);
    const Nextt nextt = c.continuation.empty() ? FIRST : parse_continuation(c.continuation);
    const std::string body = comment_form_body(nextt, "k1", c.auth, "9gag.com");
    EXPECT_EQ(body, c.body);
    // Masking keeps everything up to the last "&auth=" and writes eight stars for the key,
    // whatever its length.
    EXPECT_EQ(mask_auth(body), c.body.substr(0, c.body.rfind("&auth=")) + "&auth=********");
    // The archive keeps the record as text, and gives back the same record.
    EXPECT_EQ(parse_continuation(continuation_text(nextt)), nextt);
  }
}

TEST(CommentRequestTest, MaskHidesTheAuthKeyOnly) {
  for (const Nextt& nextt : {FIRST, Nextt{"hot", "n1", "app1", "u", "50"}}) {
    const std::string body = comment_form_body(nextt, "k1", "s3cr3t", "9gag.com");
    // Relies on auth being the last field: dropping the key's length from the end leaves the
    // unmasked prefix.
    const std::string kept = body.substr(0, body.size() - std::string("s3cr3t").size());
    const std::string masked = mask_auth(body);
    EXPECT_EQ(masked.find("s3cr3t"), std::string::npos) << masked;
    EXPECT_TRUE(masked.starts_with(kept)) << masked;
    // Longer than the prefix, so something stands in for the key rather than dropping it.
    EXPECT_GT(masked.size(), kept.size()) << masked;
  }
}

// ---------------------------------------------------------------------------------------------
// Comment media

struct CollectCase {
  const char* label;
  const char* page;
  std::vector<std::string> addresses;
};
// Shown by the test runner in place of the raw bytes of a case.
void PrintTo(const CollectCase& c, std::ostream* os) { *os << c.label; }

class CollectCommentMediaTest : public ::testing::TestWithParam<CollectCase> {};

TEST_P(CollectCommentMediaTest, CollectsEveryFormOnce) {
  // The result is the list of addresses, in order, with duplicates removed.
  EXPECT_EQ(collect_comment_media(ordered_json::parse(GetParam().page)), GetParam().addresses);
}

// Cases: "image" is skipped when the same entry has "imageXLarge"; entries that are not objects
// are ignored; an address seen before, in any comment, is dropped so only its first appearance
// counts; no comments or no media give an empty list.
INSTANTIATE_TEST_SUITE_P(
    Pages, CollectCommentMediaTest,
    ::testing::Values(
        CollectCase{"ImageSkippedBesideXLarge",
                    R"({"payload": {"comments": [{"media": [{"imageMetaByType": {
                        "image": {"url": "I"}, "imageXLarge": {"url": "X"}, "video": {"url": "V"}}}]}]}})",
                    {"X", "V"}},
        CollectCase{"ImageAloneKept",
                    R"({"payload": {"comments": [{"media": [{"imageMetaByType": {"image": {"url": "I"}}}]}]}})",
                    {"I"}},
        CollectCase{"NonObjectEntriesSkipped",
                    R"({"payload": {"comments": [{"media": [{"imageMetaByType": {
                        "image": "text", "video": 5, "animated": {"url": "A"}, "other": null}}]}]}})",
                    {"A"}},
        CollectCase{"DuplicatesOnceInFirstAppearanceOrder",
                    R"({"payload": {"comments": [
                        {"media": [{"imageMetaByType": {"video": {"url": "E"}}}]},
                        {"media": [{"imageMetaByType": {"image": {"url": "D"}}},
                                   {"imageMetaByType": {"video": {"url": "E"}}}]},
                        {"media": [{"imageMetaByType": {"image": {"url": "D"}, "video": {"url": "F"}}}]}]}})",
                    {"E", "D", "F"}},
        CollectCase{"NoComments", R"({"payload": {}})", {}},
        CollectCase{"CommentsWithoutMedia",
                    R"({"payload": {"comments": [{}, {"media": []}, {"media": [{}]}]}})", {}}),
    [](const auto& info) { return std::string(info.param.label); });

// Unlike the non-object entries above, an object entry without a url throws, as do a missing, null
// or array payload, null comments and media that is not an array.
TEST(CollectCommentMediaErrorsTest, MalformedPageThrowsJsonError) {
  const char* cases[] = {
      R"({})",
      R"({"payload": null})",
      R"({"payload": []})",
      R"({"payload": {"comments": null}})",
      R"({"payload": {"comments": [{"media": {}}]}})",
      R"({"payload": {"comments": [{"media": [{"imageMetaByType": {"image": {}}}]}]}})",
  };
  for (const char* page : cases) EXPECT_THROW(collect_comment_media(ordered_json::parse(page)), JSONError) << page;
}

// ---------------------------------------------------------------------------------------------
// Continuations

TEST(ContinuationTest, FieldsByPositionWithDecodedValues) {
  struct Case {
    std::string text;
    Nextt record;
  };
  // Values are read by position, names ignored, and percent-decoded with "+" left as "+"; a value
  // is cut at a second "=" ("ab=cd" gives "ab"), may be empty, and keeps bytes that are not UTF-8.
  const Case cases[] = {
      {"a=1&b=2&c=3&d=4&e=5", {"1", "2", "3", "4", "5"}},
      {"type=hot&next=ab%2Fcd&appId=x&url=u&count=10", {"hot", "ab/cd", "x", "u", "10"}},
      {"type=hot&next=ab=cd&appId=x&url=u&count=10", {"hot", "ab", "x", "u", "10"}},
      {"type=hot&next=&appId=x&url=u&count=10", {"hot", "", "x", "u", "10"}},
      {"type=a+b&next=%E2%82&appId=x&url=https%3A%2F%2Fh%2Fl.json&count=10",
       {"a+b", "\xE2\x82", "x", "https://h/l.json", "10"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_continuation(c.text), c.record) << c.text;
}

TEST(ContinuationTest, WrongShapeThrowsValueError) {
  // Four or six fields, a field without "=", a trailing "&" and empty text all throw.
  for (const char* text : {"a=1&b=2&c=3&d=4", "a=1&b=2&c=3&d=4&e=5&f=6", "type=hot&next&appId=x&url=u&count=1",
                           "a=1&b=2&c=3&d=4&e=5&", ""}) {
    EXPECT_THROW(parse_continuation(text), ValueError) << text;
  }
}

// ---------------------------------------------------------------------------------------------
// Comment page

TEST(CommentPageTest, QueuesAndLogsMediaAndGivesTheContinuation) {
  FoundMedia media;
  LockedList logq;
  const std::string body = R"({"payload": {"comments": [
      {"media": [{"imageMetaByType": {"image": {"url": "https://m/a.jpg"}, "video": {"url": "https://m/a.mp4"}}}]}],
      "next": "a=1&b=2&c=3&d=4&e=5"}})";

  // Comment messages read "Found for post k1: …", and the "next" text comes back parsed into a
  // Nextt.
  EXPECT_EQ(handle_comment_page(body, "k1", media, logq), (Nextt{"1", "2", "3", "4", "5"}));
  EXPECT_EQ(media.addresses(), (Strings{"https://m/a.jpg", "https://m/a.mp4"}));
  EXPECT_EQ(drain(logq), (Items{"Found for post k1: https://m/a.jpg", "Found for post k1: https://m/a.mp4"}));
}

TEST(CommentPageTest, AnAddressTheRunHasIsLeftOutAndCommentsTellTheirFacts) {
  FoundMedia found(/*keep_posts=*/true);
  found.already_have("https://m/old.jpg");
  LockedList logq;
  const std::string body = R"({"payload": {"comments": [
      {"commentId": "c1", "text": "hi", "media": [{"imageMetaByType": {"image": {"url": "https://m/a.jpg"}}}]},
      {"commentId": "c2", "media": [{"imageMetaByType": {"image": {"url": "https://m/old.jpg"}}}]}]}})";
  // No "next" gives an empty optional; old.jpg is held already, so c2 queues and logs nothing.
  EXPECT_EQ(handle_comment_page(body, "k1", found, logq, nullptr, "site.test"), std::nullopt);
  EXPECT_EQ(found.addresses(), Strings{"https://m/a.jpg"});
  EXPECT_EQ(drain(logq), Items{"Found for post k1: https://m/a.jpg"});
  const std::vector<PostFacts> posts = found.take_posts();
  ASSERT_FALSE(posts.empty());
  // For a comment the id comes from commentId, the title from its text, and the page address from
  // the host and the post key k1.
  EXPECT_EQ(std::tuple(posts[0].post_id, posts[0].title, posts[0].page_url),
            std::tuple(std::string("c1"), std::string("hi"), std::string("https://site.test/gag/k1")));
  // One medium, tied to the comment that gave it.
  const std::vector<FoundMedium> media = found.take_media();
  ASSERT_EQ(media.size(), 1u);
  EXPECT_EQ(media[0].post_id, "c1");
}

TEST(CommentPageTest, MissingNullOrEmptyNextEndsTheList) {
  // A missing, null or empty "next" ends the list; a null "next" is no error here, unlike a null
  // posts cursor.
  for (const char* body : {R"({"payload": {"comments": []}})", R"({"payload": {"next": null}})",
                           R"({"payload": {"comments": [], "next": ""}})"}) {
    FoundMedia media;
    LockedList logq;
    EXPECT_EQ(handle_comment_page(body, "k1", media, logq), std::nullopt) << body;
  }
}

TEST(CommentPageTest, BadContinuationFailsAfterTheMediaWereQueued) {
  FoundMedia media;
  LockedList logq;
  const std::string body = R"({"payload": {"comments": [
      {"media": [{"imageMetaByType": {"image": {"url": "https://m/a.jpg"}}}]}], "next": "a=1&b=2&c=3&d=4"}})";
  // Four fields make the continuation fail, but only after the medium was queued and logged.
  EXPECT_THROW(handle_comment_page(body, "k1", media, logq), ValueError);
  EXPECT_EQ(media.addresses(), (Strings{"https://m/a.jpg"}));
  EXPECT_EQ(drain(logq), (Items{"Found for post k1: https://m/a.jpg"}));
}

TEST(CommentPageTest, MalformedPageQueuesNothing) {
  // The whole page is checked before anything is queued: the second comment's video has no url, so
  // the first comment's a.jpg is not queued either, unlike the posts page, where earlier posts
  // stay.
  for (const char* body : {"not json", R"({"payload": {"comments": [
      {"media": [{"imageMetaByType": {"image": {"url": "https://m/a.jpg"}}}]},
      {"media": [{"imageMetaByType": {"video": {}}}]}]}})", R"({"payload": {"next": 5}})", "-1e99999"}) {
    FoundMedia media;
    LockedList logq;
    EXPECT_THROW(handle_comment_page(body, "k1", media, logq), JSONError) << body;
    EXPECT_EQ(media.addresses(), Strings{});
    EXPECT_EQ(logq.size(), 0u);
  }
}

}  // namespace
}  // namespace gagfetch
