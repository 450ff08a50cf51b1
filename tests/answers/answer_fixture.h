/*
 * Provides the fixture and the byte builders for feeding terminal frames to the answer handlers.
 * SetUp resets the server modules, fixes the local clock, installs the meter and status handlers,
 * parses the terminal table, and registers the stations in a new database; TearDown undoes that
 * global state. Tests build data with MeterRecord and the Data helpers, wrap it with Body and hand
 * it to Receive. UseUdpPeer and ReadDatagram capture replies, and Count and TextOf query the
 * database.
 */
#pragma once
// Received frames handled in the test process on a fresh SQLite database, with two terminals.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "reset_server.h"
#include "apply_schema.h"
#include "platform/odbc/odbc.h"
#include "server/core/link/connection_slots.h"
#include "server/core/link/frames.h"
#include "server/core/runtime/local_clock.h"
#include "server/core/answers/meter_answers.h"
#include "server/core/readings/readings_db.h"
#include "server/core/runtime/run_flags.h"
#include "server/core/logs/screen_log.h"
#include "server/core/config/server_settings.h"
#include "server/core/runtime/server_threads.h"
#include "server/core/answers/status_frames.h"
#include "server/core/link/terminal_link.h"
#include "server/core/link/terminal_socket.h"
#include "server/core/config/terminal_table.h"
#include "server/core/config/udp_addresses.h"
#include "server/core/reports/report_files.h"
#include "test_support.h"

using Bytes = std::vector<uint8_t>;

// Writes the float's bit pattern at `at`, low byte first, whatever the host byte order; b must
// already hold at least at+4 bytes.
inline void PutFloat(Bytes& b, std::size_t at, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(bits >> (8 * i));
}

// An 80-byte meter record: type, identifier, date, rated codes, serial and manufacture date.
inline Bytes MeterRecord(uint8_t type, const std::string& id, uint8_t day, uint8_t month, uint8_t year2,
                         uint8_t current = 0, uint8_t voltage = 0, uint8_t classR = 1, uint8_t classA = 0,
                         const std::string& serial = "0108071234", uint8_t madeDay = 0, uint8_t madeMonth = 0,
                         uint8_t madeYear = 12) {
    Bytes b(80, 0);
    b[0] = 0x11;
    b[1] = type;
    // Offsets: type at 1, identifier at 2..21, date at 22..24, rated codes at 33..36, serial at
    // 37..56, manufacture date at 77..79. Longer text is cut at 20 bytes, and shorter text leaves
    // zeros behind it.
    std::memcpy(b.data() + 2, id.data(), std::min<std::size_t>(id.size(), 20));
    b[22] = day;
    b[23] = month;
    b[24] = year2;
    b[33] = current;
    b[34] = voltage;
    b[35] = classR;
    b[36] = classA;
    std::memcpy(b.data() + 37, serial.data(), std::min<std::size_t>(serial.size(), 20));
    b[77] = madeDay;
    b[78] = madeMonth;
    b[79] = madeYear;
    return b;
}

inline Bytes ProfileData(const Bytes& record) {
    Bytes d = record;
    // 848 bytes: the 80-byte record followed by four blocks of 48 floats at offsets 80, 272, 464
    // and 656, each block 192 bytes long; for example, slot 47 of the first block is at 80 + 188 =
    // 268 and holds 48.0.
    d.resize(848, 0);
    for (std::size_t i = 0; i < 48; ++i) {
        PutFloat(d, 80 + 4 * i, 1.0f + static_cast<float>(i));
        PutFloat(d, 272 + 4 * i, 0.5f);
        PutFloat(d, 464 + 4 * i, 0.25f);
        PutFloat(d, 656 + 4 * i, -0.125f);
    }
    return d;
}

inline Bytes EnergyData(const Bytes& record) {
    Bytes d = record;
    d.resize(112, 0);
    // 112 bytes: the record followed by eight floats, 100.5 through 107.5, at offsets 80 to 108.
    for (std::size_t c = 0; c < 8; ++c) PutFloat(d, 80 + 4 * c, 100.5f + static_cast<float>(c));
    return d;
}

inline Bytes ChannelData(const Bytes& record, uint8_t channel) {
    Bytes d = record;
    // 325 bytes: the record, the channel byte at 80, a float at 81, then 48 five-byte entries from
    // 85, each a float followed by a zero byte; the last entry ends at 85 + 5*47 + 4 = 324.
    d.resize(325, 0);
    d[80] = channel;
    PutFloat(d, 81, 1234.5f);
    for (std::size_t i = 0; i < 48; ++i) {
        PutFloat(d, 85 + 5 * i, 2.0f + static_cast<float>(i));
        d[89 + 5 * i] = 0;
    }
    return d;
}

// The body after the length word: tag, terminal, cmd, data.
inline Bytes Body(uint8_t tag, uint16_t terminal, uint8_t cmd, const Bytes& data) {
    // The terminal number goes low byte first, so for example 300 becomes 0x2C, 0x01.
    Bytes b = {tag, static_cast<uint8_t>(terminal), static_cast<uint8_t>(terminal >> 8), cmd};
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

class AnswerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetServerModules();
        // No pauses between frames in these tests.
        WakeServerThreads();
        // A fixed clock keeps results that depend on the date the same on every run.
        SetLocalNowSource([] { return LocalDateTime{2024, 3, 9, 14, 5, 7}; });
        InstallMeterAnswerHandlers();
        InstallStatusFrameHandlers();
        // 80020 messages land in the test's folder, and no mail goes out.
        SetProgramFolderForTests(dir_.path());
        g_sentEmail = false;
        // Terminal 5 has two meters and terminal 300 has one, so the number needs both bytes of
        // Body's terminal field.
        ParseTerminalTable(
            "h h terminal 5 # ПС Северная # 2 SenderName # s # SenderInn 1 AreaName # a # AreaInn 2 "
            "meter # Ввод 1 # type СЕТ4ТМ-03 id 0108071234 mcode 1 kn 1 kt 1 "
            "meter # Фидер 2 # type МЕРКУРИЙ id 21345678 mcode 2 kn 1 kt 1 "
            "terminal 300 # ПС Заречная # 1 SenderName # s # SenderInn 1 AreaName # a # AreaInn 2 "
            "meter # Насосная # type ПРОТОН-К id 04100987 mcode 3 kn 1 kt 1");
        g_udpMode = false;
        database_ = dir_.path() / "readings.db";
        // The connect string must be set before the stations are registered, because this
        // connection, Count and TextOf all open it.
        g_odbcConnectString = CreateSqliteDatabase(database_);
        OdbcConnection db;
        db.Open(g_odbcConnectString);
        RegisterStation(db, g_stationNames[0]);
        RegisterStation(db, g_stationNames[1]);
    }
    void TearDown() override {
        SetLocalNowSource({});
        SetProgramFolderForTests({});
        // Cleanup reverses SetUp's global changes so that the next test starts from the defaults;
        // the peer socket is closed only if UseUdpPeer opened it.
        ResetServerThreads();
        if (peer_ >= 0) close(peer_);
        CloseListenSockets();
        ResetServerSettings();
        ResetUdpAddresses();
    }

    void Receive(uint8_t tag, uint16_t terminal, uint8_t cmd, const Bytes& data) {
        const Bytes body = Body(tag, terminal, cmd, data);
        // Receive skips the network: the built body goes to HandleReceivedBody directly.
        HandleReceivedBody(body, -1, 0);
    }

    // UDP mode with terminal `t` at a socket of the test on 127.0.0.2, so replies can be read.
    void UseUdpPeer(int t) {
        g_udpMode = true;
        g_terminalSocket = BoundUdpSocket("127.0.0.1");
        sockaddr_in p{};
        peer_ = BoundUdpSocket("127.0.0.2", &p);
        ASSERT_GE(g_terminalSocket.load(), 0);
        ASSERT_GE(peer_, 0);
        // The peer's bound address is recorded for terminal t, so replies sent to t reach the
        // test's socket.
        g_terminalPeers[t] = p;
        // A two-second receive timeout keeps ReadDatagram from hanging when no reply comes.
        timeval tv{2, 0};
        setsockopt(peer_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    Bytes ReadDatagram() {
        Bytes b(4096);
        const ssize_t n = recv(peer_, b.data(), b.size(), 0);
        // On a timeout or error recv returns -1, which gives an empty vector instead of a negative
        // size.
        b.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return b;
    }

    std::int64_t Count(const std::string& sql, const OdbcParams& params = {}) {
        OdbcConnection db;
        db.Open(g_odbcConnectString);
        // -1 marks a query with no value, so tests can tell a missing result from a zero count.
        return db.QueryScalarInt(sql, params).value_or(-1);
    }
    std::string TextOf(const std::string& sql, const OdbcParams& params = {}) {
        OdbcConnection db;
        db.Open(g_odbcConnectString);
        return db.QueryScalarText(sql, params).value_or("<none>");
    }

    ScratchDir dir_;
    std::filesystem::path database_;
    int peer_ = -1;
};
