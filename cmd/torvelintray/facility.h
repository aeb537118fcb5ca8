#pragma once
// What the tray needs of the desktop's notification-area facility, whatever realises it: an icon
// set from ICO bytes with a tooltip, a menu of items and sub-items that can be relabelled,
// enabled, disabled, shown and hidden, per-item click notifications, and an event loop. Every
// method but Run may be called from any thread; changes take effect in call order.

#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace torvelin::tray {

// A menu item's handle, given out by AddItem and AddSubItem.
using ItemId = int;

// An input dialog cancelled, left empty or impossible to show: "prompt cancelled".
extern const base::Error ErrPromptCancelled;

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
  // Waits for the next click on any of items and gives the one clicked; ctx.Err() when ctx ends
  // first.
  virtual base::Result<ItemId> WaitAnyClick(const base::Context& ctx,
                                            std::span<const ItemId> items) = 0;

  // Asks for one line of text in a dialog of the tray titled title, showing prompt, its field
  // filled with def, and waits for the answer. ErrPromptCancelled when the user cancels or the
  // dialog cannot be shown (the event loop has ended, say).
  virtual base::Result<std::string> PromptString(const std::string& title,
                                                 const std::string& prompt,
                                                 const std::string& def) = 0;
  // Shows a message box and does not wait for it to be closed; only a failure to show it is an
  // error.
  [[nodiscard]] virtual base::Error ShowInfoDialog(const std::string& title,
                                                   const std::string& body) = 0;

  // Runs the event loop on the calling thread (the program's main thread): on_ready first, then
  // the loop until Quit, then on_exit.
  virtual void Run(const std::function<void()>& on_ready, const std::function<void()>& on_exit) = 0;
  // Asks the event loop to end; a repeated request, or one before Run, is harmless.
  virtual void Quit() = 0;
};

// The click delivery of a facility: a click goes to the receiver that has waited longest for its
// item, or is lost when none waits.
class ClickHub {
 public:
  // Hands a click to one receiver waiting for item; false (the click is dropped) when none is.
  bool Deliver(ItemId item);
  // Waits for a click on item; ctx.Err() when ctx ends first.
  [[nodiscard]] base::Error Wait(const base::Context& ctx, ItemId item);
  // Waits for a click on any of items and gives that item; ctx.Err() when ctx ends first.
  base::Result<ItemId> WaitAny(const base::Context& ctx, std::span<const ItemId> items);

 private:
  struct Receiver {
    std::set<ItemId> Items;
    ItemId Got = 0;  // the item clicked, once delivered
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Receiver*> receivers_;  // oldest first
};

}  // namespace torvelin::tray
