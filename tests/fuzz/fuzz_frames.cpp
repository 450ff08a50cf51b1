// libFuzzer target for the terminal frame decoders: every byte string the
// link can hand them must decode without reading past the input, and what
// decodes must encode back to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "server/core/link/frames.h"
#include "server/core/readings/meter_record.h"
#include "server/core/readings/old_form_records.h"

namespace {

// std::abort makes libFuzzer record the input as a crash. Unlike assert, it is not compiled out by
// NDEBUG.
void Check(bool condition)
{
    if (!condition)
        std::abort();
}

void CheckStreamFrame(std::span<const uint8_t> input)
{
    if (input.size() < 2)
        return;
    // The first two bytes are the little-endian length, so 0A 00 gives 10.
    const auto length = static_cast<uint16_t>(input[0] | input[1] << 8);
    const std::span<const uint8_t> body = input.subspan(2);
    const auto fields = DecodeStreamFrame(length, body);
    // Decoding must succeed exactly when the length is valid and the body holds at least that many
    // bytes. Extra bytes after the body are allowed.
    Check(fields.has_value() == (IsValidFrameLength(length) && body.size() >= length));
    if (!fields)
        return;
    // data is a view into body that starts 4 bytes in. A length of 10 leaves 6 data bytes at body
    // + 4.
    Check(fields->data.size() == length - 4u);
    Check(fields->data.data() == body.data() + 4);

    const std::vector<uint8_t> stream = EncodeStreamFrame(fields->tag, fields->terminal, fields->cmd, fields->data);
    // Re-encoding gives the two length bytes plus length body bytes, which must match the input's
    // prefix; any input beyond that is not compared.
    Check(stream.size() == length + 2u);
    Check(std::equal(stream.begin(), stream.end(), input.begin()));

    const std::vector<uint8_t> datagram = EncodeDatagramFrame(stream);
    // The datagram adds 6 bytes around the stream frame: 16 16, a length field equal to the stream
    // size, and an FF FF trailer. Length 10 gives a 12-byte stream and an 18-byte datagram with 12
    // in its length field.
    Check(datagram.size() == stream.size() + 6);
    Check(datagram[0] == 0x16 && datagram[1] == 0x16);
    Check((datagram[2] | datagram[3] << 8) == length + 2);
    Check(datagram[9] == fields->cmd);
    Check(std::equal(fields->data.begin(), fields->data.end(), datagram.begin() + 10));
    Check(datagram[datagram.size() - 2] == 0xFF && datagram[datagram.size() - 1] == 0xFF);
}

void CheckDatagram(std::span<const uint8_t> input)
{
    const auto frame = DecodeDatagramFrame(input);
    // Only the 4-byte head and its two sync bytes are required; the body may be shorter or longer
    // than its declared length.
    Check(frame.has_value() == (input.size() >= 4 && input[0] == 0x16 && input[1] == 0x16));
    if (!frame)
        return;
    Check(frame->length == (input[2] | input[3] << 8));
    // The body is every byte after the head, whatever length the head declares.
    Check(frame->body.size() == input.size() - 4);
    Check(frame->body.data() == input.data() + 4);
    // The receiver goes on exactly like this once the frame is complete.
    if (const auto fields = DecodeStreamFrame(frame->length, frame->body))
        Check(fields->data.size() == frame->length - 4u);
}

void CheckPingEcho(std::span<const uint8_t> input)
{
    // Building the echo must not advance the shared frame sequence, yet the echo carries the
    // sequence's low byte.
    const int before = g_frameSeq.load();
    const auto echo = BuildPingEcho(input);
    Check(g_frameSeq.load() == before);
    Check(echo.has_value() == (input.size() >= 5));
    if (!echo)
        return;
    Check((*echo)[0] == 5 && (*echo)[1] == 0 && (*echo)[2] == static_cast<uint8_t>(before));
    // Input bytes 1, 2 and 4 are copied, input byte 3 is replaced by Ping, and input byte 0 is not
    // used.
    Check((*echo)[3] == input[1] && (*echo)[4] == input[2] && (*echo)[5] == Ping && (*echo)[6] == input[4]);
}

void CheckUartSettings(std::span<const uint8_t> input)
{
    if (input.size() < 2)
        return;
    // The first input byte is the baud code and the second is the frame format.
    const UartSettings settings{input[0], input[1]};
    const UartLine line = DecodeUartSettings(settings);
    Check(line.dataBits >= 5 && line.dataBits <= 8);
    Check(line.stopBits == 1 || line.stopBits == 2);
    if (!line.baudKnown)
        Check(line.baud == settings.baudCode);
    // The round trip is checked only where both the baud and the parity decoded. Encoding must
    // accept everything decoding produced.
    if (line.baudKnown && line.parity) {
        const auto again = EncodeUartSettings(line.baud, line.dataBits, *line.parity, line.stopBits);
        Check(again.has_value());
        // Bits 0, 6 and 7 carry nothing and are never written.
        Check(*again == UartSettings{settings.baudCode, static_cast<uint8_t>(settings.frameFormat & 0x3E)});
    }
}

// The meter answers' decoders take any data length and read nothing past it.
void CheckMeterAnswers(std::span<const uint8_t> input)
{
    const auto record = DecodeMeterRecord(input);
    // Inputs longer than the record are accepted as well.
    Check(record.has_value() == (input.size() >= kMeterRecordBytes));
    if (record) {
        // 20 Windows-1251 characters take at most three UTF-8 bytes each.
        Check(record->identifier.size() <= 60 && record->rated.serialNumber.size() <= 60);
    }
    // Each decoder accepts exactly the inputs at least as long as its answer.
    Check(DecodeProfileValues(input).has_value() == (input.size() >= kProfileAnswerBytes));
    Check(DecodeEnergyRegisters(input).has_value() == (input.size() >= kEnergyAnswerBytes));
    Check(DecodeChannelAnswer(input).has_value() == (input.size() >= kChannelAnswerBytes));
}

// The old-form decoders likewise; a day profile's valid half hours end at most at 47, in one run but
// for the gaps of the hour records skipped alone.
void CheckOldFormAnswers(std::span<const uint8_t> input)
{
    const auto header = DecodeOldAnswerHeader(input);
    Check(header.has_value() == (input.size() >= kOldHeaderBytes));
    if (!header)
        return;
    // Any header bytes must give a constant between 1 and 25000.
    Check(header->constant >= 1 && header->constant <= 25000);
    const int64_t n = RatioProduct(*header, 1, 1);
    // With both extra factors set to 1, the product stays within 65535 squared, the product of two
    // 16-bit maxima.
    Check(n >= 0 && n <= 65535LL * 65535LL);
    const auto profile = DecodeOldProfile(input, ProfileFactor(n, header->constant));
    Check(profile.has_value() == (input.size() >= kOldProfileBytes));
    if (profile) {
        int runs = 0;
        for (std::size_t i = 0; i < 48; ++i) {
            const auto& r = profile->profile.records[i];
            // A run starts where a record's fifth value is 1.0 and the record before it is not.
            if (r[4] == 1.0f && (i == 0 || profile->profile.records[i - 1][4] != 1.0f))
                ++runs;
            if (r[4] != 1.0f)
                Check(r[0] == 0 && r[1] == 0 && r[2] == 0 && r[3] == 0 && r[4] == 0);
        }
        Check(profile->skipped >= 0 && profile->skipped < 24);
        // Each skipped hour record may split the run, so 2 skipped records allow up to 3 runs.
        Check(runs <= 1 + profile->skipped);
    }
    Check(DecodeMonthEnergy(input, EnergyFactor(n, header->constant)).has_value() ==
          (input.size() >= kMonthEnergyBytes));
    Check(DecodeOldEnergy(input, EnergyFactor(n, header->constant)).has_value() == (input.size() >= kOldEnergyBytes));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> input(data, size);
    // Every input goes through all six checks, and each one decides for itself whether the input
    // is long enough.
    CheckDatagram(input);
    CheckStreamFrame(input);
    CheckPingEcho(input);
    CheckUartSettings(input);
    CheckMeterAnswers(input);
    CheckOldFormAnswers(input);
    return 0;
}
