#pragma once
// The tray facility on Qt Widgets: a QSystemTrayIcon with a QMenu of QActions. Widgets live on
// the thread that runs the event loop (the main thread): a change requested from another thread
// is posted to it and applied in request order. A click (QAction::triggered) goes to the receiver
// waiting for that item, or is dropped.
//
// Without a tray host on the desktop the program logs it once and keeps running; Qt embeds the
// icon when a host appears.

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "cmd/torvelintray/facility.h"
#include "internal/base/log.h"

namespace torvelin::tray {

class QtTrayFacility final : public TrayFacility {
 public:
  // Makes the process's QApplication, on the calling thread, which becomes the GUI thread. Qt sees
  // program as its only argument, so it never reads the tray's own flags.
  QtTrayFacility(const char* program, base::Logger& log);
  ~QtTrayFacility() override;

  void SetIcon(const std::string& ico_bytes) override;
  void SetTooltip(const std::string& text) override;
  ItemId AddItem(const std::string& label, const std::string& tooltip) override;
  ItemId AddSubItem(ItemId parent, const std::string& label, const std::string& tooltip) override;
  void AddSeparator() override;
  void SetLabel(ItemId item, const std::string& label) override;
  void SetEnabled(ItemId item, bool enabled) override;
  void SetVisible(ItemId item, bool visible) override;
  [[nodiscard]] base::Error WaitClick(const base::Context& ctx, ItemId item) override;
  base::Result<ItemId> WaitAnyClick(const base::Context& ctx,
                                    std::span<const ItemId> items) override;
  // A QInputDialog on the GUI thread, waited for from the caller's thread.
  base::Result<std::string> PromptString(const std::string& title, const std::string& prompt,
                                         const std::string& def) override;
  // A QMessageBox on the GUI thread, not waited for.
  base::Error ShowInfoDialog(const std::string& title, const std::string& body) override;
  void Run(const std::function<void()>& on_ready, const std::function<void()>& on_exit) override;
  void Quit() override;

  // The menu as it stands (GUI thread only).
  QMenu& Menu() { return menu_; }

 private:
  // One input dialog's answer, handed from the GUI thread to the waiting caller.
  struct Answer {
    std::promise<base::Result<std::string>> Promise;
  };
  // Hands value over unless the answer was settled already.
  void Settle(const std::shared_ptr<Answer>& answer, base::Result<std::string> value);
  // Runs fn on the GUI thread: at once when called there, else posted.
  void OnGuiThread(std::function<void()> fn);
  ItemId NewItem(ItemId parent, const std::string& label, const std::string& tooltip);
  QAction* Action(ItemId item);  // GUI thread

  int argc_ = 1;
  char* argv_[2];
  QApplication app_;
  base::Logger& log_;
  QSystemTrayIcon icon_;
  QMenu menu_;
  ClickHub clicks_;

  std::mutex ids_mu_;
  ItemId next_id_ = 1;

  std::mutex answers_mu_;                      // guards the two below
  std::set<std::shared_ptr<Answer>> answers_;  // dialogs asked for and not yet answered
  bool loop_ended_ = false;

  // GUI thread only.
  std::map<ItemId, QAction*> actions_;
  std::map<ItemId, QMenu*> submenus_;
  std::map<std::string, QIcon> icons_;  // by the ICO bytes
};

}  // namespace torvelin::tray
