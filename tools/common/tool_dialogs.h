#pragma once
// The modal dialogs of the tools: message box, save and open file dialogs and "Select Port".
// Tests replace them with hooks that record and answer.
#include <QString>

#include <functional>
#include <optional>

class QWidget;

struct ToolDialogHooks {
    std::function<void(const QString& text)> message;
    std::function<QString()> saveFileName;  // empty: cancelled
    std::function<QString()> openFileName;  // empty: cancelled
    std::function<std::optional<int>()> selectPort;  // no value: cancelled
    std::function<bool(const QString& question)> confirm;  // true: Yes
};

// Hooks that are set replace the dialogs; an empty set restores them.
void SetToolDialogHooks(ToolDialogHooks hooks);
// The window the dialogs belong to.
void SetToolDialogParent(QWidget* parent);

void ShowToolMessage(const QString& text);
QString AskSaveFileName();
QString AskOpenFileName();
// A question with the buttons Yes and No; true for Yes.
bool AskConfirmation(const QString& question);
// "Select Port": one of the existing ports, or no value when cancelled.
std::optional<int> AskPortNumber();
