#pragma once
// The kv19conf window, "Конфигуратор KV19-GSM V1.09": the terminal's link settings on top, the
// log list, "Очистить" and "Выход" at the bottom, and the menus of every command.
#include <QMainWindow>

#include <cstdint>
#include <memory>
#include <string>

#include "tools/common/config_ini.h"
#include "tools/kv19conf/kv19_commands.h"
#include "tools/kv19conf/monitor.h"
#include "tools/kv19conf/udp_check.h"

class QAction;
class QLineEdit;
class QPushButton;
class LogList;
class ToolPort;
class Kv19Exchange;

struct Kv19Options {
    std::string configIni = ConfigIniPath();
    std::string dataDir = ProgramDir();  // where counterread.cfg goes
    std::uint16_t udpListenPort = kUdpListenPort;
    std::uint16_t udpProbePort = kUdpProbePort;
};

inline constexpr const char* kDefaultHost = "192.168.1.100";

class TForm1 final : public QMainWindow {
    Q_OBJECT
public:
    explicit TForm1(Kv19Options options = {}, QWidget* parent = nullptr);
    ~TForm1() override;

    // The menu commands.
    void N3Click();         // "Сохранить как..."
    void active1Click();    // "active", Ctrl+Alt+S
    void N4Click();         // "Версия ПО"
    void N10Click();        // import the meter table
    void G1Click();         // list the prepared table
    void N13Click();        // read the terminal's table
    void N14Click();        // upload the prepared table
    void GSM1Click();
    void GSM2Click();
    void CSD1Click();
    void CSD2Click();
    void Ethernet1Click();
    void RS2321Click();     // free or take the port
    void N15Click();        // monitoring on or off
    void FormActivate();

    ToolPort& Port() { return *port_; }
    Kv19Exchange& Exchange() { return *exchange_; }
    LogList* Log() const { return log_; }
    QLineEdit* Edit(LinkField f) const;
    QAction* Action(const char* name) const;
    QPushButton* ClearButton() const { return clear_; }
    QPushButton* ExitButton() const { return exit_; }
    UdpChannelCheck& UdpCheck() { return *udp_; }
    bool Monitoring() const;
    const QString& ComText() const { return g_comText; }

protected:
    bool event(QEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    void BuildMenus();
    void BuildPanel(QWidget* panel);
    Kv19Ui Ui();
    void SendTextCommand(std::uint8_t code);

    Kv19Options options_;
    IniFile ini_;
    QString g_comText;
    QString host_;
    ToolPort* port_;
    std::unique_ptr<Kv19Exchange> exchange_;
    UdpChannelCheck* udp_;
    LogList* log_ = nullptr;
    QPushButton* clear_ = nullptr;
    QPushButton* exit_ = nullptr;
    QLineEdit* edits_[11] = {};
    QAction* RS2321 = nullptr;
    QAction* N15 = nullptr;
    MonitorCollector monitor_;
    // A failed or cancelled open on activation is not retried by the next activation: the
    // message box it raised would otherwise reopen itself each time it closes.
    bool activationOpenHeld_ = false;
    bool shown_ = false;
    bool closing_ = false;  // COM written as the window closes
};
