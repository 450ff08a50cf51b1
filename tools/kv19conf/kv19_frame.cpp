/*
 * Builds the outgoing KV19 frame and supplies the CRC step that both the builder and the receiver
 * run.
 */
#include "tools/kv19conf/kv19_frame.h"

std::uint16_t Crc16Update(std::uint8_t byte, std::uint16_t crc) {
    for (int i = 0; i < 8; ++i) {
        // The CRC is updated most significant bit first: 0x8005 is XORed in when the data bit and
        // the CRC bit shifted out differ.
        const bool differ = ((byte & 0x80) != 0) != ((crc & 0x8000) != 0);
        crc = static_cast<std::uint16_t>(crc << 1);
        if (differ) crc ^= 0x8005;
        byte = static_cast<std::uint8_t>(byte << 1);
    }
    return crc;
}

std::vector<std::uint8_t> BuildSerialFrame(std::uint8_t cmd, std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> frame{kSync, kSync};
    // Counts the five header bytes, the command and the data; the sync and CRC bytes are not
    // counted.
    const auto length = static_cast<std::uint16_t>(data.size() + 6);
    std::uint16_t crc = 0xFFFF;
    auto put = [&](std::uint8_t b) {
        frame.push_back(b);
        crc = Crc16Update(b, crc);
    };
    put(static_cast<std::uint8_t>(length & 0xFF));
    put(static_cast<std::uint8_t>(length >> 8));
    for (std::uint8_t b : kFrameHeader) put(b);
    put(cmd);
    for (std::uint8_t b : data) put(b);
    // The CRC covers the length through the data, not the sync bytes, and goes high byte first.
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    return frame;
}
