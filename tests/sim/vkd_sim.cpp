/*
 * Runs one simulated terminal. Connect opens a TCP connection or binds a UDP socket, then starts a
 * receive thread that reads whole server frames, records them and lets an optional responder
 * answer each one. Test code sends through SendFrame or SendRaw on its own thread, and the receive
 * thread may send replies at the same time, so sendMutex_ guards the socket and keeps sends apart.
 * mutex_ guards the record, the connection flag, the responder and the last error. Close wakes the
 * receive thread through an eventfd, joins it and only then closes the socket. Waiters block on
 * changed_, which every recorded frame and every disconnect notify.
 */
#include "tests/sim/vkd_sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace {

// A send the server does not take off the wire within this time fails rather than hangs.
constexpr int kSendTimeoutSeconds = 5;

// Takes the first IPv4 address getaddrinfo returns for host and sets the port afterward, since no
// service is passed; e.g. port 65500 is stored as htons(65500). A failed lookup or an empty result
// gives nullopt.
std::optional<sockaddr_in> ResolveIpv4(const std::string& host, uint16_t port)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
    sockaddr_in addr{};
    std::memcpy(&addr, found->ai_addr, sizeof addr);
    freeaddrinfo(found);
    addr.sin_port = htons(port);
    return addr;
}

}  // namespace

SimTerminal::SimTerminal(SimConfig config) : config_(std::move(config)) {}

SimTerminal::~SimTerminal() { Close(); }

void SimTerminal::Fail(const std::string& what)
{
    // errno is read before taking the lock so nothing in between can change it. Callers that set
    // errno to 0 get the bare message without a strerror suffix.
    const int err = errno;
    std::lock_guard lock(mutex_);
    lastError_ = err != 0 ? what + ": " + std::strerror(err) : what;
}

bool SimTerminal::Connect(std::chrono::milliseconds timeout)
{
    // Reconnecting an open terminal first stops the old receive thread and closes its descriptors;
    // received_ is not touched.
    Close();
    // The wake eventfd exists before the socket, so any receive thread started below can be
    // stopped by Close.
    wakeFd_ = eventfd(0, EFD_CLOEXEC);
    if (wakeFd_ < 0) {
        Fail("eventfd");
        return false;
    }
    const bool opened = config_.transport == SimTransport::Tcp ? OpenTcp(timeout) : OpenUdp();
    // This Close releases whatever the open step left in fd_, together with the eventfd.
    if (!opened) {
        Close();
        return false;
    }
    {
        // connected_ is set before the thread starts, so this assignment can never overwrite the
        // flag that a thread ending at once has already cleared.
        std::lock_guard lock(mutex_);
        connected_ = true;
    }
    if (config_.transport == SimTransport::Tcp)
        receiver_ = std::thread([this] { ReceiveTcp(); });
    else
        receiver_ = std::thread([this] { ReceiveUdp(); });
    return true;
}

bool SimTerminal::OpenTcp(std::chrono::milliseconds timeout)
{
    const auto local = ResolveIpv4(config_.bindAddress, config_.bindPort);
    const auto server = ResolveIpv4(config_.serverAddress, config_.serverPort);
    if (!local || !server) {
        errno = 0;
        Fail("cannot resolve " + config_.bindAddress + " or " + config_.serverAddress);
        return false;
    }
    // The socket is non-blocking only for the connect below, so that the wait can be bounded by
    // timeout.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        Fail("socket");
        return false;
    }
    {
        // fd_ is stored at once, so every failure path below leaves the descriptor for the Close
        // that Connect calls.
        std::lock_guard lock(sendMutex_);
        fd_ = fd;
    }
    const int one = 1;
    // This lets a fixed bindPort be bound again while an earlier connection from it is still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&*local), sizeof *local) != 0) {
        Fail("bind " + config_.bindAddress);
        return false;
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&*server), sizeof *server) != 0) {
        if (errno != EINPROGRESS) {
            Fail("connect");
            return false;
        }
        pollfd p{fd, POLLOUT, 0};
        int ready;
        // A signal restarts the wait with the full timeout.
        do {
            ready = poll(&p, 1, static_cast<int>(timeout.count()));
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) {
            // A poll result of 0 means the timeout passed and is reported as ETIMEDOUT; a negative
            // result keeps poll's own errno.
            errno = ready == 0 ? ETIMEDOUT : errno;
            Fail("connect");
            return false;
        }
        int err = 0;
        socklen_t len = sizeof err;
        // Once a non-blocking connect has finished, SO_ERROR holds its outcome, e.g. ECONNREFUSED
        // when nothing listens on serverPort.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            errno = err;
            Fail("connect");
            return false;
        }
    }
    // Blocking from here on: reads wait in poll, sends are bounded by the send timeout.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // With the send timeout set, a full send buffer makes send fail after 5 seconds instead of
    // blocking the sender.
    const timeval sendTimeout{kSendTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
    return true;
}

bool SimTerminal::OpenUdp()
{
    const auto local = ResolveIpv4(config_.bindAddress, config_.bindPort);
    // The server address is only checked here. SendRaw resolves it again for every datagram, since
    // the socket is never connected and recv takes datagrams from any sender.
    if (!local || !ResolveIpv4(config_.serverAddress, config_.serverPort)) {
        errno = 0;
        Fail("cannot resolve " + config_.bindAddress + " or " + config_.serverAddress);
        return false;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Fail("socket");
        return false;
    }
    {
        std::lock_guard lock(sendMutex_);
        fd_ = fd;
    }
    // No SO_REUSEADDR: sharing the server's port with it would make delivery a matter of chance.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&*local), sizeof *local) != 0) {
        Fail("bind " + config_.bindAddress + ":" + std::to_string(config_.bindPort));
        return false;
    }
    const timeval sendTimeout{kSendTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
    return true;
}

void SimTerminal::Close()
{
    // The wake write makes WaitReadable return false, so the thread leaves its loop. Joining
    // before the close keeps it from using a closed or reused descriptor. Close must not run on
    // the receive thread, which would then join itself.
    if (receiver_.joinable()) {
        const uint64_t one = 1;
        if (write(wakeFd_, &one, sizeof one) < 0) Fail("wake receive thread");
        receiver_.join();
    }
    {
        std::lock_guard lock(sendMutex_);
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    if (wakeFd_ >= 0) close(wakeFd_);
    wakeFd_ = -1;
    // Wakes any WaitForDisconnect. A second Close is harmless: the thread is no longer joinable
    // and both descriptors are -1.
    MarkDisconnected();
}

bool SimTerminal::IsConnected() const
{
    std::lock_guard lock(mutex_);
    return connected_;
}

bool SimTerminal::WaitForDisconnect(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    // True when the connection ends within the timeout, or had already ended.
    return changed_.wait_for(lock, timeout, [this] { return !connected_; });
}

void SimTerminal::MarkDisconnected()
{
    std::lock_guard lock(mutex_);
    connected_ = false;
    changed_.notify_all();
}

bool SimTerminal::SendPing(uint8_t data, uint8_t tag)
{
    const uint8_t bytes[] = {data};
    return SendFrame(tag, 0x01, bytes);
}

bool SimTerminal::SendInputs(uint8_t mask, uint8_t tag)
{
    const uint8_t bytes[] = {mask};
    return SendFrame(tag, 0x03, bytes);
}

bool SimTerminal::SendFrame(uint8_t tag, uint8_t cmd, std::span<const uint8_t> data)
{
    // Data of up to 0xFFFF - 4 = 65531 bytes is accepted. 65532 bytes are refused before any frame
    // is built.
    if (data.size() > 0xFFFF - 4) {
        errno = 0;
        Fail("frame data longer than a length field can count");
        return false;
    }
    // TCP and UDP use different frame builders; only the datagram form takes the optional FF FF
    // trailer.
    if (config_.transport == SimTransport::Tcp)
        return SendRaw(BuildTerminalStreamFrame(tag, config_.terminal, cmd, data));
    return SendRaw(BuildTerminalDatagram(tag, config_.terminal, cmd, data, config_.udpTrailer));
}

bool SimTerminal::SendRaw(std::span<const uint8_t> bytes)
{
    // The lock is held across the whole write, so a reply from the receive thread cannot land
    // inside a frame the test thread is still sending.
    std::lock_guard lock(sendMutex_);
    if (fd_ < 0) {
        errno = ENOTCONN;
        Fail("send");
        return false;
    }
    if (config_.transport == SimTransport::Udp) {
        const auto server = ResolveIpv4(config_.serverAddress, config_.serverPort);
        if (!server) {
            errno = 0;
            Fail("cannot resolve " + config_.serverAddress);
            return false;
        }
        ssize_t sent;
        do {
            sent = sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&*server), sizeof *server);
        } while (sent < 0 && errno == EINTR);
        // A datagram goes out whole or not at all, so any count other than the full size is a
        // failure.
        if (sent != static_cast<ssize_t>(bytes.size())) {
            Fail("sendto");
            return false;
        }
        return true;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A short send continues where it stopped; e.g. after 10 of 25 bytes, done is 10 and 15
        // bytes remain. MSG_NOSIGNAL turns a connection closed by the server into an error return
        // rather than SIGPIPE.
        const ssize_t sent = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            Fail("send");
            return false;
        }
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

bool SimTerminal::WaitReadable()
{
    // fd_ is read without sendMutex_. In this code only Close changes it, and Close joins this
    // thread first.
    pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    for (;;) {
        const int ready = poll(p, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            Fail("poll");
            return false;
        }
        // The wake descriptor is checked first, so Close wins even when data is waiting. The
        // eventfd is never read, so it stays readable.
        if (p[1].revents != 0) return false;
        if (p[0].revents != 0) return true;
    }
}

bool SimTerminal::ReadExact(uint8_t* buf, std::size_t size)
{
    std::size_t got = 0;
    while (got < size) {
        if (!WaitReadable()) return false;
        const ssize_t r = recv(fd_, buf + got, size - got, 0);
        // A result of zero bytes means the server closed the connection.
        if (r == 0) return false;
        if (r < 0) {
            // EAGAIN goes back through WaitReadable in case poll reported readiness that recv then
            // did not find.
            if (errno == EINTR || errno == EAGAIN) continue;
            Fail("recv");
            return false;
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
}

void SimTerminal::ReceiveTcp()
{
    for (;;) {
        uint8_t head[2];
        if (!ReadExact(head, sizeof head)) break;
        // Whatever the length says is read, so a bad length from the server shows up in the record.
        const std::size_t length = head[0] | (head[1] << 8);
        std::vector<uint8_t> raw(2 + length);
        raw[0] = head[0];
        raw[1] = head[1];
        if (!ReadExact(raw.data() + 2, length)) break;
        Record(ParseServerStreamFrame(raw));
    }
    MarkDisconnected();
}

void SimTerminal::ReceiveUdp()
{
    // 65536 bytes is more than any IPv4 UDP payload, so no datagram is cut short.
    std::vector<uint8_t> buf(65536);
    for (;;) {
        if (!WaitReadable()) break;
        const ssize_t r = recv(fd_, buf.data(), buf.size(), 0);
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            Fail("recv");
            break;
        }
        // Each datagram is parsed as one frame; an empty datagram is passed on as an empty span.
        Record(ParseServerDatagram(std::span(buf.data(), static_cast<std::size_t>(r))));
    }
    MarkDisconnected();
}

void SimTerminal::Record(SimFrame frame)
{
    // The responder is copied under the lock and called outside it. Its reply goes through
    // SendFrame, whose Fail takes mutex_, so calling it with the lock held would deadlock. The
    // copy also stays valid if SetResponder runs meanwhile.
    Responder responder;
    {
        std::lock_guard lock(mutex_);
        received_.push_back(frame);
        responder = responder_;
        changed_.notify_all();
    }
    if (!responder) return;
    // A reply that fails to send is only recorded in lastError_; the receive loop goes on.
    if (const auto reply = responder(frame)) SendFrame(reply->tag, reply->cmd, reply->data);
}

std::optional<SimFrame> SimTerminal::WaitForFrame(const Predicate& match, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    std::optional<SimFrame> found;
    // The predicate rescans every recorded frame on each wake, so the first match in arrival order
    // wins, frames recorded before the call included. On timeout, found stays empty unless the
    // final check matches.
    changed_.wait_for(lock, timeout, [&] {
        for (const SimFrame& f : received_) {
            if (match(f)) {
                found = f;
                return true;
            }
        }
        return false;
    });
    return found;
}

std::vector<SimFrame> SimTerminal::Received() const
{
    std::lock_guard lock(mutex_);
    return received_;
}

void SimTerminal::ClearReceived()
{
    std::lock_guard lock(mutex_);
    // Frames arriving later are still recorded; only those recorded so far are dropped.
    received_.clear();
}

void SimTerminal::SetResponder(Responder responder)
{
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

uint16_t SimTerminal::LocalPort() const
{
    std::lock_guard lock(sendMutex_);
    if (fd_ < 0) return 0;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    // With bindPort 0 this gives the port the system chose at bind. 0 means no socket is open or
    // the query failed.
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

std::string SimTerminal::LastError() const
{
    std::lock_guard lock(mutex_);
    return lastError_;
}
