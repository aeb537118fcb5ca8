// JSON codec throughput on a large conversation-like document (reports only).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/base/json.h"

namespace torvelin::base {
namespace {

// Measures encoding, decoding, DOM parsing and compacting of one synthetic conversation that the
// benchmarks share. MakeConversation builds it without randomness, Doc keeps it for the whole
// process, and DocJson keeps its encoding, which the reading benchmarks take as input. Each record
// type lists its members in Fields, so the codec works from that list. Encoders count the bytes
// they produce, readers the bytes they consume.
struct ToolCall {
  std::string name;
  RawJSON input;
  static constexpr auto Fields() {
    return std::tuple{Field("name", &ToolCall::name), Field("input", &ToolCall::input)};
  }
};

// The three fields marked kOmitEmpty are filled unevenly by MakeConversation, so entries differ in
// shape: toolCalls and meta are often empty, while tokens starts at 100 and is never zero.
struct Entry {
  std::string role;
  std::string text;
  Time timestamp;
  int64_t tokens = 0;
  std::vector<ToolCall> tool_calls;
  std::map<std::string, std::string> meta;
  static constexpr auto Fields() {
    return std::tuple{Field("role", &Entry::role),
                      Field("text", &Entry::text),
                      Field("timestamp", &Entry::timestamp),
                      Field("tokens", &Entry::tokens, kOmitEmpty),
                      Field("toolCalls", &Entry::tool_calls, kOmitEmpty),
                      Field("meta", &Entry::meta, kOmitEmpty)};
  }
};

struct Conversation {
  std::string id;
  std::string title;
  std::vector<Entry> entries;
  static constexpr auto Fields() {
    return std::tuple{Field("id", &Conversation::id), Field("title", &Conversation::title),
                      Field("entries", &Conversation::entries)};
  }
};

// Everything follows from the index, so runs stay comparable. Entry 4, for example, is a user turn
// with five copies of the paragraph, 104 tokens, one tool call (4 % 3 is 1) and meta (4 % 4 is 0).
Conversation MakeConversation(int n) {
  Conversation c;
  c.id = "0190f3c2-7d1e-7a4b-9c3d-2e1f0a9b8c7d";
  c.title = "Refactor the <parser> & its tests";
  // Quotes, newlines, a tab and non-ASCII text keep string handling off a plain-ASCII path.
  const std::string para =
      "Here is the change:\n\n```cpp\nint main() { return 0; }\n```\n"
      "It keeps the \"old\" behaviour, handles caf\u00e9 and \u4e16\u754c text, and tabs\tas is. ";
  for (int i = 0; i < n; ++i) {
    Entry e;
    e.role = i % 2 == 0 ? "user" : "assistant";
    for (int k = 0; k < 1 + i % 5; ++k) e.text += para;
    // Nanoseconds vary by entry, so timestamps carry fractions: entry 0 has none, entry 1 has
    // 7919.
    e.timestamp = Time::Unix(1704164645 + i, (i * 7919) % 1000000000);
    e.tokens = 100 + i;
    if (i % 3 == 1) {
      e.tool_calls.push_back(
          ToolCall{"read_file",
                   RawJSON{R"({ "path": "/src/main.cpp", "lines": [1, 200], "follow": true })"}});
    }
    if (i % 4 == 0) e.meta = {{"model", "m-large"}, {"stop", "end_turn"}};
    c.entries.push_back(std::move(e));
  }
  return c;
}

const Conversation& Doc() {
  static const Conversation c = MakeConversation(2000);
  return c;
}
// Depends on Doc, which is built on demand by this call.
const std::string& DocJson() {
  static const std::string s = EncodeJson(Doc()).value();
  return s;
}

void BM_EncodeCompact(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = EncodeJson(Doc());
    bytes += out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeCompact);

void BM_EncodeIndent(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = EncodeJson(Doc(), {.EscapeHtml = true, .Indent = true});
    bytes += out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeIndent);

void BM_DecodeRecord(benchmark::State& state) {
  const std::string& text = DocJson();
  for (auto _ : state) {
    // A new record each time keeps one pass from reusing the vectors and strings of the last; its
    // destruction is timed too.
    Conversation c;
    Error err = DecodeJson(text, &c);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeRecord);

void BM_DecodeRecordStrict(benchmark::State& state) {
  const std::string& text = DocJson();
  for (auto _ : state) {
    Conversation c;
    Error err = DecodeJson(text, &c, JsonReadOptions::Strict());
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeRecordStrict);

void BM_ParseDom(benchmark::State& state) {
  const std::string& text = DocJson();
  for (auto _ : state) {
    auto v = ParseJson(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseDom);

void BM_Compact(benchmark::State& state) {
  // Compact needs whitespace to remove, so the input is indented first, outside the loop. The rate
  // counts this longer text, not the compact result.
  const std::string text = Indent(DocJson(), "", "  ").value();
  for (auto _ : state) {
    auto out = Compact(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Compact);

}  // namespace
}  // namespace torvelin::base
