// The container's create request: host configuration, labels, body, banner.
#include "parts/deploy/container.hpp"
#include "parts/deploy/service.hpp"

#include <gtest/gtest.h>

using namespace korvane::parts::deploy;
using korvane::parts::manifest::DeploymentManifest;
using nlohmann::ordered_json;

// The expected texts are compared with dump(), so the order of the keys counts as well as their
// values.
TEST(Container, HostConfigAndBody) {
  auto with_bind = container::build_host_config(std::vector<std::string>{"/s/programs/p1:/usr/src/app:rw"});
  EXPECT_EQ(with_bind.dump(),
            R"({"Binds":["/s/programs/p1:/usr/src/app:rw"],"NetworkMode":"host",)"
            R"("RestartPolicy":{"Name":"always","MaximumRetryCount":0},"Privileged":true})");
  auto without = container::build_host_config(std::nullopt);
  // Without a bind list the key is left out altogether, rather than being null or an empty array.
  EXPECT_FALSE(without.contains("Binds"));

  std::map<std::string, std::string> labels{{"zbk.app.appName", "n"}};
  // An empty environment and no command leave out Env and Cmd, so the body starts at Image.
  auto plain = container::build_create_body({}, std::nullopt, "img", labels, without);
  EXPECT_EQ(plain.dump(), R"({"Image":"img","Labels":{"zbk.app.appName":"n"},"HostConfig":)" + without.dump() + "}");
  auto full = container::build_create_body({{"A", "1"}, {"B", "x=y"}}, service::hard_realtime_command(), "img", labels,
                                           with_bind);
  // Name and value are joined by one "=", and an "=" inside the value is kept as it is: B with x=y
  // becomes B=x=y.
  EXPECT_EQ(full["Env"], ordered_json({"A=1", "B=x=y"}));
  EXPECT_EQ(full["Cmd"], ordered_json({"chrt", "-r", "99", "python", "-u", "./init.py"}));
}

TEST(Container, LabelsDefaultToNone) {
  DeploymentManifest m;
  // The URL and the icon are left unset here, which is what turns into "none" in the labels.
  m.program.name = "Counter";
  m.accessibility.is_visible_on_device_app_screen = false;
  EXPECT_EQ(container::build_container_labels(m),
            (std::map<std::string, std::string>{{"zbk.app.isVisible", "false"},
                                                {"zbk.app.appUrl", "none"},
                                                {"zbk.app.appIcon", "none"},
                                                {"zbk.app.appName", "Counter"}}));
  m.accessibility = {true, "", "icon.png"};
  auto labels = container::build_container_labels(m);
  EXPECT_EQ(labels["zbk.app.isVisible"], "true");
  EXPECT_EQ(labels["zbk.app.appUrl"], "");  // given empty stays empty
  EXPECT_EQ(labels["zbk.app.appIcon"], "icon.png");
}

TEST(Container, BannerTime) {
  struct Case {
    std::uint32_t nanos;
    const char* time;
  };
  // The fraction has no digits or three, six or nine, the fewest that lose nothing: 250000000 ns
  // gives .250, 250100000 needs .250100, and 1 needs all nine digits.
  for (auto c : {Case{0, "2024-05-01T12:00:00+00:00"}, Case{250000000, "2024-05-01T12:00:00.250+00:00"},
                 Case{250100000, "2024-05-01T12:00:00.250100+00:00"}, Case{1, "2024-05-01T12:00:00.000000001+00:00"}}) {
    // 1714564800 seconds since the epoch is 2024-05-01 12:00:00 UTC, the whole-second part that
    // the four cases share.
    EXPECT_EQ(container::banner_line("b-9", {1714564800, c.nanos}),
              std::string(c.time) + " ########### Deployment ID b-9 Deployed #############");
  }
}
