/*
 * Drives the proxy from the far end of a socket, where the test plays the plug-in and so decides
 * the order, content and timing of every reply. Open carries out the initialize exchange and
 * leaves either a ready proxy or an error. A test then starts a call on another thread, because
 * calls block, reads the request line from the peer, and answers with the id found in it before
 * collecting the result. Reading the request first also proves that the call is under way before
 * the test cancels it or closes the stream.
 */
#include "internal/plugin/proxy/remote_proxy.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/plugin/proxy/socket_peer_testing.h"

namespace torvelin::plugin::proxy {
namespace {

// An accepted initialize result; its abi_version has to be "1", the version the proxy compares
// against.
constexpr std::string_view kInitOK =
    R"({"plugin_name":"relay","plugin_version":"2.1","abi_version":"1","kinds":[]})";

// One request as the plug-in reads it.
proto::Request ParseRequest(const std::string& line) {
  proto::Request req;
  // DecodeJson returns an error, so false means success. A fatal assertion cannot be used in a
  // function that returns a value, so a bad line is reported and the request is returned as far as
  // it was filled.
  EXPECT_FALSE(base::DecodeJson(line, &req)) << line;
  return req;
}

// Both arguments are pasted in as raw JSON. The id 2 gives a number, while the same digit passed
// with quotes gives a text id, a difference one of the tests relies on.
std::string Answer(std::string_view id, std::string_view result) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"result":)" + std::string(result) +
         "}";
}

// A proxy opened over a socket peer that answered "initialize" with init_result.
struct Open {
  // Declared before Proxy so that the proxy is destroyed first, while its peer still exists.
  SocketPeer Peer;
  std::unique_ptr<RemoteProxy> Proxy;
  // Set only when opening failed, in which case Proxy is null.
  base::Error Err;

  explicit Open(std::string_view init_result = kInitOK, base::Clock* clock = nullptr) {
    auto stream = Peer.Stream();
    // OpenRemote does not return until initialize is answered, so the plug-in's side needs a
    // thread of its own.
    std::thread plugin([&] {
      proto::Request req = ParseRequest(Peer.ReadLine());
      EXPECT_EQ(req.Method, "initialize");
      // Pins the exact bytes of the parameters, including the order of the keys.
      EXPECT_EQ(req.Params.Bytes,
                R"({"abi_version":"1","daemon_version":"0.9","device_id":"dev-1"})");
      Peer.Send(Answer(req.ID.Bytes, init_result));
    });
    RemoteOptions opts;
    opts.Clock = clock;
    auto p = OpenRemote(base::Background(), stream, "dev-1", "0.9", opts);
    // The thread uses locals and arguments of this constructor by reference and has to end before
    // they do.
    plugin.join();
    if (p) {
      Proxy = std::move(*p);
    } else {
      Err = p.error();
    }
  }
};

TEST(OpenRemote, TakesNameAndVersionFromInitialize) {
  Open o;
  ASSERT_TRUE(o.Proxy) << o.Err.Message();
  EXPECT_EQ(o.Proxy->Name(), "relay");
  EXPECT_EQ(o.Proxy->Version(), "2.1");
}

// Both an error answer and a wrong ABI must yield an error and no proxy.
TEST(OpenRemote, RefusesAFailedInitializeOrAnotherABI) {
  {
    SocketPeer peer;
    auto stream = peer.Stream();
    std::thread plugin([&] {
      proto::Request req = ParseRequest(peer.ReadLine());
      peer.Send(R"({"jsonrpc":"2.0","id":)" + req.ID.Bytes +
                R"(,"error":{"code":-32000,"message":"relay offline","data":{"x":1}}})");
    });
    auto p = OpenRemote(base::Background(), stream, "dev-1", "0.9");
    plugin.join();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(),
              "plugin/proxy: remote initialize: plugin rpc error -32000: relay offline");
    // The added prefix does not hide the cause: the RPC error can still be found inside.
    EXPECT_NE(base::As<proto::RPCError>(p.error()), nullptr);
    // The stream was closed: the plug-in's side sees the end.
    EXPECT_EQ(peer.ReadLine(), "");
  }
  Open o(R"({"plugin_name":"relay","plugin_version":"2.1","abi_version":"2"})");
  ASSERT_FALSE(o.Proxy);
  EXPECT_EQ(o.Err.Message(),
            "plugin/proxy: remote abi_version mismatch — plugin \"2\", daemon \"1\"");
}

// Two calls are open at once and are answered last first, so each reply must find its caller by id
// and not by arrival.
TEST(RemoteProxy, RepliesInReverseOrderReachTheirCallers) {
  Open o;
  ASSERT_TRUE(o.Proxy);
  auto first = std::async(std::launch::async,
                          [&] { return o.Proxy->GetNamespaceRole(base::Background(), "ns-a"); });
  // Reading the first request before the second call starts fixes which id belongs to which
  // caller; otherwise the two threads could send in either order.
  proto::Request a = ParseRequest(o.Peer.ReadLine());
  auto second = std::async(std::launch::async,
                           [&] { return o.Proxy->GetNamespaceRole(base::Background(), "ns-b"); });
  proto::Request b = ParseRequest(o.Peer.ReadLine());
  EXPECT_EQ(a.ID.Bytes, "2");  // initialize was 1
  EXPECT_EQ(b.ID.Bytes, "3");
  EXPECT_EQ(a.Method, "remote.get_namespace_role");
  // Answers ns-b with id 3 before ns-a with id 2, using different roles so that a mix-up would
  // show.
  o.Peer.Send(Answer(b.ID.Bytes, R"({"role":"reader","found":true})"));
  o.Peer.Send(Answer(a.ID.Bytes, R"({"role":"owner","found":true})"));
  auto ra = first.get();
  auto rb = second.get();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->Role, "owner");
  EXPECT_EQ(rb->Role, "reader");
}

// Frames that match no open call must neither complete it nor harm the connection.
TEST(RemoteProxy, DropsForeignAndTextIdentifiers) {
  Open o;
  ASSERT_TRUE(o.Proxy);
  auto call = std::async(std::launch::async,
                         [&] { return o.Proxy->GetNamespaceRole(base::Background(), "ns"); });
  proto::Request req = ParseRequest(o.Peer.ReadLine());
  o.Peer.Send(Answer("99", R"({"role":"wrong"})"));
  // The right digits, but as a JSON string. The proxy sent a number, so this is not its id.
  o.Peer.Send(Answer("\"" + req.ID.Bytes + "\"", R"({"role":"text-id"})"));
  o.Peer.Send("not json at all");
  // The proper answer comes last, so accepting any earlier frame would have left a different role
  // or an error.
  o.Peer.Send(Answer(req.ID.Bytes, R"({"role":"right","found":true})"));
  auto r = call.get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Role, "right");
}

TEST(RemoteProxy, CancelledCallDropsItsLateReply) {
  Open o;
  ASSERT_TRUE(o.Proxy);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto call = std::async(std::launch::async, [&, c = ctx] { return o.Proxy->Status(c); });
  // Waits until the request has been sent, so the cancel hits a call in progress and its id is
  // known for the late reply.
  proto::Request req = ParseRequest(o.Peer.ReadLine());
  cancel();
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
  // The caller is gone by now. This reply must be dropped without upsetting the call that follows.
  o.Peer.Send(Answer(req.ID.Bytes, R"({"conn_state":"late"})"));

  auto next = std::async(std::launch::async, [&] { return o.Proxy->Status(base::Background()); });
  proto::Request req2 = ParseRequest(o.Peer.ReadLine());
  o.Peer.Send(Answer(req2.ID.Bytes, R"({"conn_state":"connected"})"));
  auto r2 = next.get();
  ASSERT_TRUE(r2) << r2.error().Message();
  EXPECT_EQ(r2->ConnState, "connected");
}

// Runs a series of answers over one connection, so each step also shows that the one before it
// left the connection usable.
TEST(RemoteProxy, ErrorAnswersAndCallsWithoutResult) {
  Open o;
  ASSERT_TRUE(o.Proxy);
  auto sub =
      std::async(std::launch::async, [&] { return o.Proxy->Subscribe(base::Background(), "ns"); });
  proto::Request req = ParseRequest(o.Peer.ReadLine());
  EXPECT_EQ(req.Params.Bytes, R"({"namespace_id":"ns"})");
  // Subscribe has no result to decode, so a string in that place is as good as any other value.
  o.Peer.Send(Answer(req.ID.Bytes, R"("anything at all")"));
  base::Error err = sub.get();
  EXPECT_FALSE(err) << err.Message();

  auto caps =
      std::async(std::launch::async, [&] { return o.Proxy->EnvelopeCaps(base::Background()); });
  req = ParseRequest(o.Peer.ReadLine());
  EXPECT_EQ(req.Params.Bytes, "{}");
  // The frame holds an error and a valid result together; the error decides.
  o.Peer.Send(
      R"({"jsonrpc":"2.0","id":)" + req.ID.Bytes +
      R"(,"error":{"code":-32000,"message":"boom","data":[1]},"result":{"v3_enabled":true}})");
  auto r = caps.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "plugin rpc error -32000: boom");

  // A result that does not decode fails that call alone.
  caps = std::async(std::launch::async, [&] { return o.Proxy->EnvelopeCaps(base::Background()); });
  req = ParseRequest(o.Peer.ReadLine());
  // A string where a boolean belongs makes the decoding fail.
  o.Peer.Send(Answer(req.ID.Bytes, R"({"v3_enabled":"yes"})"));
  r = caps.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("decode result: json: cannot unmarshal string"))
      << r.error().Message();
  // An invalid observation is refused before anything is sent.
  proto::RemoteSyncObservationV1Params bad;
  auto observed = o.Proxy->ObserveSyncV1(base::Background(), bad);
  ASSERT_FALSE(observed);
  EXPECT_TRUE(base::Is(observed.error(), proto::ErrInvalidRemoteSyncObservation));

  caps = std::async(std::launch::async, [&] { return o.Proxy->EnvelopeCaps(base::Background()); });
  req = ParseRequest(o.Peer.ReadLine());
  // The next line on the wire is this call, which shows that the refused observation was never
  // written.
  EXPECT_EQ(req.Method, "remote.envelope_caps");
  o.Peer.Send(Answer(req.ID.Bytes, R"({"v3_enabled":true,"source":"relay"})"));
  r = caps.get();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->V3Enabled);
}

TEST(RemoteProxy, EndOfStreamAndOverlongLineCloseTheTransport) {
  {
    Open o;
    ASSERT_TRUE(o.Proxy);
    auto call = std::async(std::launch::async, [&] { return o.Proxy->Status(base::Background()); });
    (void)o.Peer.ReadLine();
    // Ends the plug-in's output while the call is waiting for its reply.
    o.Peer.CloseOutput();
    auto r = call.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrTransportClosed);
    // Later calls fail the same way (or with the write failure that comes first).
    EXPECT_FALSE(o.Proxy->Status(base::Background()));
  }
  {
    Open o;
    ASSERT_TRUE(o.Proxy);
    auto call = std::async(std::launch::async, [&] { return o.Proxy->Status(base::Background()); });
    (void)o.Peer.ReadLine();
    // Sends as many bytes as a frame may have, with no newline among them. The write can block
    // once the proxy stops reading, so it runs on a thread of its own.
    std::thread writer([&] { o.Peer.WriteRaw(std::string(proto::kMaxFrameBytes, ' ')); });
    auto r = call.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "transport closed: bufio.Scanner: token too long");
    // The cause stays reachable behind the transport error, so callers can test for it without
    // comparing text.
    EXPECT_TRUE(base::Is(r.error(), proto::ErrFrameTooLong));
    o.Proxy.reset();  // closes the stream, which ends the writer
    writer.join();
  }
}

// The plug-in answers shutdown with an error, and Shutdown still reports success. Afterwards the
// proxy takes no further calls.
TEST(RemoteProxy, ShutdownWaitsForTheReadTaskAndNeverFails) {
  Open o;
  ASSERT_TRUE(o.Proxy);
  std::thread plugin([&] {
    proto::Request req = ParseRequest(o.Peer.ReadLine());
    EXPECT_EQ(req.Method, "shutdown");
    EXPECT_EQ(req.Params.Bytes, "{}");
    o.Peer.Send(R"({"jsonrpc":"2.0","id":)" + req.ID.Bytes +
                R"(,"error":{"code":1,"message":"no"}})");
  });
  EXPECT_FALSE(o.Proxy->Shutdown(base::Background()));
  plugin.join();
  auto r = o.Proxy->Status(base::Background());
  ASSERT_FALSE(r);
}

TEST(RemoteProxy, NotificationsReachRegisteredHandlersOnly) {
  // The promises are declared before the proxy so that they outlive the handlers that fill them. A
  // promise can be set only once, so an unwanted extra notification would throw.
  std::promise<std::string> hint;
  std::promise<std::pair<std::string, std::string>> state;
  Open o;
  ASSERT_TRUE(o.Proxy);
  // No handler is registered yet, so this hint is dropped and must not be kept for a later one.
  o.Peer.Send(R"({"jsonrpc":"2.0","method":"remote.enumerate_hint","params":{"reason":"lost"}})");
  // A round trip proves the read task has passed the first hint.
  auto call = std::async(std::launch::async, [&] { return o.Proxy->Status(base::Background()); });
  proto::Request req = ParseRequest(o.Peer.ReadLine());
  o.Peer.Send(Answer(req.ID.Bytes, "{}"));
  ASSERT_TRUE(call.get());
  o.Proxy->OnEnumerateHint([&](const std::string& reason) { hint.set_value(reason); });
  o.Proxy->OnConnState(
      [&](const std::string& s, const std::string& human) { state.set_value({s, human}); });
  // An id is ignored and nothing is answered; params that do not decode are a no-op.
  o.Peer.Send(R"({"jsonrpc":"2.0","method":"remote.conn_state","params":{"conn_state":7}})");
  o.Peer.Send(
      R"({"jsonrpc":"2.0","id":5,"method":"remote.enumerate_hint","params":{"reason":"kept"}})");
  o.Peer.Send(R"({"jsonrpc":"2.0","method":"remote.conn_state","params":)"
              R"({"conn_state":"connected","since":"2026-01-02T03:04:05Z","human_status":"ok"}})");
  EXPECT_EQ(hint.get_future().get(), "kept");
  auto s = state.get_future().get();
  EXPECT_EQ(s.first, "connected");
  EXPECT_EQ(s.second, "ok");
}

// A null in the bytes of an event normally stays as the raw text "null". It becomes empty only
// when the answer holds a staged checkpoint with exactly one event.
TEST(RemoteProxy, StagedCheckpointEventNullBytesBecomeEmpty) {
  Open o;
  ASSERT_TRUE(o.Proxy);
  const std::string staged =
      R"("staged_checkpoint":{"protocol_version":1,"transfer_id":"t","sealed_bytes":5,)"
      R"("body_digest":"b","stream_id":"s","stream_epoch":"e","binding_digest":"d"})";
  const std::string ev = R"({"event_id":"e1","bytes":null,"ts":"2026-01-01T00:00:00Z"})";
  // With a staged checkpoint, one event gives "" and two events keep "null"; one event without a
  // checkpoint keeps "null" as well.
  struct Case {
    std::string Result;
    bool WantEmpty;
  } cases[] = {
      {R"({"events":[)" + ev + "]," + staged + "}", true},
      {R"({"events":[)" + ev + "," + ev + "]," + staged + "}", false},
      {R"({"events":[)" + ev + "]}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Result);
    auto call = std::async(std::launch::async, [&] {
      return o.Proxy->FetchV2(base::Background(), proto::RemoteFetchV2Params{});
    });
    proto::Request req = ParseRequest(o.Peer.ReadLine());
    o.Peer.Send(Answer(req.ID.Bytes, c.Result));
    auto r = call.get();
    ASSERT_TRUE(r) << r.error().Message();
    for (const auto& e : r->Events) EXPECT_EQ(e.Bytes.Bytes, c.WantEmpty ? "" : "null");
  }
  // A parent record holds a single event, so the same rule applies as soon as it carries a staged
  // checkpoint.
  auto call = std::async(std::launch::async, [&] {
    return o.Proxy->FetchParentV1(base::Background(), proto::RemoteFetchParentV1Params{});
  });
  proto::Request req = ParseRequest(o.Peer.ReadLine());
  o.Peer.Send(
      Answer(req.ID.Bytes, R"({"found":true,"record":{"event":)" + ev + "," + staged + "}}"));
  auto r = call.get();
  // Checks the call first and then the record, which may be absent from an answer.
  ASSERT_TRUE(r && r->Record);
  EXPECT_EQ(r->Record->Event.Bytes.Bytes, "");
}

}  // namespace
}  // namespace torvelin::plugin::proxy
