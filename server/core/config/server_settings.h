#pragma once
// The server's settings from conf.txt: nine items in a fixed order, labels not compared.
#include <cstddef>
#include <string>
#include <string_view>

constexpr std::size_t kMaxConnectStringChars = 255;

extern int g_acceptPollMs;
extern bool g_sqlMode;
extern std::string g_reportDir;
extern std::string g_odbcConnectString;
extern int g_terminalPort;
extern int g_comPortNumber;
extern int g_relayPort;
extern bool g_comMode;
extern bool g_write80020;

void ResetServerSettings();
// Reads conf.txt of the current directory; a file that cannot be opened is reported.
void LoadServerSettings();
void ParseServerSettings(std::string_view text);
