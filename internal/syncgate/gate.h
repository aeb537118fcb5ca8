#pragma once
// The fan-out gate: whether the sync engine may write changes into an agent, overall and per
// agent. Built from the daemon settings' `sync` section and replaced whole when they reload.

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace torvelin::syncgate {

struct Config {
  bool All = false;                                 // the default for every agent
  std::map<std::string, bool, std::less<>> Agents;  // an agent's own entry wins over All
};

// Holds one Config, fixed for the gate's life; readers need no lock. A reload builds a new gate.
class Gate {
 public:
  explicit Gate(Config config) : config_(std::move(config)) {}

  // The agent's entry in Agents when there is one, else All.
  bool Enabled(std::string_view agent) const;

 private:
  const Config config_;
};

// A gate holding config (a copy: later changes to the settings record do not reach the gate).
std::shared_ptr<const Gate> New(Config config);

// As Gate::Enabled; an absent gate (none configured) enables every agent.
bool Enabled(const std::shared_ptr<const Gate>& gate, std::string_view agent);

}  // namespace torvelin::syncgate
