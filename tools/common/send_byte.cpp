#include "tools/common/send_byte.h"

#include "tools/common/event_wait.h"
#include "tools/common/tool_port.h"

bool SendByte(ToolPort& port, std::uint8_t byte) {
    if (!port.IsOpen() && !port.Open()) return false;
    WaitUntil([&port] { return !port.IsOpen() || port.OutFree() >= kSendByteMinFree; });
    if (!port.IsOpen()) return false;
    return port.PutByte(byte);
}
