#include "server/core/config/server_settings.h"

#include "platform/text_codec.h"
#include "server/core/config/config_file.h"
#include "server/core/config/config_tokens.h"

int g_acceptPollMs = 0;
bool g_sqlMode = true;
std::string g_reportDir;
std::string g_odbcConnectString;
int g_terminalPort = 65500;
int g_comPortNumber = 0;
int g_relayPort = 5001;
bool g_comMode = true;
bool g_write80020 = true;

void ResetServerSettings() {
    g_acceptPollMs = 0;
    g_sqlMode = true;
    g_reportDir.clear();
    g_odbcConnectString.clear();
    g_terminalPort = 65500;
    g_comPortNumber = 0;
    g_relayPort = 5001;
    g_comMode = true;
    g_write80020 = true;
}

void ParseServerSettings(std::string_view text) {
    ConfigTokens in(text);
    // Each item: a label token, whatever it says, then the value. At the end of the text a
    // value that is not there keeps what it held.
    auto word = [&in](bool& setting, std::string_view on) {
        in.Next();
        if (auto value = in.Next()) setting = *value == on;
    };
    in.Next();
    in.ReadInt(g_acceptPollMs);
    word(g_sqlMode, "SQL");
    in.Next();
    if (auto dir = in.Next()) g_reportDir = *dir;
    in.Next();
    if (auto conn = in.ReadMarkedName(true)) {
        g_odbcConnectString = *conn;
        Utf8Truncate(g_odbcConnectString, kMaxConnectStringChars);
    }
    in.Next();
    in.ReadInt(g_terminalPort);
    in.Next();
    in.ReadInt(g_comPortNumber);
    in.Next();
    in.ReadInt(g_relayPort);
    word(g_comMode, "COM");
    word(g_write80020, "Yes");
}

void LoadServerSettings() { LoadConfigFile("conf.txt", ParseServerSettings); }
