#include "tools/common/send_byte.h"

#include "tools/common/event_wait.h"
#include "tools/common/tool_port.h"

bool SendByte(ToolPort& port, std::uint8_t byte) {
    if (!port.IsOpen() && !port.Open()) return false;
    WaitUntil([&port] { return !port.IsOpen() || port.OutFree() >= kSendByteMinFree; });
    if (!port.IsOpen()) return false;
    return port.PutByte(byte);
}

bool SendBytes(ToolPort& port, const std::uint8_t* data, int n) {
    while (n > 0) {
        if (!port.IsOpen() && !port.Open()) return false;
        WaitUntil([&port] { return !port.IsOpen() || port.OutFree() >= kSendByteMinFree; });
        if (!port.IsOpen()) return false;
        // Every byte of the run still finds at least the room SendByte waits for.
        const int room = port.OutFree() - kSendByteMinFree + 1;
        const int sent = port.PutBytes(data, n < room ? n : room);
        if (sent < 0) return false;
        data += sent;
        n -= sent;
    }
    return true;
}
