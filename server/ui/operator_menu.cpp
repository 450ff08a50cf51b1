/*
 * Binds the main menu bar's items to operator commands by their visible text. Each item of each
 * drop-down menu is looked up in a map from text to command; a match connects the item's triggered
 * signal, and items with no match are left as they are. Most commands build a dialog and run it
 * modally, while the instant-values item sends its request directly.
 */
#include "server/ui/operator_menu.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <functional>
#include <map>

#include "server/core/answers/meter_requests.h"
#include "server/ui/meter_request_dialogs.h"
#include "server/ui/terminal_settings_dialogs.h"

namespace {

template <typename Dialog>
std::function<void()> Opens(QWidget* owner) {
    // The dialog is built on each trigger and destroyed when exec returns, so no state carries
    // over from one opening to the next.
    return [owner] {
        Dialog dialog(owner);
        dialog.exec();
    };
}

}  // namespace

void ConnectOperatorCommands(QMenuBar* menuBar, QWidget* owner) {
    const std::map<QString, std::function<void()>> commands = {
        {QStringLiteral("Настройки программы"), Opens<CProgSetup>(owner)},
        {QStringLiteral("Настройки RS485"), Opens<CComSetting>(owner)},
        {QStringLiteral("Терминалы"), Opens<Cterminals>(owner)},
        {QStringLiteral("Коррекция времени счетчиков"), Opens<CTimeMeter>(owner)},
        {QStringLiteral("профиль мощности за день"), Opens<CDialogCommandLastDayNew>(owner)},
        {QStringLiteral("Суммарная энергия на начало прошлого дня"), Opens<CTotalLastDay>(owner)},
        {QStringLiteral("Суммарная энергия на начало текущего дня"), Opens<CTotalCurDayNew>(owner)},
        {QStringLiteral("Мгновенные значения "), [] { SendInstantRequest(); }},
        {QStringLiteral("Коррекция времени терминала"), Opens<CTimeTerminalChange>(owner)},
        {QStringLiteral("профили пощности за день (старая прошивка)"), Opens<CDialogCommandLastDay>(owner)},
        {QStringLiteral("Энергия на начало текущего дня (старая прошивка)"), Opens<CTotalCurDay>(owner)},
    };
    for (QAction* popup : menuBar->actions()) {
        if (!popup->menu()) continue;
        for (QAction* item : popup->menu()->actions()) {
            // Matching uses the exact text, trailing space included, so an item whose text changes
            // in the menu is no longer bound.
            const auto command = commands.find(item->text());
            // The owner is the connection's context object, so the connection ends when the owner
            // is destroyed.
            if (command != commands.end()) QObject::connect(item, &QAction::triggered, owner, command->second);
        }
    }
}
