/*
 * Checks the capturing sink from the convenience calls through to the stored entries, then the
 * discarding sink and the level names. The records pass through the level filter first, so what is
 * read back shows both what was kept and how each attribute's C++ type was stored.
 */
#include "internal/base/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace torvelin::base {
namespace {

TEST(LogTest, CapturesLevelsMessagesAndTypedAttributes) {
  CapturingLogger log(LogLevel::kInfo);
  const Error err = NewError("boom");
  const std::string name = "vault";
  // kDebug (-4) is below the logger's kInfo (0), so this record is dropped and three of the four
  // calls leave an entry.
  log.Debug("dropped", {{"x", 1}});
  log.Info("sync: pass", {{"artifacts", 3},
                          {"bytes", size_t{4096}},
                          {"name", name},
                          {"literal", "text"},
                          {"ok", true},
                          {"ratio", 0.5},
                          {"took", std::chrono::milliseconds(1500)},
                          {"at", Time::Unix(1700000000, 0)},
                          {"err", err}});
  log.Warn("warned");
  log.Error("failed", {{"err", err}});

  const auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 3u);
  // Refers into the local copy, so it stays valid after log.Clear() below.
  const LogEntry& e = entries[0];
  EXPECT_EQ(e.Level, LogLevel::kInfo);
  EXPECT_EQ(e.Msg, "sync: pass");
  ASSERT_EQ(e.Attrs.size(), 9u);
  EXPECT_EQ(e.Attrs[0].Key, "artifacts");  // order kept
  // Get returns null for any other held type, so each dereference relies on the exact alternative:
  // the int 3 is held as int64_t, the size_t as uint64_t.
  EXPECT_EQ(*e.Attr("artifacts")->Get<int64_t>(), 3);
  EXPECT_EQ(*e.Attr("bytes")->Get<uint64_t>(), 4096u);
  EXPECT_EQ(*e.Attr("name")->Get<std::string>(), "vault");
  EXPECT_EQ(*e.Attr("literal")->Get<std::string>(), "text");
  EXPECT_EQ(*e.Attr("ok")->Get<bool>(), true);
  EXPECT_EQ(*e.Attr("ratio")->Get<double>(), 0.5);
  EXPECT_EQ(*e.Attr("took")->Get<Duration>(), std::chrono::milliseconds(1500));
  EXPECT_EQ(e.Attr("at")->Get<Time>()->UnixSeconds(), 1700000000);
  EXPECT_EQ(*e.Attr("err")->Get<Error>(), err);
  EXPECT_EQ(e.Attr("missing"), nullptr);

  EXPECT_EQ(entries[1].Level, LogLevel::kWarn);
  EXPECT_EQ(log.Find("failed").size(), 1u);
  log.Clear();
  EXPECT_TRUE(log.Entries().empty());
}

TEST(LogTest, DiscardAndLevelNames) {
  Logger& discard = DiscardLogger();
  EXPECT_FALSE(discard.Enabled(LogLevel::kError));
  // Enabled is false even for kError, so this call stops before reaching Log.
  discard.Error("nothing", {{"k", 1}});
  EXPECT_EQ(LogLevelName(LogLevel::kDebug), "DEBUG");
  EXPECT_EQ(LogLevelName(LogLevel::kInfo), "INFO");
  EXPECT_EQ(LogLevelName(LogLevel::kWarn), "WARN");
  EXPECT_EQ(LogLevelName(LogLevel::kError), "ERROR");
}

}  // namespace
}  // namespace torvelin::base
