// Until the window arrives: load the configuration of the current directory and say what it holds.
#include <cstdio>

#include "server/core/com_port_settings.h"
#include "server/core/mail_settings.h"
#include "server/core/server_settings.h"
#include "server/core/terminal_table.h"
#include "server/core/udp_addresses.h"

int main() {
    LoadTerminalTable();
    LoadServerSettings();
    LoadMailSettings();
    LoadUdpAddresses();
    LoadComPortSettings();

    std::printf("velmora: %d terminal(s), %s mode, port %d, %s\n", g_terminalCount, g_udpMode ? "UDP" : "TCP",
                g_terminalPort, g_sqlMode ? "database" : "statement files");
    for (int t = 0; t < g_terminalCount; ++t) {
        std::printf("  terminal %d:%s, %d meter(s)\n", g_terminalNumbers[t], g_stationNames[t].c_str(),
                    MeterListLength(t));
        for (int s = 0; s < MeterListLength(t); ++s)
            std::printf("    meter%s, type %d, id %s, number %d\n", g_meterNames[t][s].c_str(), g_meterTypes[t][s],
                        g_meterIds[t][s].c_str(), g_meterNumbers[t][s]);
    }
    std::printf("  relay: %s, 80020: %s, mail: %s\n", g_comMode ? "COM port" : "local client",
                g_write80020 ? "on" : "off", g_sentEmail ? "on" : "off");
    return 0;
}
