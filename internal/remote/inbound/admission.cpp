#include "internal/remote/inbound/admission.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <set>

#include "internal/remote/inbound/reasons.h"

namespace torvelin::remote::inbound {

bool RemoteAdmissionGate::Begin(base::Time now) {
  std::lock_guard lock(mu_);
  if (in_flight_ || (!retry_at_.IsZero() && now.Before(retry_at_))) return false;
  in_flight_ = true;
  return true;
}

void RemoteAdmissionGate::Finish(base::Time now, bool succeeded) {
  std::lock_guard lock(mu_);
  in_flight_ = false;
  retry_at_ = succeeded ? base::Time() : now.Add(kAdmissionBackoff);
}

base::Error CheckGenerationActivationAdmission(GenerationActivationAdmissionGate* gate,
                                               const std::vector<proto::RemoteEvent>& events) {
  if (gate == nullptr || events.empty()) return ErrGenerationActivationGateUnavailable;
  std::set<std::string> scopes;  // byte order
  for (const proto::RemoteEvent& e : events) {
    scopes.insert(e.NamespaceID.empty() ? std::string("account") : e.NamespaceID);
  }
  for (const std::string& scope : scopes) TV_TRY_ERR(gate->Check(scope));
  return {};
}

namespace {

// A reader of the first tokens of a JSON text. Every method answers false on a syntax error or the
// end of the input.
class TokenReader {
 public:
  explicit TokenReader(std::string_view s) : s_(s) {}

  void SkipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  // The next byte after white space, or 0 at the end.
  char Peek() {
    SkipSpace();
    return i_ < s_.size() ? s_[i_] : '\0';
  }
  bool Consume(char c) {
    if (Peek() != c) return false;
    ++i_;
    return true;
  }
  // A string literal, unescaped (code points above U+007F are kept as escapes' values only as far
  // as comparing with ASCII keys needs: any of them makes the key differ from an ASCII one).
  bool String(std::string* out) {
    if (!Consume('"')) return false;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') {
        out->push_back(static_cast<char>(c));
        continue;
      }
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out->push_back(e);
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          if (s_.size() - i_ < 4) return false;
          unsigned v = 0;
          for (int k = 0; k < 4; ++k) {
            const char h = s_[i_++];
            v <<= 4;
            if (h >= '0' && h <= '9')
              v |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f')
              v |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
              v |= static_cast<unsigned>(h - 'A' + 10);
            else
              return false;
          }
          // Non-ASCII code points never equal an ASCII key; keep a marker byte for them.
          out->push_back(v < 0x80 ? static_cast<char>(v) : '\x80');
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }
  // A number read as an unsigned 64-bit integer: nullopt for a syntax error, a sign, a fraction,
  // an exponent or a value out of range. The number ends at the first byte that cannot continue it.
  std::optional<uint64_t> Unsigned() {
    SkipSpace();
    const size_t start = i_;
    bool integral = true;
    if (i_ < s_.size() && s_[i_] == '-') {
      integral = false;
      ++i_;
    }
    if (i_ >= s_.size() || !IsDigit(s_[i_])) return std::nullopt;
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    }
    const size_t digits_end = i_;
    if (i_ < s_.size() && s_[i_] == '.') {
      integral = false;
      ++i_;
      if (i_ >= s_.size() || !IsDigit(s_[i_])) return std::nullopt;
      while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integral = false;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size() || !IsDigit(s_[i_])) return std::nullopt;
      while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    }
    if (!integral) return std::nullopt;
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s_.data() + start, s_.data() + digits_end, v);
    if (ec != std::errc() || end != s_.data() + digits_end) return std::nullopt;
    return v;
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::pair<std::string_view, bool> TerminalEnvelopeReason(std::string_view envelope) {
  constexpr std::pair<std::string_view, bool> kMalformed{kReasonMalformedEnvelope, true};
  TokenReader r(envelope);
  if (!r.Consume('{')) return kMalformed;
  const char next = r.Peek();
  if (next == '\0' || next == '}' || next == ']') return kMalformed;
  std::string key;
  if (!r.String(&key)) return kMalformed;
  if (key != "v" && key != "version") return {"", false};
  if (!r.Consume(':')) return kMalformed;
  const std::optional<uint64_t> version = r.Unsigned();
  if (!version) return kMalformed;
  if (*version <= 1) return {kReasonEnvelopeVersionBelowMinimum, true};
  return {"", false};
}

std::pair<proto::RemoteInboundAckV2, bool> TerminalPreAdmissionAck(
    const proto::RemoteInboundDeliveryV2& delivery) {
  if (delivery.Events.empty()) return {{}, false};
  proto::RemoteInboundAckV2 ack;
  for (size_t i = 0; i < delivery.Events.size(); ++i) {
    const auto [reason, terminal] = TerminalEnvelopeReason(delivery.Events[i].Bytes.Bytes);
    if (!terminal) return {{}, false};
    ack.Outcomes.push_back({static_cast<uint32_t>(i), std::string(proto::kDispositionQuarantined),
                            std::string(reason)});
  }
  ack.DeliveryID = delivery.DeliveryID;
  ack.NextCursor = delivery.Cursor;
  return {std::move(ack), true};
}

bool RemoteEnvelopeV2CutoverRequired(const base::Context& ctx, const std::string& identity_root,
                                     remote::bridge::VerifiedRosterProvider* rosters) {
  if (rosters != nullptr && rosters->Current(ctx, "account", "")) return true;
  std::error_code ec;
  std::filesystem::directory_iterator it(std::filesystem::path(identity_root) / "account", ec);
  if (!ec) {
    // The lock files of the account folder's writers are no identity state: the daemon's own
    // start-up takes the genesis lock (creating the folder) before this decision, on every home.
    static const std::set<std::string, std::less<>> kLockNames = {
        ".existing-genesis.lock", ".device-transition.lock", ".roster-renewal.lock"};
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (kLockNames.count(it->path().filename().string()) == 0) return true;
    }
    return static_cast<bool>(ec);
  }
  if (ec != std::errc::no_such_file_or_directory) return true;
  struct stat st{};
  if (::lstat(identity_root.c_str(), &st) != 0) return errno != ENOENT;
  return !S_ISDIR(st.st_mode);
}

}  // namespace torvelin::remote::inbound
