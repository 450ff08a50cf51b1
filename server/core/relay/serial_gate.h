#pragma once
// SerialGate: one local serial port, opened by its "COM n" number, in raw mode: no echo, no line-end
// translation and no software flow control, so every byte (0x11 and 0x13 included) is data.
#include <termios.h>

#include <array>
#include <cstdint>
#include <memory>

enum OUT_LINES_NAME : int { DTR = 0, RTS = 1 };
enum IN_LINES_NAME : int { CTS = 0, DSR = 1, RING = 2, RLSD = 3 };

struct PortInfo {
    struct Port {
        uint8_t portNumber;
        bool available;  // it could be opened at the moment of the call
    };
    std::array<Port, 255> ports;
    uint8_t count;
};

// velmora exports the class by name, so that another program can link against it.
class __attribute__((visibility("default"))) SerialGate {
public:
    SerialGate();
    // Closes the port, for every copy that shares it.
    ~SerialGate();
    // A copy refers to the same device; closing either closes it for both, once.
    SerialGate(const SerialGate& other);
    SerialGate& operator=(const SerialGate& other);

    // Baud rate in bits per second, any the driver takes; parity 0 none, 1 odd, 2 even, 3 mark,
    // 4 space; stop bits 0 one, 1 one and a half (five data bits only), 2 two; data bits 5 to 8.
    // False when the port does not exist, is held (by this or another program) or this gate is
    // already open. The line is raw after every open; a setting the port cannot take keeps the
    // port's own value, and the open still succeeds.
    bool Open(int portNumber, int baudRate, int dataBits, int parity, int stopBits);
    void Close();
    // Discards whatever waits in the receive and transmit buffers.
    void Clean();
    // Bytes written; the write gives up after 1000 ms.
    int Send(const unsigned char* buffer, int length);
    // Bytes read: the read ends when `length` bytes are in, 10 ms pass between two bytes, or
    // 100 ms after it began.
    int Recv(unsigned char* buffer, int length);
    void SetLine(OUT_LINES_NAME line, bool state);
    bool GetLine(IN_LINES_NAME line);
    // The COM ports of the machine, in number order; ports above 255 are not listed.
    void GetPortsInfo(PortInfo* info);

    bool IsOpen() const;
    // The open descriptor, -1 when closed.
    int PortHandle() const;

private:
    struct Device;
    std::shared_ptr<Device> device_;
};

// The port's settings in raw mode with CLOCAL and CREAD, and the speed and frame format replaced
// where they are valid: an invalid one, and a speed outside the standard table (which Open sets
// through the arbitrary-rate interface), keep the port's value. Everything else (hardware flow
// control among it) stays as the port had it.
termios SerialSettingsFor(const termios& current, int baudRate, int dataBits, int parity,
                                         int stopBits);

// The server's gates; only the first is used, as the local COM port of the transparent channel.
extern std::array<SerialGate, 10> g_serialGates;
