#pragma once
// A simulated KV19 terminal: parameter memory and 17 meter-table pages behind the serial frame
// protocol, with switches for the faults a real line shows. Kv19Sim is bytes in, frames out;
// Kv19SimOnLoop serves it on a pseudo-terminal from the Qt event loop, Kv19SimThread from a
// thread of its own (pacing its bytes at 19200 baud when asked).
#include <QObject>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "pty_peer_thread.h"

class QSocketNotifier;

class Kv19Sim {
public:
    static constexpr int kMemorySize = 2048;
    static constexpr int kPageSize = 528;
    static constexpr int kPages = 17;

    Kv19Sim();

    std::array<std::uint8_t, kMemorySize> memory{};
    std::array<std::array<std::uint8_t, kPageSize>, kPages + 1> pages{};  // 1..17

    // Switches.
    bool silent = false;          // no answers at all
    bool badCrc = false;          // answers with a wrong CRC
    bool wrongSecondSync = false; // answers begin 16 41
    int shortBy = 0;              // answers lack their last shortBy data bytes (length and CRC agree)
    bool overLongFirst = false;   // a frame head with length 10000 goes before each answer
    bool straySync = false;       // a lone 0x16 goes before each answer
    std::vector<std::uint8_t> junkFirst;  // bytes before each answer
    int lateMs = 0;               // answers go out this late (drivers)
    int answerLimit = -1;         // falls silent after this many answers (-1: never)

    // Frames received so far (whole, sync to CRC), and how many had a good CRC.
    std::vector<std::vector<std::uint8_t>> requests;
    int goodRequests = 0;

    // Takes bytes from the line; returns what the terminal sends back.
    std::vector<std::uint8_t> Feed(std::span<const std::uint8_t> bytes);

    void SetMemory(int address, std::span<const std::uint8_t> bytes);
    void SetText(int address, const std::string& bytes);  // with its NUL
    std::string TextAt(int address) const;                 // up to NUL
    std::uint16_t WordAt(int address) const { return static_cast<std::uint16_t>(memory[address] | memory[address + 1] << 8); }

    // The data bytes of the last request (after the command byte, before the CRC).
    std::vector<std::uint8_t> LastRequestData() const;
    std::uint8_t LastRequestCmd() const;

private:
    std::vector<std::uint8_t> Answer(std::uint8_t cmd, std::span<const std::uint8_t> data);
    std::vector<std::uint8_t> Wrap(std::uint8_t cmd, std::vector<std::uint8_t> data) const;

    std::vector<std::uint8_t> rx_;
};

class Kv19SimOnLoop : public QObject {
    Q_OBJECT
public:
    Kv19SimOnLoop(Kv19Sim& sim, int masterFd, QObject* parent = nullptr);
    // Writes bytes to the tool at once (monitoring text, stray frames).
    void Send(const std::vector<std::uint8_t>& bytes) const;

private:
    void OnReadable();
    Kv19Sim& sim_;
    int fd_;
    QSocketNotifier* notifier_;
};

class Kv19SimThread {
public:
    // pace: the bytes the terminal sends take their 19200-baud time on the line, and it answers
    // no earlier than a request's last byte would have arrived over such a line.
    Kv19SimThread(Kv19Sim& sim, int masterFd, bool pace);
    ~Kv19SimThread();

    using Clock = std::chrono::steady_clock;
    // Time from the last byte of each answer to the first byte of the next request.
    std::vector<double> TurnaroundsUs() const;
    std::size_t BytesExchanged() const { return bytes_.load(); }

private:
    void Take(std::span<const std::uint8_t> bytes);
    Kv19Sim& sim_;
    int fd_;
    bool pace_;
    std::atomic<std::size_t> bytes_{0};
    mutable std::mutex lock_;
    std::vector<double> turnarounds_;
    // The peer thread's own.
    Clock::time_point lastAnswerEnd_{};
    Clock::time_point lineFreeAt_{};  // when the request's bytes so far would have arrived
    bool inRequest_ = false;
    PtyPeerThread peer_;
};
