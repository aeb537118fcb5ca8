#pragma once
// Loader of the reference vectors (JSON Lines files in TV_VECTORS_DIR, testing/testdata/vectors,
// whose README says how they were made). Byte strings are stored as "X_b64" (standard padded
// base64, authoritative) and, when valid UTF-8, also as "X".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json_value.h"

namespace torvelin::testing {

// One line of a vector file. Accessors fail the current test (ADD_FAILURE) and return an empty
// value when the key is missing or holds another type.
class GoldenRecord {
 public:
  explicit GoldenRecord(base::JsonValue raw) : raw_(std::move(raw)) {}

  // Whether key or key+"_b64" is present.
  bool Has(std::string_view key) const;
  // The bytes: key+"_b64" decoded when present, else the plain string.
  std::string Str(std::string_view key) const;
  // The same rule for lists of strings.
  std::vector<std::string> StrList(std::string_view key) const;
  bool Bool(std::string_view key) const;
  // A JSON integer or a decimal string.
  int64_t Int(std::string_view key) const;
  const base::JsonValue& Raw() const { return raw_; }

 private:
  const base::JsonValue* Get(std::string_view key) const;

  base::JsonValue raw_;
};

// Every record of the named file (e.g. "json_string.jsonl"); fails the current test when the file
// cannot be read or a line is not a JSON object.
std::vector<GoldenRecord> LoadGolden(std::string_view file_name);

}  // namespace torvelin::testing
