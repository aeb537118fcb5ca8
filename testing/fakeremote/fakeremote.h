#pragma once
// Starting the remote plug-in double (main.cpp says what it does and which switches it has) from
// a test: as a child process in a process group of its own, connected over its standard streams.

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/plugin/proxy/stream.h"

namespace torvelin::fakeremote {

struct Options {
  std::string relay;      // the relay folder; the doubles of several devices may share one
  std::string faults;     // TORVELIN_FAKEREMOTE_FAULTS
  std::string delivery;   // TORVELIN_FAKEREMOTE_DELIVERY ("" = durable)
  std::string flood;      // TORVELIN_FAKEREMOTE_FLOOD
  bool v3 = false;        // TORVELIN_FAKEREMOTE_V3
  std::string device_id;  // TORVELIN_FAKEREMOTE_DEVICE_ID
};

// Starts the double at program (the built fakeremote) with exactly the environment opts give.
// Closing the stream kills it and reaps it.
inline base::Result<std::shared_ptr<plugin::proxy::ChildStream>> Start(const std::string& program,
                                                                       const Options& opts) {
  std::vector<std::string> env{"TORVELIN_FAKEREMOTE_RELAY=" + opts.relay};
  if (!opts.faults.empty()) env.push_back("TORVELIN_FAKEREMOTE_FAULTS=" + opts.faults);
  if (!opts.delivery.empty()) env.push_back("TORVELIN_FAKEREMOTE_DELIVERY=" + opts.delivery);
  if (!opts.flood.empty()) env.push_back("TORVELIN_FAKEREMOTE_FLOOD=" + opts.flood);
  if (opts.v3) env.push_back("TORVELIN_FAKEREMOTE_V3=1");
  if (!opts.device_id.empty()) env.push_back("TORVELIN_FAKEREMOTE_DEVICE_ID=" + opts.device_id);
  return plugin::proxy::ChildStream::Start(program, {program}, env, 2);
}

}  // namespace torvelin::fakeremote
