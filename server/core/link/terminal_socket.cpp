#include "server/core/link/terminal_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include "server/core/logs/screen_log.h"
#include "server/core/runtime/notifier.h"
#include "server/core/config/server_settings.h"
#include "server/core/config/udp_addresses.h"

std::atomic<int> g_terminalSocket{-1};
std::atomic<int> g_relayListenSocket{-1};

namespace {

// The box keeps its short text; the pane says which port and why, so the operator can act on it
// (most often another velmora still holding the port).
void ReportFailure(const char* box, int port, bool datagram, int error) {
    AppendScreenLog(std::string(box) + ": " + (datagram ? "UDP" : "TCP") + " port " + std::to_string(port) + ": " +
                    std::system_category().message(error));
    ShowMessageBox(box);
}

int OpenListener(int port, bool datagram, uint32_t address) {
    const int fd = socket(AF_INET, (datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ReportFailure("Cannot bind socket", port, datagram, errno);
        return -1;
    }
    if (!datagram) {
        // A restarted server must not wait for the old connections' TIME_WAIT.
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(address);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const int error = errno;
        close(fd);
        ReportFailure("Cannot bind socket", port, datagram, error);
        return -1;
    }
    if (!datagram && listen(fd, SOMAXCONN) != 0) {
        const int error = errno;
        close(fd);
        ReportFailure("Cannot listen socket", port, datagram, error);
        return -1;
    }
    return fd;
}

void ShutdownSocket(const std::atomic<int>& fd) {
    const int s = fd.load();
    if (s >= 0) shutdown(s, SHUT_RDWR);
}

void CloseSocket(std::atomic<int>& fd) {
    const int s = fd.exchange(-1);
    if (s >= 0) close(s);
}

}  // namespace

void OpenTerminalSocket() { g_terminalSocket = OpenListener(g_terminalPort, g_udpMode, INADDR_ANY); }

// Only a program on this machine may use the relay, so the port is not offered to the network.
void OpenRelayListenSocket() { g_relayListenSocket = OpenListener(g_relayPort, false, INADDR_LOOPBACK); }

void ShutdownListenSockets() {
    ShutdownSocket(g_terminalSocket);
    ShutdownSocket(g_relayListenSocket);
}

void CloseListenSockets() {
    CloseSocket(g_terminalSocket);
    CloseSocket(g_relayListenSocket);
}

int BoundPort(int socket) {
    if (socket < 0) return 0;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

AcceptFailure ClassifyAcceptFailure(int error) {
    switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM: return AcceptFailure::TryAgain;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM: return AcceptFailure::Pause;
    default: return AcceptFailure::Lasting;
    }
}
