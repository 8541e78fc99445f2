// What a session of several requests plans before it starts, and the exit status it ends with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller.h"
#include "errors.h"

namespace gagfetch::controller {
namespace {

Settings file_request(std::string gag_type, std::string token, std::string gag_subtype) {
  Settings s;
  s.gag_type = std::move(gag_type);
  s.token = std::move(token);
  s.gag_subtype = std::move(gag_subtype);
  return s;
}

TEST(SessionPlan, GivenRequestsRunInOrderWithTheFilesSubKindAsTheirDefault) {
  struct Case {
    std::string gag_subtype;  // the file's, empty when it has none
    std::string text;
    GAG_TYPE kind;
    std::string token;
    GAG_SUBTYPE subkind;
    std::string label;
  };
  const Case cases[] = {
      {"", "tag:cats", GAG_TYPE::TAG, "cats", GAG_SUBTYPE::HOT, "tag:cats:hot"},
      {"FRESH", "tag:cats", GAG_TYPE::TAG, "cats", GAG_SUBTYPE::FRESH, "tag:cats:fresh"},
      {"FRESH", "tag:cats:top", GAG_TYPE::TAG, "cats", GAG_SUBTYPE::TOP, "tag:cats:top"},
      {"FRESH", "hot", GAG_TYPE::DEFAULT, "9gag_hot", GAG_SUBTYPE::HOT, "default:hot"},
      {"", "Trending", GAG_TYPE::DEFAULT, "9gag_trending", GAG_SUBTYPE::TRENDING, "default:trending"},
      {"TOP", "user_likes:jo", GAG_TYPE::USER_LIKES, "jo", GAG_SUBTYPE::TOP, "user_likes:jo"},
      {"", "post_comments:aXYZ", GAG_TYPE::POST_COMMENTS, "aXYZ", GAG_SUBTYPE::HOT, "post_comments:aXYZ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " with " + c.gag_subtype);
    const std::vector<PlannedRequest> plan =
        plan_requests(file_request("", "", c.gag_subtype), {read_request(c.text), read_request("interest:pics")});
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[0].request.kind, c.kind);
    EXPECT_EQ(plan[0].request.token, c.token);
    EXPECT_EQ(plan[0].request.subkind, c.subkind);
    EXPECT_EQ(plan[0].label, c.label);
    EXPECT_EQ(plan[1].request.kind, GAG_TYPE::INTEREST);
  }
}

TEST(SessionPlan, WithoutAGivenRequestTheFilesOwnRuns) {
  struct Case {
    Settings file;
    GAG_TYPE kind;
    std::string token;
    std::string label;
  };
  const Case cases[] = {
      {file_request("TAG", "cats", "FRESH"), GAG_TYPE::TAG, "cats", "tag:cats:fresh"},
      {file_request("DEFAULT", "ignored", "HOT"), GAG_TYPE::DEFAULT, "9gag_hot", "default:hot"},
      {file_request("USER_SAVED", "jo", "HOT"), GAG_TYPE::USER_SAVED, "jo", "user_saved:jo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<PlannedRequest> plan = plan_requests(c.file, {});
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].request.kind, c.kind);
    EXPECT_EQ(plan[0].request.token, c.token);
    EXPECT_EQ(plan[0].label, c.label);
  }
  EXPECT_THROW(plan_requests(file_request("", "", ""), {}), LookupError);
}

TEST(SessionExitStatus, AbortThenFailuresThenTheRunsOwn) {
  struct Case {
    int status;
    SessionFacts facts;
    int expected;
  };
  const Case cases[] = {
      {0, {}, 0},
      {0, {.request_failed = true}, 3},
      {0, {.request_refused = true}, 3},
      {0, {.log_failed = true}, 3},
      {1, {.request_failed = true}, 1},
      {3, {}, 3},
      {0, {.aborted = true}, 130},
      {1, {.aborted = true, .request_failed = true}, 130},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " -> " + std::to_string(c.expected));
    EXPECT_EQ(exit_status(c.status, c.facts), c.expected);
  }
}

TEST(SessionNotRunList, NamesAtMostTwentyThenCountsTheRest) {
  const auto labels = [](std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 1; i <= n; ++i) out.push_back("tag:t" + std::to_string(i) + ":hot");
    return out;
  };
  std::string twenty;
  for (std::size_t i = 1; i <= 20; ++i) twenty += (i == 1 ? "" : ", ") + ("tag:t" + std::to_string(i) + ":hot");
  struct Case {
    std::size_t count;
    std::string expected;
  };
  const Case cases[] = {
      {1, "tag:t1:hot"},
      {2, "tag:t1:hot, tag:t2:hot"},
      {20, twenty},
      {21, twenty + ", ... and 1 more"},
      {100000, twenty + ", ... and 99980 more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(not_run_list(labels(c.count)), c.expected);
  }
}

}  // namespace
}  // namespace gagfetch::controller
