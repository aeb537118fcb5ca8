/*
 * Turns one event into a self-contained JSON envelope and back. Sealing encodes the event, may
 * gzip it, encrypts it once under a new content key and wraps that key for each recipient; opening
 * undoes these steps in reverse and stops at the first that fails. The private record types serve
 * both directions, so a change to a Fields() table changes what is written and what can be read.
 * No state is kept between calls.
 */
#include "internal/remote/wire/envelope_v1.h"

#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/keys/sealing.h"
#include "internal/remote/wire/compress.h"
#include "internal/remote/wire/records.h"

namespace torvelin::remote::wire {

namespace {

struct LegacyWrappedKey {
  std::string Device;
  std::vector<uint8_t> Wrapped;

  static constexpr auto Fields() {
    using base::Field;
    using R = LegacyWrappedKey;
    return std::tuple{Field("device", &R::Device), Field("wrapped", &R::Wrapped)};
  }
};

struct LegacyEnvelope {
  int V = 0;
  std::string Alg;
  std::vector<uint8_t> Nonce;
  std::vector<uint8_t> Ct;
  std::vector<LegacyWrappedKey> Keys;
  std::string Enc;  // "gzip" when compressed

  static constexpr auto Fields() {
    using base::Field;
    using R = LegacyEnvelope;
    // An uncompressed body leaves Enc empty and so out of the JSON; OpenEnvelope reads a missing
    // "enc" as plain JSON.
    return std::tuple{Field("v", &R::V),         Field("alg", &R::Alg),
                      Field("nonce", &R::Nonce), Field("ct", &R::Ct),
                      Field("keys", &R::Keys),   Field("enc", &R::Enc, base::kOmitEmpty)};
  }
};

// The plaintext: the event's members at the top level, then the scope and the project.
struct LegacySealedBody : tcf::Event {
  std::string EnvScope;
  std::optional<project::ProjectInfo> EnvProject;

  static constexpr auto Fields() {
    using base::Field;
    using R = LegacySealedBody;
    // The event's own table comes first and is reused whole, so a field added to tcf::Event
    // travels in the envelope without a change here.
    return std::tuple_cat(tcf::Event::Fields(),
                          std::tuple{Field("envScope", &R::EnvScope, base::kOmitEmpty),
                                     Field("envProject", &R::EnvProject, base::kOmitEmpty)});
  }
};

}  // namespace

base::Result<std::string> SealEnvelopeWithLevel(std::string_view scope,
                                                const project::ProjectInfo* project,
                                                std::span<const Recipient> recipients, int level,
                                                const tcf::Event& event) {
  // Checked before any encoding or key generation, so an empty list costs nothing and yields no
  // output.
  if (recipients.empty()) return std::unexpected(ErrNoRecipients);
  LegacySealedBody body;
  // Fills just the event part of body; the caller's event stays untouched.
  static_cast<tcf::Event&>(body) = event;
  body.EnvScope = std::string(scope);
  if (project != nullptr) body.EnvProject = *project;
  auto plain = base::EncodeJson(body);
  if (!plain) {
    return std::unexpected(
        base::Errorf("syncd: marshal event for seal: {}", base::W(plain.error())));
  }
  // plain now holds the whole event as JSON, so the copy is dropped before compression and
  // encryption need memory of their own.
  body = LegacySealedBody{};
  const CompressedBody compressed = MaybeCompressBody(std::move(*plain), level);
  TV_ASSIGN_OR_RETURN(keys::ContentKey key, keys::NewContentKey());
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(compressed.Bytes.data()),
                                       compressed.Bytes.size());
  TV_ASSIGN_OR_RETURN(keys::SealedBody sealed, keys::SealBody(key, bytes));
  LegacyEnvelope env;
  env.V = kLegacyVersion;
  env.Alg = std::string(kLegacyAlgorithm);
  env.Nonce.assign(sealed.Nonce.begin(), sealed.Nonce.end());
  env.Ct = std::move(sealed.Ciphertext);
  // The opener chooses its path from this field and does not inspect the bytes, so it must match
  // what was sealed.
  if (compressed.Compressed) env.Enc = std::string(kBodyEncodingGzip);
  env.Keys.reserve(recipients.size());
  for (const Recipient& r : recipients) {
    auto wrapped = keys::WrapContentKey(key, r.PubKey);
    // One failed wrap abandons the whole envelope instead of silently leaving that device out.
    if (!wrapped) {
      return std::unexpected(
          base::Errorf("syncd: wrap content key for {}: {}", r.DeviceID, base::W(wrapped.error())));
    }
    env.Keys.push_back(LegacyWrappedKey{r.DeviceID, std::move(*wrapped)});
  }
  auto out = base::EncodeJson(env);
  if (!out)
    return std::unexpected(base::Errorf("syncd: marshal envelope: {}", base::W(out.error())));
  return out;
}

base::Result<OpenedLegacyEnvelope> OpenEnvelope(std::string_view envelope,
                                                std::string_view device_id,
                                                std::span<const uint8_t, 32> wrap_private) {
  LegacyEnvelope env;
  if (base::Error err = base::DecodeJson(envelope, &env)) {
    return std::unexpected(base::Errorf("syncd: unmarshal envelope: {}", base::W(err)));
  }
  // Comes before the key lookup, so a foreign format is reported as unsupported and not as
  // ErrNotAddressed.
  if (env.V != kLegacyVersion || env.Alg != kLegacyAlgorithm) {
    return std::unexpected(
        base::Errorf("syncd: unsupported envelope (v={} alg={})", env.V, base::Quote(env.Alg)));
  }
  // Points into env.Keys, which must stay unchanged until the unwrap below.
  const LegacyWrappedKey* mine = nullptr;
  for (const LegacyWrappedKey& k : env.Keys) {
    if (k.Device == device_id) {
      mine = &k;
      break;
    }
  }
  if (mine == nullptr) return std::unexpected(ErrNotAddressed);
  auto key = keys::UnwrapContentKey(mine->Wrapped, wrap_private);
  if (!key) {
    return std::unexpected(base::Errorf("syncd: unwrap content key: {}", base::W(key.error())));
  }
  auto plain = keys::OpenBody(*key, env.Nonce, env.Ct);
  if (!plain) {
    return std::unexpected(base::Errorf("syncd: open event body: {}", base::W(plain.error())));
  }
  // Swapping with an empty vector frees the buffer, which clear() would keep; the ciphertext is no
  // longer needed once opened.
  std::vector<uint8_t>().swap(env.Ct);
  std::string inflated;
  // A view into plain, without a copy, so plain must live as long as json refers to it.
  std::string_view json(reinterpret_cast<const char*>(plain->data()), plain->size());
  if (env.Enc == kBodyEncodingGzip) {
    TV_ASSIGN_OR_RETURN(inflated, InflateLegacyGzip(json));
    // Must follow the inflation, which reads plain through json; json is pointed at the inflated
    // text right after.
    std::vector<uint8_t>().swap(*plain);
    json = inflated;
  } else if (!env.Enc.empty()) {
    return std::unexpected(
        base::Errorf("syncd: unsupported envelope body encoding {}", base::Quote(env.Enc)));
  }
  LegacySealedBody body;
  if (base::Error err = base::DecodeJson(json, &body)) {
    return std::unexpected(base::Errorf("syncd: unmarshal decrypted event: {}", base::W(err)));
  }
  OpenedLegacyEnvelope out;
  out.Scope = std::move(body.EnvScope);
  out.Project = std::move(body.EnvProject);
  // Moves just the base part of body; EnvScope and EnvProject belong to the derived type and were
  // moved out separately.
  out.Event = std::move(static_cast<tcf::Event&>(body));
  return out;
}

}  // namespace torvelin::remote::wire
