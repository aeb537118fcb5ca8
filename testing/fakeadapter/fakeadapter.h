#pragma once
// A plug-in folder for the adapter plug-in double (main.cpp says what it does and which switches
// it has), as the daemon finds one in its plugins folder.

#include <gtest/gtest.h>

#include <string>

#include "internal/base/file_util.h"
#include "internal/base/json.h"
#include "internal/plugin/proto/manifest.h"
#include "testing/fakeadapter/settings.h"
#include "testing/temp_dir.h"

namespace torvelin::fakeadapter {

// Makes dir (and its parents) a plug-in folder for a test: its plugin.json (named
// manifest_name, version "1.0.0", running executable) and the double's settings file. A failure
// fails the current test.
inline void WritePlugin(const std::string& dir, const std::string& manifest_name,
                        const std::string& executable, const Settings& settings) {
  EXPECT_FALSE(base::MkdirAll(dir, 0700)) << dir;
  plugin::proto::Manifest m;
  m.ManifestVersion = 1;
  m.Name = manifest_name;
  m.Version = "1.0.0";
  m.ABIVersion = "1";
  m.Executable = executable;
  m.Kinds = settings.Kinds;
  testing::WriteFileOrDie(dir + "/plugin.json", base::EncodeJson(m).value_or(""));
  testing::WriteFileOrDie(dir + "/" + kSettingsFile, base::EncodeJson(settings).value_or(""));
}

}  // namespace torvelin::fakeadapter
