#include "server/core/link/terminal_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>

#include "server/core/link/acceptor.h"
#include "server/core/link/connection_slots.h"
#include "server/core/link/frames.h"
#include "server/core/link/held_apart.h"
#include "server/core/link/stranger_notice.h"
#include "server/core/runtime/notifier.h"
#include "server/core/runtime/run_flags.h"
#include "server/core/logs/screen_log.h"
#include "server/core/runtime/server_threads.h"
#include "server/core/link/terminal_socket.h"
#include "server/core/logs/traffic_log.h"
#include "server/core/config/udp_addresses.h"

using namespace std::chrono_literals;

std::array<std::atomic<bool>, kMaxTerminals> g_terminalOnline{};
std::array<std::atomic<int>, kMaxTerminals> g_udpSilence{};
std::array<std::atomic<uint64_t>, kMaxTerminals> g_terminalSlot{};
std::mutex g_linkLock;
std::atomic<int> g_selectedTerminal{0};

namespace {

constexpr std::size_t kMaxDatagram = 2256;
// What a read that gave no frame costs its thread: a refused length, a datagram that is no frame, a
// failed receive, a connection lost.
constexpr auto kNoFramePause = 100ms;
constexpr auto kFramePause = 110ms;
constexpr auto kCompletionWindow = 2s;

std::array<FrameHandler, 256> g_frameHandlers;
thread_local std::vector<std::string> t_deferredBoxes;
thread_local bool t_handlingFrame = false;
// A UDP frame is read whole by one thread before another may read the socket.
std::mutex g_udpReadLock;

uint64_t TieWord(int slot, uint64_t connection) { return connection << 8 | static_cast<uint64_t>(slot); }
int TieSlot(uint64_t tie) { return static_cast<int>(tie & 0xFF); }
uint64_t TieConnection(uint64_t tie) { return tie >> 8; }

uint16_t Number16(int t) { return static_cast<uint16_t>(g_terminalNumbers[t]); }

// The dispatch's length rule of each code; codes without a rule get no handling.
bool LengthFits(uint8_t cmd, uint16_t length) {
    switch (cmd) {
    case Transparent: return true;
    case Ping:
    case Inputs: return length == 5;
    case Rs485Report: return length == 6;
    case OldProfileAnswer:
    case MonthEnergy: return length == 594;
    case MeterClockResult: return length == 7;
    case OldYesterdayAnswer:
    case OldTodayAnswer:
    case ProfileAnswer:
    case EnergyAnswer:
    case InstantAnswer:
    case ChannelReport: return length >= 11;
    default: return false;
    }
}

void EndTie(int t) { g_terminalSlot[t] = 0; }

// The connection a tie names, while its slot still holds it.
std::shared_ptr<Connection> ConnectionOfTie(uint64_t tie) {
    if (tie == 0) return nullptr;
    auto conn = g_slotSockets[TieSlot(tie)].Current();
    return conn && conn->id == TieConnection(tie) ? conn : nullptr;
}

// Closes terminal t's tied connection, when its slot still holds it.
void CloseTiedConnection(uint64_t tie) {
    if (tie == 0) return;
    g_slotSockets[TieSlot(tie)].EmptyIf(TieConnection(tie));
}

// A dead path is noticed by the keepalive; a silent terminal would otherwise keep its tie
// until the next send to it fails.
void KeepAlive(const Connection& conn) {
    const LinkTimings t = CurrentLinkTimings();
    const int on = 1;
    setsockopt(conn.fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(conn.fd, IPPROTO_TCP, TCP_KEEPIDLE, &t.keepaliveIdleSeconds, sizeof t.keepaliveIdleSeconds);
    setsockopt(conn.fd, IPPROTO_TCP, TCP_KEEPINTVL, &t.keepaliveIntervalSeconds, sizeof t.keepaliveIntervalSeconds);
    setsockopt(conn.fd, IPPROTO_TCP, TCP_KEEPCNT, &t.keepaliveProbes, sizeof t.keepaliveProbes);
}

void MarkTied(const ReceivedFrame& f) {
    auto conn = g_slotSockets[f.slot].Current();
    if (conn && conn->id == f.connection && !conn->tied.exchange(true)) KeepAlive(*conn);
}

void Tie(const ReceivedFrame& f) {
    const bool ping = f.cmd == Ping;
    for (int t = 0; t < g_terminalCount; ++t) {
        if (Number16(t) != f.terminal) continue;
        char number[24];
        std::snprintf(number, sizeof number, "%d \n", g_terminalNumbers[t]);
        if (!g_terminalOnline[t]) {
            LogTrafficText(std::string(ping ? "ПИНГ Клиент подключился только что... № " : "Клиент подключился только что... № ") +
                           number + "\n");
            LogTerminalEvent(g_terminalNumbers[t], g_stationNames[t], 0, "");
        } else {
            LogTrafficText(std::string(ping ? " ПИНГ клиент уже был... № " : "клиент уже был № ") + number + "\n");
        }
        g_terminalOnline[t] = true;
        g_udpSilence[t] = 0;
        if (!g_udpMode) {
            MarkTied(f);
            const uint64_t mine = TieWord(f.slot, f.connection);
            const uint64_t old = g_terminalSlot[t].exchange(mine);
            if (old != 0 && TieConnection(old) != f.connection) CloseTiedConnection(old);
        }
    }
}

void PingEcho(const ReceivedFrame& f, std::span<const uint8_t> body) {
    const auto echo = BuildPingEcho(body);
    if (!echo) return;
    // Logged before it goes out: whatever the terminal does on the echo (a new connection's
    // "conect", the "disconect" of an emptied slot) follows the record.
    LogTrafficRecord("Recv and Send ping ", *echo);
    auto conn = g_slotSockets[f.slot].Current();
    const bool sent = conn && conn->id == f.connection && conn->SendAll(*echo);
    if (!sent) {
        // A stranger that pings and resets must not raise a box on the operator's screen. Its line
        // goes before the slot is emptied, so that it precedes the slot's "disconect".
        const bool fromTerminal = ConnectionTiedToTerminal(f.connection);
        if (!fromTerminal) LogTrafficText(std::string(kUnreachableText) + "\n");
        if (const int t = TerminalWithNumber(f.terminal); t >= 0) {
            g_terminalOnline[t] = false;
            EndTie(t);
        }
        g_slotSockets[f.slot].EmptyIf(f.connection);
        if (fromTerminal) DeferMessageBox(std::string(kUnreachableText));
    }
}

void InputsRecord(const ReceivedFrame& f) {
    const uint8_t mask = f.data.empty() ? 0 : f.data[0];
    char tag[64];
    std::snprintf(tag, sizeof tag, "!!!!!!!!!!!!!!%d %d %d %d ", mask & 1, mask & 2, mask & 4, mask & 8);
    LogTrafficRecord(tag, {});
}

// The peer's address and port as the pane shows them; empty when it cannot be had.
std::string PeerText(int fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) return {};
    char address[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    return std::string(address) + ":" + std::to_string(ntohs(peer.sin_port));
}

// The protocol has no authentication, so readings are taken only on a connection that a configured
// terminal has tied to itself: else anyone who can reach the port could write any meter's readings.
// A datagram (no slot) has already been taken only from a configured terminal's own address.
bool FromTerminal(const ReceivedFrame& f) { return f.slot < 0 || ConnectionTiedToTerminal(f.connection); }

// Counted once per connection, and told at most every few seconds: a stranger's flood must not bury
// the pane. A receive thread serves one connection at a time and ids are never reused, so the last
// one counted is all it needs to know.
thread_local uint64_t t_strangerCounted = 0;

void IgnoreStrangerData(const ReceivedFrame& f) {
    if (t_strangerCounted == f.connection) return;
    t_strangerCounted = f.connection;
    const auto conn = g_slotSockets[f.slot].Current();
    CountIgnoredStranger(conn && conn->id == f.connection ? PeerText(conn->fd) : std::string());
}

void Dispatch(const ReceivedFrame& f, std::span<const uint8_t> body) {
    if (!LengthFits(f.cmd, f.length)) return;
    if (f.cmd == Ping || f.cmd == Inputs) {
        Tie(f);
        if (f.cmd == Ping) {
            if (!g_udpMode) PingEcho(f, body);
        } else {
            InputsRecord(f);
        }
        return;
    }
    if (!FromTerminal(f)) {
        IgnoreStrangerData(f);
        return;
    }
    if (const FrameHandler& handler = g_frameHandlers[f.cmd]) handler(f);
}

// The first terminal tied to the closed connection is reported gone; all lose the tie. Only a
// connection that a terminal tied to itself costs the pause: dead strangers waiting in the
// accept queue must drain at the kernel's speed, not hold a terminal's freed slot for minutes.
void Disconnect(int slot, const Connection& conn) {
    const uint64_t connection = conn.id;
    bool reported = false;
    for (int t = 0; t < g_terminalCount; ++t) {
        uint64_t tie = g_terminalSlot[t].load();
        if (tie == 0 || TieConnection(tie) != connection) continue;
        if (!reported) {
            reported = true;
            LogTerminalEvent(g_terminalNumbers[t], g_stationNames[t], 1, "");
            g_terminalOnline[t] = false;
        }
        g_terminalSlot[t].compare_exchange_strong(tie, 0);
    }
    g_slotSockets[slot].EmptyIf(connection);
    if (conn.tied) PauseUnlessStopping(kNoFramePause);
}

// The pause after a frame paces a terminal's own traffic. A connection no terminal has tied to
// itself is paced too, but only while it lives: one already gone costs its slot nothing.
void PaceConnection(const Connection& conn, std::chrono::milliseconds pause) {
    if (conn.tied) {
        PauseUnlessStopping(pause);
        return;
    }
    pollfd p{conn.fd, POLLRDHUP, 0};
    while (poll(&p, 1, static_cast<int>(pause.count())) < 0 && errno == EINTR) {
    }
}

void HandleBody(std::span<const uint8_t> body, int slot, uint64_t connection);

bool RecvAll(Connection& conn, uint8_t* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = conn.Receive(buf + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

void TcpReceiveThread(int slot) {
    uint8_t lengthBytes[2];
    std::array<uint8_t, 1255> body{};
    while (g_serverRunning) {
        auto conn = g_slotSockets[slot].Current();
        if (!conn) {
            g_slotSockets[slot].WaitFilled(g_serverRunning, std::chrono::hours(24));
            continue;
        }
        if (!RecvAll(*conn, lengthBytes, 2)) {
            if (g_serverRunning) Disconnect(slot, *conn);
            continue;
        }
        const uint16_t length = static_cast<uint16_t>(lengthBytes[0] | lengthBytes[1] << 8);
        if (!IsValidFrameLength(length)) {
            PaceConnection(*conn, kNoFramePause);
            continue;
        }
        LogTrafficRecord("Recv from GPRS-modem buff_len ", lengthBytes);
        if (!RecvAll(*conn, body.data(), length)) {
            if (g_serverRunning) Disconnect(slot, *conn);
            continue;
        }
        if (AnnouncesTerminal(std::span(body.data(), length))) conn->announcing = true;
        HandleBody(std::span(body.data(), length), slot, conn->id);
        PaceConnection(*conn, kFramePause);
    }
}

bool SameAddress(const sockaddr_in& a, const sockaddr_in& b) { return a.sin_addr.s_addr == b.sin_addr.s_addr; }

// A datagram is taken only from the configured address of a terminal with the number it carries.
bool FromConfiguredPeer(const sockaddr_in& from, uint16_t terminal) {
    for (int t = 0; t < g_terminalCount; ++t)
        if (Number16(t) == terminal && g_terminalPeers[t] && SameAddress(*g_terminalPeers[t], from)) return true;
    return false;
}

struct Datagram {
    std::array<uint8_t, kMaxDatagram + 1> bytes;
    std::size_t size = 0;
    sockaddr_in from{};
};

enum class Received { Datagram, Refused, Failed };

// One datagram; one over 2256 bytes is refused, not cut.
Received ReceiveDatagram(int fd, Datagram& d) {
    socklen_t len = sizeof d.from;
    const ssize_t n = recvfrom(fd, d.bytes.data(), d.bytes.size(), MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&d.from), &len);
    if (n < 0) return Received::Failed;
    if (static_cast<std::size_t>(n) > kMaxDatagram) return Received::Refused;
    d.size = static_cast<std::size_t>(n);
    return Received::Datagram;
}

enum class UdpFrame { Whole, NoFrame, Failed };

// One frame read from the socket by the thread that holds the read lock, the datagrams that
// complete it included. A datagram from another sender that ends a completion starts the next
// frame here at once: given back to the lock, it would wait behind a thread blocked in recvfrom.
UdpFrame ReadUdpFrame(int fd, Datagram& d, std::vector<uint8_t>& body) {
    static constexpr uint8_t kNoLength[2] = {0, 0};
    bool haveNext = false;
    for (;;) {
        if (!haveNext) {
            LogTrafficRecord("Recv from GPRS-modem buff_len ", kNoLength);
            if (fd < 0) return UdpFrame::Failed;
            const Received r = ReceiveDatagram(fd, d);
            if (r != Received::Datagram) return r == Received::Failed ? UdpFrame::Failed : UdpFrame::NoFrame;
        }
        haveNext = false;
        // The header and the body's tag and terminal number: eight bytes at least.
        const auto frame = d.size >= 8 ? DecodeDatagramFrame(std::span(d.bytes.data(), d.size)) : std::nullopt;
        if (!frame) return UdpFrame::NoFrame;
        const uint16_t length = frame->length;
        const auto terminal = static_cast<uint16_t>(frame->body[1] | frame->body[2] << 8);
        if (!FromConfiguredPeer(d.from, terminal) || !IsValidFrameLength(length)) return UdpFrame::NoFrame;
        body.assign(frame->body.begin(), frame->body.end());
        if (d.size > 40 && body.size() < length) {
            const sockaddr_in first = d.from;
            const auto deadline = std::chrono::steady_clock::now() + kCompletionWindow;
            while (body.size() < length && g_serverRunning) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                pollfd p{fd, POLLIN, 0};
                if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
                if (ReceiveDatagram(fd, d) != Received::Datagram) break;
                if (!SameAddress(d.from, first) || d.from.sin_port != first.sin_port) {
                    haveNext = true;
                    break;
                }
                body.insert(body.end(), d.bytes.begin(), d.bytes.begin() + static_cast<std::ptrdiff_t>(d.size));
            }
        }
        if (haveNext) continue;
        if (body.size() < length) return UdpFrame::NoFrame;
        body.resize(length);
        return UdpFrame::Whole;
    }
}

// A datagram that is no frame costs nothing: the pause paces a terminal's own frames, and
// strangers must not spend it on the receive threads.
void UdpReceiveThread() {
    Datagram d;
    std::vector<uint8_t> body;
    while (g_serverRunning) {
        std::unique_lock readLock(g_udpReadLock);
        if (!g_serverRunning) break;
        const UdpFrame got = ReadUdpFrame(g_terminalSocket.load(), d, body);
        readLock.unlock();
        if (got == UdpFrame::Whole)
            HandleReceivedBody(body, -1, 0);
        else if (got == UdpFrame::Failed)
            PauseUnlessStopping(kNoFramePause);
    }
}

}  // namespace

void SetFrameHandler(uint8_t cmd, FrameHandler handler) { g_frameHandlers[cmd] = std::move(handler); }

void DeferMessageBox(std::string text) {
    if (t_handlingFrame)
        t_deferredBoxes.push_back(std::move(text));
    else
        ShowMessageBox(text);
}

namespace {

void HandleBody(std::span<const uint8_t> body, int slot, uint64_t connection) {
    LogTrafficRecord("Recv from GPRS-modem ", body);
    {
        std::lock_guard lock(g_linkLock);
        t_handlingFrame = true;
        if (auto fields = DecodeStreamFrame(static_cast<uint16_t>(body.size()), body)) {
            const ReceivedFrame f{static_cast<uint16_t>(body.size()), fields->tag, fields->terminal, fields->cmd,
                                  fields->data, slot, connection};
            Dispatch(f, body);
        }
        t_handlingFrame = false;
    }
    for (const std::string& text : t_deferredBoxes) ShowMessageBox(text);
    t_deferredBoxes.clear();
}

}  // namespace

void HandleReceivedBody(std::span<const uint8_t> body, int slot, uint64_t connection) {
    HandleBody(body, slot, connection);
    PauseUnlessStopping(kFramePause);
}

bool TerminalTied(int t) { return ConnectionOfTie(g_terminalSlot[t].load()) != nullptr; }

bool ConnectionTiedToTerminal(uint64_t connection) {
    if (connection == 0) return false;
    for (int t = 0; t < g_terminalCount; ++t)
        if (TieConnection(g_terminalSlot[t].load()) == connection) return true;
    return false;
}

bool CanSendToTerminal(int t, bool hasDatagramForm) {
    if (t < 0 || t >= kMaxTerminals) return false;
    return g_udpMode ? hasDatagramForm : TerminalTied(t);
}

SendResult SendToTerminal(int t, std::span<const uint8_t> streamFrame, bool hasDatagramForm) {
    if (t < 0 || t >= kMaxTerminals) return SendResult::NoConnection;
    if (!g_udpMode) {
        const uint64_t tie = g_terminalSlot[t].load();
        const auto conn = ConnectionOfTie(tie);
        if (!conn) return SendResult::NoConnection;
        if (conn->SendAll(streamFrame)) return SendResult::Sent;
        g_terminalOnline[t] = false;
        uint64_t expected = tie;
        g_terminalSlot[t].compare_exchange_strong(expected, 0);
        g_slotSockets[TieSlot(tie)].EmptyIf(conn->id);
        return SendResult::Failed;
    }
    if (!hasDatagramForm) return SendResult::NoConnection;
    const auto datagram = EncodeDatagramFrame(streamFrame);
    const int fd = g_terminalSocket.load();
    const auto& peer = g_terminalPeers[t];
    const bool sent = fd >= 0 && peer && !datagram.empty() &&
                      sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&*peer), sizeof *peer) ==
                          static_cast<ssize_t>(datagram.size());
    if (sent) return SendResult::Sent;
    g_terminalOnline[t] = false;
    return SendResult::Failed;
}

void AgeUdpTerminals() {
    for (int i = 0; i < g_terminalCount; ++i) {
        if (g_udpSilence[i].fetch_add(1) + 1 <= g_udpSilenceLimit) continue;
        g_udpSilence[i] = 0;
        if (g_terminalOnline[i].exchange(false)) LogTerminalEvent(g_terminalNumbers[i], g_stationNames[i], 1, "");
    }
}

void ClearTerminalStates() {
    for (int i = 0; i < kMaxTerminals; ++i) {
        g_terminalOnline[i] = false;
        g_udpSilence[i] = 0;
        g_terminalSlot[i] = 0;
    }
}

void StartLinkThreads() {
    if (g_terminalSocket.load() < 0) return;
    for (int k = 0; k < LinkSlotCount(); ++k) {
        if (g_udpMode) {
            StartServerThread(UdpReceiveThread);
        } else {
            StartServerThread([k] { AcceptThread(k); });
            StartServerThread([k] { TcpReceiveThread(k); });
        }
    }
    if (!g_udpMode && LinkSlotCount() > 0) {
        // The acceptor waits on it with the held connections and must never block in accept.
        const int listener = g_terminalSocket.load();
        fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK);
        StartServerThread(AcceptorThread);
    }
}

void ShutdownLinkConnections() {
    for (auto& slot : g_slotSockets) {
        slot.ShutdownConnection();
        slot.Wake();
    }
}

void CloseLinkConnections() {
    for (auto& slot : g_slotSockets) slot.Clear();
}
