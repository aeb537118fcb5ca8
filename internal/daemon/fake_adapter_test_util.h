#pragma once
// A built-in adapter for the daemon's tests: it answers discovery as told and stamps the device
// identifier it is given; it imports and exports nothing.

#include <string>
#include <vector>

#include "internal/adapter/adapter.h"
#include "internal/sync/fake_adapter_test_util.h"

namespace torvelin::daemon::testutil {

// An adapter that only answers discovery (and, optionally, runtime discovery).
class DiscoveringAdapter : public syncd::testutil::StubAdapter, public adapter::DeviceIDSetter {
 public:
  DiscoveringAdapter(std::string name, base::Result<adapter::Discovery> d)
      : StubAdapter(std::move(name)), d_(std::move(d)) {}
  base::Result<adapter::Discovery> Discover() override { return d_; }
  bool HandlesFormat(const tcf::Kind&, const std::string&) override { return false; }
  base::Result<std::vector<std::string>> Import(const base::Context&, tcf::Store&,
                                                const std::string&) override {
    return std::vector<std::string>{};
  }
  void SetDeviceID(const std::string& id) override { Device = id; }
  std::string Device;

 private:
  base::Result<adapter::Discovery> d_;
};

}  // namespace torvelin::daemon::testutil
