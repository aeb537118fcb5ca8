#pragma once
// A built-in adapter for the daemon's tests: it answers discovery as told and stamps the device
// identifier it is given; it imports and exports nothing.

#include <optional>
#include <string>
#include <vector>

#include "internal/adapter/adapter.h"

namespace torvelin::daemon::testutil {

// An adapter that only answers discovery (and, optionally, runtime discovery).
class DiscoveringAdapter : public adapter::Adapter, public adapter::DeviceIDSetter {
 public:
  DiscoveringAdapter(std::string name, base::Result<adapter::Discovery> d)
      : name_(std::move(name)), d_(std::move(d)) {}
  adapter::Capabilities Capabilities() const override {
    adapter::Capabilities c;
    c.Name = name_;
    return c;
  }
  base::Result<adapter::Discovery> Discover() override { return d_; }
  base::Error Export(const base::Context&, tcf::Store&, const std::string&,
                     const std::string&) override {
    return {};
  }
  bool HandlesFormat(const tcf::Kind&, const std::string&) override { return false; }
  base::Result<std::vector<std::string>> Import(const base::Context&, tcf::Store&,
                                                const std::string&) override {
    return std::vector<std::string>{};
  }
  std::string Name() const override { return name_; }
  base::Result<std::optional<std::string>> NativePath(const tcf::Artifact&,
                                                      const std::string&) override {
    return std::optional<std::string>{};
  }
  std::string Version() const override { return "1"; }
  void SetDeviceID(const std::string& id) override { Device = id; }
  std::string Device;

 private:
  std::string name_;
  base::Result<adapter::Discovery> d_;
};

}  // namespace torvelin::daemon::testutil
