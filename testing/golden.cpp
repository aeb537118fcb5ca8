/*
 * Reads reference vectors from JSON Lines files and hands their fields to tests as typed values.
 * LoadGolden parses each non-empty line into a GoldenRecord, and the accessors look fields up in
 * that record's JSON object. Trouble is reported through ADD_FAILURE, which marks the running test
 * failed but lets it go on, so the functions still return a value.
 */
#include "testing/golden.h"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/base/encoding.h"

namespace torvelin::testing {
namespace {

std::string B64Key(std::string_view key) { return std::string(key) + "_b64"; }

std::string Decode(const base::JsonValue& v, std::string_view key) {
  if (!v.IsString()) {
    ADD_FAILURE() << "golden: " << key << " is not a string";
    return "";
  }
  auto bytes = base::Base64StdDecode(v.AsString());
  if (!bytes) {
    ADD_FAILURE() << "golden: " << key << ": " << bytes.error().Message();
    return "";
  }
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

const base::JsonValue* GoldenRecord::Get(std::string_view key) const {
  const base::JsonValue* v = raw_.Find(key);
  if (v == nullptr) ADD_FAILURE() << "golden: missing key " << key;
  return v;
}

bool GoldenRecord::Has(std::string_view key) const {
  return raw_.Find(key) != nullptr || raw_.Find(B64Key(key)) != nullptr;
}

std::string GoldenRecord::Str(std::string_view key) const {
  // For key "body" this looks up "body_b64" first, so the encoded form wins when both exist. Get
  // runs only after that lookup found nothing, so a missing-key failure names the plain key.
  std::string b64 = B64Key(key);
  if (const base::JsonValue* v = raw_.Find(b64)) return Decode(*v, b64);
  const base::JsonValue* v = Get(key);
  if (v == nullptr) return "";
  if (!v->IsString()) ADD_FAILURE() << "golden: " << key << " is not a string";
  return v->AsString();
}

std::vector<std::string> GoldenRecord::StrList(std::string_view key) const {
  std::vector<std::string> out;
  std::string b64 = B64Key(key);
  const base::JsonValue* v = raw_.Find(b64);
  // Remembers which key matched, since v is reassigned below and the items must be decoded or
  // copied accordingly.
  bool encoded = v != nullptr;
  if (!encoded) v = Get(key);
  if (v == nullptr) return out;
  if (!v->IsArray()) {
    ADD_FAILURE() << "golden: " << key << " is not a list";
    return out;
  }
  for (const base::JsonValue& item : v->Items()) {
    if (encoded) {
      out.push_back(Decode(item, b64));
    } else {
      if (!item.IsString()) ADD_FAILURE() << "golden: " << key << " holds a non-string";
      out.push_back(item.AsString());
    }
  }
  return out;
}

bool GoldenRecord::Bool(std::string_view key) const {
  const base::JsonValue* v = Get(key);
  if (v == nullptr) return false;
  if (!v->IsBool()) ADD_FAILURE() << "golden: " << key << " is not a bool";
  return v->AsBool();
}

int64_t GoldenRecord::Int(std::string_view key) const {
  const base::JsonValue* v = Get(key);
  if (v == nullptr) return 0;
  // Starts as an error so that a bool, list or null value ends in the same failure branch as a
  // number that does not convert.
  base::Result<int64_t> n = std::unexpected(base::NewError("not a number"));
  if (v->IsNumber()) {
    n = v->AsInt64();
  } else if (v->IsString()) {
    n = base::JsonValue::Number(v->AsString()).AsInt64();
  }
  if (!n) {
    ADD_FAILURE() << "golden: " << key << " is not an integer";
    return 0;
  }
  return *n;
}

std::vector<GoldenRecord> LoadGolden(std::string_view file_name) {
  std::vector<GoldenRecord> out;
  std::string path = std::string(TV_VECTORS_DIR) + "/" + std::string(file_name);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "golden: cannot open " << path;
    return out;
  }
  std::string line;
  int line_no = 0;
  while (std::getline(in, line)) {
    // Counts empty lines too, so the reported number matches the position in the file.
    ++line_no;
    if (line.empty()) continue;
    auto v = base::ParseJson(line);
    if (!v || !v->IsObject()) {
      ADD_FAILURE() << "golden: " << file_name << ":" << line_no << ": "
                    << (v ? std::string("not an object") : v.error().Message());
      // A bad line is dropped and the later ones still load, so the result can hold fewer records
      // than the file has lines.
      continue;
    }
    out.emplace_back(std::move(*v));
  }
  return out;
}

}  // namespace torvelin::testing
