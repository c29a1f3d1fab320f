/*
 * Checks two helpers of the tunnel task: the building of broker URLs from an agent id and a token,
 * and the growth of the pause between attempts.
 */
#include "parts/tellary/tellary.hpp"
#include "platform/endpoints.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace korvane;
using namespace korvane::parts::tellary;

TEST(TellaryTask, BrokerUrlsEncodeNamesAndTokens) {
  const std::string consumer_base = platform::endpoints::BROKER_CONSUMER_URL;
  const std::string producer_base = platform::endpoints::BROKER_PRODUCER_URL;
  struct Case {
    std::string agent_id, token, consumer, producer;
  };
  // The second row holds characters with a meaning in URLs. In the id, `/` becomes %2F and `?`
  // becomes %3F; in the token a space turns into `+`, so a real plus must be %2B.
  std::vector<Case> cases = {
      {"agent-1", "eyJ.abc_d-e", "/tellary-requests-agent-1/agent-agent-1?token=eyJ.abc_d-e&subscriptionType=Failover",
       "/tellary-upstream?token=eyJ.abc_d-e"},
      // A token can never add a query parameter, nor an id a path segment.
      {"a/b?c", "t&x=1 +/%", "/tellary-requests-a%2Fb%3Fc/agent-a%2Fb%3Fc?token=t%26x%3D1+%2B%2F%25&subscriptionType=Failover",
       "/tellary-upstream?token=t%26x%3D1+%2B%2F%25"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tunnel_consumer_url(c.agent_id, c.token), consumer_base + c.consumer);
    EXPECT_EQ(tunnel_producer_url(c.token), producer_base + c.producer);
  }
}

TEST(TellaryTask, BackOffDoublesUpToSixtySeconds) {
  std::vector<long> seen;
  std::chrono::seconds pause{1};
  for (int i = 0; i < 9; ++i) {
    // Recorded before it is advanced, so the list starts at 1. After 32 the double would be 64,
    // which is cut to 60 and stays there.
    seen.push_back(pause.count());
    pause = next_backoff(pause);
  }
  EXPECT_EQ(seen, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
}
