#pragma once
// What the tray needs of the desktop's notification-area facility, whatever realises it: an icon
// set from ICO bytes with a tooltip, a menu of items and sub-items that can be relabelled,
// enabled, disabled, shown and hidden, per-item click notifications, and an event loop. Every
// method but Run may be called from any thread; changes take effect in call order.

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace torvelin::tray {

// A menu item's handle, given out by AddItem and AddSubItem.
using ItemId = int;

class TrayFacility {
 public:
  virtual ~TrayFacility() = default;

  virtual void SetIcon(const std::string& ico_bytes) = 0;
  virtual void SetTooltip(const std::string& text) = 0;
  // Items are appended to the menu (sub-items to the parent's own menu), shown and enabled.
  virtual ItemId AddItem(const std::string& label, const std::string& tooltip) = 0;
  virtual ItemId AddSubItem(ItemId parent, const std::string& label,
                            const std::string& tooltip) = 0;
  virtual void AddSeparator() = 0;
  virtual void SetLabel(ItemId item, const std::string& label) = 0;
  virtual void SetEnabled(ItemId item, bool enabled) = 0;
  virtual void SetVisible(ItemId item, bool visible) = 0;

  // Waits for the next click on item: a click reaches only a receiver waiting for it, one that
  // finds none is dropped. ctx.Err() when ctx ends first.
  [[nodiscard]] virtual base::Error WaitClick(const base::Context& ctx, ItemId item) = 0;

  // Runs the event loop on the calling thread (the program's main thread): on_ready first, then
  // the loop until Quit, then on_exit.
  virtual void Run(const std::function<void()>& on_ready, const std::function<void()>& on_exit) = 0;
  // Asks the event loop to end; a repeated request, or one before Run, is harmless.
  virtual void Quit() = 0;
};

// The click delivery of a facility: a click finds the receivers waiting for its item or is lost.
class ClickHub {
 public:
  // Hands a click to one receiver waiting for item; false (the click is dropped) when none is.
  bool Deliver(ItemId item);
  // Waits for a click on item; ctx.Err() when ctx ends first.
  [[nodiscard]] base::Error Wait(const base::Context& ctx, ItemId item);

 private:
  struct Waiters {
    int Waiting = 0;    // receivers in Wait
    int Delivered = 0;  // clicks handed to them and not yet taken
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<ItemId, Waiters> items_;
};

}  // namespace torvelin::tray
