/*
 * Works out which devices an event is sealed for and answers from a short-lived cache while that
 * is fresh. Recipients calls Fetch when the cache is stale; Fetch loads the pins, puts this device
 * first, then passes each well-formed listed key through Pin before adding it. New pins are
 * written back by SavePins. LoadPins has to run before the first Pin call, or a key pinned in an
 * earlier run would not be compared.
 */
#include "internal/remote/assembly/recipient_resolver.h"

#include <algorithm>
#include <set>

#include "internal/atomicfile/write_file.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/privatefs/harden.h"

namespace torvelin::remote::assembly {
namespace {

constexpr int64_t kMaxPinsFileBytes = 1 << 20;

// The pins file: device identifier -> lower-case hex of its first-seen wrap key.
struct PinsFile {
  std::map<std::string, std::string> Devices;
  static constexpr auto Fields() { return std::tuple{base::Field("devices", &PinsFile::Devices)}; }
};

}  // namespace

RecipientResolver::RecipientResolver(Options o) : o_(std::move(o)) {}

void RecipientResolver::InvalidateAll() {
  base::MutexLock lock(mu_);
  cached_at_.reset();
}

base::Result<std::vector<syncd::Recipient>> RecipientResolver::Recipients(const std::string&) {
  {
    base::MutexLock lock(mu_);
    // The comparison is strict: with a TTL of 30 s, an answer aged exactly 30 s is fetched again.
    if (cached_at_ && o_.Clock->Since(*cached_at_) < o_.TTL) return cached_;
  }
  // An error returns here before the cache fields are touched, so the next call asks again. The
  // lock is free meanwhile, so callers that miss together may each fetch.
  TV_ASSIGN_OR_RETURN(std::vector<syncd::Recipient> fresh, Fetch());
  base::MutexLock lock(mu_);
  cached_at_ = o_.Clock->Now();
  cached_ = fresh;
  return fresh;
}

void RecipientResolver::LoadPins() {
  {
    base::MutexLock lock(mu_);
    if (pins_loaded_) return;
  }
  std::map<std::string, std::array<uint8_t, 32>> loaded;
  if (!o_.PinsPath.empty()) {
    auto in = privatefs::OpenTrustedInput(o_.PinsPath, kMaxPinsFileBytes, {});
    PinsFile f;
    // DecodeJson returns an error value, so the negation means the file was decoded.
    if (in && !base::DecodeJson(in->Data, &f)) {
      for (const auto& [id, hex] : f.Devices) {
        auto key = base::HexDecode(hex);
        if (!key || key->size() != 32) continue;
        std::array<uint8_t, 32>& k = loaded[id];
        std::copy(key->begin(), key->end(), k.begin());
      }
    } else if (!in && !base::Is(in.error(), base::ErrNotExist)) {
      // A pins file that does not exist yet is normal on a first run and logs nothing.
      if (o_.Logger != nullptr) {
        o_.Logger->Warn("recipient resolver: read wrap key pins failed", {{"err", in.error()}});
      }
    } else if (in && o_.Logger != nullptr) {
      o_.Logger->Warn("recipient resolver: wrap key pins unreadable; keeping none",
                      {{"path", o_.PinsPath}});
    }
  }
  base::MutexLock lock(mu_);
  // Two callers can both have read the file. The second must drop its copy, because Pin may
  // already have added keys to pins_ that an overwrite would lose.
  if (pins_loaded_) return;
  pins_ = std::move(loaded);
  pins_loaded_ = true;
}

void RecipientResolver::SavePins() {
  if (o_.PinsPath.empty()) return;
  // Held over both the snapshot and the write; otherwise an older snapshot could land on disk
  // after a newer one and drop its pins.
  base::MutexLock order(save_mu_);
  PinsFile f;
  {
    base::MutexLock lock(mu_);
    for (const auto& [id, key] : pins_) f.Devices[id] = base::HexEncode(key);
  }
  auto json = base::EncodeJson(f);
  base::Error err = json ? atomicfile::WriteFile(o_.PinsPath, *json, 0600) : json.error();
  if (err && o_.Logger != nullptr) {
    o_.Logger->Warn("recipient resolver: save wrap key pins failed", {{"err", err}});
  }
}

bool RecipientResolver::Pin(const std::string& id, const std::array<uint8_t, 32>& key,
                            bool& changed) {
  base::MutexLock lock(mu_);
  // try_emplace leaves an existing key alone, so a known id is only compared. changed is never
  // reset here, which lets one flag collect the result of a whole listing.
  auto [it, added] = pins_.try_emplace(id, key);
  changed = changed || added;
  return added || it->second == key;
}

base::Result<std::vector<syncd::Recipient>> RecipientResolver::Fetch() {
  LoadPins();
  std::vector<syncd::Recipient> out;
  std::set<std::string> taken;
  const std::string self = o_.DeviceID ? o_.DeviceID() : "";
  if (!self.empty() && o_.SelfPublic) {
    auto pub = o_.SelfPublic();
    if (!pub || pub->size() != 32) {
      if (o_.Logger != nullptr) {
        o_.Logger->Warn(
            "recipient resolver: load self wrap pubkey failed",
            {{"err", pub ? base::NewError("wrap public key is not 32 bytes") : pub.error()}});
      }
    } else {
      syncd::Recipient& r = out.emplace_back();
      r.DeviceID = self;
      std::copy(pub->begin(), pub->end(), r.PubKey.begin());
      taken.insert(self);
    }
  }
  if (o_.Lister == nullptr) return out;
  auto [ctx, cancel] = base::WithTimeout(o_.Ctx, *o_.Clock, kDeviceListingTimeout);
  auto devices = o_.Lister->ListAccountDevices(ctx);
  cancel();
  if (!devices) {
    if (o_.Logger != nullptr) {
      o_.Logger->Warn("recipient resolver: refresh failed", {{"err", devices.error()}});
    }
    return std::unexpected(
        base::Errorf("recipient resolver: refresh failed: {}", base::W(devices.error())));
  }
  bool pins_changed = false;
  for (const proto::RemoteAccountDevice& d : *devices) {
    // The first accepted entry for an identifier wins. A second "b" with another key is skipped
    // here, before Pin, and so gives no warning.
    if (d.DeviceID.empty() || taken.contains(d.DeviceID) || !d.Pubkey || d.Pubkey->size() != 32) {
      continue;
    }
    std::array<uint8_t, 32> key{};
    std::copy(d.Pubkey->begin(), d.Pubkey->end(), key.begin());
    if (!Pin(d.DeviceID, key, pins_changed)) {
      if (o_.Logger != nullptr) {
        o_.Logger->Warn("recipient resolver: device wrap key changed; device left out",
                        {{"device_id", d.DeviceID}});
      }
      continue;
    }
    out.push_back({d.DeviceID, key});
    taken.insert(d.DeviceID);
  }
  // Saving after the loop costs one write per listing, however many devices are new.
  if (pins_changed) SavePins();
  if (o_.Logger != nullptr) {
    o_.Logger->Info("recipient resolver: account devices resolved",
                    {{"recipient_count", static_cast<int64_t>(out.size())},
                     {"device_count", static_cast<int64_t>(devices->size())}});
  }
  return out;
}

}  // namespace torvelin::remote::assembly
