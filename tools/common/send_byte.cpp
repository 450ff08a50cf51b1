/*
 * Queues bytes on a tool port under one flow rule. A closed port is opened first, then events are
 * handled until at least kSendByteMinFree output bytes are free or the port closes. SendEachByte
 * applies this wait before every byte, and SendBytes before every batch.
 */
#include "tools/common/send_byte.h"

#include "tools/common/event_wait.h"
#include "tools/common/tool_port.h"

bool SendByte(ToolPort& port, std::uint8_t byte) {
    if (!port.IsOpen() && !port.Open()) return false;
    // A line error closes the port while waiting, which ends the wait; the check below turns that
    // into false.
    WaitUntil([&port] { return !port.IsOpen() || port.OutFree() >= kSendByteMinFree; });
    if (!port.IsOpen()) return false;
    return port.PutByte(byte);
}

bool SendEachByte(ToolPort& port, std::span<const std::uint8_t> bytes) {
    for (const std::uint8_t b : bytes)
        if (!SendByte(port, b)) return false;
    return true;
}

bool SendEachByte(ToolPort& port, std::string_view bytes) {
    for (const char c : bytes)
        if (!SendByte(port, static_cast<std::uint8_t>(c))) return false;
    return true;
}

bool SendBytes(ToolPort& port, const std::uint8_t* data, int n) {
    while (n > 0) {
        if (!port.IsOpen() && !port.Open()) return false;
        WaitUntil([&port] { return !port.IsOpen() || port.OutFree() >= kSendByteMinFree; });
        if (!port.IsOpen()) return false;
        // Every byte of the run still finds at least the room SendByte waits for.
        const int room = port.OutFree() - kSendByteMinFree + 1;
        const int sent = port.PutBytes(data, n < room ? n : room);
        // PutBytes gives -1 when the port cannot be opened or the flush fails.
        if (sent < 0) return false;
        data += sent;
        n -= sent;
    }
    return true;
}
