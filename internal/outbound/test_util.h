#pragma once
// Shared builders of the outbound record tests.

#include <string>

#include "internal/outbound/watermark_store.h"

namespace torvelin::outbound::testutil {

// A digest text of 64 copies of c.
inline std::string Digest(char c) { return std::string(64, c); }

inline DurablePublishWatermark ValidWatermark() {
  DurablePublishWatermark w;
  w.Key = {"stream-1", "epoch-1", "artifact-1", "main"};
  w.CanonicalEventID = "event-1";
  w.CanonicalEventHash = Digest('a');
  w.Position = 7;
  w.RecipientFingerprint = Digest('b');
  w.AccessGeneration = 5;
  w.SecurityGeneration = 2;
  w.SecurityBarrier = Digest('c');
  w.KeyMode = "namespace-key-v1";
  w.KeyVersion = 1;
  w.BodyDigest = Digest('d');
  w.EventIdentityDigest = Digest('e');
  w.MetadataDigest = Digest('f');
  w.CommittedAt = base::Time::Unix(1704067200, 500000000);
  return w;
}

}  // namespace torvelin::outbound::testutil
