#pragma once
// The terminal link: the receive threads, the tie of connections to terminals, the ping echo, the
// dispatch of received frames and the one send operation of every sender. The acceptor, the link's
// timings and the slots are beside it, and come in with it.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/config/terminal_table.h"
#include "server/core/link/connection_slots.h"
#include "server/core/link/link_timings.h"

extern std::array<std::atomic<bool>, kMaxTerminals> g_terminalOnline;
// Ticks of the 10 ms window timer since the terminal last announced itself (UDP mode).
extern std::array<std::atomic<int>, kMaxTerminals> g_udpSilence;
// 120 s of 10 ms ticks.
constexpr int g_udpSilenceLimit = 12000;

// The tie of a terminal: the slot and the id of the connection it announced itself on, in one
// word (id << 8 | slot); 0 when untied.
extern std::array<std::atomic<uint64_t>, kMaxTerminals> g_terminalSlot;
// Serialises the handling of received frames.
extern std::mutex g_linkLock;

// The index of the terminal chosen in the window's list; the relay sends to it.
extern std::atomic<int> g_selectedTerminal;

// A received frame as the handlers get it, under g_linkLock.
struct ReceivedFrame {
    uint16_t length;
    uint8_t tag;
    uint16_t terminal;
    uint8_t cmd;
    std::span<const uint8_t> data;
    int slot;            // -1 in UDP mode
    uint64_t connection;  // 0 in UDP mode
};
using FrameHandler = std::function<void(const ReceivedFrame&)>;
// Handlers of the answer codes are set by their modules before the link starts.
void SetFrameHandler(uint8_t cmd, FrameHandler handler);

enum class SendResult { Sent, NoConnection, Failed };
bool CanSendToTerminal(int terminal, bool hasDatagramForm);
SendResult SendToTerminal(int terminal, std::span<const uint8_t> streamFrame, bool hasDatagramForm);
bool TerminalTied(int terminal);
// Some terminal is tied to this connection (0 stands for none).
bool ConnectionTiedToTerminal(uint64_t connection);

// What the operator is told of a terminal that is not tied, and of one whose send failed.
inline constexpr std::string_view kNotConnectedText = "клиент не подключен";
inline constexpr std::string_view kUnreachableText = "Терминал не доступен по неизвестным причинам";
// The pane's word on frames other than a ping or inputs frame from a connection no terminal tied.
inline constexpr std::string_view kStrangerDataText = "Проигнорированы данные соединения без терминала";

// A message raised while a frame is handled is shown once the link lock is released.
void DeferMessageBox(std::string text);

// The UDP offline rule, run on every window timer tick in UDP mode.
void AgeUdpTerminals();
// Start-up: every terminal offline, untied, its silence count cleared.
void ClearTerminalStates();

// Starts the accept and receive threads of every slot; needs g_terminalSocket.
void StartLinkThreads();
// Wakes every blocked receive of the link (shut-down).
void ShutdownLinkConnections();
// Closes every slot's connection once the threads have ended.
void CloseLinkConnections();

// The frame handling of one received body (tag, terminal, cmd, data), as a receive thread does it.
void HandleReceivedBody(std::span<const uint8_t> body, int slot, uint64_t connection);
