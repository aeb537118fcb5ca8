/*
 * Builds the error texts for record decoding, each wrapping a codec error that callers can test
 * for and naming the place by the field path in the DecodeContext.
 */
#include "internal/securewire/cbor_record.h"

#include <string>

namespace torvelin::securewire::cbor_internal {
namespace {

// An empty path means the outermost value; the path a, b gives "field a.b".
std::string Where(const DecodeContext& ctx) {
  if (ctx.Path.empty()) return "value";
  std::string out = "field ";
  for (size_t i = 0; i < ctx.Path.size(); ++i) {
    if (i > 0) out += '.';
    out += ctx.Path[i];
  }
  return out;
}

}  // namespace

base::Error Mismatch(const DecodeContext& ctx, const Value& v, std::string_view type,
                     std::string_view detail) {
  if (detail.empty()) {
    return base::Errorf("{}: cannot decode {} into {} of type {}", base::W(ErrCBORTypeMismatch),
                        KindName(v.GetKind()), Where(ctx), type);
  }
  return base::Errorf("{}: cannot decode {} into {} of type {}: {}", base::W(ErrCBORTypeMismatch),
                      KindName(v.GetKind()), Where(ctx), type, detail);
}

// The path here names the record holding the key, not the key itself, because DecodeRecord pushes
// a field's name only while decoding its member.
base::Error UnknownField(const DecodeContext& ctx, std::string_view key) {
  if (ctx.Path.empty())
    return base::Errorf("{} {}", base::W(ErrCBORUnknownField), base::Quote(key));
  return base::Errorf("{} {} in {}", base::W(ErrCBORUnknownField), base::Quote(key), Where(ctx));
}

// Arises when two different keys match one field, such as "Name" and "name" when case is ignored.
base::Error DuplicateField(const DecodeContext& ctx, std::string_view key) {
  if (ctx.Path.empty()) {
    return base::Errorf("{}: {} names a field already set", base::W(ErrCBORDuplicateKey),
                        base::Quote(key));
  }
  return base::Errorf("{}: {} names a field already set in {}", base::W(ErrCBORDuplicateKey),
                      base::Quote(key), Where(ctx));
}

base::Error NonTextFieldName(const DecodeContext& ctx, const Value& key) {
  return base::Errorf("{}: {} as a field name in {}", base::W(ErrCBORTypeMismatch),
                      KindName(key.GetKind()), Where(ctx));
}

}  // namespace torvelin::securewire::cbor_internal
