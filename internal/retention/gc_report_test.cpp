/*
 * Pins the exact bytes of a report's JSON and Markdown forms, once empty and once filled through
 * Add, so a change to field order, escaping or the running total fails here.
 */
#include "internal/retention/gc_report.h"

#include <gtest/gtest.h>

#include <string>

namespace torvelin::retention {
namespace {

TEST(GCReportTest, EmptyReportForms) {
  GCReport report;
  auto json = report.MarshalJSON();
  // ASSERT rather than EXPECT: the test must stop here on a failure, since the next check
  // dereferences the result.
  ASSERT_TRUE(json) << json.error().Message();
  EXPECT_EQ(*json, R"({"actions":[],"bytesSaved":0,"dryRun":false})");
  EXPECT_EQ(report.MarshalMarkdown(),
            "| Kind | Artifact | Op | Detail | Bytes |\n"
            "| --- | --- | --- | --- | --- |\n"
            "| **Total** | | | | 0 |\n");
}

TEST(GCReportTest, ActionsInOrderWithTotals) {
  GCReport report;
  // Add leaves this flag alone, and only the JSON form shows it; the Markdown table is the same
  // either way.
  report.DryRun = true;
  report.Add({"conversation", "c1", kGCOpEvictAttachment, "", 4096});
  report.Add({"conversation", "", kGCOpBlob, "ab12", 100});
  report.Add({"memory", "m1", kGCOpPruneBlocked, kGCDetailNeedsForce, 0});
  // Negative bytes are summed as given. In Markdown a "|" (and the backslash that escapes it) is
  // escaped so that the row keeps five cells; other markup is written as is. JSON escapes HTML.
  report.Add({"skill", "s<1>", kGCOpPruneEvents, "a|b&c\\", -6});

  // 4096 + 100 + 0 - 6 = 4190.
  EXPECT_EQ(report.BytesSaved, 4190);
  auto json = report.MarshalJSON();
  ASSERT_TRUE(json) << json.error().Message();
  // An empty detail drops its key, as for c1, while an empty artifactId is still written as "".
  EXPECT_EQ(
      *json,
      R"({"actions":[)"
      R"({"kind":"conversation","artifactId":"c1","op":"evict-attachment","bytesSaved":4096},)"
      R"({"kind":"conversation","artifactId":"","op":"gc-blob","detail":"ab12","bytesSaved":100},)"
      R"({"kind":"memory","artifactId":"m1","op":"prune-blocked",)"
      R"("detail":"needs --force-local-only","bytesSaved":0},)"
      R"({"kind":"skill","artifactId":"s\u003c1\u003e","op":"prune-events",)"
      R"("detail":"a|b\u0026c\\","bytesSaved":-6}],)"
      R"("bytesSaved":4190,"dryRun":true})");
  // Empty values keep their blank cells here. The last detail's single trailing backslash comes
  // out as two, written as four in this literal.
  EXPECT_EQ(report.MarshalMarkdown(),
            "| Kind | Artifact | Op | Detail | Bytes |\n"
            "| --- | --- | --- | --- | --- |\n"
            "| conversation | c1 | evict-attachment |  | 4096 |\n"
            "| conversation |  | gc-blob | ab12 | 100 |\n"
            "| memory | m1 | prune-blocked | needs --force-local-only | 0 |\n"
            "| skill | s<1> | prune-events | a\\|b&c\\\\ | -6 |\n"
            "| **Total** | | | | 4190 |\n");
}

}  // namespace
}  // namespace torvelin::retention
