#pragma once
// "Диспетчер соединений V1.25": dials a remote object through a local VKD unit used as a GSM modem,
// relays the data call to a second local port, hangs up, and sends the relay-reset SMS.
#include <QMainWindow>
#include <QTimer>

#include <chrono>
#include <deque>
#include <string>

#include "tools/linkdesk/dial_machine.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class LogList;
class ToolPort;

class LinkWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit LinkWindow(QString iniPath, QWidget* parent = nullptr);

    ToolPort& Modem() { return *modem_; }
    ToolPort& Relay() { return *relay_; }
    LogList& Log() { return *log_; }
    QComboBox* Phones() const { return phones_; }
    QPushButton* DialButton() const { return dial_; }
    QLabel* Status() const { return status_; }
    QLineEdit* Command() const { return command_; }
    const linkdesk::DialMachine& Machine() const { return machine_; }
    linkdesk::DialMachine& Machine() { return machine_; }
    QTimer& Timer1() { return timer_; }

public slots:
    void ConnectVkd();    // "Подключить VKD"
    void DialOrHangUp();  // "Соединить" / "Разъединить"
    void RelayReset();    // "Сброс Реле"
    void SendCommand();   // "------>"

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void OnModemData(int count);
    void OnRelayData(int count);
    void DrainModem();
    void DrainRelay();
    void Carry(const std::vector<linkdesk::Action>& actions);
    void SendText(const std::string& text);
    void Escape();

    QString comText_;
    QString comVirtText_;
    ToolPort* modem_;
    ToolPort* relay_;
    LogList* log_;
    QComboBox* phones_;
    QPushButton* dial_;
    QLabel* status_;
    QLineEdit* command_;
    QTimer timer_;
    linkdesk::DialMachine machine_;
    linkdesk::ModemLineSplitter lines_;
    // Bytes are taken in arrival order even when a send lets another arrival be handled meanwhile.
    std::deque<uint8_t> modemIn_, relayIn_;
    bool drainingModem_ = false, drainingRelay_ = false;
    int carrying_ = 0;  // Carry calls under way
    // The modem's "OK" after the last "+++": when it was sent, whether the answer came, the last bytes seen.
    std::chrono::steady_clock::time_point escapeSent_{};
    bool escapeAnswered_ = true;
    std::string escapeTail_;
};
