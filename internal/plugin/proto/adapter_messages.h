#pragma once
// The methods of an adapter plug-in (after `initialize`): its capabilities, the formats it
// handles, where an artifact lives natively, and import and export. Artifacts, kinds, scopes and
// payloads are the canonical store's.

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "internal/adapter/types.h"
#include "internal/base/json_record.h"
#include "internal/plugin/proto/message.h"
#include "internal/tcf/core/records.h"

namespace torvelin::plugin::proto {

// The four artifact flags of a capabilities answer are the adapter contract's own record.
using ArtifactSupport = adapter::ArtifactSupport;

struct CapabilitiesResult {
  std::string Name;
  std::vector<adapter::Surface> Surfaces;
  ArtifactSupport Artifacts;
  std::vector<adapter::ToolKind> Tools;
  std::vector<std::string> NativeBasenames;
  std::map<std::string, tcf::Kind> BasenameToKind;
  std::string NotesURL;

  static constexpr auto Fields() {
    using base::Field;
    using R = CapabilitiesResult;
    return std::tuple{Field("name", &R::Name),
                      Field("surfaces", &R::Surfaces, base::kOmitEmpty),
                      Field("artifacts", &R::Artifacts),
                      Field("tools", &R::Tools),
                      Field("native_basenames", &R::NativeBasenames),
                      Field("basename_to_kind", &R::BasenameToKind, base::kOmitEmpty),
                      Field("notes_url", &R::NotesURL, base::kOmitEmpty)};
  }
};

struct HandlesFormatParams {
  tcf::Kind Kind;
  std::string Format;

  static constexpr auto Fields() {
    using base::Field;
    using R = HandlesFormatParams;
    return std::tuple{Field("kind", &R::Kind), Field("format", &R::Format)};
  }
};

struct HandlesFormatResult {
  bool Handles = false;

  static constexpr auto Fields() {
    using base::Field;
    using R = HandlesFormatResult;
    return std::tuple{Field("handles", &R::Handles)};
  }
};

struct NativePathParams {
  tcf::Artifact Artifact;  // the record as the canonical store writes it
  std::string ContextDir;

  static constexpr auto Fields() {
    using base::Field;
    using R = NativePathParams;
    return std::tuple{Field("artifact", &R::Artifact), Field("context_dir", &R::ContextDir)};
  }
};

struct NativePathResult {
  std::string Path;
  bool Supports = false;

  static constexpr auto Fields() {
    using base::Field;
    using R = NativePathResult;
    return std::tuple{Field("path", &R::Path), Field("supports", &R::Supports)};
  }
};

struct ImportParams {
  std::string NativePath;
  std::string ContextDir;
  std::string CausedBy;

  static constexpr auto Fields() {
    using base::Field;
    using R = ImportParams;
    return std::tuple{Field("native_path", &R::NativePath), Field("context_dir", &R::ContextDir),
                      Field("caused_by", &R::CausedBy, base::kOmitEmpty)};
  }
};

// One item an adapter plug-in imported; Payload is the artifact's payload in the canonical
// store's form for its kind.
struct ImportedItem {
  tcf::Kind Kind;
  tcf::Scope Scope;
  std::string Name;
  std::string SourcePath;
  base::RawJSON Payload;

  static constexpr auto Fields() {
    using base::Field;
    using R = ImportedItem;
    return std::tuple{Field("kind", &R::Kind), Field("scope", &R::Scope), Field("name", &R::Name),
                      Field("source_path", &R::SourcePath), Field("payload", &R::Payload)};
  }
};

// A secret an import found. The daemon reads and discards these.
struct NamedSecret {
  std::string Name;
  std::string Value;

  static constexpr auto Fields() {
    using base::Field;
    using R = NamedSecret;
    return std::tuple{Field("name", &R::Name), Field("value", &R::Value)};
  }
};

struct ImportResult {
  std::vector<ImportedItem> Imports;
  std::vector<NamedSecret> Secrets;

  static constexpr auto Fields() {
    using base::Field;
    using R = ImportResult;
    return std::tuple{Field("imports", &R::Imports),
                      Field("secrets", &R::Secrets, base::kOmitEmpty)};
  }
};

struct ExportParams {
  tcf::Artifact Artifact;
  base::RawJSON Payload;
  std::string DestPath;

  static constexpr auto Fields() {
    using base::Field;
    using R = ExportParams;
    return std::tuple{Field("artifact", &R::Artifact), Field("payload", &R::Payload),
                      Field("dest_path", &R::DestPath)};
  }
};

struct ExportResult {
  bool Written = false;  // read and not used

  static constexpr auto Fields() {
    using base::Field;
    using R = ExportResult;
    return std::tuple{Field("written", &R::Written)};
  }
};

// ---- the method table ----

inline constexpr CallMethod<CapabilitiesParams, CapabilitiesResult> kCapabilities{"capabilities"};
inline constexpr CallMethod<HandlesFormatParams, HandlesFormatResult> kHandlesFormat{
    "handles_format"};
inline constexpr CallMethod<NativePathParams, NativePathResult> kNativePath{"native_path"};
inline constexpr CallMethod<ImportParams, ImportResult> kImport{"import"};
inline constexpr CallMethod<ExportParams, ExportResult> kExport{"export"};

}  // namespace torvelin::plugin::proto
