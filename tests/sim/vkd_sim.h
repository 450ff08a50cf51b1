#pragma once
// A simulated VKD terminal: connects to the server over TCP or talks to it by
// UDP datagrams, sends what it is told, and records every frame it receives.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tests/sim/sim_frames.h"

enum class SimTransport { Tcp, Udp };

struct SimConfig {
    uint16_t terminal = 0;
    SimTransport transport = SimTransport::Tcp;
    // The server refuses TCP peers from 127.0.0.1, so terminals come from another loopback address.
    std::string bindAddress = "127.0.0.2";
    // 0 takes any free port. A UDP terminal that must receive binds the server's own port,
    // since that is where the server sends to.
    uint16_t bindPort = 0;
    std::string serverAddress = "127.0.0.1";
    uint16_t serverPort = 65500;
    // Puts FF FF behind every datagram the simulator builds; off by default.
    bool udpTrailer = false;
};

// What a responder sends back, as a frame of this terminal's number.
struct SimReply {
    uint8_t tag = 0;
    uint8_t cmd = 0;
    std::vector<uint8_t> data;
};

class SimTerminal {
public:
    using Responder = std::function<std::optional<SimReply>(const SimFrame&)>;
    using Predicate = std::function<bool(const SimFrame&)>;

    explicit SimTerminal(SimConfig config);
    ~SimTerminal();
    SimTerminal(const SimTerminal&) = delete;
    SimTerminal& operator=(const SimTerminal&) = delete;

    // TCP: binds, connects within the timeout and starts receiving. UDP: binds
    // and starts receiving. An open terminal is closed first; what was
    // received so far stays recorded. False with LastError() on failure.
    bool Connect(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
    void Close();

    // TCP: the connection is up and the server has not closed it. UDP: the socket is open.
    bool IsConnected() const;
    bool WaitForDisconnect(std::chrono::milliseconds timeout);

    // Ping (0x01) and inputs (0x03) frames of this terminal, one data byte each.
    bool SendPing(uint8_t data = 0, uint8_t tag = 0);
    bool SendInputs(uint8_t mask, uint8_t tag = 0);
    // A frame of this terminal's number in the transport's terminal form.
    bool SendFrame(uint8_t tag, uint8_t cmd, std::span<const uint8_t> data);
    // Exactly these bytes: over TCP written as they are (a whole frame, a part
    // of one, or several), over UDP as one datagram.
    bool SendRaw(std::span<const uint8_t> bytes);

    // The first recorded frame that matches, waiting up to the timeout for it
    // to arrive; frames recorded before the call count too.
    std::optional<SimFrame> WaitForFrame(const Predicate& match, std::chrono::milliseconds timeout);
    std::vector<SimFrame> Received() const;
    void ClearReceived();

    // Called on the receive thread for every frame after it is recorded; a
    // returned reply goes out at once. It must not call Close() or Connect().
    void SetResponder(Responder responder);

    const SimConfig& Config() const { return config_; }
    uint16_t LocalPort() const;
    std::string LastError() const;

private:
    bool OpenTcp(std::chrono::milliseconds timeout);
    bool OpenUdp();
    void ReceiveTcp();
    void ReceiveUdp();
    // Fills buf completely; false when the peer closed, the read failed or Close() was called.
    bool ReadExact(uint8_t* buf, std::size_t size);
    // Blocks until the socket is readable; false when Close() was called.
    bool WaitReadable();
    void Record(SimFrame frame);
    void MarkDisconnected();
    void Fail(const std::string& what);

    const SimConfig config_;
    int fd_ = -1;
    int wakeFd_ = -1;  // an eventfd that tells the receive thread to stop
    std::thread receiver_;

    mutable std::mutex sendMutex_;  // keeps whole frames of two senders apart
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<SimFrame> received_;
    bool connected_ = false;
    Responder responder_;
    std::string lastError_;
};
