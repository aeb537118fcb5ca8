#pragma once
// The messages of the plug-in protocol (JSON-RPC 2.0 between the daemon and every plug-in, the
// remote plug-in as well as adapter plug-ins): the request and response envelopes, the error
// record, the `initialize` handshake, the value types every record shares, the shape of a method
// table entry and the steps of a client call that both plug-in clients take.
//
// Every record is written and read through its field table (base/json_record.h): keys in table
// order, fixed byte arrays as arrays of numbers (always written), byte strings as padded standard
// base64 (null when absent), times as RFC 3339 with up to nine fractional digits, spans as integer
// nanoseconds, maps with sorted keys, and strings with <, >, &, U+2028 and U+2029 escaped and
// invalid UTF-8 written as \ufffd. Reading ignores unknown keys and matches keys without regard
// to case; a missing key leaves its field at zero.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/tcf/core/records.h"

namespace torvelin::plugin::proto {

// Fixed-size byte arrays (hashes, identifiers, signatures).
using Bytes32 = std::array<uint8_t, 32>;
using Bytes64 = std::array<uint8_t, 64>;
// A variable-length byte string; nullopt is absent (written as null), an empty vector is "".
using ByteString = std::optional<std::vector<uint8_t>>;

inline constexpr std::string_view kJSONRPCVersion = "2.0";
// The only protocol version either side speaks: sent in `initialize` and required back.
inline constexpr std::string_view kABIVersion = "1";

struct RPCErrorPayload {
  int64_t Code = 0;
  std::string Message;
  base::RawJSON Data;

  static constexpr auto Fields() {
    using base::Field;
    using R = RPCErrorPayload;
    return std::tuple{Field("code", &R::Code), Field("message", &R::Message),
                      Field("data", &R::Data, base::kOmitEmpty)};
  }
};

// A call (with ID) or a notification (without).
struct Request {
  std::string JSONRPC;
  base::RawJSON ID;
  std::string Method;
  base::RawJSON Params;

  static constexpr auto Fields() {
    using base::Field;
    using R = Request;
    return std::tuple{Field("jsonrpc", &R::JSONRPC), Field("id", &R::ID, base::kOmitEmpty),
                      Field("method", &R::Method), Field("params", &R::Params, base::kOmitEmpty)};
  }
};

struct Response {
  std::string JSONRPC;
  base::RawJSON ID;
  base::RawJSON Result;
  std::optional<RPCErrorPayload> Error;

  static constexpr auto Fields() {
    using base::Field;
    using R = Response;
    return std::tuple{Field("jsonrpc", &R::JSONRPC), Field("id", &R::ID, base::kOmitEmpty),
                      Field("result", &R::Result, base::kOmitEmpty),
                      Field("error", &R::Error, base::kOmitEmpty)};
  }
};

// The first look at an incoming frame: a frame with a method is a request or notification from
// the plug-in, one without is a response to one of ours.
struct MessageProbe {
  base::RawJSON ID;
  std::string Method;

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("id", &MessageProbe::ID), Field("method", &MessageProbe::Method)};
  }
};

// The failure a client returns when a response carries `error`: its code and message (the
// `data` member is not carried over). The daemon gives no meaning to particular codes. Found on
// an error with base::As<RPCError>.
struct RPCError : base::ErrorDetail {
  int64_t Code = 0;
  std::string Message;

  // "plugin rpc error <code>: <message>".
  std::string Error() const;
};
base::Error NewRPCError(const RPCErrorPayload& payload);

// A record without fields, written as {} (never omitted, never null).
struct EmptyParams {
  static constexpr auto Fields() { return std::tuple{}; }
};
using ShutdownParams = EmptyParams;
using CapabilitiesParams = EmptyParams;

// The result of a method whose answer is not read.
struct NoResult {};

// ---- initialize, the first call of every connection ----

struct InitializeParams {
  std::string ABIVersion;
  std::string DaemonVersion;
  std::string DeviceID;  // empty for adapter plug-ins

  static constexpr auto Fields() {
    using base::Field;
    using R = InitializeParams;
    return std::tuple{Field("abi_version", &R::ABIVersion),
                      Field("daemon_version", &R::DaemonVersion), Field("device_id", &R::DeviceID)};
  }
};

// The plug-in's name and version come from here, not from its manifest.
struct InitializeResult {
  std::string PluginName;
  std::string PluginVersion;
  std::string ABIVersion;  // must be kABIVersion
  std::vector<tcf::Kind> Kinds;
  std::map<tcf::Kind, std::vector<std::string>> Formats;

  static constexpr auto Fields() {
    using base::Field;
    using R = InitializeResult;
    return std::tuple{Field("plugin_name", &R::PluginName),
                      Field("plugin_version", &R::PluginVersion),
                      Field("abi_version", &R::ABIVersion), Field("kinds", &R::Kinds),
                      Field("formats", &R::Formats, base::kOmitEmpty)};
  }
};

// ---- method tables ----

// A method the daemon calls: one request, one response. Result is NoResult when the answer's
// result is not read.
template <class ParamsT, class ResultT>
struct CallMethod {
  using Params = ParamsT;
  using Result = ResultT;
  std::string_view Name;
};

// A request the plug-in sends to the daemon. Answer is NoResult when nothing is answered.
template <class ParamsT, class AnswerT>
struct PushedRequest {
  using Params = ParamsT;
  using Answer = AnswerT;
  std::string_view Name;
  bool IDRequired = false;
};

// A notification from the plug-in: any `id` is ignored and nothing is answered.
template <class ParamsT>
struct Notification {
  using Params = ParamsT;
  std::string_view Name;
};

inline constexpr CallMethod<InitializeParams, InitializeResult> kInitialize{"initialize"};

// ---- a client call ----

// The frame of call number id (a JSON number) with method and params. Errors: "encode params:
// <cause>", "encode request: <cause>".
template <class P>
base::Result<std::string> EncodeCall(uint64_t id, std::string_view method, const P& params) {
  auto params_json = base::EncodeJson(params);
  if (!params_json)
    return std::unexpected(base::Errorf("encode params: {}", base::W(params_json.error())));
  Request req;
  req.JSONRPC = kJSONRPCVersion;
  req.ID.Bytes = std::to_string(id);
  req.Method = method;
  req.Params.Bytes = std::move(*params_json);
  auto frame = base::EncodeJson(req);
  if (!frame) return std::unexpected(base::Errorf("encode request: {}", base::W(frame.error())));
  return frame;
}

// The outcome of a call from its response: a response with `error` is an RPCError (and no
// result is decoded); otherwise a non-empty `result` is decoded into *result ("decode result:
// <cause>"), and an empty or absent one leaves it as it is. result may be null, and is never
// read for NoResult.
template <class R>
[[nodiscard]] base::Error DecodeCallResult(const Response& response, R* result) {
  if (response.Error) return NewRPCError(*response.Error);
  if constexpr (!std::is_same_v<R, NoResult>) {
    if (result != nullptr && !response.Result.empty()) {
      base::Error err = base::DecodeJson(response.Result.Bytes, result);
      if (err) return base::Errorf("decode result: {}", base::W(err));
    }
  }
  return base::Error();
}

}  // namespace torvelin::plugin::proto
