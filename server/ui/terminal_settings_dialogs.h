#pragma once
// The settings dialogs of the main menu: a terminal's RS485 port, a terminal's clock, the
// program's own settings for the run, and the list of terminals with their states.
#include <QDialog>

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;

// "Настройки RS485": asks a terminal for its RS485 settings and sets them; stays open.
class CComSetting final : public QDialog {
    Q_OBJECT
public:
    explicit CComSetting(QWidget* parent = nullptr);

    void OnAsk();
    void OnSet();

    QComboBox* TerminalList() const { return terminalList_; }
    QComboBox* SpeedList() const { return speed_; }
    QComboBox* ParityList() const { return parity_; }
    QComboBox* DataBitsList() const { return dataBits_; }
    QComboBox* StopBitsList() const { return stopBits_; }
    QPushButton* AskButton() const { return askButton_; }
    QPushButton* SetButton() const { return setButton_; }
    QLabel* ReportText() const { return report_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    bool filled_ = false;
    QComboBox* terminalList_ = nullptr;
    QComboBox* speed_ = nullptr;
    QComboBox* parity_ = nullptr;
    QComboBox* dataBits_ = nullptr;
    QComboBox* stopBits_ = nullptr;
    QPushButton* askButton_ = nullptr;
    QPushButton* setButton_ = nullptr;
    QLabel* report_ = nullptr;
};

// "Коррекция времени терминала": sets a terminal's clock once, then closes.
class CTimeTerminalChange final : public QDialog {
    Q_OBJECT
public:
    explicit CTimeTerminalChange(QWidget* parent = nullptr);

    void OnCorrect();

    QComboBox* TerminalList() const { return terminalList_; }
    QPushButton* CorrectButton() const { return correctButton_; }

protected:
    void showEvent(QShowEvent* event) override;
    // Enter is the hidden OK: the dialog ends and nothing is sent.
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool filled_ = false;
    QComboBox* terminalList_ = nullptr;
    QPushButton* correctButton_ = nullptr;
};

// "Настройки": the global ratios and the relay channel. Only the close box takes them over, and
// only when both ratios pass; Enter checks the fields and ends, Esc ends.
class CProgSetup final : public QDialog {
    Q_OBJECT
public:
    explicit CProgSetup(QWidget* parent = nullptr);

    QLineEdit* KtField() const { return kt_; }
    QLineEdit* KnField() const { return kn_; }
    QRadioButton* Rs485() const { return rs485_; }
    QRadioButton* Rs232() const { return rs232_; }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // Both ratios into the members; the first that fails shows its prompt.
    bool ReadRatios();

    int ktValue_ = 1;
    int knValue_ = 1;
    int channel_ = 1;  // 0 RS485, 1 RS232
    QLineEdit* kt_ = nullptr;
    QLineEdit* kn_ = nullptr;
    QRadioButton* rs485_ = nullptr;
    QRadioButton* rs232_ = nullptr;
};

// "Терминалы": which configured terminals are connected, as they were when it opened.
class Cterminals final : public QDialog {
    Q_OBJECT
public:
    explicit Cterminals(QWidget* parent = nullptr);

    QPlainTextEdit* List() const { return list_; }

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QPlainTextEdit* list_ = nullptr;
};
