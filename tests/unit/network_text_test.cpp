// Text the service sends, shown in a message: every control character it holds reaches the log
// escaped, whichever message shows it, so that no page can move the cursor, retitle the
// terminal or forge a log line of its own.
#include <gtest/gtest.h>

#include <climits>
#include <exception>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "archive.h"
#include "download_postcomments_media.h"
#include "download_posts_media.h"
#include "errors.h"
#include "files.h"
#include "fake_network.h"
#include "reporter.h"
#include "saver.h"
#include "test_support.h"
#include "text.h"
#include "queues.h"

namespace gagfetch {
namespace {

using nlohmann::ordered_json;
using test_support::ScratchDir;

// What `action` logs, one line after another, and the report text of its failure, if any.
std::string told(const std::function<void(LockedList&)>& action) {
  LockedList logq;
  std::string text;
  try {
    action(logq);
  } catch (...) {
    text = report_text(std::current_exception());
  }
  if (logq.size() > 0) {
    for (const Item& item : logq.get_all()) {
      if (!item) continue;
      // A report line ends in its own line break; that one is the log's, not the service's.
      std::string line = *item;
      if (line.ends_with('\n')) line.pop_back();
      text += "|" + line;
    }
  }
  return text;
}

// A JSON text literal holding `text`.
std::string quoted(const std::string& text) { return ordered_json(text).dump(); }

std::string posts_page(const std::string& post) { return R"({"data": {"posts": [)" + post + "]}}"; }
std::string comment_page(const std::string& payload) { return R"({"payload": )" + payload + "}"; }

void posts(LockedList& logq, const std::string& body) {
  FoundMedia media;
  handle_posts_page(body, media, logq, false, true);
}

void comments(LockedList& logq, const std::string& body) {
  FoundMedia media;
  handle_comment_page(body, "k1", media, logq);
}

struct MessagePath {
  const char* label;
  // The whole message, given the network text holding a control character.
  std::function<std::string(const std::string& hostile)> message;
  bool shows_escape;  // whether the text itself shows (some only name a control by its code)
};

void PrintTo(const MessagePath& path, std::ostream* out) { *out << path.label; }

class NetworkTextTest : public ::testing::TestWithParam<MessagePath> {};

// ESC opens a terminal sequence, U+009B (CSI) and a stray 0x9B byte do the same on terminals that
// take C1 controls, CR and LF would forge a line.
TEST_P(NetworkTextTest, ControlCharactersReachTheLogEscaped) {
  const MessagePath& path = GetParam();
  for (const std::string control : {"\x1B", "\xC2\x9B", "\x9B", "\r", "\n"}) {
    const std::string hostile = "a" + control + "[2J";
    SCOPED_TRACE(printable(control));
    const std::string text = path.message(hostile);
    if (text.empty()) continue;  // no message for this text (a stray byte is no JSON at all)
    EXPECT_EQ(printable(text), text) << "raw control in: " << printable(text);
    if (path.shows_escape) {
      EXPECT_NE(text.find(printable(hostile)), std::string::npos) << text;
    }
  }
}

// JSON text cannot hold a stray byte; those paths leave it out.
bool json_text(const std::string& hostile) {
  return hostile.find('\x9B') == std::string::npos || hostile.find("\xC2\x9B") != std::string::npos;
}

INSTANTIATE_TEST_SUITE_P(
    Messages, NetworkTextTest,
    ::testing::Values(
        MessagePath{"MediaEntryWithoutUrl",
                    [](const std::string& h) {
                      if (!json_text(h)) return std::string();
                      return told([&](LockedList& q) {
                        posts(q, posts_page(R"({"id": "p", "images": {)" + quoted(h) + R"(: {"width": 1}}})"));
                      });
                    },
                    true},
        MessagePath{"MediaEntryNotAnObject",
                    [](const std::string& h) {
                      if (!json_text(h)) return std::string();
                      return told([&](LockedList& q) {
                        posts(q, posts_page(R"({"id": "p", "images": {)" + quoted(h) + R"(: 5}})"));
                      });
                    },
                    true},
        MessagePath{"MediaEntryUrlNotText",
                    [](const std::string& h) {
                      if (!json_text(h)) return std::string();
                      return told([&](LockedList& q) {
                        posts(q, posts_page(R"({"id": "p", "images": {)" + quoted(h) + R"(: {"url": 5}}})"));
                      });
                    },
                    true},
        MessagePath{"PostIdWithoutImages",
                    [](const std::string& h) {
                      if (!json_text(h)) return std::string();
                      return told([&](LockedList& q) { posts(q, posts_page(R"({"id": )" + quoted(h) + "}")); });
                    },
                    true},
        MessagePath{"FoundLineOfAPost",
                    [](const std::string& h) {
                      if (!json_text(h)) return std::string();
                      return told([&](LockedList& q) {
                        posts(q, posts_page(R"({"id": )" + quoted(h) + R"(, "images": {"image460": {"url": )" +
                                            quoted("https://m/" + h + ".jpg") + "}}}"));
                      });
                    },
                    true},
        MessagePath{"CommentFormWithoutUrl",
                    [](const std::string& h) {
                      if (!json_text(h)) return std::string();
                      return told([&](LockedList& q) {
                        comments(q, comment_page(R"({"comments": [{"media": [{"imageMetaByType": {)" + quoted(h) +
                                                 R"(: {"width": 1}}}]}]})"));
                      });
                    },
                    true},
        MessagePath{"FoundLineOfAComment",
                    [](const std::string& h) {
                      if (!json_text(h)) return std::string();
                      return told([&](LockedList& q) {
                        comments(q, comment_page(R"({"comments": [{"media": [{"imageMetaByType": {"image": {"url": )" +
                                                 quoted("https://m/" + h + ".jpg") + "}}}]}]}"));
                      });
                    },
                    true},
        MessagePath{"CommentNextWithoutEquals",
                    [](const std::string& h) {
                      if (!json_text(h)) return std::string();
                      return told([&](LockedList& q) {
                        comments(q, comment_page(R"({"comments": [], "next": )" + quoted("type=hot&" + h) + "}"));
                      });
                    },
                    true},
        MessagePath{"ContinuationItemWithoutEquals",
                    [](const std::string& h) { return told([&](LockedList&) { parse_continuation("a=1&" + h); }); },
                    true},
        MessagePath{"PageThatIsNoJson",
                    [](const std::string& h) {
                      // The parser names some controls by their code point, so only the absence
                      // of the raw byte is asked for.
                      return told([&](LockedList& q) { posts(q, R"({"data": ")" + h); });
                    },
                    false},
        MessagePath{"MetadataId",
                    [](const std::string& h) {
                      if (!json_text(h)) return std::string();
                      ScratchDir dir;
                      return told([&](LockedList& q) {
                        auto logq = std::shared_ptr<LockedList>(&q, [](LockedList*) {});
                        const MetadataWriter writer(dir.str("m"), false,
                                                    std::make_shared<Reporter>(logq, std::make_shared<RunOutcome>()));
                        writer.write_or_tell(ordered_json{{"id", h}}, "id", "post");
                      });
                    },
                    true},
        MessagePath{"AddressWithoutFileName",
                    [](const std::string& h) { return told([&](LockedList&) { filename_from_url("https://m/" + h); }); },
                    true},
        MessagePath{"NameTooLongForTheFolder",
                    [](const std::string& h) {
                      ScratchDir dir;
                      // Refused before any request, so the fake network has nothing for it.
                      return told([&](LockedList& q) {
                        SaverJob job;
                        job.target_folder = dir.str();
                        job.existing_files = std::make_shared<const NameSet>();
                        job.excluded_files = std::make_shared<const NameSet>();
                        job.transport = std::make_shared<test_support::FakeTransport>();
                        job.clock = std::make_shared<test_support::FakeClock>();
                        job.reporter = std::make_shared<Reporter>(std::shared_ptr<LockedList>(&q, [](LockedList*) {}),
                                                                  std::make_shared<RunOutcome>());
                        job.media_urls = std::make_shared<Inventory>();
                        job.continue_save = std::make_shared<Signal>();
                        job.request_stop = std::make_shared<Signal>();
                        job.save_complete = std::make_shared<Signal>();
                        job.continue_save->set();
                        job.media_urls->put("https://m/" + std::string(NAME_MAX, 'n') + h + ".jpg");
                        job.media_urls->put(END_MARKER);
                        save_media_worker(job);
                      });
                    },
                    true},
        MessagePath{"MediaNameThatCannotBeMadeThere",
                    [](const std::string& h) {
                      ScratchDir dir;
                      return told([&](LockedList&) {
                        std::vector<char> buffer;
                        TemporaryFile file(dir.str(), buffer);
                        file.commit(dir.str(h + "/x.jpg"));  // a folder that is not there
                      });
                    },
                    true}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace gagfetch
