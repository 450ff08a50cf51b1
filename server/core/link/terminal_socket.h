#pragma once
// The listening sockets: the terminal port (TCP, or UDP in UDP mode) and, in relay-client mode,
// the relay port. -1 when a socket does not exist.
#include <atomic>

extern std::atomic<int> g_terminalSocket;
extern std::atomic<int> g_relayListenSocket;

// Bound to the terminal port on every local address; "Cannot bind socket" or
// "Cannot listen socket" is shown when that fails, the pane names the port and the reason, and
// the socket stays empty.
void OpenTerminalSocket();
// The same for the relay port, always TCP, on 127.0.0.1 only.
void OpenRelayListenSocket();
// Wakes every call blocked on the listening sockets.
void ShutdownListenSockets();
void CloseListenSockets();
// The local port a listening socket is bound to; 0 when it does not exist.
int BoundPort(int socket);

// What an accept loop makes of a failed accept (errno `error`): a connection that went before it
// was taken, or a signal, is tried again at once; a shortage of descriptors or memory again after
// a pause; anything else means the listening socket is gone.
enum class AcceptFailure { TryAgain, Pause, Lasting };
AcceptFailure ClassifyAcceptFailure(int error);
