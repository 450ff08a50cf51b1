/*
 * Wraps a QSystemTrayIcon with a context menu and turns the menu choices and double clicks into
 * the ShowRequested and ExitRequested signals.
 */
#include "server/ui/tray_icon.h"

#include <QMenu>

CTrayIcon::CTrayIcon(const QIcon& icon, QObject* parent)
    : QObject(parent), tray_(new QSystemTrayIcon(icon, this)), menu_(new QMenu) {
    tray_->setToolTip(QStringLiteral("VKD Monitor"));
    menu_->addAction(QStringLiteral("О программе"));
    menu_->addSeparator();
    connect(menu_->addAction(QStringLiteral("Показать")), &QAction::triggered, this, &CTrayIcon::ShowRequested);
    connect(menu_->addAction(QStringLiteral("Выход")), &QAction::triggered, this, &CTrayIcon::ExitRequested);
    tray_->setContextMenu(menu_);
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::DoubleClick) emit ShowRequested();
    });
}

CTrayIcon::~CTrayIcon() {
    // The icon is hidden before its context menu is deleted.
    RemoveIcon();
    delete menu_;
}

void CTrayIcon::ShowIcon() { tray_->show(); }

void CTrayIcon::RemoveIcon() { tray_->hide(); }
