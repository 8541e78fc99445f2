// What a finder is given, and the paging loop that both finders run, apart from how they fetch
// a page and word their messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "archive.h"
#include "archive_run.h"
#include "clock.h"
#include "errors.h"
#include "queues.h"
#include "reporter.h"
#include "requests.h"
#include "retry.h"
#include "saver.h"
#include "signal_event.h"
#include "transport.h"

namespace gagfetch {

// One request: what is listed.
struct Request {
  GAG_TYPE kind = GAG_TYPE::DEFAULT;
  std::string token;  // for DEFAULT, "9gag_{sub-kind}"
  GAG_SUBTYPE subkind = GAG_SUBTYPE::HOT;
};

// What the comment API is asked with; the same for every comment request of the process.
struct CommentAccess {
  std::string appId;
  std::string auth_key;
  std::string comment_host;
};

// The stops a worker of a run obeys: `abort` ends it at once, wherever it waits; `interrupt`
// (the user's first stop) cuts a wait between retries.
struct Stops {
  std::stop_token abort;
  std::stop_token interrupt;
};

// Everything a finder works with. Built once on the main thread, then only read by the finder,
// which never looks at the settings record; the inventory, the list of requests, the signals
// and the reporter are shared with the run and change as it goes.
struct FinderJob {
  Request request;
  bool get_image_only = false;        // posts: the switches of which media of a post are queued
  bool get_image_with_video = false;
  std::vector<Header> headers;        // sent with every list request, as configured (plus the login cookie)
  std::string site_host;              // host of the list APIs, and of the post address the comment API is told
  CommentAccess comments;
  RetryPolicy retry;                  // how a list request that failed transiently is tried again
  TransportPtr transport;
  ClockPtr clock;                     // the pause between pages and the waits between retries
  Stops stops;
  // Keeping an archive current; set only when saving.
  NameSetPtr saved_names = nullptr;      // the names saved before this run; null: the listing never stops early
  std::uint64_t stop_after_saved = 0;    // this many saved names in a row end the listing (0: never)
  MetadataWriterPtr metadata = nullptr;  // writes each post's or comment's object beside its media; null: none
  // The archive; null: none. The trail keeps where this listing stops among its request's stops;
  // the post ids go to the savers; the recorder is told at each page's end.
  ListingTrailPtr trail = nullptr;
  PostIdsPtr post_ids = nullptr;
  std::shared_ptr<Recorder> recorder = nullptr;

  // Shared with the run.
  ReporterPtr reporter;
  InventoryPtr media_urls;
  DataUrlsPtr data_urls;  // appended by the finder only
  SignalPtr continue_find;
  SignalPtr request_stop;
  SignalPtr find_cycle_done;
};
using FinderJobPtr = std::shared_ptr<const FinderJob>;

struct FinderMessages {
  std::string stop;       // the finder was told to stop while it waited
  std::string next_page;  // before every page after the first
  std::string done;       // at the very end
};

// What fetching one page gave: where the next page starts (nothing: the list ended), or the
// report text of the failure that ends the listing early.
template <class Continuation>
struct PageOutcome {
  std::optional<Continuation> next;
  std::optional<std::string> failure;
};

template <class Continuation>
using PageFetch = std::function<PageOutcome<Continuation>(const Continuation&)>;

// The pause after a page that leaves more to fetch: the service is not hammered.
inline constexpr auto PAUSE_BETWEEN_PAGES = std::chrono::seconds(2);

// A list request sent through the job's transport and retried by its policy. A retry wait cut
// by the user, or a transfer cut by the abort, ends the finder with `Interrupted`: nothing of
// the listing failed.
inline Result<std::string> fetch_list_page(const FinderJob& job, const ListRequest& request) {
  Result<std::string> result = with_retries<std::string>(job.retry, *job.clock, job.stops.interrupt,
                                                          [&] { return job.transport->fetch_list(request); });
  if (!result.ok() && result.failure().kind == Failure::Kind::Interrupted) throw Interrupted();
  return result;
}

// The report text of a page that was fetched but cannot be read: it names the page's address.
inline std::string unreadable_page_report(const std::exception_ptr& failure, const std::string& address) {
  return report_text(failure) + address_suffix(address);
}

// How a finder's continuation is kept in the archive: as the text its next request uses, and
// back.
template <class Continuation>
struct CursorCodec {
  std::function<std::string(const Continuation&)> text;
  std::function<Continuation(const std::string&)> read;
};

// A page fetch that ends the listing once `job.stop_after_saved` addresses in a row, counted in
// the order the pages list them, have names that were saved before this run: that page is
// handled whole, one line says why, and the fetch then gives no continuation, so that the
// listing ends as it does after the service's last page. With an archive (`job.trail` and a
// `codec`), the trail is told of every page, and when an earlier run of the request stopped
// early, the listing goes on from there instead, its count started again. Without either, `fetch_page`
// itself.
template <class Continuation>
PageFetch<Continuation> stopping_at_saved(const FinderJob& job, PageFetch<Continuation> fetch_page,
                                          CursorCodec<Continuation> codec = {}) {
  const bool counting = job.saved_names && job.stop_after_saved > 0;
  const ListingTrailPtr trail = codec.text && codec.read ? job.trail : nullptr;
  if (!counting && !trail && !job.recorder) return fetch_page;
  auto run = counting ? std::make_shared<SavedRun>(job.saved_names, job.stop_after_saved) : nullptr;
  return [run, trail, codec = std::move(codec), fetch_page = std::move(fetch_page), &job](const Continuation& at) {
    if (trail) trail->fetching(codec.text(at));
    // Only the finder puts addresses, so the page's own are those put during its fetch.
    const std::size_t before = job.media_urls->so_far();
    PageOutcome<Continuation> page = fetch_page(at);
    // What the savers recorded so far is written at each page's end.
    if (job.recorder) job.recorder->flush();
    if (page.failure) {
      if (trail) trail->stopped_early();
      return page;
    }
    if (run) {
      for (const std::string& address : job.media_urls->historic_since(before)) run->see(address);
      if (page.next && run->reached()) {
        std::optional<std::string> resume = trail ? trail->count_reached() : std::nullopt;
        if (resume) {
          page.next = codec.read(*resume);
          *run = SavedRun(job.saved_names, job.stop_after_saved);
          return page;
        }
        job.reporter->stopped_at_saved(run->limit());
        page.next.reset();
        return page;
      }
    }
    if (trail) trail->listed(page.next ? std::optional<std::string>(codec.text(*page.next)) : std::nullopt);
    return page;
  };
}

// Fetches the first page at once, then each further page after `continue_find`, until the
// list ends, a page fails or `request_stop` is seen; ends the inventory with END_MARKER either
// way. A page that fails is reported and ends the listing. The user's abort ends the finder at
// once with `Interrupted`, also while it pauses or waits.
template <class Continuation>
void page_through(const FinderJob& job, const FinderMessages& messages, const Continuation& first,
                  const PageFetch<Continuation>& fetch_page) {
  Inventory& media_urls = *job.media_urls;
  Reporter& reporter = *job.reporter;
  auto so_far_text = [&] { return std::to_string(media_urls.so_far()); };
  auto pause = [&] {
    if (!job.clock->wait_for(PAUSE_BETWEEN_PAGES, job.stops.abort)) throw Interrupted();
  };
  auto end_stream = [&] {
    media_urls.put(END_MARKER);
    media_urls.task_done();  // settles the task that the marker itself opened
  };

  PageOutcome<Continuation> page = fetch_page(first);
  if (page.failure) {
    reporter.listing_failed(*page.failure);
    end_stream();
    job.find_cycle_done->set();
    return;
  }
  reporter.line("Media urls found so far: " + so_far_text());
  job.find_cycle_done->set();
  if (media_urls.so_far() == 0) {
    page.next.reset();  // nothing on the first page: the request is taken to be wrong
  } else {
    pause();
  }

  while (page.next) {
    job.continue_find->wait(job.stops.abort);
    job.continue_find->clear();
    if (job.request_stop->is_set()) {
      if (job.trail) job.trail->stopped_early();
      reporter.line(messages.stop);
      break;
    }
    reporter.line(messages.next_page);
    page = fetch_page(*page.next);
    if (page.failure) {
      reporter.listing_failed(*page.failure);
      end_stream();
      job.find_cycle_done->set();
      return;
    }
    if (page.next) {
      reporter.line("Media urls found so far: " + so_far_text());
      job.find_cycle_done->set();
      pause();
    } else {
      reporter.line("Media urls found in total: " + so_far_text());
    }
  }

  end_stream();
  reporter.line(messages.done);
  job.find_cycle_done->set();
}

}  // namespace gagfetch
