#pragma once
// The KV19 serial frame: 0x16 0x16, length (data + 6, little-endian), 00 00 04 00 00, command,
// data, and a CRC-16/CMS over length to data, high byte first. Pure: no port, no window.
#include <cstdint>
#include <span>
#include <vector>

inline constexpr std::uint8_t kSync = 0x16;
inline constexpr std::uint8_t kFrameHeader[5] = {0x00, 0x00, 0x04, 0x00, 0x00};

inline constexpr std::uint8_t CmdReadMemory = 0x81;
inline constexpr std::uint8_t CmdWriteMemory = 0x83;
inline constexpr std::uint8_t CmdReadPage = 0x84;
inline constexpr std::uint8_t CmdWritePage = 0x86;

// One byte step of CRC-16/CMS (polynomial 0x8005, no reflection), bit by bit.
std::uint16_t Crc16Update(std::uint8_t byte, std::uint16_t crc);

// A whole frame carrying cmd and data, as SendSerialFrame puts it on the line.
std::vector<std::uint8_t> BuildSerialFrame(std::uint8_t cmd, std::span<const std::uint8_t> data);
