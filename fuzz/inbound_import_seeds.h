#pragma once
// Seeds of the inbound import target: what a device of the fixed account forwards (a memory on the
// live lane, a conversation on both lanes), each as the relay's event record in JSON after the
// mode byte of fuzz/inbound_import.cpp.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/base/json.h"
#include "internal/remote/bridge/inbound_test_util.h"

namespace torvelin::fuzz {

// The account the target imports under: dev-a sends, dev-b receives.
inline const remote::wire::testutil::Account& InboundAccount() {
  static const auto* account =
      new remote::wire::testutil::Account(remote::wire::testutil::NewAccount({"dev-a", "dev-b"}));
  return *account;
}

// seed(name, data)
inline void InboundImportSeeds(
    const std::string& work,
    const std::function<void(const std::string&, std::string_view)>& seed) {
  remote::bridge::testutil::InboundDevice a(work + "/inbound-import-a", InboundAccount(), "dev-a",
                                            true);
  auto emit = [&](const std::string& name, const std::vector<remote::bridge::RemoteEvent>& events) {
    for (size_t i = 0; i < events.size(); ++i) {
      auto json = base::EncodeJson(remote::bridge::testutil::WireRecordOf(events[i]));
      FUZZ_CHECK(json.has_value(), "encode a relay record");
      for (char mode : {'\0', '\1'}) {
        seed(name + "-" + std::to_string(i) + (mode == '\0' ? "-durable" : "-materialize") + ".bin",
             std::string(1, mode) + *json);
      }
    }
  };
  const std::string memory = "0190a5c4-7d2e-7b3a-9c1d-0000000000f1";
  const std::string chat = "0190a5c4-7d2e-7b3a-9c1d-0000000000f2";
  a.Commit(tcf::kKindMemory, memory, remote::bridge::testutil::MemoryText("a seed <&>"));
  emit("memory", a.Forward(memory));
  a.Commit(tcf::kKindConversation, chat,
           base::RawJSON{R"({"format":"tcf.conversation.v1","events":[{"type":"turn",)"
                         R"("timestamp":"2024-05-01T10:00:00Z","role":"user","content":)"
                         R"([{"type":"text","text":"hello"}]}]})"});
  emit("conversation", a.Forward(chat));
  std::filesystem::remove_all(work + "/inbound-import-a");
}

}  // namespace torvelin::fuzz
