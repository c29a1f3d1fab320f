/*
 * Tests the parts of the web server that need no socket: header checks, content types, the JSON
 * body listing apps, and the files built into the program. Most tests walk a table of inputs and
 * expected results, and print the input when a case fails. Tests that need a request build just
 * its head with head(), so no server has to run.
 */
#include "web_server/embedded.hpp"
#include "web_server/web_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace korvane;
using namespace korvane::web_server;
namespace http = boost::beast::http;

namespace {
const std::string ETAG = "\"0123abcd\"";

// The target is the same for every case; insert adds each field without replacing an earlier one
// of the same name.
RequestHead head(http::verb method, std::initializer_list<std::pair<std::string, std::string>> fields) {
  RequestHead h;
  h.method(method);
  h.target("/device-assets/header-logo");
  for (const auto& [k, v] : fields) h.insert(k, v);
  return h;
}
}  // namespace

// The header is a comma-separated list, with spaces around entries ignored. A "W/" prefix does not
// prevent a match, even when repeated, but it must be upper case. A star matches when it is the
// whole entry, so "**" does not.
TEST(EtagMatches, ListsWeakTagsAndStar) {
  struct Case {
    std::string header;
    bool match;
  } cases[] = {
      {ETAG, true},
      {"W/" + ETAG, true},
      {"W/W/" + ETAG, true},
      {"*", true},
      {" * ", true},
      {"\"other\", " + ETAG, true},
      {"\"other\",W/" + ETAG + " ", true},
      {"\"other\"", false},
      {"", false},
      {"0123abcd", false},  // quotes are part of the tag
      {"w/" + ETAG, false},
      {"**", false},
  };
  for (const auto& c : cases) EXPECT_EQ(etag_matches(c.header, ETAG), c.match) << c.header;
}

// The comparison is case-sensitive, so "PNG" falls back to the octet-stream type. In "/a.png/" the
// text after the last dot is "png/", which is no known extension either.
TEST(ContentType, ByTheTextAfterTheLastDot) {
  std::pair<const char*, const char*> cases[] = {
      {"/assets/index.js", "application/javascript"}, {"/a.css", "text/css"},
      {"/favicon-16x16.png", "image/png"},             {"/x.jpg", "image/jpeg"},
      {"/x.jpeg", "image/jpeg"},                       {"/index.html", "text/html"},
      {"/x.json", "application/json"},                 {"/favicon.ico", "application/octet-stream"},
      {"/logo.svg", "application/octet-stream"},       {"/x.PNG", "application/octet-stream"},
      {"/noext", "application/octet-stream"},          {"/a.png/", "application/octet-stream"},
  };
  for (auto [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(OriginCheck, StateChangesOnlyFromTheDevicesOwnPage) {
  using V = http::verb;
  struct Case {
    V method;
    std::initializer_list<std::pair<std::string, std::string>> fields;
    bool allowed;
  } cases[] = {
      {V::post, {{"Host", "192.168.1.5:8523"}}, true},  // no Origin: not a cross-site browser request
      {V::post, {{"Host", "192.168.1.5:8523"}, {"Origin", "http://192.168.1.5:8523"}}, true},
      {V::put, {{"Host", "Device.local"}, {"Origin", "http://device.local"}}, true},
      {V::delete_, {{"Host", "device.local:80"}, {"Origin", "http://device.local"}}, true},
      {V::post, {{"Host", "[::1]:8523"}, {"Origin", "http://[::1]:8523"}}, true},
      {V::post, {{"Host", "192.168.1.5:8523"}, {"Origin", "http://evil.example"}}, false},
      {V::put, {{"Host", "192.168.1.5:8523"}, {"Origin", "http://192.168.1.5:8080"}}, false},
      {V::delete_, {{"Host", "192.168.1.5:8523"}, {"Origin", "null"}}, false},
      {V::post, {{"Origin", "http://192.168.1.5:8523"}}, false},  // no Host to compare with
      {V::post, {{"Host", "a:8523"}, {"Origin", "http://a:8523/path"}}, false},
      {V::get, {{"Host", "a"}, {"Origin", "http://evil.example"}}, true},  // reads change nothing
  };
  for (const auto& c : cases) {
    auto h = head(c.method, c.fields);
    EXPECT_EQ(origin_allowed(h), c.allowed) << h[http::field::origin] << " vs " << h[http::field::host];
  }
}

// The accented letter is two bytes above the ASCII range, and it empties the whole value instead
// of being dropped from it. An absent field also gives an empty string, so callers can't tell the
// two apart. Field names match in any case.
TEST(HeaderText, OnlyVisibleAsciiAndTab) {
  auto h = head(http::verb::get, {{"If-None-Match", "\"a\",\t\"b\""}, {"X-Bad", "caf\xc3\xa9"}});
  EXPECT_EQ(header_text(h, "if-none-match"), "\"a\",\t\"b\"");
  EXPECT_EQ(header_text(h, "x-bad"), "");
  EXPECT_EQ(header_text(h, "absent"), "");
}

// Containers without the app labels are left out, including those whose Labels are null or
// missing. Only the exact text "true" makes an app visible, so "True" gives false. A missing name
// becomes "Unnamed" and a missing icon "none". Comparing the whole string also fixes the key
// order.
TEST(AppsBody, LabelsBecomeSortedAppEntries) {
  auto containers = nlohmann::json::parse(R"([
    {"Names":["/one"],"Labels":{"zbk.app.appUrl":"http://x:1","zbk.app.isVisible":"true",
                                "zbk.app.appName":"One","zbk.app.appIcon":"iVBORw0KGgo="}},
    {"Names":["/two"],"Labels":{"zbk.app.appUrl":"newtab=1;http://y","zbk.app.isVisible":"True"}},
    {"Names":["/plain"],"Labels":{"other":"1"}},
    {"Names":["/empty"],"Labels":{}},
    {"Names":["/nolabels"],"Labels":null},
    {"Names":["/nolabels2"]}
  ])");
  auto body = apps_body(containers, "Line 3");
  ASSERT_TRUE(body);
  EXPECT_EQ(*body,
            R"({"apps":{"deviceName":"Line 3","list":[)"
            R"({"appIcon":"iVBORw0KGgo=","appUrl":"http://x:1","isVisible":true,"name":"One"},)"
            R"({"appIcon":"none","appUrl":"newtab=1;http://y","isVisible":false,"name":"Unnamed"}]}})");
  EXPECT_EQ(*apps_body(nlohmann::json::array(), ""), R"({"apps":{"deviceName":"","list":[]}})");

  std::pair<const char*, const char*> failures[] = {
      {R"({"not":"a list"})", "Failed to list containers: "},
      {R"([{"Labels":{"zbk.app.appUrl":1,"zbk.app.isVisible":"true"}}])", "Failed to list containers: "},
  };
  for (auto [text, prefix] : failures) {
    auto r = apps_body(nlohmann::json::parse(text), "d");
    ASSERT_FALSE(r) << text;
    // Searching backwards from position 0 can only match at the start, so this is a test for the
    // prefix.
    EXPECT_EQ(r.error().rfind(prefix, 0), 0u) << r.error();
  }
  // The list is empty and valid here; the device name is not UTF-8, so the failure comes from
  // writing the JSON and carries the other prefix.
  auto bad_name = apps_body(nlohmann::json::array(), "\xff\xfe");
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().rfind("Failed to serialize app info: ", 0), 0u);
}

// Empty and "." components are skipped and a trailing slash is ignored, even after a file name. A
// ".." is not resolved: the lookup finds nothing, although the target itself exists. Case matters.
TEST(EmbeddedFiles, LookupComparesComponents) {
  struct Case {
    const char* path;
    const char* found;  // entry path, or null
    bool dir;
  } cases[] = {
      {"index.html", "index.html", false},
      {"assets/index.js", "assets/index.js", false},
      {"assets//./index.js", "assets/index.js", false},
      {"assets/index.css/", "assets/index.css", false},
      {"assets", "assets", true},
      {"assets/", "assets", true},
      {"assets/../index.html", nullptr, false},
      {"", nullptr, false},
      {"apps/", nullptr, false},
      {"INDEX.HTML", nullptr, false},
  };
  for (const auto& c : cases) {
    const embedded::Entry* e = embedded::find(c.path);
    if (!c.found) {
      EXPECT_EQ(e, nullptr) << c.path;
      continue;
    }
    ASSERT_NE(e, nullptr) << c.path;
    EXPECT_EQ(e->path, c.found);
    EXPECT_EQ(e->is_dir, c.dir);
  }
  // The page loads only files that are built in, and nothing from elsewhere.
  std::string page(embedded::find("index.html")->data);
  for (const char* ref : {"/assets/index.js", "/assets/index.css", "/favicon-16x16.png", "/favicon-32x32.png",
                          "/favicon-48x48.png", "/favicon.ico"}) {
    EXPECT_NE(page.find(ref), std::string::npos) << ref;
    // Entry paths have no leading slash, so the pointer is moved past it.
    EXPECT_NE(embedded::find(ref + 1), nullptr) << ref;
  }
  for (const embedded::Entry& e : embedded::entries()) {
    if (e.is_dir) continue;
    EXPECT_EQ(e.data.find("https://"), std::string::npos) << e.path;
    EXPECT_EQ(e.data.find("//fonts."), std::string::npos) << e.path;
  }
}
