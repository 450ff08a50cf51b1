#pragma once
// The commands of the "Настройки" menu over the exchange: link settings, transit port and the
// meter table. The window supplies its edits, the log list and the message box.
#include <functional>
#include <string>

#include "tools/kv19conf/kv19_exchange.h"

enum class LinkField { Id, Apn, User, Psw, Ip, Port, T1, T2, T3, T4, Transit };

struct Kv19Ui {
    std::function<std::string(LinkField)> text;
    std::function<void(LinkField, const std::string&)> setText;
    Kv19Log log;
    std::function<void(const std::string&)> message;
};

// The label of a field as the window shows it ("ID", "APN", ...).
std::string LinkFieldLabel(LinkField f);

void ReadLinkSettings(Kv19Exchange& x, const Kv19Ui& ui);    // "Считать настройки GSM из терминала"
void WriteLinkSettings(Kv19Exchange& x, const Kv19Ui& ui);   // "Загрузить настройки GSM в терминал"
void ReadTransitPort(Kv19Exchange& x, const Kv19Ui& ui);     // "Считать настройки транзитного соединения ..."
void WriteTransitPort(Kv19Exchange& x, const Kv19Ui& ui);    // "Загрузить настройки транзитного соединения ..."

// Reads the terminal's table into the log list and into counterread.cfg in dir (ending in '/').
void ReadTerminalMeterTable(Kv19Exchange& x, const std::string& dir, const Kv19Ui& ui);
// Imports the file at path into the prepared table; path empty: cancelled.
void ImportMeterTableFile(const std::string& path, const Kv19Ui& ui);
void ListPreparedMeterTable(const Kv19Ui& ui);
void UploadMeterTable(Kv19Exchange& x, const Kv19Ui& ui);
