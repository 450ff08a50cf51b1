// The pane's lines on the spool's state: the queue while it lasts, why the database cannot take
// blocks, and a block's name for the operator.
#include "server/core/readings/spool_notices.h"

#include "server/core/config/terminal_table.h"
#include "server/core/logs/screen_log.h"
#include "server/core/runtime/counted_noun.h"

namespace spool {

namespace {

// How often the queue's state is told again while it lasts.
constexpr auto kQueueToldEvery = std::chrono::seconds(30);

}  // namespace

// The queue's state on the pane: when it changes, and at most every kQueueToldEvery while it
// lasts. Blocks that only queue behind a running drain while the database works are no outage.
void TellQueue() {
    Spool& s = S();
    const Told state = s.inMemory > 0 ? Told::InMemory : s.unreachable ? Told::Kept : Told::Nothing;
    if (state == Told::Nothing || (state == s.told && Now() - s.toldAt < kQueueToldEvery)) {
        if (state == Told::Nothing) s.told = state;
        return;
    }
    s.told = state;
    s.toldAt = Now();
    if (state == Told::InMemory)
        StoreScreenMessage("Данные в памяти, не записаны в файл: " +
                           CountedNoun(s.inMemory, "блок", "блока", "блоков") + " \r\n");
    else
        StoreScreenMessage("Данные сохранены до восстановления связи с базой данных, в очереди блоков: " +
                           std::to_string(s.blocks.size()) + " \r\n");
}

// The reason the database cannot take blocks, once while it stays the same.
void ShowReason(const std::string& error) {
    Spool& s = S();
    if (s.reasonShown && s.reason == error) return;
    s.reasonShown = true;
    s.reason = error;
    StoreScreenMessage("База данных недоступна: " + error + " \r\n");
}

void DatabaseAnswered() {
    Spool& s = S();
    s.unreachable = false;
    s.reasonShown = false;
    if (s.told == Told::Kept) s.told = Told::Nothing;
}

// Names a block for the operator: its terminal, meter and day.
std::string BlockName(const SpooledBlock& b) {
    const std::string station = b.texts.size() > 1 ? b.texts[1] : std::string();
    std::string terminal = "?";
    for (int t = 0; t < g_terminalCount; ++t)
        if (g_stationNames[static_cast<std::size_t>(t)] == station) {
            terminal = std::to_string(g_terminalNumbers[static_cast<std::size_t>(t)]);
            break;
        }
    std::string day = "-";
    if (b.numbers.size() >= 3)
        day = std::to_string(b.numbers[0]) + "." + std::to_string(b.numbers[1]) + "." + std::to_string(b.numbers[2]);
    return "терминал " + terminal + ", счетчик " + (b.texts.empty() ? std::string() : b.texts[0]) + ", день " + day;
}

}  // namespace spool
