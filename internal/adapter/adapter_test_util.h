#pragma once
// Fixtures shared by this package's tests: a store in a fresh temporary folder, native files
// beside it, and the memory encoder and decoder the opaque helpers are driven with.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "internal/adapter/opaque.h"
#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "internal/tcf/core/records.h"
#include "internal/tcf/core/store.h"
#include "testing/temp_dir.h"

namespace torvelin::adapter::testutil {

inline base::Result<base::RawJSON> EncodeMemory(std::string_view bytes) {
  return tcf::EncodePayload(tcf::MemoryPayload{tcf::kFormatMarkdown, std::string(bytes)});
}

inline base::Result<std::string> DecodeMemory(const tcf::Event& ev) {
  auto p = tcf::DecodeMemoryPayload(ev);
  if (!p) return std::unexpected(p.error());
  return p->Content;
}

inline ProvenanceArgs TestProvenance() {
  ProvenanceArgs prov;
  prov.DeviceID = "device-1";
  prov.AgentName = "claude-code";
  prov.AdapterVersion = "0.14.2";
  return prov;
}

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char* real = realpath(tmp_.path().c_str(), nullptr);
    root_ = real ? real : tmp_.path();
    free(real);
    store_ = std::make_unique<tcf::Store>(root_ + "/store");
    ASSERT_FALSE(store_->Init());
  }

  // Writes root_/rel (creating folders) and gives its path.
  std::string Put(const std::string& rel, const std::string& data) {
    std::string path = root_ + "/" + rel;
    EXPECT_FALSE(base::MkdirAll(base::filepath::Dir(path), 0755));
    testing::WriteFileOrDie(path, data);
    return path;
  }

  std::vector<tcf::Event> Events(std::string_view kind, const std::string& id) {
    auto evs = store_->ReadEvents(kind, id);
    EXPECT_TRUE(evs.has_value());
    return evs ? *evs : std::vector<tcf::Event>{};
  }

  testing::TempDir tmp_;
  std::string root_;
  std::unique_ptr<tcf::Store> store_;
};

}  // namespace torvelin::adapter::testutil
