/*
 * Sends every message box to the installed notifier, which by default writes the text to standard
 * error.
 */
#include "server/core/runtime/notifier.h"

#include <atomic>
#include <cstdio>

namespace {

class StderrNotifier final : public Notifier {
public:
    void ShowMessageBox(const std::string& text) override { std::fprintf(stderr, "%s\n", text.c_str()); }
};

StderrNotifier g_stderrNotifier;
std::atomic<Notifier*> g_notifier{&g_stderrNotifier};

}  // namespace

// A null argument puts the standard-error notifier back, so ShowMessageBox never loads a null
// pointer.
void SetNotifier(Notifier* notifier) { g_notifier.store(notifier ? notifier : &g_stderrNotifier); }

void ShowMessageBox(const std::string& text) { g_notifier.load()->ShowMessageBox(text); }
