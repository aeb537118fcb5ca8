// fakeadapter: an adapter plug-in double for tests. It speaks the adapter methods of the plug-in
// wire protocol on its standard input and output, one call at a time, and keeps memories as
// files "<name>.note" (the memory's text) in its notes folder.
//
// It reads its settings (fakeadapter.h) from "fakeadapter.json" in its working directory (the
// plug-in's folder, as the daemon starts it), all keys optional:
//   name         the plug-in name it answers initialize with ("fake-notes")
//   version      its version ("0.1.0")
//   abi          the abi_version it answers ("1")
//   kinds        the kinds it declares (["memory"])
//   notes_dir    its notes folder ("notes" in the working directory)
//   outside_path the source path of the item the fault "outside" adds
//   faults       a list of switches:
//     stray=METHOD   before answering METHOD, write a response to another id
//     error=METHOD   answer METHOD with an error response
//     hang=METHOD    on METHOD, stop reading and answering for good
//     outside        an import answers one more item, for outside_path
//     second=KIND    an import answers one more item, of KIND, in the notes folder
//     stderr=TEXT    at start, write TEXT and a line feed to standard error in one write
//     ignore-eof     keep running when standard input ends
//     exit=N         exit with status N when standard input ends (0 otherwise)
// At start it writes its pid to "fakeadapter.pid" in its working directory. When standard input
// ends it writes "fakeadapter: input closed" to standard error first.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/base/file_util.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/platform/file.h"
#include "internal/plugin/proto/adapter_messages.h"
#include "internal/plugin/proto/frame.h"
#include "internal/plugin/proto/message.h"
#include "testing/fakeadapter/settings.h"

namespace torvelin::fakeadapter {
namespace {

namespace proto = plugin::proto;

using Config = Settings;

// The switches of Config::Faults by name: "hang=export" is {"hang", {"export"}}.
std::map<std::string, std::set<std::string>> ParseFaults(const std::vector<std::string>& faults) {
  std::map<std::string, std::set<std::string>> out;
  for (const std::string& f : faults) {
    const size_t eq = f.find('=');
    out[f.substr(0, eq)].insert(eq == std::string::npos ? "" : f.substr(eq + 1));
  }
  return out;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(0);  // the daemon has gone
    data.remove_prefix(static_cast<size_t>(n));
  }
}

[[noreturn]] void HangForever() {
  for (;;) ::pause();
}

class Double {
 public:
  explicit Double(Config cfg) : cfg_(std::move(cfg)), faults_(ParseFaults(cfg_.Faults)) {}

  bool Has(const std::string& sw, const std::string& value = "") const {
    auto it = faults_.find(sw);
    return it != faults_.end() && it->second.contains(value);
  }
  const std::set<std::string>* Values(const std::string& sw) const {
    auto it = faults_.find(sw);
    return it == faults_.end() ? nullptr : &it->second;
  }

  [[noreturn]] void Serve() {
    platform::File in(platform::UniqueFd(0), "stdin");
    proto::FrameReader frames(in);
    for (;;) {
      auto frame = frames.Read();
      if (!frame || !*frame) break;
      proto::Request req;
      if (base::DecodeJson(**frame, &req) || req.ID.empty()) continue;
      if (Has("hang", req.Method)) HangForever();
      if (Has("stray", req.Method)) Answer(R"({"jsonrpc":"2.0","id":0,"result":{}})");
      if (Has("error", req.Method)) {
        AnswerError(req.ID.Bytes, "fakeadapter: " + req.Method + " failed");
        continue;
      }
      Dispatch(req);
    }
    WriteAll(2, "fakeadapter: input closed\n");
    if (Has("ignore-eof")) HangForever();
    int code = 0;
    if (const auto* v = Values("exit"); v != nullptr && !v->empty()) {
      code = std::atoi(v->begin()->c_str());
    }
    _exit(code);
  }

 private:
  void Answer(const std::string& frame) { WriteAll(1, frame + "\n"); }

  template <class R>
  void Result(const std::string& id, const R& result) {
    auto json = base::EncodeJson(result);
    proto::Response r;
    r.JSONRPC = proto::kJSONRPCVersion;
    r.ID.Bytes = id;
    r.Result.Bytes = json ? *json : "null";
    if (auto frame = base::EncodeJson(r)) Answer(*frame);
  }

  void AnswerError(const std::string& id, const std::string& message) {
    proto::Response r;
    r.JSONRPC = proto::kJSONRPCVersion;
    r.ID.Bytes = id;
    r.Error = proto::RPCErrorPayload{-32000, message, {}};
    if (auto frame = base::EncodeJson(r)) Answer(*frame);
  }

  template <class P>
  bool Params(const proto::Request& req, P* out) {
    if (base::Error err = base::DecodeJson(req.Params.Bytes, out)) {
      AnswerError(req.ID.Bytes, "fakeadapter: bad params: " + err.Message());
      return false;
    }
    return true;
  }

  bool InNotes(const std::string& path) const {
    const std::string dir = base::filepath::Clean(cfg_.NotesDir);
    const std::string p = base::filepath::Clean(path);
    return p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/';
  }

  void Dispatch(const proto::Request& req) {
    const std::string& id = req.ID.Bytes;
    if (req.Method == proto::kInitialize.Name) {
      proto::InitializeResult r;
      r.PluginName = cfg_.Name;
      r.PluginVersion = cfg_.Version;
      r.ABIVersion = cfg_.ABI;
      r.Kinds = cfg_.Kinds;
      Result(id, r);
    } else if (req.Method == proto::kCapabilities.Name) {
      proto::CapabilitiesResult r;
      r.Name = cfg_.Name;
      r.Artifacts.Memory = true;
      Result(id, r);
    } else if (req.Method == proto::kHandlesFormat.Name) {
      proto::HandlesFormatParams p;
      if (!Params(req, &p)) return;
      Result(id, proto::HandlesFormatResult{p.Kind == tcf::kKindMemory &&
                                            p.Format == tcf::kFormatMarkdown});
    } else if (req.Method == proto::kNativePath.Name) {
      proto::NativePathParams p;
      if (!Params(req, &p)) return;
      proto::NativePathResult r;
      if (p.Artifact.Kind == tcf::kKindMemory && p.Artifact.Scope == tcf::kScopeGlobal &&
          !p.Artifact.Name.empty()) {
        std::string name = p.Artifact.Name;
        for (char& c : name) {
          if (c == '/') c = '_';
        }
        r.Path = base::filepath::Join({cfg_.NotesDir, name + ".note"});
        r.Supports = true;
      }
      Result(id, r);
    } else if (req.Method == proto::kImport.Name) {
      proto::ImportParams p;
      if (Params(req, &p)) Import(id, p);
    } else if (req.Method == proto::kExport.Name) {
      proto::ExportParams p;
      if (Params(req, &p)) Export(id, p);
    } else {
      AnswerError(id, "fakeadapter: unknown method " + req.Method);
    }
  }

  // A note of the notes folder is one memory; any other file is not this plug-in's, and its
  // import has nothing in it.
  void Import(const std::string& id, const proto::ImportParams& p) {
    proto::ImportResult r;
    const std::string base_name = base::filepath::Base(p.NativePath);
    if (InNotes(p.NativePath) && base_name.ends_with(".note") && base_name.size() > 5) {
      auto text = base::ReadFile(p.NativePath);
      if (!text) {
        AnswerError(id, "fakeadapter: " + text.error().Message());
        return;
      }
      proto::ImportedItem item;
      item.Kind = tcf::kKindMemory;
      item.Scope = tcf::kScopeGlobal;
      item.Name = base_name.substr(0, base_name.size() - 5);
      item.SourcePath = p.NativePath;
      item.Payload = *tcf::EncodePayload(tcf::MemoryPayload{tcf::kFormatMarkdown, *text});
      r.Imports.push_back(item);
      if (Has("outside")) {
        proto::ImportedItem out = item;
        out.SourcePath = cfg_.OutsidePath;
        r.Imports.push_back(out);
      }
      if (const auto* kinds = Values("second")) {
        for (const std::string& kind : *kinds) {
          proto::ImportedItem second = item;
          second.Kind = kind;
          second.Name += "-second";
          second.SourcePath += ".second";
          r.Imports.push_back(second);
        }
      }
      r.Secrets.push_back({"fake-token", "s3cret"});  // read and discarded by the daemon
    }
    Result(id, r);
  }

  void Export(const std::string& id, const proto::ExportParams& p) {
    if (p.Artifact.Kind != tcf::kKindMemory) {
      AnswerError(id, "fakeadapter: kind " + p.Artifact.Kind + " not kept");
      return;
    }
    if (!InNotes(p.DestPath)) {
      AnswerError(id, "fakeadapter: refusing to write outside the notes folder: " + p.DestPath);
      return;
    }
    tcf::MemoryPayload memory;
    if (base::Error err = base::DecodeJson(p.Payload.Bytes, &memory)) {
      AnswerError(id, "fakeadapter: bad memory payload: " + err.Message());
      return;
    }
    // Written whole under a temporary name, then renamed over the note.
    const std::string tmp = p.DestPath + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      AnswerError(id, "fakeadapter: open " + tmp + ": " + std::strerror(errno));
      return;
    }
    WriteAll(fd, memory.Content);
    ::close(fd);
    if (::rename(tmp.c_str(), p.DestPath.c_str()) != 0) {
      AnswerError(id, "fakeadapter: rename " + tmp + ": " + std::strerror(errno));
      return;
    }
    Result(id, proto::ExportResult{true});
  }

  Config cfg_;
  std::map<std::string, std::set<std::string>> faults_;
};

}  // namespace
}  // namespace torvelin::fakeadapter

int main() {
  using namespace torvelin;
  ::signal(SIGPIPE, SIG_IGN);
  fakeadapter::Config cfg;
  if (auto text = base::ReadFile(fakeadapter::kSettingsFile)) {
    if (base::Error err = base::DecodeJson(*text, &cfg)) {
      std::fprintf(stderr, "fakeadapter: fakeadapter.json: %s\n", err.Message().c_str());
      return 2;
    }
  }
  {
    const std::string pid = std::to_string(::getpid());
    int fd = ::open("fakeadapter.pid", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      fakeadapter::WriteAll(fd, pid);
      ::close(fd);
    }
  }
  std::error_code ec;
  if (cfg.NotesDir.empty()) cfg.NotesDir = (std::filesystem::current_path(ec) / "notes").string();
  std::filesystem::create_directories(cfg.NotesDir, ec);
  fakeadapter::Double d(std::move(cfg));
  if (const auto* text = d.Values("stderr")) {
    for (const std::string& t : *text) fakeadapter::WriteAll(2, t + "\n");
  }
  d.Serve();
}
