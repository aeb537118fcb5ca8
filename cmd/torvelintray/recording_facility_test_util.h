#pragma once
// A tray facility that records what the tray asked of it, for tests: the icon, the tooltip and
// each item's label, tooltip, parent, enabled and visible state, in the order added, and the
// dialogs it showed. Input dialogs answer from a queue the test fills (cancelled when empty).

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/torvelintray/facility.h"

namespace torvelin::tray {

class RecordingFacility final : public TrayFacility {
 public:
  struct Item {
    std::string Text;
    std::string Tooltip;
    ItemId Parent = 0;
    bool IsEnabled = true;
    bool IsVisible = true;
  };

  void SetIcon(const std::string& ico) override {
    std::lock_guard lock(mu_);
    icon_ = ico;
    ++icon_sets_;
  }
  void SetTooltip(const std::string& text) override {
    std::lock_guard lock(mu_);
    tooltip_ = text;
  }
  ItemId AddItem(const std::string& label, const std::string& tooltip) override {
    return AddSubItem(0, label, tooltip);
  }
  ItemId AddSubItem(ItemId parent, const std::string& label, const std::string& tooltip) override {
    std::lock_guard lock(mu_);
    items_.push_back(Item{label, tooltip, parent, true, true});
    return static_cast<ItemId>(items_.size());
  }
  void AddSeparator() override {
    std::lock_guard lock(mu_);
    separators_after_.push_back(static_cast<ItemId>(items_.size()));
  }
  void SetLabel(ItemId item, const std::string& label) override {
    std::lock_guard lock(mu_);
    items_.at(static_cast<size_t>(item - 1)).Text = label;
    ++changes_;
    cv_.notify_all();
  }
  void SetEnabled(ItemId item, bool enabled) override {
    std::lock_guard lock(mu_);
    items_.at(static_cast<size_t>(item - 1)).IsEnabled = enabled;
  }
  void SetVisible(ItemId item, bool visible) override {
    std::lock_guard lock(mu_);
    items_.at(static_cast<size_t>(item - 1)).IsVisible = visible;
  }
  base::Error WaitClick(const base::Context& ctx, ItemId item) override {
    return clicks_.Wait(ctx, item);
  }
  base::Result<ItemId> WaitAnyClick(const base::Context& ctx,
                                    std::span<const ItemId> items) override {
    return clicks_.WaitAny(ctx, items);
  }
  base::Result<std::string> PromptString(const std::string& title, const std::string& prompt,
                                         const std::string& def) override {
    std::lock_guard lock(mu_);
    prompts_.push_back(Dialog{title, prompt + "|" + def});
    if (answers_.empty()) return std::unexpected(ErrPromptCancelled);
    base::Result<std::string> a = answers_.front();
    answers_.pop_front();
    return a;
  }
  base::Error ShowInfoDialog(const std::string& title, const std::string& body) override {
    std::lock_guard lock(mu_);
    dialogs_.push_back(Dialog{title, body});
    cv_.notify_all();
    return {};
  }
  void Run(const std::function<void()>& on_ready, const std::function<void()>& on_exit) override {
    on_ready();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return quits_ > 0; });
    lock.unlock();
    on_exit();
  }
  void Quit() override {
    std::lock_guard lock(mu_);
    ++quits_;
    cv_.notify_all();
  }

  // A user's click on item (1-based, in the order added); false when nobody waited for it.
  bool Click(ItemId item) { return clicks_.Deliver(item); }

  struct Dialog {
    std::string Title;
    std::string Body;  // for a prompt: "<prompt>|<default>"
  };
  // The next input dialog answers this (ErrPromptCancelled for a cancel).
  void PushAnswer(base::Result<std::string> answer) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(answer));
  }
  std::vector<Dialog> Dialogs() const {
    std::lock_guard lock(mu_);
    return dialogs_;
  }
  std::vector<Dialog> Prompts() const {
    std::lock_guard lock(mu_);
    return prompts_;
  }

  Item ItemAt(ItemId id) const {
    std::lock_guard lock(mu_);
    return items_.at(static_cast<size_t>(id - 1));
  }
  size_t ItemCount() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::string Icon() const {
    std::lock_guard lock(mu_);
    return icon_;
  }
  int IconSets() const {
    std::lock_guard lock(mu_);
    return icon_sets_;
  }
  std::string Tooltip() const {
    std::lock_guard lock(mu_);
    return tooltip_;
  }
  std::vector<ItemId> SeparatorsAfter() const {
    std::lock_guard lock(mu_);
    return separators_after_;
  }
  int Quits() const {
    std::lock_guard lock(mu_);
    return quits_;
  }
  // Waits until the labels have been changed more than `than` times in all; gives the count.
  int WaitForLabelChanges(int than) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return changes_ > than; });
    return changes_;
  }
  int LabelChanges() const {
    std::lock_guard lock(mu_);
    return changes_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string icon_;
  int icon_sets_ = 0;
  std::string tooltip_;
  std::vector<Item> items_;
  std::vector<ItemId> separators_after_;
  int changes_ = 0;
  int quits_ = 0;
  std::deque<base::Result<std::string>> answers_;
  std::vector<Dialog> dialogs_;
  std::vector<Dialog> prompts_;
  ClickHub clicks_;
};

}  // namespace torvelin::tray
