// The paging loop that both finders run, apart from how they fetch a page and word their
// messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "console.h"
#include "archive.h"
#include "http_client.h"
#include "outcome.h"
#include "retry.h"
#include "settings.h"
#include "signal_event.h"
#include "utils.h"

namespace gagfetch {

// What a finder's launch was configured with beyond its request: built once on the main
// thread, then only read by the finder, which never looks at the settings record.
struct FinderConfig {
  std::vector<Header> headers;  // sent with every list request, as configured (plus the login cookie)
  std::string site_host;        // host of the list APIs, and of the post address the comment API is told
  HttpOptions http;             // trust and time limits of the list requests
  RetryPolicy retry;            // how a list request that failed transiently is tried again
  OutcomePtr outcome;           // counts the pages listed and the failure that ends the listing
  // Keeping an archive current; set only when saving.
  NameSetPtr saved_names = nullptr;    // the names saved before this run; null: the listing never stops early
  std::uint64_t stop_after_saved = 0;  // this many saved names in a row end the listing (0: never)
  MetadataWriterPtr metadata = nullptr;  // writes each post's or comment's object beside its media; null: none
};
using FinderConfigPtr = std::shared_ptr<const FinderConfig>;

struct FinderMessages {
  std::string stop;       // the finder was told to stop while it waited
  std::string next_page;  // before every page after the first
  std::string done;       // at the very end
};

// The pause after a page that leaves more to fetch: the service is not hammered.
inline constexpr auto PAUSE_BETWEEN_PAGES = std::chrono::seconds(2);

// A page fetch that ends the listing once `config.stop_after_saved` addresses in a row, counted
// in the order the pages list them, have names that were saved before this run: that page is
// handled whole, one line says why, and the fetch then gives no continuation, so that the
// listing ends as it does after the service's last page. Without the setting, `fetch_page`
// itself.
template <class Continuation>
std::function<std::optional<Continuation>(const Continuation&)> stopping_at_saved(
    const FinderConfig& config, const Inventory& media_urls, LockedList& logq,
    std::function<std::optional<Continuation>(const Continuation&)> fetch_page) {
  if (!config.saved_names || config.stop_after_saved == 0) return fetch_page;
  auto run = std::make_shared<SavedRun>(config.saved_names, config.stop_after_saved);
  return [run, fetch_page = std::move(fetch_page), &media_urls, &logq](const Continuation& at) {
    // Only the finder puts addresses, so the page's own are those put during its fetch.
    const std::size_t before = media_urls.so_far();
    std::optional<Continuation> next = fetch_page(at);
    for (const std::string& address : media_urls.historic_since(before)) run->see(address);
    if (next && run->reached()) {
      logq.put("Stopping: " + std::to_string(run->limit()) + " media in a row are already saved.");
      next.reset();
    }
    return next;
  };
}

// Fetches the first page at once, then each further page after `continue_find`, until the
// list ends or `request_stop` is seen; ends the inventory with END_MARKER either way. A failing
// fetch is not caught: it ends the finder. The user's abort ends it at once with `Interrupted`,
// also while it pauses or waits.
template <class Continuation>
void page_through(Inventory& media_urls, LockedList& logq, Signal& continue_find, const Signal& request_stop,
                  Signal& find_cycle_done, const FinderMessages& messages, const Continuation& first,
                  const std::function<std::optional<Continuation>(const Continuation&)>& fetch_page) {
  auto so_far_text = [&] { return std::to_string(media_urls.so_far()); };

  std::optional<Continuation> next = fetch_page(first);
  logq.put("Media urls found so far: " + so_far_text());
  find_cycle_done.set();
  if (media_urls.so_far() == 0) {
    next.reset();  // nothing on the first page: the request is taken to be wrong
  } else {
    interrupt::pause_unless_aborted(PAUSE_BETWEEN_PAGES);
  }

  while (next) {
    continue_find.wait(interrupt::abort_token());
    continue_find.clear();
    if (request_stop.is_set()) {
      logq.put(messages.stop);
      break;
    }
    logq.put(messages.next_page);
    next = fetch_page(*next);
    if (next) {
      logq.put("Media urls found so far: " + so_far_text());
      find_cycle_done.set();
      interrupt::pause_unless_aborted(PAUSE_BETWEEN_PAGES);
    } else {
      logq.put("Media urls found in total: " + so_far_text());
    }
  }

  media_urls.put(END_MARKER);
  media_urls.task_done();  // settles the task that the marker itself opened
  logq.put(messages.done);
  find_cycle_done.set();
}

}  // namespace gagfetch
