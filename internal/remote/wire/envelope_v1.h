#pragma once
// The legacy encrypted envelope, version 1, of the overlap before signed envelopes are in force:
// the event under AES-256-GCM with a fresh content key, that key wrapped for each recipient
// device's X25519 public key. No header, no signature, no roster binding; whoever is not a
// recipient sees the ciphertext and the recipients' device IDs. Nothing is ever sent in clear:
// without recipients the seal refuses.
//
// Wire form (JSON, byte fields as padded base64):
//   {"v":1,"alg":"aesgcm256+x25519wrap","nonce":<12 bytes>,"ct":<ciphertext>,
//    "keys":[{"device":<device ID>,"wrapped":<92 bytes>},...],"enc":"gzip"}   ("enc" only when
//   the body was compressed)
// The plaintext is the event's stored JSON object with "envScope" and "envProject" (the whole
// ProjectInfo) added at its top level, each left out when empty.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/project/project_info.h"
#include "internal/tcf/core/records.h"

namespace torvelin::remote::wire {

inline constexpr int kLegacyVersion = 1;
inline constexpr std::string_view kLegacyAlgorithm = "aesgcm256+x25519wrap";

inline const base::Error ErrNoRecipients =
    base::NewError("syncd: no recipients to encrypt to (dropping outbound; never plaintext)");

// A device the content key is wrapped for.
struct Recipient {
  std::string DeviceID;
  std::array<uint8_t, 32> PubKey{};  // the device's X25519 wrap public key
};

// The envelope of event for the recipients, in list order; the body gzipped at level when it is
// over 4,096 bytes and that is shorter. Errors: ErrNoRecipients; "syncd: marshal event for seal:
// <cause>"; the content key's and body seal's own; "syncd: wrap content key for <device>:
// <cause>"; "syncd: marshal envelope: <cause>".
base::Result<std::string> SealEnvelopeWithLevel(std::string_view scope,
                                                const project::ProjectInfo* project,
                                                std::span<const Recipient> recipients, int level,
                                                const tcf::Event& event);

struct OpenedLegacyEnvelope {
  std::string Scope;
  std::optional<project::ProjectInfo> Project;  // absent when the envelope names none
  tcf::Event Event;
};

// Opens an envelope with the first key entry of device_id. Errors: "syncd: unmarshal envelope:
// <cause>" (keys the envelope does not know are ignored), "syncd: unsupported envelope (v=<v>
// alg=<quoted alg>)", ErrNotAddressed, "syncd: unwrap content key: <cause>", "syncd: open event
// body: <cause>", "syncd: open compressed envelope: <cause>" (a bad gzip header), "syncd:
// decompress envelope body: <cause>", "syncd: unsupported envelope body encoding <quoted enc>",
// "syncd: unmarshal decrypted event: <cause>". A gzip body is read up to 256 MiB; a longer one is
// cut there and then fails as JSON.
base::Result<OpenedLegacyEnvelope> OpenEnvelope(std::string_view envelope,
                                                std::string_view device_id,
                                                std::span<const uint8_t, 32> wrap_private);

}  // namespace torvelin::remote::wire
