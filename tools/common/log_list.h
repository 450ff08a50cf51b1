#pragma once
// The tools' log: a list of text lines that grows until "Очистить" and is saved by
// "Сохранить как..." in Windows-1251 with CR LF line ends.
#include <QListWidget>
#include <QString>
#include <QStringList>

#include <string>

class QAction;
class QPushButton;

class LogList : public QListWidget {
    Q_OBJECT
public:
    explicit LogList(QWidget* parent = nullptr);

    void Add(const QString& line);
    void AddUtf8(const std::string& line) { Add(QString::fromStdString(line)); }
    QStringList Lines() const;

    // Writes every line, replacing the file; false with the error text when it cannot.
    bool SaveTo(const QString& path, QString* error) const;

public slots:
    // "Очистить"
    void ClearLines() { clear(); }
    // "Сохранить как...": asks for a file; cancelling writes nothing; a failure shows a message.
    void SaveAs();
};

// The "Очистить" button and the "Сохранить как..." menu item wired to a log list.
QPushButton* MakeClearButton(LogList* log, QWidget* parent);
QAction* MakeSaveAsAction(LogList* log, QObject* parent);
