/*
 * Drives the tray icon, menu and dialogs through Qt, whose widgets may be touched only on the GUI
 * thread. Calls from other threads are copied into closures and queued there by OnGuiThread, so
 * the maps of icons, actions and submenus need no lock. Clicks travel the other way, from a
 * QAction through clicks_ to the waiting thread. PromptString blocks its caller on a future, which
 * either the dialog's closure or the end of Run completes; answers_mu_ guards that handover.
 */
#include "cmd/torvelintray/qt_facility.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaObject>
#include <QPixmap>
#include <QThread>
#include <future>

namespace torvelin::tray {

namespace {

QString Text(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

}  // namespace

// QApplication keeps references to argc_ and argv_, so both are members rather than locals.
QtTrayFacility::QtTrayFacility(const char* program, base::Logger& log)
    : argv_{const_cast<char*>(program), nullptr}, app_(argc_, argv_), log_(log) {
  // Otherwise closing a message box or an input dialog could end the event loop.
  QApplication::setQuitOnLastWindowClosed(false);
  menu_.setToolTipsVisible(true);
}

QtTrayFacility::~QtTrayFacility() { icon_.setContextMenu(nullptr); }

// On the GUI thread fn runs at once, so PromptString called there has its answer before it reaches
// get(); queueing would block the very thread that must run it.
void QtTrayFacility::OnGuiThread(std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (QThread::currentThread() == app->thread()) {
    fn();
    return;
  }
  QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

QAction* QtTrayFacility::Action(ItemId item) {
  auto it = actions_.find(item);
  return it == actions_.end() ? nullptr : it->second;
}

void QtTrayFacility::SetIcon(const std::string& ico_bytes) {
  OnGuiThread([this, bytes = ico_bytes] {
    auto it = icons_.find(bytes);
    if (it == icons_.end()) {
      QPixmap pixmap;
      pixmap.loadFromData(reinterpret_cast<const uchar*>(bytes.data()),
                          static_cast<uint>(bytes.size()), "ICO");
      it = icons_.emplace(bytes, QIcon(pixmap)).first;
    }
    icon_.setIcon(it->second);
  });
}

void QtTrayFacility::SetTooltip(const std::string& text) {
  OnGuiThread([this, text] { icon_.setToolTip(Text(text)); });
}

ItemId QtTrayFacility::NewItem(ItemId parent, const std::string& label,
                               const std::string& tooltip) {
  ItemId id;
  {
    std::lock_guard lock(ids_mu_);
    id = next_id_++;
  }
  // The id is returned before the action may exist; a later SetLabel from the same thread runs
  // behind this closure and so finds it.
  OnGuiThread([this, id, parent, label, tooltip] {
    QMenu* menu = &menu_;
    if (parent != 0) {
      QAction* parent_action = Action(parent);
      // With an unknown parent no action is made, and later changes to the returned id do nothing.
      if (parent_action == nullptr) return;
      QMenu*& sub = submenus_[parent];
      if (sub == nullptr) {
        sub = new QMenu(&menu_);
        sub->setToolTipsVisible(true);
        parent_action->setMenu(sub);
      }
      menu = sub;
    }
    QAction* action = menu->addAction(Text(label));
    action->setToolTip(Text(tooltip));
    QObject::connect(action, &QAction::triggered, [this, id] { (void)clicks_.Deliver(id); });
    actions_[id] = action;
  });
  return id;
}

ItemId QtTrayFacility::AddItem(const std::string& label, const std::string& tooltip) {
  return NewItem(0, label, tooltip);
}

ItemId QtTrayFacility::AddSubItem(ItemId parent, const std::string& label,
                                  const std::string& tooltip) {
  return NewItem(parent, label, tooltip);
}

void QtTrayFacility::AddSeparator() {
  OnGuiThread([this] { menu_.addSeparator(); });
}

void QtTrayFacility::SetLabel(ItemId item, const std::string& label) {
  OnGuiThread([this, item, label] {
    if (QAction* a = Action(item)) a->setText(Text(label));
  });
}

void QtTrayFacility::SetEnabled(ItemId item, bool enabled) {
  OnGuiThread([this, item, enabled] {
    if (QAction* a = Action(item)) a->setEnabled(enabled);
  });
}

void QtTrayFacility::SetVisible(ItemId item, bool visible) {
  OnGuiThread([this, item, visible] {
    if (QAction* a = Action(item)) a->setVisible(visible);
  });
}

base::Error QtTrayFacility::WaitClick(const base::Context& ctx, ItemId item) {
  return clicks_.Wait(ctx, item);
}

base::Result<ItemId> QtTrayFacility::WaitAnyClick(const base::Context& ctx,
                                                  std::span<const ItemId> items) {
  return clicks_.WaitAny(ctx, items);
}

base::Result<std::string> QtTrayFacility::PromptString(const std::string& title,
                                                       const std::string& prompt,
                                                       const std::string& def) {
  auto answer = std::make_shared<Answer>();
  std::future<base::Result<std::string>> got = answer->Promise.get_future();
  {
    // The test and the insert share one lock with the end of Run: either the answer is in the set
    // when Run cancels, or this call sees loop_ended_.
    std::lock_guard lock(answers_mu_);
    if (loop_ended_) return std::unexpected(ErrPromptCancelled);
    answers_.insert(answer);
  }
  OnGuiThread([this, answer, title, prompt, def] {
    bool ok = false;
    const QString text = QInputDialog::getText(nullptr, Text(title), Text(prompt),
                                               QLineEdit::Normal, Text(def), &ok);
    if (!ok) {
      Settle(answer, std::unexpected(ErrPromptCancelled));
      return;
    }
    std::string out = text.toStdString();
    while (!out.empty() && (out.back() == '\r' || out.back() == '\n')) out.pop_back();
    Settle(answer, std::move(out));
  });
  return got.get();
}

void QtTrayFacility::Settle(const std::shared_ptr<Answer>& answer,
                            base::Result<std::string> value) {
  std::lock_guard lock(answers_mu_);
  // A second set_value would throw, so whoever removes the answer from the set is the one to
  // fulfil it.
  if (answers_.erase(answer) == 0) return;  // settled already (the loop ended)
  answer->Promise.set_value(std::move(value));
}

base::Error QtTrayFacility::ShowInfoDialog(const std::string& title, const std::string& body) {
  {
    std::lock_guard lock(answers_mu_);
    if (loop_ended_) return base::NewError("tray: the event loop has ended");
  }
  OnGuiThread([title, body] {
    auto* box = new QMessageBox(QMessageBox::Information, Text(title), Text(body));
    // show() does not wait, so the box lives on the heap and deletes itself when closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);  // the menu stays usable while it is open
    box->show();
  });
  return {};
}

void QtTrayFacility::Run(const std::function<void()>& on_ready,
                         const std::function<void()>& on_exit) {
  // Work queued by other threads waits until exec, so on_ready must not wait for it.
  on_ready();
  icon_.setContextMenu(&menu_);
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    log_.Info("tray: no system tray host on this desktop yet; the icon appears when one starts");
  }
  icon_.show();
  QApplication::exec();
  {
    // Nothing runs on the GUI thread any more: a dialog still asked for is cancelled.
    std::lock_guard lock(answers_mu_);
    loop_ended_ = true;
    for (const auto& a : answers_) a->Promise.set_value(std::unexpected(ErrPromptCancelled));
    answers_.clear();
  }
  // Callers blocked in PromptString have been released by now, so waiting for their threads here
  // does not hang on a dialog.
  on_exit();
}

void QtTrayFacility::Quit() {
  // Queued even on the GUI thread: a request made before exec is kept until the loop starts, where
  // a direct quit() would be lost.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
}

}  // namespace torvelin::tray
