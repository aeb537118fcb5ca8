#pragma once
// Which devices of the account an event is sealed for in the legacy mode (and every mode's
// recipients fingerprint): this device first, with its own wrap key, then the relay's list of the
// account's devices. The relay's answer is kept for ttl; a failed listing keeps nothing newer.
//
// The relay is not trusted with the keys. The first wrap key seen for a device identifier is
// pinned (kept in pins_path across restarts when a path is given); a later answer that gives the
// same identifier another key leaves that device out, with the warning "recipient resolver:
// device wrap key changed; device left out", so that the relay cannot swap a key and read what
// is sealed afterwards. A device that was paired again gets a new identifier from the relay and
// is taken as a new device; to accept a new key under an old identifier the user removes that
// identifier's entry from the pins file (or the whole file) while the daemon is stopped.
//
// mu_ guards only the cache and the pins; it is never held across the relay call or a file write.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/time.h"
#include "internal/daemon/remote_stack.h"
#include "internal/remote/assembly/remote_runner.h"

namespace torvelin::remote::assembly {

inline constexpr base::Duration kDeviceListingTimeout = std::chrono::seconds(10);
inline constexpr std::string_view kRecipientPinsFileName = "remote-recipient-pins.json";

class RecipientResolver final : public daemon::RemoteRecipientResolver {
 public:
  struct Options {
    base::Context Ctx;                      // the serve command's
    AccountDeviceLister* Lister = nullptr;  // null: this device alone
    std::function<std::string()> DeviceID;
    std::function<base::Result<std::vector<uint8_t>>()> SelfPublic;
    base::Logger* Logger = nullptr;
    base::Duration TTL = std::chrono::seconds(30);
    base::Clock* Clock = &base::RealClock();
    std::string PinsPath;  // empty: pins live as long as the resolver
  };
  explicit RecipientResolver(Options o);

  // A fresh copy of the recipients (namespace_id is not used: the account's devices receive
  // every namespace). A failed listing: "recipient resolver: refresh failed: <cause>".
  base::Result<std::vector<syncd::Recipient>> Recipients(const std::string& namespace_id) override;
  void InvalidateAll() override;

 private:
  base::Result<std::vector<syncd::Recipient>> Fetch();
  // The pinned key of id, pinning key when id has none; false when id is pinned to another key.
  bool Pin(const std::string& id, const std::array<uint8_t, 32>& key, bool& changed);
  void LoadPins();
  void SavePins();

  Options o_;
  base::Mutex mu_;
  std::optional<base::Time> cached_at_ TV_GUARDED_BY(mu_);
  std::vector<syncd::Recipient> cached_ TV_GUARDED_BY(mu_);
  std::map<std::string, std::array<uint8_t, 32>> pins_ TV_GUARDED_BY(mu_);
  bool pins_loaded_ TV_GUARDED_BY(mu_) = false;
  base::Mutex save_mu_;  // orders the pin file's writers; taken before mu_, never inside it
};

}  // namespace torvelin::remote::assembly
