/*
 * Kv19Sim turns bytes from the line into frames and keeps a copy of every complete frame in
 * requests. It checks each frame's CRC and answers the memory and page commands against its own
 * arrays, and Wrap applies the fault switches to every answer. Kv19SimOnLoop reads the
 * pseudo-terminal master when Qt reports it readable and writes the answers back, after a delay if
 * lateMs is set. Kv19SimThread gets its bytes from the PtyPeerThread callback, measures the
 * turnaround between an answer and the next request, and can space its bytes at 19200 baud.
 */
#include "kv19_sim.h"

#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>

#include "tools/kv19conf/kv19_frame.h"

// Pages start as all 0xFF, so a page read before any write returns 528 bytes of 0xFF; memory
// starts zeroed by its initialiser.
Kv19Sim::Kv19Sim() {
    for (auto& p : pages) p.fill(0xFF);
}

// Nothing is bounds-checked here: address plus the byte count must stay within kMemorySize.
void Kv19Sim::SetMemory(int address, std::span<const std::uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), memory.begin() + address);
}

// The terminating zero also lands in memory, so the text needs size()+1 bytes from address.
void Kv19Sim::SetText(int address, const std::string& bytes) {
    std::copy(bytes.begin(), bytes.end(), memory.begin() + address);
    memory[address + bytes.size()] = 0;
}

// Stops at the first zero byte or at the end of memory, whichever comes first.
std::string Kv19Sim::TextAt(int address) const {
    std::string s;
    for (int i = address; i < kMemorySize && memory[i] != 0; ++i) s.push_back(static_cast<char>(memory[i]));
    return s;
}

std::vector<std::uint8_t> Kv19Sim::LastRequestData() const {
    if (requests.empty()) return {};
    const auto& f = requests.back();
    // A request frame holds its data from offset 10 (after the command byte at 9) up to the two
    // CRC bytes.
    return {f.begin() + 10, f.end() - 2};
}

std::uint8_t Kv19Sim::LastRequestCmd() const { return requests.empty() ? 0 : requests.back()[9]; }

std::vector<std::uint8_t> Kv19Sim::Feed(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> out;
    for (std::uint8_t c : bytes) {
        // Bytes are appended one at a time, so a chunk may close several frames, or none.
        rx_.push_back(c);
        // Look for 16 16 at the start; drop anything else.
        if (rx_.size() == 1 && c != kSync) rx_.clear();
        else if (rx_.size() == 2 && c != kSync) rx_.clear();
        if (rx_.size() < 4) continue;
        const std::size_t length = rx_[2] | rx_[3] << 8;
        // A frame is length + 6 bytes: two sync bytes, two length bytes, the length bytes that
        // follow, and a two-byte CRC. For example, length 10 gives a 16-byte frame.
        if (rx_.size() < length + 6) continue;
        std::vector<std::uint8_t> frame;
        // The swap leaves rx_ empty for the next frame; each complete frame is recorded, even one
        // with a bad CRC.
        frame.swap(rx_);
        requests.push_back(frame);
        std::uint16_t crc = 0xFFFF;
        for (std::size_t i = 2; i < frame.size(); ++i) crc = Crc16Update(frame[i], crc);
        // Running the CRC over offset 2 through the CRC bytes themselves must give 0. Frames
        // shorter than 6 carry no command, so they get no answer.
        if (crc != 0 || length < 6) continue;
        ++goodRequests;
        // The data is the length - 6 bytes after the command byte; length 10 gives 4 data bytes.
        const auto answer = Answer(frame[9], std::span(frame).subspan(10, length - 6));
        out.insert(out.end(), answer.begin(), answer.end());
    }
    return out;
}

std::vector<std::uint8_t> Kv19Sim::Wrap(std::uint8_t cmd, std::vector<std::uint8_t> data) const {
    // The min keeps the cut from going below zero: with shortBy 9 and 4 data bytes, the data
    // becomes empty.
    data.resize(data.size() - std::min<std::size_t>(data.size(), static_cast<std::size_t>(shortBy)));
    std::vector<std::uint8_t> frame = BuildSerialFrame(cmd, data);
    if (badCrc) frame.back() ^= 0x5A;
    if (wrongSecondSync) frame[1] = 0x41;
    // Order on the line: junk, then a lone sync, then the over-long head, then the real frame.
    std::vector<std::uint8_t> out = junkFirst;
    if (straySync) out.push_back(kSync);
    if (overLongFirst) out.insert(out.end(), {kSync, kSync, 0x10, 0x27, 0x00, 0x00, 0x04});
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

std::vector<std::uint8_t> Kv19Sim::Answer(std::uint8_t cmd, std::span<const std::uint8_t> d) {
    // A negative answerLimit is never decremented, so the limit never runs out.
    if (silent || answerLimit == 0) return {};
    if (answerLimit > 0) --answerLimit;
    // Reads a little-endian word, or 0 when fewer than two bytes remain at that offset.
    auto word = [&](std::size_t at) { return at + 1 < d.size() ? d[at] | d[at + 1] << 8 : 0; };
    std::vector<std::uint8_t> data;
    switch (cmd) {
    case CmdReadMemory: {
        // Data 80 05 10 00 gives address 0x0580 = 1408 and count 16. The four head bytes are
        // echoed, and addresses past memory read back as 0.
        const int address = word(0), count = word(2);
        data.assign(d.begin(), d.begin() + 4);
        for (int i = 0; i < count; ++i) data.push_back(address + i < kMemorySize ? memory[address + i] : 0);
        break;
    }
    case CmdWriteMemory: {
        const int address = word(0), count = word(2);
        // Writes stop at count, at the end of the data actually sent, or past memory, whichever
        // comes first.
        for (int i = 0; i < count && 4 + i < static_cast<int>(d.size()); ++i)
            if (address + i < kMemorySize) memory[address + i] = d[4 + i];
        data.assign(d.begin(), d.begin() + 4);
        break;
    }
    case CmdReadPage: {
        const int page = word(0);
        data.assign(d.begin(), d.begin() + 2);
        // Page numbers outside 1..17 still get an answer of full size, filled with 0xFF.
        if (page >= 1 && page <= kPages) data.insert(data.end(), pages[page].begin(), pages[page].end());
        else data.resize(2 + kPageSize, 0xFF);
        break;
    }
    case CmdWritePage: {
        const int page = word(0);
        // A page is overwritten only when the request carries the page number and a full 528
        // bytes. Otherwise it is left as it was, but the head is still echoed.
        if (page >= 1 && page <= kPages && d.size() >= 2 + kPageSize)
            std::copy(d.begin() + 2, d.begin() + 2 + kPageSize, pages[page].begin());
        data.assign(d.begin(), d.begin() + 2);
        break;
    }
    default:
        break;
    }
    // The answer command is the request command plus one, so 0x81 is answered as 0x82.
    return Wrap(static_cast<std::uint8_t>(cmd + 1), std::move(data));
}

Kv19SimOnLoop::Kv19SimOnLoop(Kv19Sim& sim, int masterFd, QObject* parent)
    : QObject(parent), sim_(sim), fd_(masterFd), notifier_(new QSocketNotifier(masterFd, QSocketNotifier::Read, this)) {
    // The notifier is a child of this object and is deleted with it.
    connect(notifier_, &QSocketNotifier::activated, this, &Kv19SimOnLoop::OnReadable);
}

void Kv19SimOnLoop::Send(const std::vector<std::uint8_t>& bytes) const {
    std::size_t done = 0;
    // A zero write, EAGAIN or EINTR loops again without waiting. Any other error abandons the rest
    // of the bytes.
    while (done < bytes.size()) {
        const ssize_t w = write(fd_, bytes.data() + done, bytes.size() - done);
        if (w > 0) done += static_cast<std::size_t>(w);
        else if (w < 0 && errno != EAGAIN && errno != EINTR) return;
    }
}

void Kv19SimOnLoop::OnReadable() {
    std::uint8_t buf[4096];
    const ssize_t r = read(fd_, buf, sizeof buf);
    if (r <= 0) {
        // End of file or a hard error switches the notifier off so it stops firing. EAGAIN and
        // EINTR leave it on.
        if (r == 0 || (errno != EAGAIN && errno != EINTR)) notifier_->setEnabled(false);
        return;
    }
    auto answer = sim_.Feed(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(r)));
    if (answer.empty()) return;
    // The lambda holds its own copy of answer, because the local is gone by then. With this as the
    // context object, the timer is dropped if the object is deleted first.
    if (sim_.lateMs > 0) QTimer::singleShot(sim_.lateMs, this, [this, answer] { Send(answer); });
    else Send(answer);
}

Kv19SimThread::Kv19SimThread(Kv19Sim& sim, int masterFd, bool pace)
    : sim_(sim), fd_(masterFd), pace_(pace), peer_(masterFd, [this](std::span<const std::uint8_t> b) { Take(b); }) {}

Kv19SimThread::~Kv19SimThread() = default;

std::vector<double> Kv19SimThread::TurnaroundsUs() const {
    // The lock is needed because Take pushes to turnarounds_ on the peer thread.
    std::lock_guard g(lock_);
    return turnarounds_;
}

void Kv19SimThread::Take(std::span<const std::uint8_t> bytes) {
    using namespace std::chrono;
    // Ten bits per byte at 19200 baud: 10e9 / 19200 gives 520833 ns, about 520.8 µs per byte.
    const auto byteTime = duration_cast<Clock::duration>(nanoseconds(1'000'000'000LL * 10 / 19200));
    const auto r = static_cast<long>(bytes.size());
    const auto now = Clock::now();
    if (!inRequest_) {
        inRequest_ = true;
        // The first request has no earlier answer, so no turnaround is recorded for it.
        if (lastAnswerEnd_ != Clock::time_point{}) {
            std::lock_guard g(lock_);
            turnarounds_.push_back(duration<double, std::micro>(now - lastAnswerEnd_).count());
        }
        lineFreeAt_ = now;
    }
    bytes_ += bytes.size();
    // Each chunk pushes the line-free time out by its byte count. A 16-byte request read in one go
    // ends about 8.33 ms after it started.
    lineFreeAt_ = std::max(lineFreeAt_, now) + byteTime * r;
    const auto answer = sim_.Feed(bytes);
    // A chunk that completes no answered frame keeps the request open; this includes a frame with
    // a bad CRC.
    if (answer.empty()) return;
    inRequest_ = false;
    // The answer starts no earlier than the request's last byte could have come in at 19200 baud.
    if (pace_) std::this_thread::sleep_until(lineFreeAt_);
    if (pace_) {
        auto next = Clock::now();
        for (std::uint8_t b : answer) {
            std::this_thread::sleep_until(next);
            next += byteTime;
            // Each byte is retried until one byte is written.
            while (write(fd_, &b, 1) != 1) {
            }
        }
        // The final sleep puts lastAnswerEnd_ at the moment the last byte would have left the
        // line.
        std::this_thread::sleep_until(next);
    } else {
        // At once: the whole frame in one go.
        std::size_t done = 0;
        // Every failed write is retried, whatever the error.
        while (done < answer.size()) {
            const ssize_t w = write(fd_, answer.data() + done, answer.size() - done);
            if (w > 0) done += static_cast<std::size_t>(w);
        }
    }
    // bytes_ counts both requests and answers.
    bytes_ += answer.size();
    lastAnswerEnd_ = Clock::now();
}
