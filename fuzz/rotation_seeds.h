#pragma once
// Seeds of the device transition plan, journal and relay object readers and the namespace key
// record reader, from the tests' independent python issuer
// (internal/keyrotation/testdata/rotation_issuer.py): plans of the four kinds of step, one with a
// damaged checksum, a journal of each phase, the relay object of a plan, and the record files of
// one install.

#include <functional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/keyrotation/issuer_test_util.h"
#include "internal/keyrotation/key_store.h"
#include "internal/remote/trust/devicetransition/journal.h"
#include "internal/remote/trust/devicetransition/plan_object.h"

namespace torvelin::fuzz {

inline void RotationSeeds(
    const std::string& work,
    const std::function<void(const std::string&, const std::string&, std::string_view)>& seed) {
  for (const char* step : {"mixed", "add", "remove", "replace"}) {
    const keyrotation::IssuedRotation r = keyrotation::IssueRotation(step);
    seed("devicetransition_plan", std::string("plan-") + step + ".json", r.PlanJSON);
    if (std::string_view(step) != "mixed") continue;
    std::string damaged = r.PlanJSON;
    damaged[damaged.size() - 3] = damaged[damaged.size() - 3] == '1' ? '2' : '1';
    seed("devicetransition_plan", "plan-damaged-checksum.json", damaged);

    const std::vector<uint8_t> blob(r.PlanJSON.begin(), r.PlanJSON.end());
    const auto plan = remote::trust::devicetransition::DecodePlan(blob);
    if (!plan) keyrotation::IssuerFail("plan: " + plan.error().Message());
    for (const std::string_view phase :
         {remote::trust::devicetransition::kPhaseAwaitingDistribution,
          remote::trust::devicetransition::kPhaseStaged,
          remote::trust::devicetransition::kPhasePluginPrepared,
          remote::trust::devicetransition::kPhaseLocalCommitted,
          remote::trust::devicetransition::kPhasePluginCommitted}) {
      remote::trust::devicetransition::JournalStateV1 j{
          .Version = 1, .Phase = std::string(phase), .Plan = *plan};
      const auto bytes = remote::trust::devicetransition::EncodeJournal(j);
      if (!bytes) keyrotation::IssuerFail("journal: " + bytes.error().Message());
      seed("devicetransition_journal", "journal-" + std::string(phase) + ".json", *bytes);
    }
    const auto object =
        base::EncodeJson(remote::trust::devicetransition::TransitionPlanObject(blob, *plan));
    if (!object) keyrotation::IssuerFail("object: " + object.error().Message());
    // The chain at the plan's previous roster (epoch 1), and one epoch further.
    seed("devicetransition_plan_object", "object.bin", std::string(7, '\0') + "\x01" + *object);
    seed("devicetransition_plan_object", "object-later.bin",
         std::string(7, '\0') + "\x02" + *object);

    keyrotation::NamespaceKeyStore store(work + "/namespace-keys");
    const auto snapshot = store.InstallVerifiedAt(
        base::Background(), keyrotation::kRecipientDevice, "dev-a", r.Previous, r.Next, r.Statement,
        r.Manifest, r.WrapPrivate.at("dev-a"),
        base::Time::Unix(r.Statement.Statement.IssuedAtUnix, 0));
    if (!snapshot) keyrotation::IssuerFail("install: " + snapshot.error().Message());
    const std::string dir = store.Root() + "/" + snapshot->NamespaceID + "/";
    std::string record = ReadOrEmpty(dir + std::string(keyrotation::kCurrentKeyFile));
    if (record.empty()) keyrotation::IssuerFail("no record file");
    seed("keyrotation_key_record", "record.cbor", record);
    record[record.size() - 1] ^= 0x01;
    seed("keyrotation_key_record", "record-wrong-digest.cbor", record);
  }
}

}  // namespace torvelin::fuzz
