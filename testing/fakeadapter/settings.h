#pragma once
// The settings of the adapter plug-in double (main.cpp says what each one does), read from
// kSettingsFile in its working directory.

#include <string>
#include <tuple>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/tcf/core/records.h"

namespace torvelin::fakeadapter {

// The name of the settings file the double reads from its working directory.
inline constexpr char kSettingsFile[] = "fakeadapter.json";

// The double's settings; every field may be left out of the file.
struct Settings {
  std::string Name = "fake-notes";  // the plug-in name initialize answers
  std::string Version = "0.1.0";
  std::string ABI = "1";
  std::vector<tcf::Kind> Kinds = {tcf::kKindMemory};
  std::string NotesDir;     // empty: "notes" in the working directory
  std::string OutsidePath;  // the source path of the item the fault "outside" adds
  std::vector<std::string> Faults;

  static constexpr auto Fields() {
    using base::Field;
    using S = Settings;
    return std::tuple{Field("name", &S::Name),
                      Field("version", &S::Version),
                      Field("abi", &S::ABI),
                      Field("kinds", &S::Kinds),
                      Field("notes_dir", &S::NotesDir),
                      Field("outside_path", &S::OutsidePath),
                      Field("faults", &S::Faults)};
  }
};

}  // namespace torvelin::fakeadapter
