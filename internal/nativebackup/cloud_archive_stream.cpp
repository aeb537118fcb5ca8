// The version 2 writer and the readers of both versions. Every length read from the input is
// checked against its bound before anything is allocated for it, so a reader never holds more
// than one chunk, a header of 64 KiB or a final record of 4 KiB.

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/crypto/aead.h"
#include "internal/crypto/kdf.h"
#include "internal/nativebackup/cloud_archive.h"
#include "internal/nativebackup/cloud_archive_internal.h"
#include "internal/nativebackup/errors.h"
#include "internal/securewire/cbor_record.h"
#include "internal/targz/gzip.h"

namespace torvelin::nativebackup {

using base::Error;
using base::Errorf;
using base::Result;
using base::W;

namespace {

// Seals a payload into a version 2 archive and opens archives of either version.
// CloudEncryptWriter gathers written bytes into 1 MiB pieces and seals each one; Close must follow
// the last Write, since it adds the end marker and the final record. For reading,
// NewCloudDecryptReaderAny peeks at the magic, puts it back with PrefixedReader and builds the
// matching reader, which opens one chunk at a time into a ChunkBuffer. Plaintext is handed out
// before the archive's end has been seen, so a caller must read until 0 and then ask
// VerifyComplete.
constexpr std::uint64_t kLastChunkNumber = std::numeric_limits<std::uint64_t>::max();

std::string_view Text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Most significant byte first, whatever the machine's own order: a full sealed chunk of 1,048,592
// bytes is written as 00 10 00 10 in hex.
void PutU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Each byte is widened before it is shifted; otherwise it would be promoted to a signed int, and a
// first byte of 0x80 or more would be shifted into the sign bit.
std::uint32_t GetU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

// Fills buf from r: ErrCloudEndOfData when the input ends before the first byte,
// targz::ErrUnexpectedEOF when it ends after some.
Error ReadFull(platform::Reader& r, std::span<std::uint8_t> buf) {
  size_t got = 0;
  // A reader may return fewer bytes than asked for, so the loop goes on until buf is full. An
  // empty buf succeeds without touching the input.
  while (got < buf.size()) {
    TV_ASSIGN_OR_RETURN_ERR(
        size_t n,
        r.Read(std::span<char>(reinterpret_cast<char*>(buf.data()) + got, buf.size() - got)));
    if (n == 0) return got == 0 ? ErrCloudEndOfData : targz::ErrUnexpectedEOF;
    got += n;
  }
  return {};
}

// An input that stops just before a length yields ErrCloudEndOfData. The decrypt readers pass that
// on as a failure, so a file cut between two chunks is not taken for a finished one.
Result<std::uint32_t> ReadU32(platform::Reader& r) {
  std::array<std::uint8_t, 4> b;
  TV_TRY(ReadFull(r, b));
  return GetU32(b.data());
}

// Whether the input has ended: one more byte is asked for, and only "no byte, end of data" is
// the answer that counts.
bool AtEnd(platform::Reader& r) {
  char c;
  auto n = r.Read(std::span<char>(&c, 1));
  return n && *n == 0;
}

// The magic, read again by the chosen reader, in front of the rest of the input.
class PrefixedReader final : public platform::Reader {
 public:
  // Keeps a reference to rest, which must outlive this object; the prefix is owned.
  PrefixedReader(std::string prefix, platform::Reader& rest)
      : prefix_(std::move(prefix)), rest_(rest) {}
  Result<size_t> Read(std::span<char> buf) override {
    // A read never spans the prefix and the rest: with 31 bytes of prefix, a request for 100
    // returns 31 and the next call goes to rest_. Callers that need an exact count use ReadFull.
    if (pos_ < prefix_.size()) {
      const size_t n = std::min(buf.size(), prefix_.size() - pos_);
      std::memcpy(buf.data(), prefix_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    return rest_.Read(buf);
  }

 private:
  std::string prefix_;
  size_t pos_ = 0;
  platform::Reader& rest_;
};

// The decrypted chunk being read, shared by both readers.
class ChunkBuffer {
 public:
  // True before the first chunk, after the last byte was copied and after a chunk that failed to
  // open, so the readers' loops can treat all three alike.
  bool Empty() const { return pos_ == plain_.size(); }
  size_t CopyTo(std::span<char> buf) {
    const size_t n = std::min(buf.size(), plain_.size() - pos_);
    std::memcpy(buf.data(), plain_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // Reads a sealed chunk of length bytes and opens it into the buffer; false when it does not
  // authenticate.
  Result<bool> ReadAndOpen(platform::Reader& in, std::uint32_t length,
                           std::span<const std::uint8_t, 32> key, const CloudNonce& nonce,
                           std::span<const std::uint8_t> aad) {
    // Both vectors are reused from chunk to chunk. length must be at least the tag size, or the
    // subtraction below would wrap round; the callers check their minimum of 16 first.
    sealed_.resize(length);
    TV_TRY(ReadFull(in, sealed_));
    plain_.resize(length - crypto::kAeadTagBytes);
    // Marks the buffer as used up before the cipher runs, so if authentication fails, whatever is
    // in plain_ cannot be copied out. Only a successful open moves the position back to 0.
    pos_ = plain_.size();
    if (!crypto::AesGcmOpen(key, nonce, sealed_, aad, plain_)) return false;
    pos_ = 0;
    return true;
  }
  // The whole opened piece, regardless of how much CopyTo has handed out. The view holds only
  // until the next ReadAndOpen.
  std::span<const std::uint8_t> Plain() const { return plain_; }

 private:
  std::vector<std::uint8_t> sealed_;
  std::vector<std::uint8_t> plain_;
  size_t pos_ = 0;
};

// Adds n plaintext bytes to total unless that passes the limit.
bool AddPlain(std::uint64_t& total, std::uint64_t n, const CloudDecryptLimits& limits) {
  // A negative limit counts as 0. Comparing n with max first keeps max - n from wrapping: with a
  // limit of 100 and a total of 90, n = 15 is refused because 90 > 85, and total stays 90.
  const auto max = static_cast<std::uint64_t>(std::max<std::int64_t>(limits.MaxPlainBytes, 0));
  if (n > max || total > max - n) return false;
  total += n;
  return true;
}

// The cipher's own refusal, after the wrapping texts of the readers.
const Error ErrMessageAuthentication = base::NewError("cipher: message authentication failed");

// A reader that keeps its first failure: every later Read returns it, so nothing of a chunk that
// was opened but refused (over the plaintext bound) is ever handed out.
class StickyPlainReader : public CloudPlainReader {
 public:
  Result<size_t> Read(std::span<char> buf) final {
    if (err_) return std::unexpected(err_);
    auto n = Next(buf);
    if (!n) err_ = n.error();
    return n;
  }

 protected:
  // Supplies the next plaintext bytes, or 0 at the end. It is not called again after a failure, so
  // an implementation may return an error with its state half advanced.
  virtual Result<size_t> Next(std::span<char> buf) = 0;

 private:
  Error err_;
};

// Reads version 2 chunks in order, keeping a running count, length and hash of the plaintext to
// compare with the sealed final record. The key is held by value, but the input is a reference and
// must outlive the reader.
class CloudDecryptReaderV2 final : public StickyPlainReader {
 public:
  CloudDecryptReaderV2(platform::Reader& in, const CloudDecryptLimits& limits,
                       const crypto::SecretArray<32>& key, const base::Sha256Digest& header_hash)
      : in_(in), limits_(limits), key_(key), header_hash_(header_hash) {}

  // Becomes true only through Next meeting the end marker. A caller that stops as soon as it has
  // the bytes it wants gets ErrCloudArchiveIncomplete even for an intact archive.
  Error VerifyComplete() const override {
    return ended_ && verified_ ? Error() : ErrCloudArchiveIncomplete;
  }

 private:
  Result<size_t> Next(std::span<char> buf) override {
    while (true) {
      // A freshly opened chunk is handed out here on the next turn of the loop, in as many pieces
      // as the caller's buffer requires; the input is read again only once it is used up.
      if (!chunk_.Empty()) return chunk_.CopyTo(buf);
      if (ended_) return 0;
      // Checked before the next length is read. It bounds the work on a stream of very small
      // chunks, which would add little to the plaintext total.
      if (next_ >= limits_.MaxChunks) return std::unexpected(ErrCloudChunkLimit);
      TV_ASSIGN_OR_RETURN(std::uint32_t length, ReadU32(in_));
      if (length == 0) {
        // ended_ is set only after the final record has passed every check; a failure there is
        // kept by StickyPlainReader and returned from then on.
        TV_TRY(ReadFinal());
        ended_ = true;
        return 0;
      }
      if (length < kMinSealedChunkBytes || length > kMaxSealedChunkBytes) {
        return std::unexpected(ErrInvalidEncryptedChunkLength);
      }
      // The highest number is never used for sealing, which keeps the counter from wrapping to 0
      // and repeating a nonce under the same key.
      if (next_ == kLastChunkNumber) return std::unexpected(ErrNonceExhausted);
      TV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> aad, AadFor(kChunkLabel, next_, header_hash_));
      // Nonce and additional data come from the reader's own counter, not from the file. If chunks
      // 3 and 4 were swapped, the one found in place 3 would be opened as number 3 and fail.
      TV_ASSIGN_OR_RETURN(bool opened, chunk_.ReadAndOpen(in_, length, key_, NonceFor(next_), aad));
      if (!opened) {
        return std::unexpected(
            Errorf("nativebackup: authenticate cloud chunk: {}", W(ErrMessageAuthentication)));
      }
      // The chunk is already in the buffer at this point; returning an error makes
      // StickyPlainReader withhold it.
      if (!AddPlain(total_, chunk_.Plain().size(), limits_)) {
        return std::unexpected(ErrCloudPlaintextLimit);
      }
      plain_hash_.Update(Text(chunk_.Plain()));
      // Counts opened chunks, so after the last of them it is both the chunk count and the nonce
      // number of the final record.
      ++next_;
    }
  }

  Error ReadFinal() {
    if (next_ == kLastChunkNumber) return ErrNonceExhausted;
    TV_ASSIGN_OR_RETURN_ERR(std::uint32_t length, ReadU32(in_));
    if (length < kMinFinalRecordBytes || length > kMaxFinalRecordBytes) {
      return ErrInvalidFinalRecordLength;
    }
    TV_ASSIGN_OR_RETURN_ERR(std::vector<std::uint8_t> aad,
                            AadFor(kFinalLabel, next_, header_hash_));
    // A buffer of its own: opened into chunk_, the record's CBOR bytes would look like unread
    // payload to the loop in Next.
    ChunkBuffer record;
    TV_ASSIGN_OR_RETURN_ERR(bool opened,
                            record.ReadAndOpen(in_, length, key_, NonceFor(next_), aad));
    if (!opened) {
      return Errorf("nativebackup: authenticate final record: {}", W(ErrMessageAuthentication));
    }
    CloudFinalV2 final_record;
    TV_TRY_ERR(securewire::Unmarshal(CloudCborDecMode(), record.Plain(), &final_record));
    const base::Sha256Digest digest = plain_hash_.Finish();
    // All three must agree with what was actually read. A payload of 2.5 MiB, for instance, was
    // written as 3 chunks and 2,621,440 bytes.
    if (final_record.ChunkCount != next_ || final_record.PlainBytes != total_ ||
        final_record.PlainSHA256 != digest) {
      return ErrCloudFinalRecordMismatch;
    }
    // Next reads nothing after the final record, so bytes appended to the file would go unnoticed
    // without this check. verified_ is set last, once nothing more can fail.
    if (!AtEnd(in_)) return ErrTrailingCloudArchiveData;
    verified_ = true;
    return {};
  }

  platform::Reader& in_;
  const CloudDecryptLimits limits_;
  const crypto::SecretArray<32> key_;
  const base::Sha256Digest header_hash_;
  std::uint64_t next_ = 0;
  std::uint64_t total_ = 0;
  base::Sha256 plain_hash_;
  ChunkBuffer chunk_;
  bool ended_ = false;
  bool verified_ = false;
};

// Same loop as the version 2 reader, but without a hash or a final record: a zero length followed
// directly by the end of the input is what marks completion.
class CloudDecryptReaderV1 final : public StickyPlainReader {
 public:
  CloudDecryptReaderV1(platform::Reader& in, const CloudDecryptLimits& limits,
                       const crypto::SecretArray<32>& key, std::vector<std::uint8_t> header,
                       std::array<std::uint8_t, 4> nonce_prefix)
      : in_(in),
        limits_(limits),
        key_(key),
        header_(std::move(header)),
        nonce_prefix_(nonce_prefix) {}

  Error VerifyComplete() const override {
    return finished_ ? Error() : ErrV1CloudArchiveIncomplete;
  }

 private:
  Result<size_t> Next(std::span<char> buf) override {
    while (true) {
      if (!chunk_.Empty()) return chunk_.CopyTo(buf);
      if (finished_) return 0;
      if (next_ >= limits_.MaxChunks) return std::unexpected(ErrV1CloudChunkLimit);
      TV_ASSIGN_OR_RETURN(std::uint32_t length, ReadU32(in_));
      if (length == 0) {
        // AtEnd also answers false when the read itself fails, so an input error at this point is
        // reported as trailing data.
        if (!AtEnd(in_)) return std::unexpected(ErrTrailingV1CloudArchiveData);
        finished_ = true;
        return 0;
      }
      if (length < kMinSealedChunkBytes || length > kMaxSealedChunkBytes) {
        return std::unexpected(ErrInvalidV1EncryptedChunkLength);
      }
      CloudNonce nonce = NonceFor(next_);
      // NonceFor leaves the first four bytes zero, and the header's prefix replaces them: prefix
      // a1 b2 c3 d4 and chunk 5 give a1 b2 c3 d4, seven zero bytes and 05.
      std::copy(nonce_prefix_.begin(), nonce_prefix_.end(), nonce.begin());
      TV_ASSIGN_OR_RETURN(bool opened, chunk_.ReadAndOpen(in_, length, key_, nonce, header_));
      if (!opened) {
        return std::unexpected(
            Errorf("nativebackup: authenticate v1 cloud chunk: {}", W(ErrMessageAuthentication)));
      }
      if (!AddPlain(total_, chunk_.Plain().size(), limits_)) {
        return std::unexpected(ErrV1CloudPlaintextLimit);
      }
      ++next_;
    }
  }

  platform::Reader& in_;
  const CloudDecryptLimits limits_;
  const crypto::SecretArray<32> key_;
  // The header exactly as read, not re-encoded: it is the additional data of each chunk, so one
  // differing byte, even a space, makes them all fail.
  const std::vector<std::uint8_t> header_;
  const std::array<std::uint8_t, 4> nonce_prefix_;
  std::uint64_t next_ = 0;
  std::uint64_t total_ = 0;
  ChunkBuffer chunk_;
  bool finished_ = false;
};

// The magic, then a header length within 1..kMaxCloudHeaderBytes and the header's bytes.
Result<std::vector<std::uint8_t>> ReadMagicAndHeader(platform::Reader& in, std::string_view magic,
                                                     const Error& bad_magic,
                                                     const Error& bad_length) {
  std::array<std::uint8_t, kCloudMagicBytes> got;
  TV_TRY(ReadFull(in, got));
  // The two magics have equal length, so a fixed 31 bytes serves both. The caller names the
  // errors, which lets each version report its own.
  if (Text(got) != magic) return std::unexpected(bad_magic);
  TV_ASSIGN_OR_RETURN(std::uint32_t length, ReadU32(in));
  if (length == 0 || length > kMaxCloudHeaderBytes) return std::unexpected(bad_length);
  std::vector<std::uint8_t> header(length);
  TV_TRY(ReadFull(in, header));
  return header;
}

}  // namespace

Result<crypto::SecretArray<32>> DeriveArchiveKey(std::span<const std::uint8_t, 32> master,
                                                 std::span<const std::uint8_t, 32> salt,
                                                 const CloudKeyID& master_key_id) {
  // Writer and reader must produce identical info bytes, hence the canonical encoding. A mismatch
  // gives no error here, only another key, and shows later as a failed authentication of the first
  // sealed record.
  TV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> info,
                      securewire::Canonical(std::tuple{kArchiveKeyLabel, master_key_id}));
  return crypto::HkdfSha256(master, salt, info);
}

Result<std::vector<std::uint8_t>> AadFor(std::string_view label, std::uint64_t chunk,
                                         const base::Sha256Digest& header_hash) {
  // The label separates chunks from the final record, which share the archive key, and the header
  // hash ties both to this archive's header. Changing the order or types of these values makes
  // existing archives unreadable.
  return securewire::Canonical(std::tuple{label, header_hash, chunk});
}

CloudNonce NonceFor(std::uint64_t chunk) {
  CloudNonce nonce{};
  // The number fills bytes 4 to 11, highest byte first: chunk 258 puts 1 in byte 10 and 2 in byte
  // 11.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(chunk >> (56 - 8 * i));
  return nonce;
}

Error ValidateHeader(const CloudArchiveHeaderV2& h, const CloudClockCheck& clock) {
  // The chunk size has a single accepted value, which lets the readers bound every chunk length by
  // constants instead of by a number from the file.
  if (h.Version != kCloudArchiveVersion || h.Algorithm != kCloudArchiveAlgorithm ||
      crypto::IsAllZero(h.ArchiveSalt) || crypto::IsAllZero(h.MasterKeyID) ||
      h.ChunkSize != kCloudChunkBytes) {
    return ErrInvalidCloudArchiveHeader;
  }
  if (h.CreatedAtUnix <= 0) return ErrInvalidCloudArchiveTimestamp;
  if (h.CreatedAtUnix > clock.NowUnix + kMaxCloudClockSkewSeconds) {
    // Without a logger, a time too far ahead is an error; with one, it is logged and the header
    // accepted.
    if (clock.LogFuture == nullptr) return ErrInvalidCloudArchiveTimestamp;
    clock.LogFuture->Warn("cloud archive created ahead of the clock",
                          {{"keyId", base::HexEncode(h.MasterKeyID)},
                           {"createdAtUnix", h.CreatedAtUnix},
                           {"nowUnix", clock.NowUnix}});
  }
  return {};
}

// ---- Writer -------------------------------------------------------------------------------------

CloudEncryptWriter::CloudEncryptWriter(platform::Writer& out, const crypto::SecretArray<32>& key,
                                       const base::Sha256Digest& header_hash)
    : out_(out), key_(key), header_hash_(header_hash) {
  // Room for a full piece from the start: Write never lets the buffer exceed this size, so it does
  // not grow and leave copies of plaintext in freed memory.
  buf_.reserve(kCloudChunkBytes);
}

Result<std::unique_ptr<CloudEncryptWriter>> CloudEncryptWriter::New(
    platform::Writer& out, const CloudBackupKeyRecordV2& key, std::int64_t now_unix) {
  CloudArchiveHeaderV2 header;
  // A fresh salt gives each archive its own key, which is what allows the chunk nonces to start at
  // 0 again in every archive under the same master key.
  TV_TRY(base::RandomFill(header.ArchiveSalt));
  if (crypto::IsAllZero(header.ArchiveSalt)) return std::unexpected(ErrRandomArchiveSaltZero);
  header.Version = kCloudArchiveVersion;
  header.Algorithm = kCloudArchiveAlgorithm;
  header.MasterKeyID = key.KeyID;
  header.ChunkSize = kCloudChunkBytes;
  header.CreatedAtUnix = now_unix;
  // A time the readers would have to take on trust is not written.
  TV_TRY(ValidateHeader(header, CloudClockCheck{now_unix, nullptr}));
  TV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> encoded, securewire::Canonical(header));
  if (encoded.size() > kMaxCloudHeaderBytes) return std::unexpected(ErrHeaderTooLarge);
  TV_ASSIGN_OR_RETURN(crypto::SecretArray<32> archive_key,
                      DeriveArchiveKey(key.Key, header.ArchiveSalt, key.KeyID));
  std::array<std::uint8_t, 4> length;
  PutU32(length.data(), static_cast<std::uint32_t>(encoded.size()));
  // The first output happens here, after everything that can be refused has been checked. If one
  // of these writes fails, no writer is returned and out may hold part of the header; discarding
  // it is up to the caller.
  TV_TRY(out.Write(kCloudMagicV2));
  TV_TRY(out.Write(Text(length)));
  TV_TRY(out.Write(Text(encoded)));
  // Plain new, because std::make_unique cannot reach the private constructor. The hash is taken
  // over the same bytes that were just written, as the reader will hash what it reads.
  return std::unique_ptr<CloudEncryptWriter>(
      new CloudEncryptWriter(out, archive_key, base::Sha256Sum(std::span(encoded))));
}

Error CloudEncryptWriter::Write(std::string_view data) {
  if (closed_) return ErrArchiveWriterClosed;
  while (!data.empty()) {
    // Takes only what still fits. With 1,048,000 bytes buffered and 1,000 coming in, 576 complete
    // the piece, Flush seals it, and the other 424 start the next one.
    const size_t n = std::min<size_t>(data.size(), kCloudChunkBytes - buf_.size());
    if (total_ > std::numeric_limits<std::uint64_t>::max() - n) return ErrPlaintextSizeOverflow;
    total_ += n;
    plain_hash_.Update(data.substr(0, n));
    buf_.insert(buf_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    data.remove_prefix(n);
    // A full piece is sealed at once, so between calls the buffer always has room unless a Flush
    // failed.
    if (buf_.size() == kCloudChunkBytes) TV_TRY_ERR(Flush());
  }
  return {};
}

Error CloudEncryptWriter::Flush() {
  if (chunk_ == kLastChunkNumber) return ErrNonceExhausted;
  TV_ASSIGN_OR_RETURN_ERR(std::vector<std::uint8_t> aad, AadFor(kChunkLabel, chunk_, header_hash_));
  TV_ASSIGN_OR_RETURN_ERR(std::vector<std::uint8_t> sealed,
                          crypto::AesGcmSeal(key_, NonceFor(chunk_), buf_, aad));
  std::array<std::uint8_t, 4> length;
  PutU32(length.data(), static_cast<std::uint32_t>(sealed.size()));
  TV_TRY_ERR(out_.Write(Text(length)));
  TV_TRY_ERR(out_.Write(Text(sealed)));
  // Advanced only after both writes succeeded, so it equals the number of chunks written, which
  // Close puts into the final record.
  ++chunk_;
  // clear() alone would leave the plaintext in the buffer's memory, so it is overwritten first.
  crypto::Wipe(buf_);
  buf_.clear();
  return {};
}

Error CloudEncryptWriter::Close() {
  if (closed_) return {};
  // Set before the work, so a Close that failed part-way is not started again. Only the first
  // call's result tells whether the archive is complete.
  closed_ = true;
  // Nothing is sealed when the payload ended on a piece boundary: exactly 2 MiB gives two chunks,
  // and an empty payload gives none.
  if (!buf_.empty()) TV_TRY_ERR(Flush());
  if (chunk_ == kLastChunkNumber) return ErrNonceExhausted;
  // The explicit length is needed because a string_view built from the literal alone would stop at
  // its first zero byte and be empty.
  TV_TRY_ERR(out_.Write(std::string_view("\0\0\0\0", 4)));
  const CloudFinalV2 record{chunk_, total_, plain_hash_.Finish()};
  TV_ASSIGN_OR_RETURN_ERR(std::vector<std::uint8_t> encoded, securewire::Canonical(record));
  TV_ASSIGN_OR_RETURN_ERR(std::vector<std::uint8_t> aad, AadFor(kFinalLabel, chunk_, header_hash_));
  // chunk_ is the first number no chunk has used: after chunks 0, 1 and 2 the final record takes
  // nonce 3, so no nonce repeats under the archive key.
  TV_ASSIGN_OR_RETURN_ERR(std::vector<std::uint8_t> sealed,
                          crypto::AesGcmSeal(key_, NonceFor(chunk_), encoded, aad));
  std::array<std::uint8_t, 4> length;
  PutU32(length.data(), static_cast<std::uint32_t>(sealed.size()));
  TV_TRY_ERR(out_.Write(Text(length)));
  return out_.Write(Text(sealed));
}

// ---- Readers ------------------------------------------------------------------------------------

Result<std::pair<std::unique_ptr<CloudPlainReader>, CloudArchiveHeaderV2>> NewCloudDecryptReader(
    platform::Reader& in, const CloudDecryptLimits& limits, const CloudBackupKeyRingV2& ring,
    const CloudClockCheck& clock) {
  TV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> bytes,
                      ReadMagicAndHeader(in, kCloudMagicV2, ErrUnsupportedCloudArchive,
                                         ErrInvalidCloudHeaderLength));
  CloudArchiveHeaderV2 header;
  TV_TRY(securewire::Unmarshal(CloudCborDecMode(), bytes, &header));
  TV_TRY(ValidateHeader(header, clock));
  // The key is looked up by the identifier in the header, not taken as the ring's current one, so
  // older archives open as long as their key is still in the ring.
  TV_ASSIGN_OR_RETURN(CloudBackupKeyRecordV2 master, KeyByID(ring, header.MasterKeyID));
  TV_ASSIGN_OR_RETURN(crypto::SecretArray<32> key,
                      DeriveArchiveKey(master.Key, header.ArchiveSalt, header.MasterKeyID));
  std::unique_ptr<CloudPlainReader> reader = std::make_unique<CloudDecryptReaderV2>(
      in, limits, key, base::Sha256Sum(std::span<const std::uint8_t>(bytes)));
  return std::pair{std::move(reader), std::move(header)};
}

Result<std::pair<std::unique_ptr<CloudPlainReader>, CloudArchiveHeaderV1>> NewCloudDecryptReaderV1(
    platform::Reader& in, const CloudDecryptLimits& limits, const CloudBackupKeyRingV2& ring) {
  TV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> bytes,
                      ReadMagicAndHeader(in, kCloudMagicV1, ErrInvalidV1CloudArchiveMagic,
                                         ErrInvalidV1CloudHeaderLength));
  CloudArchiveHeaderV1 header;
  base::JsonReadOptions options;
  options.RejectUnknownFields = true;
  options.AllowTrailingData = true;  // what follows is judged below
  const std::string_view text = Text(bytes);
  auto first = base::json_internal::CheckForDecode(text, options);
  // When the check fails there is no value to decode, and its error is returned below before first
  // is dereferenced again.
  Error err = first ? base::DecodeJson(*first, &header, options) : first.error();
  if (err) return std::unexpected(Errorf("nativebackup: decode v1 cloud header: {}", W(err)));
  // What follows the JSON value, found from where the checked part ends within text. Only white
  // space is accepted there.
  const std::string_view rest =
      text.substr(static_cast<size_t>(first->data() - text.data()) + first->size());
  const bool only_space = rest.find_first_not_of(" \t\r\n") == std::string_view::npos;
  if (!only_space || header.Version != 1 || header.Algorithm != kCloudArchiveV1Algorithm ||
      header.ChunkSize != kCloudChunkBytes || header.NoncePrefix.size() != 4 ||
      header.KeyID.empty()) {
    return std::unexpected(ErrInvalidV1CloudHeader);
  }
  // Version 1 names its key by a legacy identifier that has to be computed for each key in the
  // ring. The loop does not stop at a match, because a second one would leave the choice of key
  // open and is refused.
  const CloudBackupKeyRecordV2* match = nullptr;
  for (const CloudBackupKeyRecordV2& r : ring.Keys) {
    if (LegacyKeyID(r.Key) != header.KeyID) continue;
    if (match != nullptr) return std::unexpected(ErrAmbiguousV1CloudKeyID);
    match = &r;
  }
  if (match == nullptr) return std::unexpected(ErrV1ArchiveCloudKeyUnavailable);
  std::array<std::uint8_t, 4> prefix;
  std::copy(header.NoncePrefix.begin(), header.NoncePrefix.end(), prefix.begin());
  std::unique_ptr<CloudPlainReader> reader = std::make_unique<CloudDecryptReaderV1>(
      in, limits, crypto::SecretArray<32>(std::span<const std::uint8_t, 32>(match->Key)),
      std::move(bytes), prefix);
  return std::pair{std::move(reader), std::move(header)};
}

Result<OpenedCloudArchive> NewCloudDecryptReaderAny(platform::Reader& in,
                                                    const CloudDecryptLimits& limits,
                                                    const CloudBackupKeyRingV2& ring,
                                                    const CloudClockCheck& clock) {
  std::array<std::uint8_t, kCloudMagicBytes> magic;
  TV_TRY(ReadFull(in, magic));
  OpenedCloudArchive out;
  // Held on the heap, so the reader's reference to it stays valid when out is moved to the caller.
  // Source is declared before Reader in OpenedCloudArchive and is therefore destroyed after it.
  out.Source = std::make_unique<PrefixedReader>(std::string(Text(magic)), in);
  if (Text(magic) == kCloudMagicV1) {
    TV_ASSIGN_OR_RETURN(auto opened, NewCloudDecryptReaderV1(*out.Source, limits, ring));
    out.Reader = std::move(opened.first);
    out.Algorithm = opened.second.Algorithm;
    out.KeyID = opened.second.KeyID;
    return out;
  }
  if (Text(magic) == kCloudMagicV2) {
    TV_ASSIGN_OR_RETURN(auto opened, NewCloudDecryptReader(*out.Source, limits, ring, clock));
    out.Reader = std::move(opened.first);
    out.Algorithm = opened.second.Algorithm;
    // Version 2 stores the identifier as raw bytes, so it is turned into hex here; the version 1
    // text is passed on as it stands.
    out.KeyID = base::HexEncode(opened.second.MasterKeyID);
    return out;
  }
  return std::unexpected(ErrUnsupportedCloudArchive);
}

}  // namespace torvelin::nativebackup
