// The plan blob: the compact JSON of the plan's records (base/json.h), with HTML escaping. The
// plan and its epoch records are written under their field-table keys; the roster, statement and
// manifest records inside it under capitalised names, which differ from their CBOR keys only in
// the first letter and in "Id"/"Ids" written "ID"/"IDs" (CapitalizedFieldName).

#include <array>
#include <cctype>
#include <string>
#include <type_traits>

#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/base/json_record.h"
#include "internal/base/json_writer.h"
#include "internal/base/type_traits.h"
#include "internal/base/uuid.h"
#include "internal/crypto/secret.h"
#include "internal/remote/trust/devicetransition/plan.h"
#include "internal/remote/trust/devicetransition/plan_internal.h"
#include "internal/securewire/errors.h"

namespace torvelin::remote::trust::devicetransition {

// The loop looks only for a capital "I" before a lower-case "d", so the first letter must already
// be raised. "scopeId" ends after the pair and becomes "ScopeID"; in "signerKeyIds" the "s" is
// stepped over first. "idle" becomes "Idle" and stays so, because the "l" after the pair is
// neither the end nor a capital.
std::string CapitalizedFieldName(std::string_view key) {
  std::string out(key);
  if (out.empty()) return out;
  out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] != 'I' || out[i + 1] != 'd') continue;
    size_t after = i + 2;
    if (after < out.size() && out[after] == 's') ++after;
    if (after == out.size() || std::isupper(static_cast<unsigned char>(out[after]))) {
      out[i + 1] = 'D';
    }
  }
  return out;
}

namespace {

// The two record types that keep their field-table spelling. A plan's own key stays "namespaceId",
// while a field of that name in any other record would be written "NamespaceID".
template <class T>
inline constexpr bool kTableKeys =
    std::is_same_v<T, PlanV1> || std::is_same_v<T, SecurityEpochRecordV1>;

// The JSON keys of record R, in field order.
template <class R>
const auto& JsonKeys() {
  // Built once for each record type, on first use. Write picks names from it by position, so it
  // has to keep the order of R::Fields().
  static const auto kKeys = std::apply(
      [](const auto&... f) {
        return std::array<std::string, sizeof...(f)>{
            (kTableKeys<R> ? std::string(f.Name) : CapitalizedFieldName(f.Name))...};
      },
      R::Fields());
  return kKeys;
}

// The branches are chosen at compile time and their order matters: a byte vector is also a vector,
// so it must be caught before the array branch to come out as base64. A std::array of bytes does
// reach that branch and is written as numbers.
template <class T>
void Write(base::JsonWriter& w, const T& v) {
  if constexpr (base::JsonRecord<T>) {
    const auto& keys = JsonKeys<T>();
    size_t i = 0;
    w.BeginObject();
    // Names and members are paired by the counter alone, so this visit has to run in the same
    // order as Fields().
    base::ForEachJsonField(v, [&](const auto&, const auto& member) {
      w.Key(keys[i++]);
      Write(w, member);
    });
    w.EndObject();
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (base::kIsInteger<T>) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(v);
    } else {
      w.Uint(v);
    }
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    w.Literal("\"" + base::Base64StdEncode(v) + "\"");
  } else if constexpr (base::IsVector<T>::value || base::IsStdArray<T>::value) {
    w.BeginArray();
    for (const auto& e : v) Write(w, e);
    w.EndArray();
  } else if constexpr (base::IsOptional<T>::value) {
    if (v) {
      Write(w, *v);
    } else {
      w.Null();
    }
  } else {
    static_assert(base::kUnsupported<T>, "no JSON form in a plan");
  }
}

bool Zero(const Bytes32& b) { return crypto::IsAllZero(b); }

}  // namespace

std::string PlanJSON(const PlanV1& plan) {
  base::JsonWriter w(/*escape_html=*/true);
  Write(w, plan);
  return w.Take();
}

base::Result<Bytes32> PlanChecksum(const PlanV1& plan) {
  PlanV1 zeroed = plan;
  zeroed.Checksum = Bytes32{};
  base::Sha256 h;
  // The view is given its length because a bare "\0" literal would make an empty view and drop the
  // separator.
  h.Update(kDomainPlanChecksum).Update(std::string_view("\0", 1)).Update(PlanJSON(zeroed));
  return h.Finish();
}

base::Result<std::vector<uint8_t>> EncodePlan(const PlanV1& plan) {
  const auto conflict = [] { return std::unexpected(ErrDurableStateConflict); };
  if (plan.Version != 1 || !base::IsCanonicalUUIDv7(plan.NamespaceID) ||
      Zero(plan.PreviousRosterHash) || Zero(plan.RescanObligationID) ||
      Zero(plan.StagedPackageHash)) {
    return conflict();
  }
  const auto signers = identity::Items(plan.SignerKeyIDs);
  if (signers.empty() || signers.size() != identity::Items(plan.Signatures).size()) {
    return conflict();
  }
  const auto checksum = PlanChecksum(plan);
  // Comes after the field checks because it serialises and hashes the whole plan. A size refusal
  // can therefore only be met by a plan whose checksum is right.
  if (!checksum || *checksum != plan.Checksum) return conflict();
  const std::string json = PlanJSON(plan);
  if (json.size() > kMaxPlanBytes) return std::unexpected(securewire::ErrResourceLimitExceeded);
  return std::vector<uint8_t>(json.begin(), json.end());
}

base::Result<PlanV1> DecodePlan(std::span<const uint8_t> blob) {
  if (blob.empty() || blob.size() > kMaxPlanBytes) {
    return std::unexpected(securewire::ErrResourceLimitExceeded);
  }
  base::JsonReadOptions options = base::JsonReadOptions::Strict();
  options.MaxBytes = kMaxPlanBytes;
  options.MaxDepth = 32;
  PlanV1 plan;
  const std::string_view text(reinterpret_cast<const char*>(blob.data()), blob.size());
  if (base::DecodeJson(text, &plan, options)) return std::unexpected(ErrDurableStateConflict);
  // Writing the plan again is what enforces the single spelling: a final newline that a reader
  // might tolerate is not in the new bytes, so the comparison fails. It also applies the field and
  // checksum checks of EncodePlan.
  const auto again = EncodePlan(plan);
  if (!again || !std::ranges::equal(*again, blob)) {
    return std::unexpected(ErrDurableStateConflict);
  }
  return plan;
}

}  // namespace torvelin::remote::trust::devicetransition
