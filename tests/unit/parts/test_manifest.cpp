// The deployment manifest reader: object and array forms and its strictness.
#include "parts/manifest.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using korvane::parts::manifest::DeploymentManifest;
using nlohmann::json;

namespace {

// A complete manifest in object form, parsed anew on each call so that a test may edit its copy.
// It leaves out deploymentType and imageSource, which makes it the proof that both are optional.
json base_manifest() {
  return json::parse(R"({
    "deviceName": "Line 3", "buildId": "b-1",
    "registry": {"host": "reg:5000", "username": "u", "password": "p"},
    "program": {"id": "p1", "name": "Counter", "bundleUrl": "https://h/b.zip", "imageName": "py:3",
                "environmentVariables": {"A": "1", "B": "two"}},
    "accessibility": {"isVisibleOnDeviceAppScreen": true, "deviceScreenAppUrl": "http://x", "appIcon": null}
  })");
}

// An image source with only imageReference filled in: repositoryPath and imageTag must be present
// but may be empty. The credentials have no password and carry an unknown numeric key, and both
// are accepted.
json external_source() {
  return json::parse(R"({"provider": "custom", "registryHost": "r", "repositoryPath": "", "imageTag": "",
                         "imageReference": "r/app:1", "credentials": {"username": "u", "extra": 5}})");
}

}  // namespace

TEST(Manifest, ReadsTheObjectForm) {
  auto m = DeploymentManifest::from_json(base_manifest());
  ASSERT_TRUE(m) << m.error().text;
  // An absent key leaves the optional field unset. The null appIcon checked further down ends the
  // same way.
  EXPECT_FALSE(m->deployment_type);
  EXPECT_EQ(m->device_name, "Line 3");
  EXPECT_EQ(m->build_id, "b-1");
  ASSERT_TRUE(m->registry);
  EXPECT_EQ(m->registry->host, "reg:5000");
  EXPECT_EQ(m->program.bundle_url, "https://h/b.zip");
  EXPECT_EQ(m->program.environment_variables, (std::map<std::string, std::string>{{"A", "1"}, {"B", "two"}}));
  EXPECT_TRUE(m->accessibility.is_visible_on_device_app_screen);
  EXPECT_EQ(m->accessibility.device_screen_app_url, "http://x");
  EXPECT_FALSE(m->accessibility.app_icon);
  EXPECT_FALSE(m->image_source);
}

TEST(Manifest, ReadsTheArrayForms) {
  // Arrays carry no keys, so the position decides: id, name, bundleUrl, imageName and then
  // environmentVariables. The last one is left off here and reads as an empty map, while the null
  // in third place leaves bundle_url unset.
  json program4 = json::array({"p1", "Counter", nullptr, "py:3"});
  json m = base_manifest();
  m["program"] = program4;
  // The order is visibility, screen URL, icon. For the registry below it is host, username,
  // password.
  m["accessibility"] = json::array({false, nullptr, "icon"});
  m["registry"] = json::array({"h", "u", "p"});
  auto read = DeploymentManifest::from_json(m);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->program.id, "p1");
  EXPECT_EQ(read->program.image_name, "py:3");
  EXPECT_FALSE(read->program.bundle_url);
  EXPECT_TRUE(read->program.environment_variables.empty());
  EXPECT_EQ(read->accessibility.app_icon, "icon");
  EXPECT_EQ(read->registry->password, "p");

  // The root as an array too, in field order.
  json root = json::array({"external-container-image", "dev", "b-2", nullptr, program4, external_source(),
                           json::array({true, nullptr, nullptr})});
  auto whole = DeploymentManifest::from_json(root);
  ASSERT_TRUE(whole) << whole.error().text;
  EXPECT_EQ(whole->deployment_type, "external-container-image");
  ASSERT_TRUE(whole->image_source);
  EXPECT_EQ(whole->image_source->image_reference, "r/app:1");
  EXPECT_EQ(whole->image_source->credentials->username, "u");
}

// Null counts as absent for registry, imageSource and deploymentType, but not for
// environmentVariables, which may be left out yet not be null. Values are not converted: 1 is no
// boolean and 7 is no string. Keys are case-sensitive, so "BuildId" is just an unknown key and
// buildId is then missing.
TEST(Manifest, Strictness) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    bool readable;
  };
  // A program array may have 4 or 5 elements. With 3 the image name is missing, and with 6 there
  // is one too many, although unknown keys in the object form are ignored.
  std::vector<Case> cases = {
      {"unknown keys everywhere", [](json& m) { m["x"] = {1}; m["program"]["y"] = nullptr; }, true},
      {"registry null", [](json& m) { m["registry"] = nullptr; }, true},
      {"imageSource null", [](json& m) { m["imageSource"] = nullptr; }, true},
      {"deploymentType null", [](json& m) { m["deploymentType"] = nullptr; }, true},
      {"environment empty", [](json& m) { m["program"]["environmentVariables"] = json::object(); }, true},
      {"environment absent", [](json& m) { m["program"].erase("environmentVariables"); }, true},
      {"empty strings", [](json& m) { m["buildId"] = ""; m["program"]["imageName"] = ""; }, true},
      {"external source with empty unused fields", [](json& m) { m["imageSource"] = external_source(); }, true},
      {"environment null", [](json& m) { m["program"]["environmentVariables"] = nullptr; }, false},
      {"environment number value", [](json& m) { m["program"]["environmentVariables"]["N"] = 1; }, false},
      {"program null", [](json& m) { m["program"] = nullptr; }, false},
      {"accessibility null", [](json& m) { m["accessibility"] = nullptr; }, false},
      {"accessibility absent", [](json& m) { m.erase("accessibility"); }, false},
      {"visible as a string", [](json& m) { m["accessibility"]["isVisibleOnDeviceAppScreen"] = "true"; }, false},
      {"visible as 1", [](json& m) { m["accessibility"]["isVisibleOnDeviceAppScreen"] = 1; }, false},
      {"buildId a number", [](json& m) { m["buildId"] = 7; }, false},
      {"deviceName null", [](json& m) { m["deviceName"] = nullptr; }, false},
      {"imageName missing", [](json& m) { m["program"].erase("imageName"); }, false},
      {"repositoryPath missing", [](json& m) { m["imageSource"] = external_source(); m["imageSource"].erase("repositoryPath"); }, false},
      {"registry without password", [](json& m) { m["registry"].erase("password"); }, false},
      {"program array of 3", [](json& m) { m["program"] = json::array({"p1", "n", nullptr}); }, false},
      {"program array of 6", [](json& m) { m["program"] = json::array({"p1", "n", nullptr, "i", nullptr, 1}); }, false},
      {"program array with env null", [](json& m) { m["program"] = json::array({"p1", "n", nullptr, "i", nullptr}); }, false},
      {"registry array of 2", [](json& m) { m["registry"] = json::array({"h", "u"}); }, false},
      {"keys differ in case", [](json& m) { m["BuildId"] = m["buildId"]; m.erase("buildId"); }, false},
  };
  for (auto& c : cases) {
    json m = base_manifest();
    // The edit is made in place on a fresh manifest, so no row sees the changes of another.
    c.change(m);
    auto read = DeploymentManifest::from_json(m);
    // The error text is added only for a failed read, so a row that was wrongly refused explains
    // itself.
    EXPECT_EQ(read.ok(), c.readable) << c.name << (read.ok() ? "" : ": " + read.error().text);
  }
  // The root must be an object or an array. Null and bare scalars have to come back as errors, not
  // as a manifest of empty fields.
  for (const json& not_a_record : {json(nullptr), json("x"), json(1), json(true)}) {
    EXPECT_FALSE(DeploymentManifest::from_json(not_a_record)) << not_a_record.dump();
  }
}
