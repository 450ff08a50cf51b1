/*
 * Loads UDP_con.txt, which maps terminal numbers to IP addresses, then builds one IPv4 peer per
 * terminal slot. The parser matches numbers against g_terminalNumbers, so it needs the terminal
 * table loaded first, and BuildTerminalPeers reads g_terminalPort from conf.txt. A file that
 * cannot be read turns UDP mode off without a message.
 */
#include "server/core/config/udp_addresses.h"

#include <arpa/inet.h>

#include "platform/config_text.h"
#include "server/core/config/config_tokens.h"
#include "server/core/config/server_settings.h"

bool g_udpMode = true;
TerminalArray<std::string> g_terminalIps;
TerminalArray<std::optional<sockaddr_in>> g_terminalPeers;

void ResetUdpAddresses() {
    g_udpMode = true;
    for (auto& ip : g_terminalIps) ip.clear();
    for (auto& peer : g_terminalPeers) peer.reset();
}

void ParseUdpAddresses(std::string_view text) {
    ConfigTokens in(text);
    int number = 0;
    while (in.SkipTo("terminal")) {
        // When no number follows "terminal", number keeps the previous entry's value.
        in.ReadInt(number);
        // A missing IP key stops parsing; entries already stored stay.
        if (!in.SkipTo("IP")) break;
        auto ip = in.Next();
        // An entry cut short before its TNum value is not stored.
        if (!ip || !in.SkipTo("TNum") || !in.Next()) break;
        // Every slot holding this number gets the IP; a number absent from the table stores
        // nothing.
        for (int t = 0; t < kMaxTerminals; ++t)
            if (g_terminalNumbers[t] == number) g_terminalIps[t] = *ip;
    }
}

void BuildTerminalPeers() {
    for (int t = 0; t < kMaxTerminals; ++t) {
        // Cleared first, so a slot whose address no longer parses loses its old peer.
        g_terminalPeers[t].reset();
        in_addr addr{};
        // Only a dotted IPv4 address is an address; anything else leaves the terminal without one.
        if (g_terminalIps[t].empty() || inet_pton(AF_INET, g_terminalIps[t].c_str(), &addr) != 1) continue;
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_addr = addr;
        // ReadPort keeps g_terminalPort within 0..65535, so the cast to 16 bits loses nothing.
        peer.sin_port = htons(static_cast<uint16_t>(g_terminalPort));
        g_terminalPeers[t] = peer;
    }
}

void LoadUdpAddresses() {
    // ReadConfigText is called directly, not through ReadConfigFile, so a missing file shows no
    // message box.
    auto text = ReadConfigText("UDP_con.txt");
    if (!text) {
        g_udpMode = false;
        return;
    }
    g_udpMode = true;
    ParseUdpAddresses(*text);
    BuildTerminalPeers();
}
