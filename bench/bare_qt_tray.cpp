// The anchor of the tray's idle benchmark: a bare Qt6 tray icon with a one-item menu and nothing
// else, the least any Qt tray program costs.
#include <QApplication>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::black);
  QSystemTrayIcon icon{QIcon(pixmap)};
  QMenu menu;
  menu.addAction("Quit", &app, &QApplication::quit);
  icon.setContextMenu(&menu);
  icon.show();
  return QApplication::exec();
}
