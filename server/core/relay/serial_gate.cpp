/*
 * Implements SerialGate over POSIX tty devices. Open maps a port number to a device path, opens it
 * without blocking under an exclusive flock and TIOCEXCL, sets raw mode with the requested frame
 * and speed, and keeps the descriptor in a Device held by shared_ptr, so copies of a gate share
 * one port and a Close on any copy closes it for all. Send and Recv loop over non-blocking write
 * and read, waiting with ppoll against fixed deadlines. SetLine and GetLine drive and read the
 * modem lines, and GetPortsInfo probes each listed port for availability.
 */
#include "server/core/relay/serial_gate.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>

#include "platform/com_port_path.h"
#include "server/core/relay/serial_speed.h"

std::array<SerialGate, 10> g_serialGates;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// kReadInterval bounds the gap between bytes once a read has started, kReadTotal bounds a whole
// Recv, and kWriteTotal bounds a whole Send.
constexpr auto kReadInterval = 10ms;
constexpr auto kReadTotal = 100ms;
constexpr auto kWriteTotal = 1000ms;

struct BaudEntry {
    int baud;
    speed_t code;
};

// Maps rates to termios speed codes; a positive rate missing here is set in Open through
// SetArbitrarySpeed.
constexpr BaudEntry kBauds[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},         {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},       {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},     {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800},   {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

// Linear search; an unlisted rate, including 0 or a negative one, gives nullopt.
std::optional<speed_t> SpeedCode(int baud) {
    for (const BaudEntry& e : kBauds)
        if (e.baud == baud) return e.code;
    return std::nullopt;
}

// Waits until fd is ready for `events` or `left` has passed; false on time-out or error.
bool WaitReady(int fd, short events, Clock::duration left) {
    // An elapsed deadline returns false at once, so the callers' loops end without another poll.
    if (left <= Clock::duration::zero()) return false;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    pollfd p{fd, events, 0};
    int r;
    do {
        r = ppoll(&p, 1, &ts, nullptr);
    } while (r < 0 && errno == EINTR);
    // True only when a requested event is reported; POLLHUP or POLLERR on its own gives false.
    return r > 0 && (p.revents & events);
}

// A port is free when it opens and no one holds its lock; the descriptor is open on true.
int OpenExclusive(const std::string& path, bool keep) {
    // O_NONBLOCK keeps open from waiting on the modem lines, and O_NOCTTY keeps the port from
    // becoming the controlling terminal.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    // A probe: the port is closed again and 0 means free, not a descriptor.
    if (!keep) {
        close(fd);
        return 0;
    }
    return fd;
}

}  // namespace

// Shared by every copy of a gate. The exchange to -1 lets only the first Close act, even when
// copies close concurrently; TIOCNXCL lifts the exclusive mode before the descriptor goes.
struct SerialGate::Device {
    explicit Device(int descriptor) : fd(descriptor) {}
    ~Device() { Close(); }
    void Close() {
        const int d = fd.exchange(-1);
        if (d < 0) return;
        ioctl(d, TIOCNXCL);
        close(d);  // releases the lock with it
    }
    std::atomic<int> fd;
};

// Clears input, output and line processing so bytes pass unchanged. VMIN and VTIME of 0 make read
// return at once, leaving all waiting to Recv. A value outside each switch, such as -1, leaves
// that field as it is in `current`. Parity 0 is none, 1 odd, 2 even, 3 mark and 4 space; stop bits
// 0 is one, 1 one and a half, and 2 two.
termios SerialSettingsFor(const termios& current, int baudRate, int dataBits, int parity, int stopBits) {
    termios t = current;
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    switch (dataBits) {
    case 5: t.c_cflag = (t.c_cflag & ~CSIZE) | CS5; break;
    case 6: t.c_cflag = (t.c_cflag & ~CSIZE) | CS6; break;
    case 7: t.c_cflag = (t.c_cflag & ~CSIZE) | CS7; break;
    case 8: t.c_cflag = (t.c_cflag & ~CSIZE) | CS8; break;
    default: break;
    }
    constexpr tcflag_t kParity = PARENB | PARODD | CMSPAR;
    switch (parity) {
    case 0: t.c_cflag &= ~kParity; break;
    case 1: t.c_cflag = (t.c_cflag & ~kParity) | PARENB | PARODD; break;
    case 2: t.c_cflag = (t.c_cflag & ~kParity) | PARENB; break;
    case 3: t.c_cflag = (t.c_cflag & ~kParity) | PARENB | CMSPAR | PARODD; break;
    case 4: t.c_cflag = (t.c_cflag & ~kParity) | PARENB | CMSPAR; break;
    default: break;
    }
    switch (stopBits) {
    case 0: t.c_cflag &= ~CSTOPB; break;
    // The line takes one and a half stop bits only with five data bits, and gives them for CSTOPB.
    case 1:
        // With five data bits, stopBits 1 sets CSTOPB; with eight, it leaves CSTOPB as in
        // `current`.
        if ((t.c_cflag & CSIZE) == CS5) t.c_cflag |= CSTOPB;
        break;
    case 2: t.c_cflag |= CSTOPB; break;
    default: break;
    }
    // An unlisted rate leaves the current speed.
    if (const auto speed = SpeedCode(baudRate)) {
        cfsetispeed(&t, *speed);
        cfsetospeed(&t, *speed);
    }
    return t;
}

SerialGate::SerialGate() = default;

SerialGate::~SerialGate() { Close(); }

// Copies share `device_`, not a new descriptor.
SerialGate::SerialGate(const SerialGate& other) = default;

SerialGate& SerialGate::operator=(const SerialGate& other) = default;

bool SerialGate::IsOpen() const { return device_ && device_->fd.load() >= 0; }

int SerialGate::PortHandle() const { return device_ ? device_->fd.load() : -1; }

bool SerialGate::Open(int portNumber, int baudRate, int dataBits, int parity, int stopBits) {
    // An open gate is not reopened; the call returns false.
    if (IsOpen()) return false;
    const std::string path = ComPortDevicePath(portNumber);
    if (path.empty()) return false;
    const int fd = OpenExclusive(path, true);
    if (fd < 0) return false;
    termios current{};
    // tcgetattr fails on anything that is not a terminal, so such paths are rejected here.
    if (tcgetattr(fd, &current) != 0) {  // not a serial device
        close(fd);
        return false;
    }
    // Keeps other programs off the port, as the lock keeps off those that look for it.
    ioctl(fd, TIOCEXCL);
    // Raw mode goes on in any case: a port left cooked would change the relayed bytes. A frame the
    // driver refuses as a whole is given up for the port's own, still raw.
    const termios wanted = SerialSettingsFor(current, baudRate, dataBits, parity, stopBits);
    if (tcsetattr(fd, TCSANOW, &wanted) != 0) {
        // The fallback keeps raw mode but the port's existing size, parity, stop bits and speed.
        const termios raw = SerialSettingsFor(current, -1, -1, -1, -1);
        tcsetattr(fd, TCSANOW, &raw);
    }
    // The result of SetArbitrarySpeed is not checked; Open still succeeds.
    if (baudRate > 0 && !SpeedCode(baudRate)) SetArbitrarySpeed(fd, baudRate);
    device_ = std::make_shared<Device>(fd);
    return true;
}

void SerialGate::Close() {
    if (device_) device_->Close();
}

void SerialGate::Clean() {
    const int fd = PortHandle();
    if (fd >= 0) tcflush(fd, TCIOFLUSH);
}

// Returns the count written, which may be short after a time-out or an error; it is 0 for a closed
// gate, a null buffer or a non-positive length.
int SerialGate::Send(const unsigned char* buffer, int length) {
    const int fd = PortHandle();
    if (fd < 0 || buffer == nullptr || length <= 0) return 0;
    const auto deadline = Clock::now() + kWriteTotal;
    int sent = 0;
    while (sent < length) {
        const ssize_t n = write(fd, buffer + sent, static_cast<size_t>(length - sent));
        if (n > 0) {
            sent += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // EAGAIN means the output buffer is full, so the loop waits for POLLOUT within the time
        // left; any other error stops the send.
        if (n < 0 && errno != EAGAIN) break;
        if (!WaitReady(fd, POLLOUT, deadline - Clock::now())) break;
    }
    return sent;
}

int SerialGate::Recv(unsigned char* buffer, int length) {
    const int fd = PortHandle();
    if (fd < 0 || buffer == nullptr || length <= 0) return 0;
    const auto deadline = Clock::now() + kReadTotal;
    int got = 0;
    while (got < length) {
        // Before the first byte only the total bound counts; after it also the gap between bytes.
        auto left = deadline - Clock::now();
        // For example, if the first byte arrives at 30 ms, each later wait is min(70 ms left, 10
        // ms), so Recv ends once the line has been quiet for 10 ms, and never later than 100 ms in
        // all.
        if (got > 0 && left > kReadInterval) left = kReadInterval;
        if (!WaitReady(fd, POLLIN, left)) break;
        const ssize_t n = read(fd, buffer + got, static_cast<size_t>(length - got));
        if (n > 0) {
            got += static_cast<int>(n);
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // A read of 0 after poll reported ready means a hang-up.
        break;  // hung up or failed
    }
    return got;
}

void SerialGate::SetLine(OUT_LINES_NAME line, bool state) {
    const int fd = PortHandle();
    if (fd < 0) return;
    int bits;
    switch (line) {
    case DTR: bits = TIOCM_DTR; break;
    case RTS: bits = TIOCM_RTS; break;
    default: return;
    }
    // TIOCMBIS raises the line and TIOCMBIC drops it.
    ioctl(fd, state ? TIOCMBIS : TIOCMBIC, &bits);
}

bool SerialGate::GetLine(IN_LINES_NAME line) {
    const int fd = PortHandle();
    if (fd < 0) return false;
    int status = 0;
    // A failed query reads as every line low.
    if (ioctl(fd, TIOCMGET, &status) != 0) status = 0;
    switch (line) {
    case CTS: return status & TIOCM_CTS;
    case DSR: return status & TIOCM_DSR;
    case RING: return status & TIOCM_RI;
    case RLSD: return status & TIOCM_CD;
    default: return false;
    }
}

void SerialGate::GetPortsInfo(PortInfo* info) {
    if (info == nullptr) return;
    info->count = 0;
    for (int n : ListComPorts(255)) {
        // Once the fixed array is full, any further ports are not listed.
        if (info->count == info->ports.size()) break;
        PortInfo::Port& p = info->ports[info->count++];
        p.portNumber = static_cast<uint8_t>(n);
        // The probe closes at once, so `available` only means no one held the port at that moment.
        p.available = OpenExclusive(ComPortDevicePath(n), false) == 0;
    }
}
