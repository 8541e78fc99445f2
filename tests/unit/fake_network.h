// A network and a clock for unit tests: canned list pages and media bodies by address, every
// request recorded, and waits that are recorded but never slept.
#pragma once

#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "clock.h"
#include "transport.h"

namespace gagfetch::test_support {

// Answers in turn; the last answer repeats for ever.
template <class T>
class Answers {
 public:
  void add(Result<T> answer) { answers_.push_back(std::move(answer)); }
  bool empty() const { return answers_.empty(); }
  Result<T> next() {
    Result<T> answer = answers_.at(next_);
    if (next_ + 1 < answers_.size()) ++next_;
    return answer;
  }

 private:
  std::vector<Result<T>> answers_;
  std::size_t next_ = 0;
};

inline Failure http_failure(long status, std::string message, std::optional<double> retry_after = std::nullopt) {
  Failure f;
  f.kind = Failure::Kind::HTTP;
  f.http_status = status;
  f.message = std::move(message);
  f.retry_after = retry_after;
  return f;
}

class FakeTransport final : public Transport {
 public:
  // A list page (or failure) for `address`; several calls give answers in turn.
  void page(const std::string& address, Result<std::string> answer) {
    std::lock_guard lock(mutex_);
    pages_[address].add(std::move(answer));
  }
  // A media body (or failure) for `address`; several calls give answers in turn.
  void media(const std::string& address, Result<std::string> answer) {
    std::lock_guard lock(mutex_);
    media_[address].add(std::move(answer));
  }

  std::vector<ListRequest> list_requests() const {
    std::lock_guard lock(mutex_);
    return list_requests_;
  }
  std::vector<std::string> downloads() const {
    std::lock_guard lock(mutex_);
    return downloads_;
  }

  Result<std::string> fetch_list(const ListRequest& request) override {
    std::lock_guard lock(mutex_);
    list_requests_.push_back(request);
    return with_address(answer(pages_, request.address), request.shown_address);
  }

  std::unique_ptr<MediaDownloader> open_downloader() override { return std::make_unique<Downloader>(*this); }

 private:
  class Downloader final : public MediaDownloader {
   public:
    explicit Downloader(FakeTransport& owner) : owner_(owner) {}
    Result<std::uint64_t> download(const std::string& address, DownloadSink& sink) override {
      Result<std::string> body = [&] {
        std::lock_guard lock(owner_.mutex_);
        owner_.downloads_.push_back(address);
        return with_address(answer(owner_.media_, address), address);
      }();
      if (!body.ok()) return body.failure();
      if (!sink.write(body.value().data(), body.value().size())) {
        Failure f;
        f.kind = Failure::Kind::File;
        f.address = address;
        f.message = sink.error_text();
        return f;
      }
      return static_cast<std::uint64_t>(body.value().size());
    }

   private:
    FakeTransport& owner_;
  };

  static Result<std::string> answer(std::map<std::string, Answers<std::string>>& canned, const std::string& address) {
    const auto it = canned.find(address);
    if (it == canned.end() || it->second.empty()) return http_failure(404, "404 Not Found");
    return it->second.next();
  }
  static Result<std::string> with_address(Result<std::string> result, const std::string& address) {
    if (result.ok()) return result;
    Failure f = result.failure();
    f.address = address;
    return f;
  }

  mutable std::mutex mutex_;
  std::map<std::string, Answers<std::string>> pages_;
  std::map<std::string, Answers<std::string>> media_;
  std::vector<ListRequest> list_requests_;
  std::vector<std::string> downloads_;
};

// Time that passes at once. Every wait is recorded; a wait whose token is requested, or any wait
// once `cut_waits(source)` was called (which then requests `source`), is cut.
class FakeClock final : public Clock {
 public:
  TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  bool wait_for(Duration duration, std::stop_token cut) override {
    std::lock_guard lock(mutex_);
    waits_.push_back(duration);
    if (cut_source_) cut_source_->request_stop();
    if (cut.stop_requested()) return false;
    now_ += duration;
    return true;
  }
  // From the next wait on, every wait requests `source` (the user's stop) and so is cut if
  // it waits on that source's token.
  void cut_waits(std::stop_source& source) {
    std::lock_guard lock(mutex_);
    cut_source_ = &source;
  }
  std::vector<Duration> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }
  // Time that passes with nobody waiting.
  void advance(Duration duration) {
    std::lock_guard lock(mutex_);
    now_ += duration;
  }

 private:
  mutable std::mutex mutex_;
  TimePoint now_{};
  std::vector<Duration> waits_;
  std::stop_source* cut_source_ = nullptr;
};

}  // namespace gagfetch::test_support
