#include "internal/plugin/proto/message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>

#include "internal/plugin/proto/adapter_messages.h"
#include "internal/plugin/proto/remote_methods.h"

namespace torvelin::plugin::proto {
namespace {

TEST(Call, EncodesTheRequestFrame) {
  auto frame = EncodeCall(1, kInitialize.Name, InitializeParams{"1", "0.9.0 <dev>", "dev-1"});
  ASSERT_TRUE(frame) << frame.error().Message();
  EXPECT_EQ(*frame,
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)"
            R"({"abi_version":"1","daemon_version":"0.9.0 \u003cdev\u003e","device_id":"dev-1"}})");

  RemoteSyncObservationV1Params bad;
  bad.Value = std::nan("");
  auto refused = EncodeCall(2, kRemoteObserveSyncV1.Name, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "encode params: json: unsupported value: NaN");
}

// Every call whose params record is empty sends {} (never null, never left out).
TEST(Call, EmptyParamsAreAnEmptyObject) {
  int empty = 0;
  std::apply(
      [&](const auto&... method) {
        (
            [&] {
              using M = std::decay_t<decltype(method)>;
              if constexpr (std::is_same_v<typename M::Params, EmptyParams>) {
                ++empty;
                auto frame = EncodeCall(7, method.Name, typename M::Params{});
                ASSERT_TRUE(frame);
                EXPECT_EQ(*frame, R"({"jsonrpc":"2.0","id":7,"method":")" +
                                      std::string(method.Name) + R"(","params":{}})");
              }
            }(),
            ...);
      },
      kRemoteCalls);
  // shutdown, status, envelope caps, account devices, trust anchor, config, join requests
  EXPECT_EQ(empty, 7);
  EXPECT_EQ(base::EncodeJson(CapabilitiesParams{}).value(), "{}");
}

TEST(Call, ResultsFromResponses) {
  struct Case {
    const char* Name;
    std::string Response;
    std::string Error;  // empty: success
    bool RpcError = false;
    std::string Handles;  // the decoded field, "" when untouched
  } cases[] = {
      {"result decoded", R"({"jsonrpc":"2.0","id":1,"result":{"path":"/p","supports":true}})", "",
       false, "/p"},
      {"error response",
       R"({"jsonrpc":"2.0","id":1,"result":{"path":"/p"},)"
       R"("error":{"code":-32000,"message":"no such artifact","data":{"why":"gone"}}})",
       "plugin rpc error -32000: no such artifact", true, ""},
      {"absent result", R"({"jsonrpc":"2.0","id":1})", "", false, ""},
      {"null result", R"({"jsonrpc":"2.0","id":1,"result":null})", "", false, ""},
      {"result of the wrong shape", R"({"jsonrpc":"2.0","id":1,"result":{"path":3}})",
       "decode result: json: cannot unmarshal number into field path of type string", false, ""},
  };
  // The error response also carries a result with path "/p"; Path must stay empty there, which
  // shows that a result next to an error is not decoded into the record.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Response resp;
    ASSERT_FALSE(base::DecodeJson(c.Response, &resp));
    NativePathResult out;
    base::Error err = DecodeCallResult(resp, &out);
    EXPECT_EQ(err ? err.Message() : "", c.Error);
    EXPECT_EQ(out.Path, c.Handles);
    // Null unless err holds an RPCError, so a decode failure is told apart from an error the
    // plug-in sent.
    const RPCError* rpc = base::As<RPCError>(err);
    ASSERT_EQ(rpc != nullptr, c.RpcError);
    if (rpc) {
      EXPECT_EQ(rpc->Code, -32000);
      EXPECT_EQ(rpc->Message, "no such artifact");
    }
  }
  // A method whose answer is not read succeeds on any non-error reply.
  Response odd;
  odd.Result.Bytes = R"("anything")";
  EXPECT_FALSE(DecodeCallResult<NoResult>(odd, nullptr));
}

// The tables are what the plug-ins answer to: 47 calls of the remote plug-in ("initialize",
// "shutdown" and 45 "remote." methods), three pushed requests, six notifications, and no name
// twice across them and the adapter plug-in's methods.
TEST(MethodTables, NamesAreUniqueAndComplete) {
  std::set<std::string_view> names;
  size_t total = 0;
  auto add = [&](const auto& table) {
    std::apply([&](const auto&... m) { ((names.insert(m.Name), ++total), ...); }, table);
  };
  add(kRemoteCalls);
  EXPECT_EQ(total, 47u);
  size_t remote = 0;
  for (std::string_view n : names) remote += n.starts_with("remote.");
  EXPECT_EQ(remote, 45u);
  add(kRemotePushedRequests);
  add(kRemoteNotifications);
  add(std::tuple{kCapabilities, kHandlesFormat, kNativePath, kImport, kExport});
  EXPECT_EQ(total, 47u + 3u + 6u + 5u);
  EXPECT_EQ(names.size(), total);
  EXPECT_TRUE(kRemoteInboundV2.IDRequired && kRemoteInboundFinalizeV1.IDRequired);
  EXPECT_FALSE(kRemoteInbound.IDRequired);
}

TEST(Probe, TellsRequestsFromResponses) {
  MessageProbe p;
  ASSERT_FALSE(base::DecodeJson(R"({"jsonrpc":"2.0","id":"7","method":"remote.inbound_v2",)"
                                R"("params":{"events":[]}})",
                                &p));
  // The id is kept as raw JSON text: the string "7" keeps its quotes and the number 12 has none.
  EXPECT_EQ(p.ID.Bytes, R"("7")");
  EXPECT_EQ(p.Method, "remote.inbound_v2");
  MessageProbe r;
  ASSERT_FALSE(base::DecodeJson(R"({"jsonrpc":"2.0","id":12,"result":{}})", &r));
  EXPECT_EQ(r.ID.Bytes, "12");
  EXPECT_TRUE(r.Method.empty());
}

}  // namespace
}  // namespace torvelin::plugin::proto
