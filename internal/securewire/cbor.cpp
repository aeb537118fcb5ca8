/*
 * Turns a Value into canonical CBOR bytes and reads CBOR bytes back into a Value under fixed
 * limits. Encoding is one recursive function that appends to a shared output buffer, picking the
 * shortest form of each number and sorting map pairs by their encoded keys. Decoding is a
 * recursive walk by a short-lived Decoder whose read position only moves forward, with container
 * limits checked before the items are read. The two halves meet in map decoding, which encodes
 * each key again to find duplicates. DecMode::Make checks the limits that the Decoder later relies
 * on without checking them again.
 */
#include "internal/securewire/cbor.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/text.h"

namespace torvelin::securewire {
namespace {

using base::Error;
using base::Errorf;
using base::Result;
using base::W;
using Bytes = std::vector<uint8_t>;

// Room made ahead for a container's items: the count in the header is only a claim (each item
// takes at least a byte, but a Value takes far more), so a container grows as its items really
// decode rather than on the claim of every nested header at once.
constexpr uint64_t kReserveItems = 64;

// The top three bits of an item's first byte; the low five bits hold a small argument or tell how
// many bytes of argument follow.
enum Major : uint8_t {
  kMajorUnsigned = 0,
  kMajorNegative = 1,
  kMajorBytes = 2,
  kMajorText = 3,
  kMajorArray = 4,
  kMajorMap = 5,
  kMajorTag = 6,
  kMajorSimple = 7,
};

// ---- Encoding ---------------------------------------------------------------------------------

void AppendBigEndian(Bytes& out, uint64_t v, int bytes) {
  // Most significant byte first: 499 in two bytes goes out as 01 f3.
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The shortest head for a major type and its argument.
void AppendHead(Bytes& out, uint8_t major, uint64_t arg) {
  // Major type 1 with argument 499 gives 0x20 | 25 = 0x39, then 01 f3. Each branch must start
  // right where the shorter form ends, or one number would have two encodings: 23 fits in the
  // first byte (17), 24 needs one more (18 18).
  const uint8_t mt = static_cast<uint8_t>(major << 5);
  if (arg < 24) {
    out.push_back(mt | static_cast<uint8_t>(arg));
  } else if (arg <= 0xff) {
    out.push_back(mt | 24);
    AppendBigEndian(out, arg, 1);
  } else if (arg <= 0xffff) {
    out.push_back(mt | 25);
    AppendBigEndian(out, arg, 2);
  } else if (arg <= 0xffffffff) {
    out.push_back(mt | 26);
    AppendBigEndian(out, arg, 4);
  } else {
    out.push_back(mt | 27);
    AppendBigEndian(out, arg, 8);
  }
}

// The half-precision bits of a finite, non-NaN d when half precision holds it exactly.
bool ExactHalf(double d, uint16_t* half) {
  // Taken from the sign bit rather than from d < 0, so that -0.0 keeps its sign and encodes as f9
  // 80 00.
  const uint16_t sign = std::signbit(d) ? 0x8000 : 0;
  const double a = std::fabs(d);
  if (a == 0) {
    *half = sign;
    return true;
  }
  // 65504 is the largest finite half and 2^-24 the smallest above zero; a value outside that range
  // cannot be exact.
  if (a > 65504.0 || a < 0x1p-24) return false;
  if (a < 0x1p-14) {
    // Subnormal: a multiple of 2^-24 below 2^-14. Scaling by a power of two is exact.
    const double m = a * 0x1p24;
    if (m != std::floor(m)) return false;
    *half = sign | static_cast<uint16_t>(m);
    return true;
  }
  // For 1.5, frexp gives 0.75 * 2^1, so mant is (1.5 - 1) * 1024 = 512 and the biased exponent is
  // 1 - 1 + 15 = 15, which makes 0x3c00 | 0x200 = 0x3e00.
  int exp = 0;
  const double frac = std::frexp(a, &exp);    // a = frac * 2^exp, frac in [0.5, 1)
  const double mant = (frac * 2 - 1) * 1024;  // ten stored mantissa bits
  // A fraction left here means the value needs more than ten mantissa bits, as 0.1 does.
  if (mant != std::floor(mant)) return false;
  *half = sign | static_cast<uint16_t>((exp - 1 + 15) << 10) | static_cast<uint16_t>(mant);
  return true;
}

// Tries half, then single, then double precision and stops at the first that gives the same value
// back. NaN and the infinities are written first because ExactHalf takes finite numbers only.
void AppendFloat(Bytes& out, double d) {
  // The sign and payload of a NaN are dropped, so all NaNs share one encoding.
  if (std::isnan(d)) {
    out.insert(out.end(), {0xf9, 0x7e, 0x00});
    return;
  }
  if (std::isinf(d)) {
    out.insert(out.end(), {0xf9, static_cast<uint8_t>(d > 0 ? 0x7c : 0xfc), 0x00});
    return;
  }
  uint16_t half = 0;
  if (ExactHalf(d, &half)) {
    out.push_back(0xf9);
    AppendBigEndian(out, half, 2);
    return;
  }
  // Converting a double beyond float's range to float is undefined behaviour, so the range is
  // checked before the cast.
  if (std::fabs(d) <= std::numeric_limits<float>::max()) {
    const float f = static_cast<float>(d);
    // 100000.0 is too large for half but survives this round trip and becomes fa 47 c3 50 00; 0.1
    // does not and takes all eight bytes.
    if (static_cast<double>(f) == d) {
      out.push_back(0xfa);
      AppendBigEndian(out, std::bit_cast<uint32_t>(f), 4);
      return;
    }
  }
  out.push_back(0xfb);
  AppendBigEndian(out, std::bit_cast<uint64_t>(d), 8);
}

// Appends v to out. After an error out may already hold part of the item, so the caller has to
// discard it.
Error Encode(const Value& v, Bytes& out) {
  switch (v.GetKind()) {
    case Value::Kind::kNull:
      out.push_back(0xf6);
      return {};
    case Value::Kind::kBool:
      out.push_back(v.AsBool() ? 0xf5 : 0xf4);
      return {};
    case Value::Kind::kUnsigned:
      AppendHead(out, kMajorUnsigned, v.AsUint());
      return {};
    case Value::Kind::kNegative:
      // The argument n stands for -1 - n: -500 is stored with argument 499.
      AppendHead(out, kMajorNegative, v.NegativeArgument());
      return {};
    case Value::Kind::kFloat:
      AppendFloat(out, v.AsFloat());
      return {};
    case Value::Kind::kBytes:
      AppendHead(out, kMajorBytes, v.AsBytes().size());
      out.insert(out.end(), v.AsBytes().begin(), v.AsBytes().end());
      return {};
    case Value::Kind::kText:
      // A text string must be UTF-8; strict decoders refuse anything else.
      if (!base::ValidUTF8(v.AsText())) {
        return base::Errorf("{}: cannot encode {}", W(ErrCBORInvalidUTF8), base::Quote(v.AsText()));
      }
      // The length counts bytes, not characters.
      AppendHead(out, kMajorText, v.AsText().size());
      out.insert(out.end(), v.AsText().begin(), v.AsText().end());
      return {};
    case Value::Kind::kArray:
      AppendHead(out, kMajorArray, v.AsArray().size());
      // Elements keep their order, since it is part of the value; only map pairs are sorted.
      for (const Value& e : v.AsArray()) TV_TRY_ERR(Encode(e, out));
      return {};
    case Value::Kind::kMap: {
      // Encode every pair apart, then order by the encoded keys.
      struct Pair {
        Bytes Key;
        Bytes Value;
      };
      std::vector<Pair> pairs(v.AsMap().size());
      for (size_t i = 0; i < pairs.size(); ++i) {
        TV_TRY_ERR(Encode(v.AsMap()[i].first, pairs[i].Key));
        TV_TRY_ERR(Encode(v.AsMap()[i].second, pairs[i].Value));
      }
      // Length decides first, then unsigned byte order: key -1 (20) sorts before key 100 (18 64)
      // because it is shorter, and 100 before "z" (61 7a) because 18 is less than 61.
      std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
        if (a.Key.size() != b.Key.size()) return a.Key.size() < b.Key.size();
        return a.Key < b.Key;
      });
      // Sorting has put equal keys side by side, so comparing neighbours finds each duplicate.
      for (size_t i = 1; i < pairs.size(); ++i) {
        if (pairs[i].Key == pairs[i - 1].Key) {
          return Errorf("{}: cannot encode a map with two equal keys", W(ErrCBORDuplicateKey));
        }
      }
      // A map's head counts pairs, not keys and values separately.
      AppendHead(out, kMajorMap, pairs.size());
      for (const Pair& p : pairs) {
        out.insert(out.end(), p.Key.begin(), p.Key.end());
        out.insert(out.end(), p.Value.begin(), p.Value.end());
      }
      return {};
    }
  }
  return base::NewError("cbor: unknown value kind");
}

// ---- Decoding ---------------------------------------------------------------------------------

double HalfToDouble(uint16_t h) {
  // The reverse of ExactHalf: 0x3e00 has exponent 15 and mantissa 512, so 1536 * 2^-10 = 1.5.
  // Exponent 0 marks zero and subnormals, which have no implied leading bit.
  const int exp = (h >> 10) & 0x1f;
  const int mant = h & 0x3ff;
  double v;
  if (exp == 0) {
    v = std::ldexp(mant, -24);
  } else if (exp == 31) {
    v = mant == 0 ? std::numeric_limits<double>::infinity()
                  : std::numeric_limits<double>::quiet_NaN();
  } else {
    v = std::ldexp(mant + 1024, exp - 25);
  }
  return (h & 0x8000) ? -v : v;
}

// Reads items from a byte span, sharing one position across the recursion. It refers to the
// caller's bytes and options without copying them, so both must outlive it.
class Decoder {
 public:
  Decoder(std::span<const uint8_t> data, const DecOptions& options)
      : data_(data), options_(options) {}

  // Reads one item at pos_ with everything nested in it. depth is the number of containers around
  // the item, 0 for the outermost; start is kept so that errors can point at the item's first
  // byte.
  Result<Value> DecodeItem(int depth) {
    const size_t start = pos_;
    if (pos_ >= data_.size()) return Fail(ErrCBORMalformed, "unexpected end of data");
    const uint8_t ib = data_[pos_++];
    const uint8_t major = ib >> 5;
    const uint8_t ai = ib & 0x1f;

    // 31 means indefinite length for strings, arrays and maps, and a break for major type 7; on
    // the others it has no meaning.
    if (ai == 31) {
      if (major >= kMajorBytes && major <= kMajorMap) {
        return FailAt(ErrCBORIndefiniteLength, start, "");
      }
      return FailAt(ErrCBORMalformed, start,
                    major == kMajorSimple ? "unexpected break" : "invalid additional information");
    }
    if (ai >= 28) return FailAt(ErrCBORMalformed, start, "invalid additional information");
    // Split off before the argument is read, because here the low bits select a kind of value or a
    // float width.
    if (major == kMajorSimple) return DecodeSimple(ai, start);

    uint64_t arg = ai;
    if (ai >= 24) {
      // 24 to 27 mean 1, 2, 4 or 8 argument bytes. A longer head than needed is accepted: 18 17
      // reads as 23.
      const size_t n = size_t{1} << (ai - 24);
      if (data_.size() - pos_ < n) return Fail(ErrCBORMalformed, "unexpected end of data");
      arg = 0;
      for (size_t i = 0; i < n; ++i) arg = (arg << 8) | data_[pos_++];
    }

    switch (major) {
      case kMajorUnsigned:
        return Value::Uint(arg);
      case kMajorNegative:
        return Value::NegativeFromArgument(arg);
      case kMajorBytes:
      case kMajorText: {
        // Compared with what is left rather than as pos_ + arg, which could wrap around for a huge
        // claimed length.
        if (arg > data_.size() - pos_) return Fail(ErrCBORMalformed, "unexpected end of data");
        std::span<const uint8_t> body = data_.subspan(pos_, arg);
        pos_ += arg;
        if (major == kMajorBytes) return Value::ByteString(body);
        std::string text(body.begin(), body.end());
        if (!base::ValidUTF8(text)) return FailAt(ErrCBORInvalidUTF8, start, "");
        return Value::Text(std::move(text));
      }
      case kMajorArray: {
        TV_TRY(EnterContainer(depth, start));
        // Make has ensured the limit is positive, so the cast cannot turn it into a huge number.
        // This test precedes the length test, so an oversized count reports ErrCBORLimit even when
        // the data is short.
        if (arg > static_cast<uint64_t>(options_.MaxArrayElements)) {
          return FailAt(ErrCBORLimit, start,
                        fmt::format("array of {} elements exceeds the limit of {}", arg,
                                    options_.MaxArrayElements));
        }
        // Every element takes at least one byte: a longer count cannot be satisfied.
        if (arg > data_.size() - pos_) return Fail(ErrCBORMalformed, "unexpected end of data");
        Value::Array items;
        items.reserve(std::min<uint64_t>(arg, kReserveItems));
        for (uint64_t i = 0; i < arg; ++i) {
          TV_ASSIGN_OR_RETURN(Value item, DecodeItem(depth + 1));
          items.push_back(std::move(item));
        }
        return Value::ArrayOf(std::move(items));
      }
      case kMajorMap: {
        TV_TRY(EnterContainer(depth, start));
        if (arg > static_cast<uint64_t>(options_.MaxMapPairs)) {
          return FailAt(
              ErrCBORLimit, start,
              fmt::format("map of {} pairs exceeds the limit of {}", arg, options_.MaxMapPairs));
        }
        // Each pair takes at least two bytes: with five left, at most two pairs fit. Halving the
        // remainder avoids the overflow that doubling arg could cause.
        if (arg > (data_.size() - pos_) / 2) {
          return Fail(ErrCBORMalformed, "unexpected end of data");
        }
        Value::Map pairs;
        pairs.reserve(std::min<uint64_t>(arg, kReserveItems));
        // Keys are compared by their canonical encoding, so that two encodings of one value
        // (23 as 17 or as 18 17, 1.5 in half or single precision) count as the same key.
        std::set<Bytes> seen;
        for (uint64_t i = 0; i < arg; ++i) {
          const size_t key_start = pos_;
          TV_ASSIGN_OR_RETURN(Value key, DecodeItem(depth + 1));
          Bytes key_bytes;
          TV_TRY(Encode(key, key_bytes));
          // Null and undefined also collide here, as do any two NaNs. A repeated key is refused
          // before its value is decoded.
          if (!seen.insert(std::move(key_bytes)).second) {
            return FailAt(ErrCBORDuplicateKey, key_start, "");
          }
          TV_ASSIGN_OR_RETURN(Value value, DecodeItem(depth + 1));
          pairs.emplace_back(std::move(key), std::move(value));
        }
        return Value::MapOf(std::move(pairs));
      }
      case kMajorTag:
        // Refused on the tag number alone; the tagged item is not read.
        return FailAt(ErrCBORTag, start, fmt::format("tag {}", arg));
    }
    // Not reached: majors 0 to 6 return above and 7 went to DecodeSimple.
    return FailAt(ErrCBORMalformed, start, "unknown major type");
  }

  size_t Pos() const { return pos_; }

 private:
  // Called before any element is read, so recursion stops at the limit. With a limit of 32, a
  // container at depth 31 passes and one at depth 32 fails; scalars are not counted.
  Error EnterContainer(int depth, size_t start) {
    if (depth + 1 > options_.MaxNestedLevels) {
      return FailAt(ErrCBORLimit, start,
                    fmt::format("nesting exceeds {} levels", options_.MaxNestedLevels))
          .error();
    }
    return {};
  }

  // Expects pos_ just past the first byte. Floats of each width widen to double without loss of
  // value.
  Result<Value> DecodeSimple(uint8_t ai, size_t start) {
    auto need = [&](size_t n) { return data_.size() - pos_ >= n; };
    switch (ai) {
      case 20:
        return Value::Bool(false);
      case 21:
        return Value::Bool(true);
      case 22:
      case 23:  // undefined reads as null
        return Value::Null();
      case 24: {
        if (!need(1)) return Fail(ErrCBORMalformed, "unexpected end of data");
        const uint8_t sv = data_[pos_++];
        // Values below 32 are not valid in the two-byte form, so false written as f8 14 is
        // malformed.
        if (sv < 32) return FailAt(ErrCBORMalformed, start, "invalid simple value");
        return FailAt(ErrCBORTypeMismatch, start, fmt::format("unsupported simple value {}", sv));
      }
      case 25: {
        if (!need(2)) return Fail(ErrCBORMalformed, "unexpected end of data");
        const uint16_t h = static_cast<uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
        pos_ += 2;
        return Value::Float(HalfToDouble(h));
      }
      case 26: {
        if (!need(4)) return Fail(ErrCBORMalformed, "unexpected end of data");
        uint32_t bits = 0;
        for (int i = 0; i < 4; ++i) bits = (bits << 8) | data_[pos_++];
        return Value::Float(static_cast<double>(std::bit_cast<float>(bits)));
      }
      case 27: {
        if (!need(8)) return Fail(ErrCBORMalformed, "unexpected end of data");
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = (bits << 8) | data_[pos_++];
        return Value::Float(std::bit_cast<double>(bits));
      }
      default:
        return FailAt(ErrCBORTypeMismatch, start, fmt::format("unsupported simple value {}", ai));
    }
  }

  std::unexpected<Error> Fail(const Error& kind, std::string_view what) {
    return std::unexpected(Errorf("{}: {}", W(kind), what));
  }
  // Both helpers wrap kind, so callers can test for it with base::Is whatever the text says.
  std::unexpected<Error> FailAt(const Error& kind, size_t offset, std::string_view what) {
    if (what.empty()) return std::unexpected(Errorf("{} at offset {}", W(kind), offset));
    return std::unexpected(Errorf("{}: {} at offset {}", W(kind), what, offset));
  }

  std::span<const uint8_t> data_;
  const DecOptions& options_;
  // Never exceeds data_.size(); the subtractions that work out the bytes left depend on it.
  size_t pos_ = 0;
};

}  // namespace

Result<std::vector<uint8_t>> EncMode::Marshal(const Value& v) const {
  Bytes out;
  // A failure returns the error alone and drops the partly filled buffer.
  TV_TRY(Encode(v, out));
  return out;
}

Result<DecMode> DecMode::Make(const DecOptions& options) {
  // The upper bound protects the stack, since decoding recurses once per level.
  if (options.MaxNestedLevels < 1 || options.MaxNestedLevels > kMaxNestedLevelsLimit) {
    return std::unexpected(Errorf("cbor: invalid nesting limit {} (1 to {})",
                                  options.MaxNestedLevels, kMaxNestedLevelsLimit));
  }
  if (options.MaxArrayElements < 1) {
    return std::unexpected(
        Errorf("cbor: invalid array element limit {}", options.MaxArrayElements));
  }
  if (options.MaxMapPairs < 1) {
    return std::unexpected(Errorf("cbor: invalid map pair limit {}", options.MaxMapPairs));
  }
  return DecMode(options);
}

Result<Value> DecMode::Decode(std::span<const uint8_t> data) const {
  Decoder d(data, options_);
  TV_ASSIGN_OR_RETURN(Value v, d.DecodeItem(0));
  // The input 01 02 decodes to 1 and then fails here, with one byte left at offset 1.
  if (d.Pos() != data.size()) {
    return std::unexpected(Errorf("{}: {} bytes after the item at offset {}",
                                  W(ErrCBORExtraneousData), data.size() - d.Pos(), d.Pos()));
  }
  return v;
}

const EncMode& CanonicalEncMode() {
  // A function-local static is initialised once even when threads race to the first call.
  static const EncMode kMode;
  return kMode;
}

DecMode DecMode::MakeOrDie(const DecOptions& options) {
  auto m = Make(options);
  if (!m) {
    std::fprintf(stderr, "%s\n", m.error().Message().c_str());
    std::abort();
  }
  return *m;
}

const DecMode& StrictDecMode() {
  static const DecMode kMode = DecMode::MakeOrDie(DecOptions{});
  return kMode;
}

namespace {
// Both modes are built while the program initialises, before any other part runs.
[[maybe_unused]] const bool kModesBuilt = (CanonicalEncMode(), StrictDecMode(), true);
}  // namespace

Result<std::vector<uint8_t>> Canonical(const Value& v) { return CanonicalEncMode().Marshal(v); }

}  // namespace torvelin::securewire
