/*
 * Each dialog function calls its hook first, when that hook is set, and returns the hook's answer.
 * Otherwise it shows the real Qt dialog, modal and owned by the window given to
 * SetToolDialogParent. The parent is held by QPointer, so once that window is destroyed it reads
 * as null and the dialogs open with no parent.
 */
#include "tools/common/tool_dialogs.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QVBoxLayout>

#include "platform/com_port_path.h"

namespace {
ToolDialogHooks g_hooks;
QPointer<QWidget> g_parent;
}  // namespace

// The whole set is replaced, so hooks left empty in the new set fall back to the real dialogs.
void SetToolDialogHooks(ToolDialogHooks hooks) { g_hooks = std::move(hooks); }
void SetToolDialogParent(QWidget* parent) { g_parent = parent; }

void ShowToolMessage(const QString& text) {
    if (g_hooks.message) return g_hooks.message(text);
    QMessageBox box(QMessageBox::NoIcon, QCoreApplication::applicationName(), text, QMessageBox::Ok, g_parent);
    box.exec();
}

QString AskSaveFileName() {
    if (g_hooks.saveFileName) return g_hooks.saveFileName();
    // Cancelling returns an empty string, the same answer the hook gives for a cancel.
    return QFileDialog::getSaveFileName(g_parent);
}

QString AskOpenFileName() {
    if (g_hooks.openFileName) return g_hooks.openFileName();
    return QFileDialog::getOpenFileName(g_parent);
}

bool AskConfirmation(const QString& question) {
    if (g_hooks.confirm) return g_hooks.confirm(question);
    return QMessageBox::question(g_parent, QCoreApplication::applicationName(), question,
                                 QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

std::optional<int> AskPortNumber() {
    if (g_hooks.selectPort) return g_hooks.selectPort();
    QDialog dialog(g_parent);
    dialog.setWindowTitle(QStringLiteral("Select Port"));
    // These widgets are children of the dialog, so they are deleted along with it when the
    // function returns.
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(new QLabel(QStringLiteral("Port:"), &dialog));
    auto* ports = new QComboBox(&dialog);
    // Each item stores the port number as data, so the choice comes back without parsing the "COM"
    // text.
    for (int n : ListComPorts()) ports->addItem(QStringLiteral("COM%1").arg(n), n);
    layout->addWidget(ports);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    // With no ports listed, currentIndex is -1, so OK also gives no value, just as Cancel does.
    if (dialog.exec() != QDialog::Accepted || ports->currentIndex() < 0) return std::nullopt;
    return ports->currentData().toInt();
}
