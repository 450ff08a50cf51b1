#pragma once
// UDP_con.txt: its presence selects UDP mode and it gives each terminal's IPv4 address.
#include <netinet/in.h>

#include <optional>
#include <string>
#include <string_view>

#include "server/core/config/terminal_table.h"

extern bool g_udpMode;
extern TerminalArray<std::string> g_terminalIps;
// No value: the terminal has no usable address, and a send to it fails without touching the network.
extern TerminalArray<std::optional<sockaddr_in>> g_terminalPeers;

void ResetUdpAddresses();
// Reads UDP_con.txt of the current directory: a missing file selects TCP mode, silently. In UDP
// mode it builds g_terminalPeers with g_terminalPort, so the table and conf.txt come first.
void LoadUdpAddresses();
void ParseUdpAddresses(std::string_view text);
// The peers of every terminal from g_terminalIps at g_terminalPort.
void BuildTerminalPeers();
