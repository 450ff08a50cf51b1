#pragma once
// The transparent channel: raw bytes between a program on this machine and the meters behind the
// terminal chosen in the window. The local side is the COM port of the first serial gate
// (relay-to-COM mode) or one TCP client on the relay port, taken from 127.0.0.1 only.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "server/core/link/connection_slots.h"

// Most bytes one relayed chunk carries.
constexpr std::size_t kRelayChunkBytes = 1256;

// The local COM port opened at start-up (relay-to-COM mode).
extern std::atomic<bool> g_comPortOpen;
// The relay client held now; empty when there is none. The relay thread (a client that closed) and
// a delivery (a client that does not read) empty it only while it still holds the client they
// worked with, and the last user of a client closes its descriptor, so a delivery never writes to
// a closed or reused descriptor.
extern ConnectionSlot g_relayClientSocket;

// Start-up, relay-to-COM mode: the first gate on the configured port with the ComSetup.txt
// settings, purged once it is open.
void OpenLocalComPort();
// Received transparent data goes to the local side; set before the link threads start.
void InstallTransparentDataHandler();
// Start-up, last: the relay thread and, in relay-client mode, the client acceptor. Nothing starts
// without the terminal socket; no acceptor starts without the relay listening socket.
void StartRelayThreads();

// One received transparent-data frame's data to the local side (the caller holds g_linkLock).
void DeliverTransparentData(const uint8_t* data, std::size_t length);
// One chunk read from the local side to the selected terminal, as the relay thread sends it.
void RelayChunk(std::span<const uint8_t> chunk);

void RelayToTerminalThread();
void RelayClientAcceptThread();

// Shut-down: wakes the relay thread's receive from the client.
void ShutdownRelay();
// Shut-down, once the threads have ended: drops the client and closes the COM port.
void CloseRelay();

// Every pause of the relay thread goes through this; the default pauses for real and ends at once
// when the server stops. nullptr restores it.
using RelaySleep = std::function<void(std::chrono::milliseconds)>;
void SetRelaySleep(RelaySleep sleep);

void ResetTransparentChannel();
