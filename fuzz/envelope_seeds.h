/*
 * Builds each seed in memory and hands it to the callback with the target it belongs to and a file
 * name; what becomes of the bytes is up to the callback. Two events, a short one and one with 6000
 * repeated characters, supply the content, and their headers are made by the fixture helpers for
 * the same account that the targets open with. Signed envelopes go through one helper that adds
 * the mode byte, the other seeds go out as they are.
 */
#pragma once
// Seeds of the envelope targets, made by the envelope writers for the fixed account of
// fuzz/envelope_fixture.h: signed envelopes of every form (once as they are, once for re-signing),
// legacy envelopes, sealed bodies, and gzip and Zstandard bodies.
#include <functional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/envelope_fixture.h"
#include "internal/remote/wire/compress.h"
#include "internal/remote/wire/envelope_v1.h"

namespace torvelin::fuzz {

// seed(target, name, data)
using EnvelopeSeedFn =
    std::function<void(const std::string&, const std::string&, std::string_view)>;

inline void EnvelopeSeeds(const EnvelopeSeedFn& seed) {
  namespace ev = remote::wire;
  using ev::testutil::HeaderFor;
  const EnvelopeFixture& f = Envelopes();
  const auto& a = f.account;
  // Takes the result by value so that the payload can be moved out; the label tells which writer
  // failed.
  auto must = [](auto r, const char* what) {
    FUZZ_CHECK(r.has_value(), std::string(what) + ": " + r.error().Message());
    return std::move(*r);
  };
  const tcf::Event small = ev::testutil::NewEvent(a, "a seed <&>", "topic/x");
  const tcf::Event big = ev::testutil::NewEvent(a, std::string(6000, 's'));
  // Starts as the header of small and is then changed in place for f.key, so both namespace seals
  // below must be given that same key and event.
  ev::EventHeaderV2 ns_header = HeaderFor(a, small);
  ev::testutil::UseNamespaceKey(ns_header, f.key);
  const ev::EventHeaderV2 clear = ev::testutil::RetainedClearHeaderFor(a, small);
  // The byte in front is the one FuzzSignedOpen takes modulo 2: 0 opens the rest untouched, 1
  // signs it again first. An envelope of 500 bytes thus gives two seeds of 501 bytes, small.bin
  // and small-resign.bin.
  auto both = [&](const std::string& target, const std::string& name, const std::string& data) {
    seed(target, name + ".bin", std::string(1, '\0') + data);
    seed(target, name + "-resign.bin", std::string(1, '\1') + data);
  };
  both("envelope_v2_open", "small",
       must(ev::SealEnvelopeV2(tcf::kScopeGlobal, nullptr, nullptr, small, HeaderFor(a, small),
                               a.Roster, a.Sender()),
            "v2"));
  both("envelope_v2_open", "gzip",
       must(ev::SealEnvelopeV2(tcf::kScopeGlobal, nullptr, nullptr, big,
                               HeaderFor(a, big, ev::kLaneRetained), a.Roster, a.Sender()),
            "v2 gzip"));
  both("envelope_v2_open", "namespace",
       must(ev::SealEnvelopeV2(tcf::kScopeNamespace, nullptr, &f.key, small, ns_header, a.Roster,
                               a.Sender()),
            "v2 namespace"));
  // No event is passed here, only the header made from small.
  both("envelope_v2_open", "clear",
       must(ev::SealRetainedClearV2(nullptr, clear, a.Roster, a.Sender()), "v2 clear"));
  both("envelope_v3_open", "small",
       must(ev::SealEnvelopeV3(tcf::kScopeGlobal, nullptr, small, HeaderFor(a, small), a.Roster,
                               a.Sender()),
            "v3"));
  both("envelope_v3_open", "zstd",
       must(ev::SealEnvelopeV3(tcf::kScopeGlobal, nullptr, big,
                               HeaderFor(a, big, ev::kLaneRetained), a.Roster, a.Sender()),
            "v3 zstd"));
  both("envelope_v3_open", "namespace",
       must(ev::SealNamespaceEnvelopeV3(tcf::kScopeNamespace, nullptr, small, ns_header, a.Roster,
                                        a.Sender(), f.key),
            "v3 namespace"));
  both("envelope_v3_open", "clear",
       must(ev::SealRetainedClearV3(nullptr, clear, a.Roster, a.Sender()), "v3 clear"));

  // The version 1 target opens as dev-b, so dev-b must be among the recipients.
  const ev::Recipient recipients[] = {{"dev-a", a.Sender().WrapPublic},
                                      {"dev-b", a.Device("dev-b").WrapPublic}};
  const project::ProjectInfo project{"codehost/team/app", "/home/u/app", "git", false};
  // From here on the targets read their whole input as data, so no mode byte goes in front.
  seed("envelope_v1_open", "project.json",
       must(ev::SealEnvelopeWithLevel(tcf::kScopeProject, &project, recipients, 6, small), "v1"));
  seed("envelope_v1_open", "gzip.json",
       must(ev::SealEnvelopeWithLevel(tcf::kScopeGlobal, nullptr, recipients, 6, big), "v1 gzip"));

  const std::string body =
      must(base::EncodeJson(ev::SealedBodyV2{small, "namespace", std::nullopt}), "body");
  seed("envelope_sealed_body", "namespace.json", body);
  seed("envelope_sealed_body", "project.json",
       must(base::EncodeJson(ev::SealedBodyV2{
                small, "project", ev::RemoteProjectClaimV2{project.ID, project.VCS, project.ID}}),
            "project body"));
  const std::string big_body =
      must(base::EncodeJson(ev::SealedBodyV2{big, "global", std::nullopt}), "big body");
  // Only Bytes is kept, because each inflate target names the encoding itself.
  seed("envelope_inflate_gzip", "body.gz", ev::MaybeCompressBody(big_body, 6).Bytes);
  seed("envelope_inflate_zstd", "body.zst",
       ev::MaybeCompressBodyV3(big_body, ev::kBodyEncodingZstd, 3).Bytes);
}

}  // namespace torvelin::fuzz
