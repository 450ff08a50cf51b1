#pragma once
// The icon in the notification area: tip "VKD Monitor", a double click shows the window, the
// right button opens the menu "О программе", "Показать", "Выход".
#include <QObject>
#include <QSystemTrayIcon>

class QMenu;
class QAction;

class CTrayIcon final : public QObject {
    Q_OBJECT
public:
    explicit CTrayIcon(const QIcon& icon, QObject* parent = nullptr);
    ~CTrayIcon() override;

    void ShowIcon();
    void RemoveIcon();
    QMenu* Menu() const { return menu_; }
    QSystemTrayIcon* Icon() const { return tray_; }

signals:
    void ShowRequested();
    void ExitRequested();

private:
    QSystemTrayIcon* tray_;
    QMenu* menu_;
};
