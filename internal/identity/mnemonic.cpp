#include "internal/identity/mnemonic.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "internal/base/hash.h"
#include "internal/base/text.h"
#include "internal/crypto/secret.h"
#include "internal/identity/mnemonic_internal.h"

namespace torvelin::identity {

namespace {

std::string_view AsText(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The NFKD form of text, built in a buffer of its final size so that no copy of the phrase is
// left behind in memory a reallocation let go. Text that is not valid UTF-8 is copied as it is.
std::string Nfkd(std::string_view text) {
  const auto* in = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto len = static_cast<utf8proc_ssize_t>(text.size());
  constexpr int kOptions = UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_DECOMPOSE;
  const utf8proc_ssize_t count =
      utf8proc_decompose(in, len, nullptr, 0, static_cast<utf8proc_option_t>(kOptions));
  if (count < 0) {
    std::string copy;
    copy.reserve(text.size());
    copy.append(text);
    return copy;
  }
  std::vector<utf8proc_int32_t> runes(static_cast<size_t>(count));
  const utf8proc_ssize_t got =
      utf8proc_decompose(in, len, runes.data(), count, static_cast<utf8proc_option_t>(kOptions));
  size_t bytes = 0;
  utf8proc_uint8_t scratch[4];
  for (utf8proc_ssize_t i = 0; i < got; ++i) {
    bytes += static_cast<size_t>(utf8proc_encode_char(runes[static_cast<size_t>(i)], scratch));
  }
  std::string out(bytes, '\0');
  auto* dst = reinterpret_cast<utf8proc_uint8_t*>(out.data());
  for (utf8proc_ssize_t i = 0; i < got; ++i) {
    dst += utf8proc_encode_char(runes[static_cast<size_t>(i)], dst);
  }
  crypto::Wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(runes.data()),
                                  runes.size() * sizeof(utf8proc_int32_t)));
  crypto::Wipe(std::span<uint8_t>(scratch));
  return out;
}

// The words of text: its runs of runes that are not white space (base::IsSpace), at most
// max + 1 of them (enough to tell that there are too many).
std::vector<std::string_view> Words(std::string_view text, size_t max) {
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < text.size()) {
    const base::DecodedRune r = base::DecodeRune(text.substr(i));
    // An invalid byte decodes as U+FFFD, which is not white space.
    if (base::IsSpace(r.Rune)) {
      if (start != std::string_view::npos) {
        words.push_back(text.substr(start, i - start));
        start = std::string_view::npos;
        if (words.size() > max) return words;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += r.Size;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

}  // namespace

std::span<const std::string_view, kBip39WordCount> Bip39EnglishWords() {
  static const std::array<std::string_view, kBip39WordCount> kWords = [] {
    std::array<std::string_view, kBip39WordCount> out{};
    std::string_view text = Bip39EnglishText();
    size_t n = 0;
    while (!text.empty() && n < kBip39WordCount) {
      const size_t end = text.find('\n');
      out[n++] = text.substr(0, end);
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    // The configure step checked the file's SHA-256; this only guards the splitting above.
    if (n != kBip39WordCount || !text.empty() || !std::is_sorted(out.begin(), out.end())) {
      std::fprintf(stderr, "identity: the compiled BIP-39 word list is malformed\n");
      std::abort();
    }
    return out;
  }();
  return kWords;
}

std::optional<uint16_t> Bip39WordIndex(std::string_view word) {
  const auto words = Bip39EnglishWords();
  const auto it = std::lower_bound(words.begin(), words.end(), word);
  if (it == words.end() || *it != word) return std::nullopt;
  return static_cast<uint16_t>(it - words.begin());
}

base::Error RecoveryMnemonicEntropy(std::string_view normalized, std::span<uint8_t, 32> out) {
  // 24 words of 11 bits: 256 bits of entropy followed by 8 bits of checksum.
  std::array<uint8_t, 33> bits{};
  size_t n = 0;
  size_t bit = 0;
  bool ok = true;
  for (std::string_view word : Words(normalized, kRecoveryPhraseWords)) {
    // The normalised text has single spaces only, so Words gives exactly its words.
    const std::optional<uint16_t> index = Bip39WordIndex(word);
    if (!index || ++n > kRecoveryPhraseWords) {
      ok = false;
      break;
    }
    for (int b = 10; b >= 0; --b, ++bit) {
      if ((*index >> b) & 1) bits[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
    }
  }
  base::Sha256Digest sum{};
  if (ok && n == kRecoveryPhraseWords) {
    sum = base::Sha256Sum(std::span<const uint8_t>(bits.data(), 32));
    ok = sum[0] == bits[32];
  } else {
    ok = false;
  }
  if (ok) std::copy_n(bits.begin(), 32, out.begin());
  crypto::Wipe(bits);
  crypto::Wipe(sum);
  if (!ok) {
    crypto::Wipe(out);
    return ErrRecoveryPhraseChecksum;
  }
  return {};
}

base::Result<std::string> NormalizeRecoveryMnemonic(std::span<const uint8_t> phrase) {
  if (phrase.empty() || phrase.size() > kMaxRecoveryPhraseBytes) {
    return std::unexpected(ErrRecoveryPhraseLength);
  }
  std::string working = Nfkd(AsText(phrase));
  crypto::ScopedWipe wipe_working(working);
  const std::vector<std::string_view> words = Words(working, kRecoveryPhraseWords);
  if (words.size() != kRecoveryPhraseWords) return std::unexpected(ErrRecoveryPhraseWordCount);
  size_t size = words.size() - 1;
  for (std::string_view w : words) size += w.size();
  // Longer than the bound: refused without building the text.
  if (size > kMaxRecoveryPhraseBytes) return std::unexpected(ErrRecoveryPhraseChecksum);
  std::string joined;
  joined.reserve(size);
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) joined.push_back(' ');
    joined.append(words[i]);
  }
  std::array<uint8_t, 32> entropy{};
  const base::Error err = RecoveryMnemonicEntropy(joined, entropy);
  crypto::Wipe(entropy);
  if (err) {
    crypto::Wipe(joined);
    return std::unexpected(err);
  }
  return joined;
}

}  // namespace torvelin::identity
