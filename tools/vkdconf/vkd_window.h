#pragma once
// "Конфигуратор VKD V2.03": the VKD terminal's link settings, phone numbers and input filters written
// with text commands, free text, the view commands, and the terminal's text output in the log list.
#include <QMainWindow>

#include <array>

#include "tools/common/config_ini.h"
#include "tools/vkdconf/vkd_commands.h"

class QCheckBox;
class QLineEdit;
class QPushButton;
class LogList;
class ToolPort;

class VkdWindow : public QMainWindow {
    Q_OBJECT
public:
    // iniPath: the Config.ini to read COM from and write it back to.
    explicit VkdWindow(QString iniPath, QWidget* parent = nullptr);
    ~VkdWindow() override;

    ToolPort& Port() { return *port_; }
    LogList& Log() { return *log_; }
    QLineEdit* Field(const char* objectName) const;
    QCheckBox* Inv(int i) const { return inv_[i]; }
    QPushButton* ToggleButton() const { return toggle_; }

    vkd::LinkSettings Settings() const;

public slots:
    void WriteToTerminal();  // "Записать в терминал"
    void SendFreeText();     // "Послать"
    void TogglePort();       // "Старт приема" / "Активно"

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    void OnData(int count);
    void SendCommand(const vkd::Bytes& bytes);
    QLineEdit* AddField(const char* name, const QString& text);

    IniFile ini_;
    QString comText_;
    ToolPort* port_;
    LogList* log_;
    QPushButton* toggle_;
    std::array<QCheckBox*, 4> inv_{};
    vkd::LineSplitter lines_;
    bool comWritten_ = false;
};
