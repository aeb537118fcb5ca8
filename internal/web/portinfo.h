#pragma once
// portinfo.json in the state directory: where the local web server listens, written when it
// binds, read by the commands that need its port.

#include <cstdint>
#include <string>
#include <tuple>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"

namespace torvelin::web {

inline constexpr std::string_view kPortInfoFileName = "portinfo.json";

struct PortInfo {
  std::string InstanceID;
  std::string Origin;  // "http://127.0.0.1:<port>"
  int64_t Port = 0;
  std::string Bind;
  base::Time StartedAt;
  std::string Version;

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("instance_id", &PortInfo::InstanceID),
                      Field("origin", &PortInfo::Origin),
                      Field("port", &PortInfo::Port),
                      Field("bind", &PortInfo::Bind),
                      Field("started_at", &PortInfo::StartedAt),
                      Field("version", &PortInfo::Version)};
  }
};

// Reads and decodes the file: "web: read portinfo from <path>: <cause>" and "web: parse portinfo
// at <path>: <cause>".
base::Result<PortInfo> ReadPortInfo(const std::string& path);

}  // namespace torvelin::web
