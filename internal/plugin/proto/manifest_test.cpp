/*
 * Decodes manifests from JSON and checks the message from Validate together with the two questions
 * about the plug-in's kind, then tries both text patterns on one shared list of strings. Starting
 * from JSON means the key names and the defaults for missing keys are exercised as well.
 */
#include "internal/plugin/proto/manifest.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/json.h"

namespace torvelin::plugin::proto {
namespace {

// Some cases have more than one fault, which pins the order of the checks. The "abi 1.0" manifest
// also lacks an executable and kinds, yet the ABI version is what gets reported; "no name" lacks
// kinds too and reports the name.
TEST(Manifest, Validate) {
  struct Case {
    const char* Name;
    std::string Json;
    std::string Error;  // empty: valid
    // Both flags are expected for invalid manifests as well, because IsRemote and IsAdapter look
    // at Kind alone. Manifest version 2 is still an adapter, while the kind "Adapter" is neither.
    bool Remote = false;
    bool Adapter = false;
  } cases[] = {
      {"adapter by default",
       R"({"manifest_version":1,"name":"zed","version":"0.1","abi_version":"1",)"
       R"("executable":"bin/zed","kinds":["memory"]})",
       "", false, true},
      {"explicit adapter",
       R"({"manifest_version":1,"name":"zed","version":"0.1","abi_version":"1",)"
       R"("executable":"zed","kind":"adapter","kinds":["skill","memory"]})",
       "", false, true},
      {"remote without kinds",
       R"({"manifest_version":1,"name":"cloud","version":"2","abi_version":"1",)"
       R"("executable":"/opt/cloud","kind":"remote"})",
       "", true, false},
      {"remote with a kind",
       R"({"manifest_version":1,"name":"cloud","version":"2","abi_version":"1",)"
       R"("executable":"/opt/cloud","kind":"remote","kinds":["memory"]})",
       "plugin/proto: remote plugins must NOT declare kinds (got 1)", true, false},
      {"adapter without kinds",
       R"({"manifest_version":1,"name":"zed","version":"0.1","abi_version":"1","executable":"z"})",
       "plugin/proto: adapter plugin manifest.kinds must list at least one kind", false, true},
      {"kind with a capital",
       R"({"manifest_version":1,"name":"zed","version":"0.1","abi_version":"1",)"
       R"("executable":"z","kind":"Adapter","kinds":["memory"]})",
       R"(plugin/proto: manifest.kind="Adapter" is not supported (use "adapter" or "remote" or omit))",
       false, false},
      {"manifest version 2",
       R"({"manifest_version":2,"name":"zed","version":"0.1","abi_version":"1","executable":"z",)"
       R"("kinds":["memory"]})",
       "plugin/proto: manifest_version must be 1, got 2", false, true},
      {"no name", R"({"manifest_version":1,"version":"0.1","abi_version":"1","executable":"z"})",
       "plugin/proto: manifest.name is required", false, true},
      {"no version", R"({"manifest_version":1,"name":"zed","abi_version":"1","executable":"z"})",
       "plugin/proto: manifest.version is required", false, true},
      {"abi 1.0 (checked before the executable)",
       R"({"manifest_version":1,"name":"zed","version":"0.1","abi_version":"1.0"})",
       R"(plugin/proto: manifest.abi_version = "1.0", daemon supports "1")", false, true},
      {"no executable",
       R"({"manifest_version":1,"name":"zed","version":"0.1","abi_version":"1","kinds":["tool"]})",
       "plugin/proto: manifest.executable is required", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new Manifest for each case, since a key missing from the JSON must find its field at the
    // default and not at a value from the case before.
    Manifest m;
    ASSERT_FALSE(base::DecodeJson(c.Json, &m));
    base::Error err = m.Validate();
    // No error is turned into the empty string, which is how the table marks a valid manifest.
    EXPECT_EQ(err ? err.Message() : "", c.Error);
    EXPECT_EQ(m.IsRemote(), c.Remote);
    EXPECT_EQ(m.IsAdapter(), c.Adapter);
  }
}

// The two patterns overlap: 40 or 64 hexadecimal digits also form a release version, while 41 or
// 63 are only that. The length limit is tested on both sides, with "a" and 127 dots making 128
// characters that pass and one more dot failing. A closing line feed must be refused by both, as
// "1.0\n" and hex40 with "\n" show.
TEST(Patterns, ReleaseVersionAndSourceObject) {
  const std::string hex40(40, 'a'), hex64(64, '0');
  struct Case {
    std::string Text;
    bool Release, Source;
  } cases[] = {
      {"1.4.2", true, false},
      {"v2.0.0-rc_1", true, false},
      {"a" + std::string(127, '.'), true, false},
      {"a" + std::string(128, '.'), false, false},
      {"", false, false},
      {".1", false, false},
      {"V1", false, false},
      {"1.0\n", false, false},
      {"1 0", false, false},
      {hex40, true, true},
      {hex64, true, true},
      {std::string(41, 'a'), true, false},
      {std::string(63, 'a'), true, false},
      {"A" + std::string(39, 'a'), false, false},
      {hex40 + "\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(MatchReleaseVersion(c.Text), c.Release);
    EXPECT_EQ(MatchSourceObject(c.Text), c.Source);
  }
}

}  // namespace
}  // namespace torvelin::plugin::proto
