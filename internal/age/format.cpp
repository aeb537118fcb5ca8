/*
 * Writes and parses the age header and derives the keys and nonces of the payload. ReadHeader
 * pulls lines through LineSource, which keeps the raw bytes, and returns the stanzas together with
 * the exact text the MAC covers and whatever was read beyond the header. The MAC can be checked
 * only once an identity has unwrapped the file key from the stanzas, so VerifyHeaderMAC is a
 * separate, later call and the parsed fields are unauthenticated until it succeeds.
 */
#include "internal/age/format.h"

#include "internal/age/errors.h"
#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/crypto/kdf.h"
#include "internal/securewire/errors.h"

namespace torvelin::age {

namespace {

constexpr size_t kColumns = 64;
constexpr size_t kMacB64Len = 43;  // 32 bytes, unpadded

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

bool IsVChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u >= 33 && u <= 126;
}

base::Error Malformed(std::string_view reason) {
  return base::Errorf("{}: {}", base::W(ErrMalformedHeader), reason);
}

std::array<uint8_t, 32> HeaderMAC(const FileKey& file_key, std::string_view mac_input) {
  const crypto::SecretArray<32> key = crypto::HkdfSha256(file_key, {}, "header");
  return base::HmacSha256(
      key, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(mac_input.data()),
                                    mac_input.size()));
}

// Hands out the header's lines from a reader, keeping every byte read (the MAC covers them) and
// refusing to hold more than the bound.
class LineSource {
 public:
  LineSource(platform::Reader& src, size_t max_bytes) : src_(src), max_bytes_(max_bytes) {}

  // The next line without its line feed.
  base::Result<std::string_view> Next() {
    for (;;) {
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        // Payload bytes read ahead do not count against the bound, only the end of the line does:
        // with a bound of 100, a line feed at index 99 passes and one at index 100 is refused.
        if (nl + 1 > max_bytes_) return std::unexpected(TooLarge());
        std::string_view line(buf_.data() + pos_, nl - pos_);
        line_start_ = pos_;
        pos_ = nl + 1;
        // The view points into buf_, which the next call may reallocate, so callers must copy what
        // they keep.
        return line;
      }
      if (buf_.size() > max_bytes_) return std::unexpected(TooLarge());
      // Leaves room for one byte past the bound; without it a full buffer would ask for zero bytes
      // and the header would be reported as truncated instead of too large.
      size_t want = std::min<size_t>(4096, max_bytes_ + 1 - buf_.size());
      size_t old = buf_.size();
      buf_.resize(old + want);
      auto n = src_.Read(std::span<char>(buf_.data() + old, want));
      if (!n) {
        buf_.resize(old);
        return std::unexpected(n.error());
      }
      buf_.resize(old + *n);
      if (*n == 0) {
        return std::unexpected(base::Errorf("{}: header ends early", base::W(ErrTruncated)));
      }
    }
  }

  size_t LineStart() const { return line_start_; }
  const std::string& Bytes() const { return buf_; }
  size_t Consumed() const { return pos_; }

 private:
  base::Error TooLarge() const {
    return base::Errorf("age: header larger than {} bytes: {}", max_bytes_,
                        base::W(securewire::ErrResourceLimitExceeded));
  }

  platform::Reader& src_;
  size_t max_bytes_;
  std::string buf_;
  size_t pos_ = 0;
  size_t line_start_ = 0;
};

base::Result<std::vector<uint8_t>> DecodeCanonical(std::string_view b64) {
  auto decoded = base::Base64Decode(b64, base::Base64Kind::kRawStd, /*strict=*/true);
  // Replaces the decoder's error so that callers can test for ErrMalformedHeader.
  if (!decoded) return std::unexpected(Malformed("invalid base64"));
  return decoded;
}

}  // namespace

std::string MarshalHeader(std::span<const Stanza> stanzas, const FileKey& file_key) {
  std::string out(kVersionLine);
  out += '\n';
  for (const Stanza& s : stanzas) {
    out += "-> ";
    out += s.Type;
    for (const std::string& a : s.Args) {
      out += ' ';
      out += a;
    }
    out += '\n';
    std::string b64 = base::Base64RawStdEncode(s.Body);
    size_t i = 0;
    // A body of 48 bytes encodes to 64 characters and gives one full line plus an empty one; 32
    // bytes give 43 characters and a single short line. ReadHeader relies on that short line to
    // find the end of the body.
    for (; b64.size() - i >= kColumns; i += kColumns) {
      out.append(b64, i, kColumns);
      out += '\n';
    }
    out.append(b64, i);  // the short last line, empty when the body fills whole lines
    out += '\n';
  }
  out += "---";
  // The MAC is taken while out ends in the three dashes; the space and the MAC itself stay outside
  // it.
  std::array<uint8_t, 32> mac = HeaderMAC(file_key, out);
  out += ' ';
  out += base::Base64RawStdEncode(mac);
  out += '\n';
  return out;
}

base::Result<ParsedHeader> ReadHeader(platform::Reader& src, size_t max_bytes) {
  LineSource lines(src, max_bytes);
  ParsedHeader h;
  TV_ASSIGN_OR_RETURN(std::string_view first, lines.Next());
  if (first != kVersionLine) return std::unexpected(Malformed("unexpected version line"));

  for (;;) {
    TV_ASSIGN_OR_RETURN(std::string_view line, lines.Next());
    if (line.starts_with("---")) {
      if (line.size() != 4 + kMacB64Len || line[3] != ' ') {
        return std::unexpected(Malformed("invalid MAC line"));
      }
      TV_ASSIGN_OR_RETURN(std::vector<uint8_t> mac, DecodeCanonical(line.substr(4)));
      if (mac.size() != h.Mac.size()) return std::unexpected(Malformed("invalid MAC line"));
      std::copy(mac.begin(), mac.end(), h.Mac.begin());
      // Cut from the raw bytes rather than rebuilt from the stanzas, so the MAC is checked over
      // what was actually received.
      h.MacInput = lines.Bytes().substr(0, lines.LineStart() + 3);
      h.Rest = lines.Bytes().substr(lines.Consumed());
      return h;
    }
    if (!line.starts_with("-> ")) return std::unexpected(Malformed("unexpected line"));

    Stanza s;
    std::string_view args = line.substr(3);
    for (;;) {
      // A doubled or trailing space yields an empty arg and is refused; "X25519 abc" gives Type
      // X25519 and one entry in Args.
      size_t sp = args.find(' ');
      std::string_view arg = args.substr(0, sp);
      if (arg.empty()) return std::unexpected(Malformed("empty stanza argument"));
      for (char c : arg) {
        if (!IsVChar(c)) return std::unexpected(Malformed("invalid stanza argument"));
      }
      if (s.Type.empty()) {
        s.Type = std::string(arg);
      } else {
        s.Args.emplace_back(arg);
      }
      if (sp == std::string_view::npos) break;
      args = args.substr(sp + 1);
    }

    std::string body;
    for (;;) {
      TV_ASSIGN_OR_RETURN(std::string_view body_line, lines.Next());
      if (body_line.size() > kColumns) return std::unexpected(Malformed("body line too long"));
      for (char c : body_line) {
        if (!IsBase64Char(c)) return std::unexpected(Malformed("invalid body line"));
      }
      body += body_line;
      // A body of exactly 64 characters needs an empty line after it; if that is missing, the next
      // stanza or MAC line is read as body and refused.
      if (body_line.size() < kColumns) break;
    }
    TV_ASSIGN_OR_RETURN(s.Body, DecodeCanonical(body));
    h.Stanzas.push_back(std::move(s));
  }
}

bool VerifyHeaderMAC(const ParsedHeader& header, const FileKey& file_key) {
  std::array<uint8_t, 32> want = HeaderMAC(file_key, header.MacInput);
  return base::ConstantTimeEqual(want, header.Mac);
}

crypto::SecretArray<32> PayloadKey(const FileKey& file_key,
                                   std::span<const uint8_t, kPayloadNonceBytes> nonce) {
  return crypto::HkdfSha256(file_key, nonce, "payload");
}

std::array<uint8_t, crypto::kChaChaNonceBytes> ChunkNonce(uint64_t counter, bool last) {
  std::array<uint8_t, crypto::kChaChaNonceBytes> n{};
  // The counter fills bytes 3 to 10, big-endian, and the first three stay zero: 258 sets byte 9 to
  // 1 and byte 10 to 2.
  for (int i = 0; i < 8; ++i) n[10 - i] = static_cast<uint8_t>(counter >> (8 * i));
  n[11] = last ? 1 : 0;
  return n;
}

}  // namespace torvelin::age
