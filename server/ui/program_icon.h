#pragma once
#include <QIcon>

// The program's icon: the window's large and small icon and the tray icon.
QIcon ProgramIcon();
