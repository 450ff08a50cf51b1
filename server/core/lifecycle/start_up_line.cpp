#include "server/core/lifecycle/start_up_line.h"

#include "platform/odbc/odbc.h"
#include "server/core/config/server_settings.h"
#include "server/core/config/udp_addresses.h"
#include "server/core/link/terminal_socket.h"
#include "server/core/logs/traffic_log.h"

std::string StartUpLine(const std::filesystem::path& folder) {
    const int socket = g_terminalSocket.load();
    std::string line = "velmora: terminal port ";
    // A configured port of 0 takes any free one; the port actually listened on is the one to name.
    line += std::to_string(socket >= 0 ? BoundPort(socket) : g_terminalPort);
    line += g_udpMode ? " (UDP)" : " (TCP)";
    if (socket < 0) line += " not bound";
    line += ", folder " + folder.string();
    if (g_sqlMode) {
        std::string text = ConnectionTextForDisplay(g_odbcConnectString);
        // The text stands between blanks in conf.txt; they are not part of what is shown.
        text.erase(0, text.find_first_not_of(' '));
        text.erase(text.find_last_not_of(' ') + 1);
        line += ", database " + text;
    } else {
        line += ", no database";
    }
    line += ", traffic log " + (folder / kTrafficLogName).string();
    if (!TrafficLogOpen()) line += " not open";
    return line;
}
