// The pacer of list requests, on a fake clock, and the host it keys them by.
#include <gtest/gtest.h>

#include <memory>
#include <stop_token>
#include <string>

#include "fake_network.h"
#include "pacing.h"

namespace gagfetch {
namespace {

using namespace test_support;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(HostOfTest, NamesTheHostAndPortOfAnAddress) {
  struct Case {
    const char* address;
    const char* host;
  } cases[] = {
      {"https://9gag.com/v1/tag-posts/tag/cats", "9gag.com"},
      {"https://9GAG.com:443/x?y", "9gag.com:443"},
      {"https://127.0.0.1:8443?after=x", "127.0.0.1:8443"},
      {"https://user:secret@proxy.test/#f", "proxy.test"},
      {"comment-cdn.9gag.com", "comment-cdn.9gag.com"},
  };
  for (const Case& c : cases) EXPECT_EQ(host_of(c.address), c.host) << c.address;
}

TEST(ListPacerTest, TheGapRunsFromTheEndOfTheLastListRequestToTheSameHost) {
  auto clock = std::make_shared<FakeClock>();
  ListPacer pacer(clock);
  EXPECT_EQ(pacer.time_left("a"), Clock::Duration::zero()) << "no request yet";
  pacer.ended("a");
  EXPECT_EQ(pacer.time_left("a"), LIST_REQUEST_GAP);
  EXPECT_EQ(pacer.time_left("b"), Clock::Duration::zero()) << "another host";
  // Time spent elsewhere (downloads, the dialogue) counts toward the gap.
  std::stop_source never;
  clock->wait_for(milliseconds(1500), never.get_token());
  EXPECT_EQ(pacer.time_left("a"), milliseconds(500));
  EXPECT_TRUE(pacer.wait_turn("a", never.get_token()));
  EXPECT_EQ(clock->waits().back(), milliseconds(500)) << "only what is left is waited";
  EXPECT_EQ(pacer.time_left("a"), Clock::Duration::zero());
  const std::size_t waits = clock->waits().size();
  EXPECT_TRUE(pacer.wait_turn("a", never.get_token()));
  EXPECT_EQ(clock->waits().size(), waits) << "no wait is made when none is due";
  clock->wait_for(seconds(5), never.get_token());
  EXPECT_EQ(pacer.time_left("a"), Clock::Duration::zero()) << "never below zero";
}

TEST(ListPacerTest, ACutWaitSaysSo) {
  auto clock = std::make_shared<FakeClock>();
  ListPacer pacer(clock);
  pacer.ended("a");
  std::stop_source user;
  user.request_stop();
  EXPECT_FALSE(pacer.wait_turn("a", user.get_token()));
  EXPECT_FALSE(pacer.wait_turn("b", user.get_token())) << "a stop already asked for is seen with nothing to wait";
}

}  // namespace
}  // namespace gagfetch
