#include "server/core/config/server_settings.h"

#include "platform/text_codec.h"
#include "server/core/config/config_file.h"
#include "server/core/config/config_tokens.h"
#include "server/core/logs/screen_log.h"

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

namespace {

// A number that no 16-bit port holds would be cut and bind a port nobody chose (70000 gives 4464),
// so it is reported and the port keeps what it held. 0 stays the sockets' "any free port", which
// the start-up line names.
void ReadPort(ConfigTokens& in, int& port, std::string_view what) {
    int value = port;
    if (!in.ReadInt(value)) return;
    if (value >= 0 && value <= 65535) {
        port = value;
        return;
    }
    AppendScreenLog("conf.txt: " + std::string(what) + " " + std::to_string(value) +
                    " вне 0..65535, используется порт " + std::to_string(port));
}

}  // namespace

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
    ReadPort(in, g_terminalPort, "порт терминалов");
    in.Next();
    in.ReadInt(g_comPortNumber);
    in.Next();
    ReadPort(in, g_relayPort, "порт ретрансляции");
    word(g_comMode, "COM");
    word(g_write80020, "Yes");
}

void LoadServerSettings() { LoadConfigFile("conf.txt", ParseServerSettings); }
