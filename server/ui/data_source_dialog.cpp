/*
 * Builds the start-up data-source dialog, either as a list of known sources or, with none, as a
 * free text field, and returns the connection text the operator chose.
 */
#include "server/ui/data_source_dialog.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QVBoxLayout>

#include "platform/odbc/odbc.h"

// The one-argument form asks the ODBC driver manager for its sources and hands them to the list
// form.
std::optional<std::string> PromptForDataSource(QWidget* parent) { return PromptForDataSource(parent, ListDataSources()); }

std::optional<std::string> PromptForDataSource(QWidget* parent,
                                               const std::vector<std::pair<std::string, std::string>>& sources) {
    QDialog dialog(parent);
    dialog.setWindowTitle(QStringLiteral("Выбор источника данных"));
    // The layout, buttons and list are children of the stack dialog, so Qt frees them when it
    // returns.
    auto* layout = new QVBoxLayout(&dialog);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);

    if (sources.empty()) {
        // A machine with no data source set up still gets a database: the operator types the text.
        auto* text = new QLineEdit(&dialog);
        text->setObjectName(QStringLiteral("connectionText"));
        text->setPlaceholderText(QStringLiteral("Driver=SQLite3;Database=velmora.db"));
        text->setMinimumWidth(360);
        layout->addWidget(new QLabel(QStringLiteral("Источники данных не найдены. Строка подключения:"), &dialog));
        layout->addWidget(text);
        layout->addWidget(buttons);
        // A cancelled box and a text of only blanks both yield nothing; a typed text is returned
        // trimmed.
        if (dialog.exec() != QDialog::Accepted || text->text().trimmed().isEmpty()) return std::nullopt;
        return text->text().trimmed().toStdString();
    }

    auto* list = new QListWidget(&dialog);
    for (const auto& [name, driver] : sources) {
        auto* item = new QListWidgetItem(QStringLiteral("%1 (%2)").arg(QString::fromStdString(name),
                                                                        QString::fromStdString(driver)),
                                         list);
        // The shown text carries the driver too, so the bare name is kept in the item's user data
        // for the result.
        item->setData(Qt::UserRole, QString::fromStdString(name));
    }
    // The first source is preselected, so OK alone picks it; a double click accepts as OK does.
    list->setCurrentRow(0);
    QObject::connect(list, &QListWidget::itemDoubleClicked, &dialog, &QDialog::accept);
    layout->addWidget(new QLabel(QStringLiteral("Источник данных:"), &dialog));
    layout->addWidget(list);
    layout->addWidget(buttons);
    if (dialog.exec() != QDialog::Accepted || !list->currentItem()) return std::nullopt;
    // For a source named Meters the result is DSN=Meters; with the trailing semicolon.
    return "DSN=" + list->currentItem()->data(Qt::UserRole).toString().toStdString() + ";";
}
