#pragma once
// The main menu's commands that open the operator's dialogs, and the one that sends at once.
class QMenuBar;
class QWidget;

// Each command builds its dialog anew and runs it modally over `owner`.
void ConnectOperatorCommands(QMenuBar* menuBar, QWidget* owner);
