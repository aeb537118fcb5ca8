/*
 * Joins the head marks, the forwarder and the recovery to one engine core, and decides by the sync
 * rules whether an artifact may leave the device. The forwarder reaches the engine through the
 * bridge itself, passed to it as its ForwardEngine.
 */
#include "internal/sync/remote_bridge.h"

#include <vector>

#include "internal/sync/rules.h"

namespace torvelin::syncd {
namespace {

remote::bridge::ForwarderConfig ForwardingOf(EngineCore& core, remote::bridge::RemoteHeads& heads,
                                             remote::bridge::ForwardEngine& engine) {
  const Config& cfg = core.Cfg();
  remote::bridge::ForwarderConfig out;
  FillRemoteSettings(cfg, out);
  // Only addresses are stored, so the heads and the engine must outlive the forwarder; the member
  // order in the header builds heads_ first and destroys it last of the two.
  out.Heads = &heads;
  out.Engine = &engine;
  return out;
}

}  // namespace

RemoteBridge::RemoteBridge(EngineCore& core, TargetPolicy& policy, Writer& writer)
    : core_(core),
      policy_(policy),
      writer_(writer),
      heads_(
          remote::bridge::RemoteHeads::Config{
              &core.Clock(), [&core] { return core.LocalDeviceID(); },
              [events = core.Cfg().Events](const std::string& topic, const base::JsonValue& body) {
                // Without an event publisher the notice is dropped.
                if (events != nullptr) events->Publish(topic, body);
              }},
          remote::bridge::BuildRemoteRepublishedHeadIndex(core.Cfg().Store)),
      forwarder_(ForwardingOf(core, heads_, *this)),
      recovery_(remote::bridge::RemoteRecoveryConfig{core.Cfg().Store, core.Cfg().Projects,
                                                     core.Cfg().RequireEnvelopeV2, this}) {}

bool RemoteBridge::RemoteAllowed(const tcf::Artifact& artifact, const std::string& source_agent,
                                 const std::string& branch) {
  // The shared pointer keeps this rules engine alive through the evaluation, even if another one
  // is set meanwhile.
  std::shared_ptr<RulesEngine> rules = policy_.Rules();
  // With no rules set, nothing is held back.
  if (rules == nullptr) return true;
  std::vector<std::string> agents;
  for (const auto& a : core_.Cfg().Adapters) agents.push_back(a->Name());
  return rules->Evaluate(agents, RuleInputFor(source_agent, branch, artifact)).RemoteAllowed;
}

}  // namespace torvelin::syncd
