#pragma once
// The one way the core reaches the user: the window implements this, tests record it.
#include <string>

class Notifier {
public:
    virtual ~Notifier() = default;
    // A message box with OK only.
    virtual void ShowMessageBox(const std::string& text) = 0;
};

// nullptr restores the default, which writes the text to standard error.
void SetNotifier(Notifier* notifier);
void ShowMessageBox(const std::string& text);
