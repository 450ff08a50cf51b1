#pragma once
#include <cstdint>
#include <span>
#include <string_view>

class ToolPort;

// The tools' one-byte sender: waits, keeping the window alive, while fewer than 60 bytes of the
// output buffer are free, then queues the byte. A closed port is opened first. Returns false
// (and sends nothing) when the port cannot be opened or fails while waiting.
bool SendByte(ToolPort& port, std::uint8_t byte);

// SendByte for a run of bytes: each byte waits as SendByte's would, but all that may go at once go
// in one write. False when the port cannot be opened or fails; the bytes before that have gone.
bool SendBytes(ToolPort& port, const std::uint8_t* data, int n);

// SendByte for each byte in turn, as the tools put a frame or a command on the line; stops at the
// first byte that cannot go.
bool SendEachByte(ToolPort& port, std::span<const std::uint8_t> bytes);
bool SendEachByte(ToolPort& port, std::string_view bytes);

inline constexpr int kSendByteMinFree = 60;
