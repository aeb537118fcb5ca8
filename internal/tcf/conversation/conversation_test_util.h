#pragma once
// Conversation payload JSON for tests: user turns wrapped as a full state or as a delta.

#include <string>
#include <vector>

namespace torvelin::tcf::testutil {

// One user turn per text, as the payload's "events" array.
inline std::string Turns(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += ',';
    out +=
        R"({"type":"turn","timestamp":"2024-05-01T10:00:00Z","content":[{"type":"text","text":")" +
        t + R"("}],"role":"user"})";
  }
  return "[" + out + "]";
}

// A full conversation state; extra, when given, is members (each ending in a comma) placed
// before "events".
inline std::string Full(const std::vector<std::string>& texts, const std::string& extra = "") {
  return R"({"format":"tcf.conversation.v1",)" + extra + R"("events":)" + Turns(texts) + "}";
}

// A conversation delta, with extra members as for Full.
inline std::string Delta(const std::vector<std::string>& texts, const std::string& extra = "") {
  return R"({"format":"tcf.conversation.delta.v1",)" + extra + R"("events":)" + Turns(texts) + "}";
}

}  // namespace torvelin::tcf::testutil
