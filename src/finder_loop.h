// What a finder is given, and the paging loop that both finders run, apart from how they fetch
// a page and word their messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <vector>

#include "archive.h"
#include "archive_run.h"
#include "clock.h"
#include "errors.h"
#include "pacing.h"
#include "queues.h"
#include "reporter.h"
#include "requests.h"
#include "retry.h"
#include "saver.h"
#include "signal_event.h"
#include "text.h"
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
  ClockPtr clock;                     // the waits between retries
  Stops stops;
  // Spaces the list requests of the whole process; `list_host` is the host this finder's list
  // requests go to.
  ListPacerPtr pacer;
  std::string list_host;
  // Keeping an archive current; set only when saving.
  NameSetPtr saved_names = nullptr;      // the names saved before this run; null: the listing never stops early
  std::uint64_t stop_after_saved = 0;    // this many saved names in a row end the listing (0: never)
  MetadataWriterPtr metadata = nullptr;  // writes each post's or comment's object beside its media; null: none
  // The archive; null: none. The trail writes each page's media as pending together with the
  // run's stop, and keeps where this listing stands among its request's stops; the post ids go
  // to the savers; the recorder is told at each page's end.
  ListingTrailPtr trail = nullptr;
  PostIdsPtr post_ids = nullptr;
  std::shared_ptr<Recorder> recorder = nullptr;
  // When each address's post was made, for the savers that give their files that time; null:
  // they keep the time they are written.
  PostTimesPtr post_times = nullptr;
  // The names the savers will skip without a download (removed, and unless `overwrite`, in the
  // folder or recorded): nothing of them is owed, so they are not written as pending.
  NameSetPtr settled_names = nullptr;
  // What each page found, before it is handed on; every address of this run is handed on once.
  FoundMediaPtr found = std::make_shared<FoundMedia>();
  // How many addresses the run queued before the listing began (media owed by earlier runs).
  std::size_t preloaded = 0;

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
// report text of the failure that ends the listing early, with the HTTP status that the service
// answered, if it was one.
template <class Continuation>
struct PageOutcome {
  std::optional<Continuation> next;
  std::optional<std::string> failure;
  std::optional<long> http_status = std::nullopt;
  std::string reason = std::string();  // the failure's report without the address it names
  bool unreachable = false;            // no answer at all: no connection, or none in time
};

// The outcome of a list request that failed.
template <class Continuation>
PageOutcome<Continuation> failed_page(const Failure& failure) {
  Failure reason = failure;
  reason.address.clear();
  return {std::nullopt, failure.report_text(),
          failure.kind == Failure::Kind::HTTP ? std::optional<long>(failure.http_status) : std::nullopt,
          reason.report_text(),
          failure.kind == Failure::Kind::Connection || failure.kind == Failure::Kind::Timeout};
}

template <class Continuation>
using PageFetch = std::function<PageOutcome<Continuation>(const Continuation&)>;

// A list request sent through the job's transport, in its turn by the pacer, and retried by its
// policy; a retry never comes sooner than the pacer's gap, so its line tells the wait it keeps.
// A wait cut by the user, or a transfer cut by the abort, ends the finder with `Interrupted`:
// nothing of the listing failed.
inline Result<std::string> fetch_list_page(const FinderJob& job, const ListRequest& request) {
  const std::string host = host_of(request.address);
  RetryPolicy policy = job.retry;
  policy.min_delay = std::chrono::duration_cast<std::chrono::seconds>(LIST_REQUEST_GAP);
  Result<std::string> result = with_retries<std::string>(policy, *job.clock, job.stops.interrupt, [&] {
    if (!job.pacer->wait_turn(host, job.stops.abort)) throw Interrupted();
    Result<std::string> attempt = job.transport->fetch_list(request);
    job.pacer->ended(host);
    return attempt;
  });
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

// The media name of `address`, "" when it gives none (its saver fails it).
inline std::string file_name_or_empty(const std::string& address) {
  try {
    return filename_from_url(address);
  } catch (const FilenameError&) {
    return "";
  }
}

// The report of a listing that the service sent round in a circle.
inline std::string cursor_loop_report(const std::string& cursor) {
  return "ResponseError: the service gave the cursor of a page already listed (" + printable(cursor) + ")";
}

// Whether the page that an earlier run's stop names is gone: the service refuses it for good, or
// lists nothing where more was due.
inline bool resumed_page_gone(const std::optional<long>& http_status, bool failed, std::size_t offered) {
  if (failed) return http_status == 400 || http_status == 404 || http_status == 410;
  return offered == 0;
}

// The page fetch of a listing, around `fetch_page`, which leaves what a page found in
// `job.found`:
// - no page twice: a cursor this listing requested already ends it as a failed list request;
// - each page's media new to the run are handed to the savers, after the archive (`job.trail`)
//   has written them as pending together with the run's stop;
// - with `job.stop_after_saved`, the listing ends once that many addresses in a row, counted in
//   the order the pages list them, have names that were saved before this run: that page is
//   handled whole, one line says why, and the fetch then gives no continuation, as after the
//   service's last page. With an archive, when an earlier run of the request stopped before the
//   end, the listing goes on from there instead, its count started again; when that page is
//   gone, it goes on down from where the count was reached, without the count, to the end.
template <class Continuation>
PageFetch<Continuation> stopping_at_saved(const FinderJob& job, PageFetch<Continuation> fetch_page,
                                          CursorCodec<Continuation> codec) {
  struct State {
    std::unordered_set<std::string> requested;
    std::shared_ptr<SavedRun> run;
    std::optional<Continuation> fallback;  // where the count was reached, while going on from a stop
  };
  auto state = std::make_shared<State>();
  if (job.saved_names && job.stop_after_saved > 0) {
    state->run = std::make_shared<SavedRun>(job.saved_names, job.stop_after_saved);
  }
  const ListingTrailPtr trail = job.trail;
  // Fetches one page and hands its media on into `handed`. `resuming`: the page is that of an
  // earlier run's stop; `gone` then tells whether it is gone, and nothing of it is written.
  auto fetch_one = [state, trail, codec, fetch_page = std::move(fetch_page), &job](
                       const Continuation& at, bool resuming, bool& gone,
                       std::vector<std::string>& handed) -> PageOutcome<Continuation> {
    const std::string cursor = codec.text(at);
    if (!state->requested.insert(cursor).second) return {std::nullopt, cursor_loop_report(cursor)};
    if (trail) trail->fetching(cursor);
    PageOutcome<Continuation> page = fetch_page(at);
    std::vector<FoundMedium> media = job.found->take_media();
    std::vector<PostFacts> posts = job.found->take_posts();
    const std::size_t offered = media.size() + job.found->take_offered_again();
    gone = resuming && resumed_page_gone(page.http_status, page.failure.has_value(), offered);
    if (gone) return page;
    if (trail && (!page.failure || !media.empty())) {
      const auto name_of = [&job](const std::string& address) -> std::string {
        std::string name = file_name_or_empty(address);
        return job.settled_names && job.settled_names->contains(name) ? std::string() : name;
      };
      if (page.failure) {
        // The page is asked again from here, the media it gave being owed meanwhile.
        trail->listed_partly(cursor, media, posts, name_of);
      } else {
        trail->listed(page.next ? std::optional<std::string>(codec.text(*page.next)) : std::nullopt, media, posts,
                      name_of);
      }
    }
    for (FoundMedium& medium : media) {
      if (job.post_ids && !medium.post_id.empty()) job.post_ids->put(medium.address, medium.post_id);
      if (job.post_times && medium.created) job.post_times->put(medium.address, *medium.created);
      handed.push_back(medium.address);
      job.media_urls->put(std::move(medium.address));
    }
    // What the savers recorded so far is written at each page's end.
    if (job.recorder) job.recorder->flush();
    return page;
  };
  return [state, trail, codec, fetch_one, &job](const Continuation& at) {
    std::vector<std::string> handed;
    bool gone = false;
    const std::optional<Continuation> from = std::move(state->fallback);
    state->fallback.reset();
    PageOutcome<Continuation> page = fetch_one(at, from.has_value() && trail, gone, handed);
    if (gone) {
      trail->resumed_page_gone(page.failure ? page.reason : "an empty list");
      // The gap is closed by listing on down to the end: the count would end it too soon.
      state->run.reset();
      page = fetch_one(*from, false, gone, handed);
    }
    if (page.failure || !state->run) return page;
    for (const std::string& address : handed) state->run->see(address);
    if (page.next && state->run->reached()) {
      const auto requested = [&state](const std::string& cursor) { return state->requested.contains(cursor); };
      std::optional<std::string> resume = trail ? trail->count_reached(requested) : std::nullopt;
      if (resume) {
        state->fallback = *page.next;
        page.next = codec.read(*resume);
        *state->run = SavedRun(job.saved_names, job.stop_after_saved);
        return page;
      }
      job.reporter->stopped_at_saved(state->run->limit());
      page.next.reset();
    }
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
  // The pacer's wait comes after a page rather than before the next, so that the dialogue
  // after a page runs meanwhile and a stop asked for then still ends the listing there.
  auto pause = [&] {
    if (!job.pacer->wait_turn(job.list_host, job.stops.abort)) throw Interrupted();
  };
  auto end_stream = [&] {
    media_urls.put(END_MARKER);
    media_urls.task_done();  // settles the task that the marker itself opened
  };

  PageOutcome<Continuation> page = fetch_page(first);
  if (page.failure) {
    if (page.unreachable) reporter.service_unreachable(page.reason);
    reporter.listing_failed(*page.failure);
    end_stream();
    job.find_cycle_done->set();
    return;
  }
  reporter.line("Media urls found so far: " + so_far_text());
  // What earlier runs owed is queued already; the page itself may list only that again.
  if (media_urls.so_far() == job.preloaded && job.found->offered() == 0) {
    page.next.reset();  // nothing on the first page: the request is taken to be wrong
  }
  // The first cycle is told once the listing knows whether it goes on: the saver launch waits
  // for it to tell an empty request from one that found something.
  if (page.next) {
    job.find_cycle_done->set();
    pause();
  }

  while (page.next) {
    job.continue_find->wait(job.stops.abort);
    job.continue_find->clear();
    if (job.request_stop->is_set()) {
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
