/*
 * Runs the write and rollback functions against an in-memory store whose call log exposes the
 * order of operations. One test covers pruning, including a key that vanishes before its delete;
 * the other makes one Put fail and then rolls back.
 */
#include "internal/adapter/tool_secrets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace torvelin::adapter {
namespace {

using ::testing::ElementsAre;

// An in-memory store that records the calls made to it.
class FakeStore : public SecretsWriter, public SecretsUnlinker {
 public:
  // Artifact ID to key to value; the inner map is sorted, so ListForArtifact gives its keys in a
  // fixed order.
  std::map<std::string, std::map<std::string, std::string>> Values;
  std::vector<std::string> Calls;
  std::string FailPut;  // key whose Put fails

  base::Error AddUsedByTool(const std::string& name, const std::string& tool) override {
    Calls.push_back("link " + name + " " + tool);
    return {};
  }
  base::Error Delete(const std::string& id, const std::string& key) override {
    Calls.push_back("delete " + id + "/" + key);
    // Wrapping ErrNotExist lets the prune recognise an absent key through base::Is and carry on to
    // the unlink.
    if (Values[id].erase(key) == 0) return base::Errorf("gone: {}", base::W(base::ErrNotExist));
    return {};
  }
  base::Result<std::vector<std::string>> ListForArtifact(const std::string& id) override {
    std::vector<std::string> keys;
    for (const auto& [k, v] : Values[id]) keys.push_back(k);
    return keys;
  }
  base::Error Put(const std::string& id, const std::string& key, const std::string& v) override {
    Calls.push_back("put " + id + "/" + key);
    // The call is logged before it fails, and the value is not stored.
    if (key == FailPut) return base::NewError("disk full");
    Values[id][key] = v;
    return {};
  }
  // One override serves both bases: the prune calls it through SecretsWriter, the rollback through
  // SecretsUnlinker.
  base::Error UnlinkToolSecret(const std::string& name, const std::string& tool) override {
    Calls.push_back("unlink " + name + " " + tool);
    return {};
  }
  base::Error DeleteForArtifact(const std::string& id) override {
    Calls.push_back("delete-all " + id);
    Values.erase(id);
    return {};
  }
};

TEST(ToolSecretsTest, StaleKeysArePrunedBeforeTheNewOnesAreWritten) {
  FakeStore store;
  // Only old.KEY is missing from the new set, so it is deleted and unlinked; srv.TOKEN is
  // overwritten from 2 to 3 with no delete.
  store.Values["tool"] = {{"old.KEY", "1"}, {"srv.TOKEN", "2"}};
  ASSERT_FALSE(WriteToolSecrets(store, "tool", {{"srv.TOKEN", "3"}}));
  EXPECT_THAT(store.Calls, ElementsAre("delete tool/old.KEY", "unlink old.KEY tool",
                                       "put tool/srv.TOKEN", "link srv.TOKEN tool"));
  EXPECT_EQ(store.Values["tool"], (std::map<std::string, std::string>{{"srv.TOKEN", "3"}}));

  // A stale key that is already gone is no failure.
  struct Vanishing : FakeStore {
    // Reports the key as gone although ListForArtifact has just listed it.
    base::Error Delete(const std::string&, const std::string&) override {
      return base::Errorf("x: {}", base::W(base::ErrNotExist));
    }
  } vanishing;
  vanishing.Values["tool"] = {{"old.KEY", "1"}};
  EXPECT_FALSE(WriteToolSecrets(vanishing, "tool", {}));
}

TEST(ToolSecretsTest, FailuresAreNamedAndRolledBack) {
  FakeStore store;
  store.FailPut = "b.K";
  const ToolSecrets secrets = {{"a.K", "1"}, {"b.K", "2"}};
  auto err = WriteToolSecrets(store, "tool", secrets);
  EXPECT_EQ(err.Message(), "store secret b.K: disk full");
  EXPECT_EQ(store.Values["tool"].count("a.K"), 1u);  // written before the failure, kept
  // Drops the log of the failed write, so the next check sees the rollback's calls alone.
  store.Calls.clear();
  RollbackToolSecrets(store, "tool", secrets);
  // b.K is unlinked too, although its link was never made: the rollback goes by the given keys,
  // not by what was written.
  EXPECT_THAT(store.Calls, ElementsAre("delete-all tool", "unlink a.K tool", "unlink b.K tool"));
  EXPECT_EQ(store.Values.count("tool"), 0u);
}

}  // namespace
}  // namespace torvelin::adapter
