#include "server/core/relay/transparent_channel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>

#include "server/core/config/com_port_settings.h"
#include "server/core/config/program_settings.h"
#include "server/core/config/server_settings.h"
#include "server/core/config/terminal_table.h"
#include "server/core/config/udp_addresses.h"
#include "server/core/link/frames.h"
#include "server/core/link/terminal_commands.h"
#include "server/core/link/terminal_link.h"
#include "server/core/link/terminal_socket.h"
#include "server/core/logs/screen_log.h"
#include "server/core/logs/traffic_log.h"
#include "server/core/answers/auto_poll.h"
#include "server/core/relay/serial_gate.h"
#include "server/core/runtime/notifier.h"
#include "server/core/runtime/run_flags.h"
#include "server/core/runtime/server_threads.h"

using namespace std::chrono_literals;

std::atomic<bool> g_comPortOpen{false};
ConnectionSlot g_relayClientSocket;

namespace {

// How often a held client's acceptor looks at the run flags besides being woken.
constexpr auto kHoldRecheck = 100ms;
// After a failed accept the acceptor tries again; a lasting fault must not spin.
constexpr auto kAcceptRetryPause = 1000ms;
// Deliveries run under the link lock: one waits this long at most for room at the client.
constexpr auto kClientSendBound = 5ms;
// What velmora holds for a client beside the client's own buffer; together they take the meters'
// data of many seconds, so only a client that has stopped reading runs out of room.
constexpr int kClientSendBuffer = 16 * 1024;

InjectablePause g_relaySleep;

void RelayPause(std::chrono::milliseconds duration) { g_relaySleep(duration); }

// The pause after every cycle of the relay thread (10 ms and 100 ms, taken as one so that the
// scheduler's lateness is paid once).
void CyclePause() { RelayPause(110ms); }

// The terminal of the selected list entry; the first terminal when there is none.
int TargetTerminal() {
    const int t = TerminalOfListEntry(g_selectedTerminal.load());
    return t < 0 ? 0 : t;
}

void OnTransparentFrame(const ReceivedFrame& f) {
    // A connection carries a terminal's transparent data once a terminal has tied itself to it. In
    // UDP mode the link has already taken the datagram only from the terminal's own address.
    if (!g_udpMode && !ConnectionTiedToTerminal(f.connection)) return;
    DeliverTransparentData(f.data.data(), f.data.size());
}

// One read from the held client; empty when there is none or it is gone (then it is dropped).
std::optional<std::size_t> ReceiveFromClient(uint8_t* buffer) {
    const auto client = g_relayClientSocket.Current();
    if (client) {
        ssize_t n;
        do {
            n = recv(client->fd, buffer, kRelayChunkBytes, 0);
        } while (n < 0 && errno == EINTR);
        if (n > 0) return static_cast<std::size_t>(n);
        g_relayClientSocket.EmptyIf(client->id);
    }
    return std::nullopt;
}

// A client that does not take its data is dropped at once, unsent data and all, so that the next
// client can be held; the relay thread's receive from it ends with the drop.
void DropClient(const Connection& client) {
    const linger abort{1, 0};
    setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    g_relayClientSocket.EmptyIf(client.id);
}

}  // namespace

void SetRelaySleep(RelaySleep sleep) { g_relaySleep.Set(std::move(sleep)); }

void OpenLocalComPort() {
    const ComPortSettings& s = g_comPortSettings;
    if (!g_serialGates[0].Open(g_comPortNumber, s.baud, s.dataBits, s.parity, s.stopBits)) return;
    g_serialGates[0].Clean();
    g_comPortOpen = true;
}

void InstallTransparentDataHandler() { SetFrameHandler(Transparent, OnTransparentFrame); }

void DeliverTransparentData(const uint8_t* data, std::size_t length) {
    const std::span<const uint8_t> bytes(data, length);
    if (g_comMode) {
        // The write is not waited for; what the line has not yet sent of the previous delivery
        // is dropped first.
        const int fd = g_serialGates[0].PortHandle();
        if (fd >= 0) {
            tcflush(fd, TCOFLUSH);
            [[maybe_unused]] const ssize_t n = write(fd, data, length);
        }
    } else {
        const auto client = g_relayClientSocket.Current();
        const bool sent = client && client->SendAll(bytes, kClientSendBound);
        if (client && !sent) DropClient(*client);
        if (!sent) DeferMessageBox("Client not respond");
    }
    LogTrafficRecord("Write to serial port ", bytes);
}

void RelayChunk(std::span<const uint8_t> chunk) {
    if (chunk.empty()) return;
    if (chunk.size() > kRelayChunkBytes) chunk = chunk.first(kRelayChunkBytes);
    g_uptimeMs = 0;
    bool unreachable = false;
    {
        std::lock_guard lock(g_linkLock);
        const int target = TargetTerminal();
        const uint8_t cmd = g_rs232Channel.load() != 0 ? TransparentRs232 : Transparent;
        const auto frame =
            EncodeStreamFrame(NextFrameSeq(), static_cast<uint16_t>(g_terminalNumbers[target]), cmd, chunk);
        LogTrafficRecord("!!!Send to GPRS-modem ", frame);
        unreachable = SendToTerminal(target, frame, true) == SendResult::Failed && !g_udpMode;
    }
    if (unreachable) ShowMessageBox(std::string(kUnreachableText));
}

void RelayToTerminalThread() {
    std::array<uint8_t, kRelayChunkBytes> chunk{};
    while (g_relayRunning) {
        std::size_t n = 0;
        if (g_comMode) {
            // The gate's read bounds give up within 100 ms when the line is silent.
            n = static_cast<std::size_t>(g_serialGates[0].Recv(chunk.data(), static_cast<int>(chunk.size())));
        } else if (const auto got = ReceiveFromClient(chunk.data())) {
            n = *got;
        }
        if (n > 0) RelayChunk(std::span(chunk.data(), n));
        CyclePause();
    }
}

void RelayClientAcceptThread() {
    in_addr loopback{};
    inet_pton(AF_INET, "127.0.0.1", &loopback);
    while (g_relayRunning) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int listener = g_relayListenSocket.load();
        const int fd =
            listener < 0 ? -1 : accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            if (!g_relayRunning) break;
            const AcceptFailure failure = ClassifyAcceptFailure(listener < 0 ? EBADF : errno);
            if (failure == AcceptFailure::TryAgain) continue;
            if (failure == AcceptFailure::Lasting) ShowMessageBox("Cannot accept socket 2");
            PauseUnlessStopping(kAcceptRetryPause);
            continue;
        }
        if (peer.sin_addr.s_addr != loopback.s_addr) {
            close(fd);
            continue;
        }
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kClientSendBuffer, sizeof kClientSendBuffer);
        g_relayClientSocket.Fill(std::make_shared<Connection>(NextConnectionId(), fd));
        g_relayClientRunning = true;
        // Held until the relay thread drops it; the shut-down ends the hold without a successor.
        for (;;) {
            if (g_relayClientSocket.WaitEmpty(g_relayClientRunning, kHoldRecheck)) {
                g_relayClientRunning = false;
                break;
            }
            if (!g_relayClientRunning || !g_relayRunning) return;
        }
    }
}

void StartRelayThreads() {
    if (!g_comMode && g_relayListenSocket.load() < 0)
        AppendScreenLog("Relay port " + std::to_string(g_relayPort) + " is not open: no local client is taken");
    if (g_terminalSocket.load() < 0) return;
    StartServerThread(RelayToTerminalThread);
    if (!g_comMode && g_relayListenSocket.load() >= 0) StartServerThread(RelayClientAcceptThread);
}

void ShutdownRelay() {
    g_relayClientSocket.ShutdownConnection();
    g_relayClientSocket.Wake();
}

void CloseRelay() {
    g_relayClientSocket.Clear();
    g_serialGates[0].Close();
    g_comPortOpen = false;
}

void ResetTransparentChannel() {
    CloseRelay();
    g_relayClientRunning = false;
    SetRelaySleep(nullptr);
}
