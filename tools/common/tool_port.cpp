#include "tools/common/tool_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/com_port_path.h"
#include "tools/common/str_to_int.h"
#include "tools/common/tool_dialogs.h"

namespace {

// The ports of the program, for the pauses that put every queued byte on the wire first.
std::vector<ToolPort*>& AllPorts() {
    static std::vector<ToolPort*> ports;
    return ports;
}

// How long a drain may wait for a line that does not take its bytes: a full buffer at 19200 baud
// goes out in about 2.1 s.
constexpr auto kDrainBound = std::chrono::milliseconds(3000);

}  // namespace

ToolPort::ToolPort(QObject* parent) : QObject(parent) {
    flushSoon_.setSingleShot(true);
    flushSoon_.setInterval(0);
    connect(&flushSoon_, &QTimer::timeout, this, [this] { Flush(); });
    AllPorts().push_back(this);
}

ToolPort::~ToolPort() {
    Close();
    std::erase(AllPorts(), this);
}

void ToolPort::DrainAll() {
    // A copy: a line error closes and reports, and the report's dialog may create or end ports.
    const std::vector<ToolPort*> ports = AllPorts();
    for (ToolPort* p : ports)
        if (std::find(AllPorts().begin(), AllPorts().end(), p) != AllPorts().end() && p->IsOpen()) p->Drain();
}

void ToolPort::Drain() {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + kDrainBound;
    const bool queued = !out_.empty();
    while (!out_.empty() && fd_ >= 0) {
        if (!Flush()) return;
        if (out_.empty()) break;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd_, POLLOUT, 0};
        poll(&p, 1, static_cast<int>(left));
    }
    if (fd_ < 0) return;
    const auto before = Clock::now();
    tcdrain(fd_);
    // The line was busy until now when there was something to send or the driver still sent.
    const auto after = Clock::now();
    if (queued || after - before > std::chrono::milliseconds(1)) quietSince_ = after;
}

QString ToolPort::DevicePath() const { return QString::fromStdString(ComPortDevicePath(number_)); }

bool ToolPort::Open() {
    if (IsOpen()) return true;
    if (number_ == 0) {
        const auto chosen = AskPortNumber();
        if (!chosen) {
            ShowToolMessage(QStringLiteral("No port selected"));
            return false;
        }
        number_ = *chosen;
    }
    const std::string path = ComPortDevicePath(number_);
    const QString name = QStringLiteral("COM%1").arg(number_);
    if (path.empty()) {
        ShowToolMessage(QStringLiteral("Unable to open %1: no such port").arg(name));
        return false;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        ShowToolMessage(QStringLiteral("Unable to open %1 (%2): %3")
                            .arg(name, QString::fromStdString(path), QString::fromLocal8Bit(std::strerror(err))));
        return false;
    }
    // A port is one program's at a time, as on the system the tools come from.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        ShowToolMessage(QStringLiteral("Unable to open %1 (%2): the port is in use by another program")
                            .arg(name, QString::fromStdString(path)));
        return false;
    }
    termios tio{};
    if (tcgetattr(fd, &tio) == 0) {
        cfmakeraw(&tio);
        cfsetispeed(&tio, B19200);
        cfsetospeed(&tio, B19200);
        tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
        tio.c_cflag |= CS8 | CLOCAL | CREAD;
        tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
        tcsetattr(fd, TCSANOW, &tio);
        tcflush(fd, TCIOFLUSH);
    }
    fd_ = fd;
    in_.clear();
    out_.clear();
    readNotifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    connect(readNotifier_, &QSocketNotifier::activated, this, &ToolPort::OnReadable);
    writeNotifier_ = new QSocketNotifier(fd_, QSocketNotifier::Write, this);
    writeNotifier_->setEnabled(false);
    connect(writeNotifier_, &QSocketNotifier::activated, this, &ToolPort::OnWritable);
    emit Opened();
    return true;
}

void ToolPort::Close() {
    if (fd_ < 0) return;
    // What was queued before the close still goes out, as it would have from the device's buffer.
    Flush();
    if (fd_ < 0) return;  // the line failed while flushing and is closed already
    // Notifiers go before their descriptor; deleteLater keeps a notifier alive when Close runs
    // inside its own activation.
    for (QSocketNotifier* n : {readNotifier_, writeNotifier_}) {
        n->setEnabled(false);
        n->deleteLater();
    }
    readNotifier_ = writeNotifier_ = nullptr;
    ::close(fd_);
    fd_ = -1;
    out_.clear();
    flushSoon_.stop();
}

int ToolPort::OutFree() {
    if (!IsOpen() && !Open()) return 0;
    return kBufferSize - static_cast<int>(out_.size());
}

bool ToolPort::PutByte(std::uint8_t byte) {
    if (!IsOpen() && !Open()) return false;
    if (static_cast<int>(out_.size()) >= kBufferSize) return false;
    out_.push_back(byte);
    if (!flushSoon_.isActive()) flushSoon_.start();
    return true;
}

int ToolPort::PutBytes(const std::uint8_t* data, int n) {
    if (!IsOpen() && !Open()) return -1;
    const int room = kBufferSize - static_cast<int>(out_.size());
    const int take = n < room ? n : room;
    out_.insert(out_.end(), data, data + take);
    return Flush() ? take : -1;
}

int ToolPort::GetByte() {
    if (in_.empty()) return -1;
    const int b = in_.front();
    in_.pop_front();
    // Room again in the input buffer: take what waits in the device.
    if (readNotifier_ && !readNotifier_->isEnabled()) readNotifier_->setEnabled(true);
    return b;
}

std::vector<std::uint8_t> ToolPort::TakeBytes(int count) {
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < count; ++i) {
        const int b = GetByte();
        if (b < 0) break;
        bytes.push_back(static_cast<std::uint8_t>(b));
    }
    return bytes;
}

bool ToolPort::Flush() {
    while (!out_.empty() && fd_ >= 0) {
        std::uint8_t chunk[kBufferSize];
        std::size_t n = 0;
        for (auto it = out_.begin(); it != out_.end() && n < sizeof chunk; ++it) chunk[n++] = *it;
        const ssize_t w = ::write(fd_, chunk, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            Fail(QStringLiteral("write"), errno);
            return false;
        }
        out_.erase(out_.begin(), out_.begin() + w);
        quietSince_ = std::chrono::steady_clock::now();
    }
    if (writeNotifier_) writeNotifier_->setEnabled(!out_.empty());
    return fd_ >= 0;
}

void ToolPort::OnWritable() { Flush(); }

void ToolPort::OnReadable() {
    const int room = kBufferSize - static_cast<int>(in_.size());
    if (room <= 0) {
        // Full: wait until the bytes waiting are taken.
        readNotifier_->setEnabled(false);
        return;
    }
    std::uint8_t buf[kBufferSize];
    const ssize_t r = ::read(fd_, buf, static_cast<std::size_t>(room));
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (r <= 0) {
        // The line is gone (a cable pulled, the other end of a pseudo-terminal closed): stop
        // listening rather than wake up for nothing; a send reports the error.
        readNotifier_->setEnabled(false);
        return;
    }
    in_.insert(in_.end(), buf, buf + r);
    emit DataAvailable(InCount());
}

void ToolPort::Fail(const QString& what, int err) {
    const QString text = QStringLiteral("COM%1 %2 error: %3")
                             .arg(QString::number(number_), what, QString::fromLocal8Bit(std::strerror(err)));
    out_.clear();  // nothing more can go out
    Close();
    ShowToolMessage(text);
}

bool OpenPortNumbered(ToolPort& port, const QString& numberText) {
    const auto number = StrToInt(numberText);
    if (!number) {
        ShowToolMessage(NotValidIntegerText(numberText));
        return false;
    }
    port.SetNumber(*number);
    return port.Open();
}
