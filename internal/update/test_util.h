#pragma once
// Fixtures shared by the update tests.

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "internal/update/discovery.h"
#include "internal/update/settings.h"
#include "testing/https_server.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace torvelin::update::test {

// A release record as the listing sends it.
inline std::string ReleaseJSON(const std::string& tag, bool draft = false, bool prerelease = false,
                               std::vector<std::string> assets = {
                                   "torvelin-x-linux-amd64.tar.gz", "SHA256SUMS",
                                   "SHA256SUMS.sigstore.json",
                                   "torvelin.provenance.sigstore.json"}) {
  std::string list;
  for (const std::string& a : assets) {
    list += (list.empty() ? "" : ",") + std::string("{\"name\":\"") + a + "\",\"size\":1}";
  }
  return "{\"tag_name\":\"" + tag + "\",\"draft\":" + (draft ? "true" : "false") +
         ",\"prerelease\":" + (prerelease ? "true" : "false") + ",\"assets\":[" + list +
         "],\"html_url\":\"ignored\"}";
}

// A route object answering 200 with body.
inline std::string OkRoute(const std::string& body) {
  std::string escaped;
  for (char c : body) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return "{\"status\":200,\"body\":\"" + escaped + "\"}";
}

// The listing path of the fixed repository.
inline std::string LatestPath() {
  return "/repos/" + std::string(Repository()) + "/releases/latest";
}

// A discovery that asks server and trusts only its certificate.
inline ReleaseDiscovery LocalDiscovery(const testing::HTTPSServer& server) {
  ReleaseDiscovery d;
  d.BaseURL = server.BaseURL() + "/";
  d.Client.CABundle = server.CertFile();
  return d;
}

using torvelin::testing::ScopedEnv;

// Writes an executable shell script.
inline void WriteScript(const std::string& path, const std::string& body) {
  testing::WriteFileOrDie(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

}  // namespace torvelin::update::test
