#pragma once
// The snapshot engine's check of its own manifest, and observation points inside a file copy for
// tests that change a source at an exact moment.

#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/nativebackup/manifest.h"
#include "internal/platform/file.h"

namespace torvelin::nativebackup {

// What the verifier refuses, refused before the manifest is written (a snapshot that can never
// verify must not look complete): the structure check of verification, with its file count and
// size limits, and the encoded manifest's size (ErrManifestLimitExceeded).
[[nodiscard]] base::Error CheckManifestWritable(const Manifest& manifest);

struct CopyHooks {
  // After the source's information was taken, before it is opened.
  std::function<void(const std::string& source_path)> AfterSourceInfo;
  // After the open source passed its stability test, before it is read.
  std::function<void(const std::string& source_path, platform::File& file)> AfterSourceOpen;
};

// A child of ctx whose copies call hooks (which must outlive the context).
base::Context WithCopyHooks(const base::Context& ctx, const CopyHooks& hooks);

}  // namespace torvelin::nativebackup
