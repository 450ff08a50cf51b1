/*
 * Runs meter answers end to end. MeterRecord, ProfileData, EnergyData and ChannelData build answer
 * payloads, and the two decoders are checked on them directly. The AnswerTest cases pass them
 * through Receive and then check the screen pane, the database tables, the 80020 folder, the
 * traffic log and any reply read back from the terminal's socket. The globals g_sqlMode,
 * g_write80020, g_udpMode and g_odbcConnectString steer the handlers and keep their values across
 * the Receive calls of one test. TakeScreenLog hands back only the pane lines gathered since its
 * last call, so each check takes it right after the receipts it is about.
 */
#include "answer_fixture.h"
#include "platform/text_codec.h"
#include "server/core/logs/traffic_log.h"
#include "server/core/readings/meter_record.h"

// Each row pairs a built record with the identifier, texts and accuracy classes the decoder must
// give. The row name is streamed into every assertion, so a failure names its row.
TEST(MeterRecord, CodeTextsAndFields) {
    struct Row {
        const char* name;
        Bytes record;
        std::string id, serial, current, voltage, made;
        float classR, classA;
    } rows[] = {
        {"twenty characters used whole", MeterRecord(0, "ABCDEFGHIJKLMNOPQRST", 9, 3, 24, 2, 1, 0, 3), "ABCDEFGHIJKLMNOPQRST",
         "0108071234", "10 A", "(120-230) В", "1.1.12", 0.2f, 2.0f},
        {"three characters then zeros", MeterRecord(1, "123", 9, 3, 24, 3, 2, 7, 1, "S", 5, 11, 10), "123", "S", "", "",
         "5.11.10", 0.0f, 0.5f},
        {"codes zero", MeterRecord(4, "X", 1, 1, 1, 0, 0, 2, 2, "", 0, 0, 0), "X", "", "5 A", "57,7 В", "1.1.0", 1.0f,
         1.0f},
    };
    for (const auto& r : rows) {
        const auto got = DecodeMeterRecord(r.record);
        ASSERT_TRUE(got) << r.name;
        EXPECT_EQ(got->identifier, r.id) << r.name;
        EXPECT_EQ(got->rated.serialNumber, r.serial) << r.name;
        EXPECT_EQ(got->rated.ratedCurrent, r.current) << r.name;
        EXPECT_EQ(got->rated.ratedVoltage, r.voltage) << r.name;
        EXPECT_EQ(got->rated.madeDate, r.made) << r.name;
        EXPECT_FLOAT_EQ(got->rated.classR, r.classR) << r.name;
        EXPECT_FLOAT_EQ(got->rated.classA, r.classA) << r.name;
    }
    // A record whose first MeterRecord argument is 9 still decodes and gets an empty type text,
    // where 5 gets a type text.
    EXPECT_EQ(DecodeMeterRecord(MeterRecord(5, "1", 9, 3, 24))->rated.typeText, "ЦЭ6850М");
    EXPECT_EQ(DecodeMeterRecord(MeterRecord(9, "1", 9, 3, 24))->rated.typeText, "");
    // A buffer of 79 zero bytes yields an empty result, not a record.
    EXPECT_FALSE(DecodeMeterRecord(Bytes(79, 0)));
}

TEST(MeterRecord, ChannelEntries) {
    // ChannelData builds channel 2's report around a record. The bytes from offset 85 on are then
    // overwritten to lay down two half-hour entries.
    Bytes d = ChannelData(MeterRecord(0, "1", 9, 3, 24), 2);
    d[85] = d[86] = d[87] = d[88] = 0xFF;  // missing value
    // Offsets 85 and 90 hold four-byte values that land in column 0 of records 0 and 1. Offsets 89
    // and 94 hold single bytes that land in column 1. So the all-0xFF value reads as 0.0, and the
    // byte 255 reads as 255.0, not as -1.
    d[89] = 7;
    PutFloat(d, 90, -3.5f);
    d[94] = 255;
    const auto a = DecodeChannelAnswer(d);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->channel, 2);
    // The register value is not set here; 1234.5 comes from what ChannelData puts in.
    EXPECT_FLOAT_EQ(a->registerValue, 1234.5f);
    EXPECT_FLOAT_EQ(a->profile.records[0][0], 0.0f);
    EXPECT_FLOAT_EQ(a->profile.records[0][1], 7.0f);
    EXPECT_FLOAT_EQ(a->profile.records[1][0], -3.5f);
    EXPECT_FLOAT_EQ(a->profile.records[1][1], 255.0f);
    // A report of 324 zero bytes is refused.
    EXPECT_FALSE(DecodeChannelAnswer(Bytes(324, 0)));
}

TEST_F(AnswerTest, ProfileForAConfiguredMeterIsLoggedRegisteredAndStored) {
    Receive(1, 5, ProfileAnswer, ProfileData(MeterRecord(0, "0108071234", 9, 3, 24)));
    // The pane line takes terminal 5's substation and the meter's channel from the fixture's
    // terminal table. It takes the date 9.3.24 from the record's day, month and two-digit year.
    EXPECT_EQ(TakeScreenLog(), (std::vector<std::string>{
                                   "14:5:7 Терминал №5; Подстанция  ПС Северная; Счетчик 0108071234, канал  Ввод 1: "
                                   "Получены профили мощности счетчика на 9.3.24 \r\n"}));
    // Receiving registers the meter type in CounterType and a Counter row keyed by the identifier
    // as NetAddress, carrying the point name and rated texts.
    EXPECT_EQ(TextOf("SELECT Name FROM CounterType"), "СЭТ-4ТМ.03");
    EXPECT_EQ(TextOf("SELECT PointAccounting FROM Counter WHERE NetAddress = '0108071234'"), " Ввод 1");
    EXPECT_EQ(TextOf("SELECT RatedVoltage FROM Counter"), "57,7 В");
    EXPECT_EQ(TextOf("SELECT MadeDate FROM Counter"), "1.1.12");
    // All 48 half hours of the day are stored with an empty Note, that is, with none marked
    // missing.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Profile WHERE Note = ''"), 48);
    // Profile stamps are written without zero padding, and 23:30 is the day's last half hour.
    EXPECT_EQ(TextOf("SELECT ValueRm FROM Profile WHERE Date = '2024.3.9 23:30:00.000'"), "-0.125");
}

TEST_F(AnswerTest, StoredProfileGetsItsMessageOnlyWithWritingOnAndTheDatabase) {
    const auto folder = dir_.path() / "макеты";
    const auto file = folder / "80020_1_20240309_1000.xml";
    // With 80020 writing off, the folder is never made.
    g_write80020 = false;
    Receive(1, 5, ProfileAnswer, ProfileData(MeterRecord(0, "0108071234", 9, 3, 24)));
    EXPECT_FALSE(std::filesystem::exists(folder));

    // With writing on but the database off, no message is written either, so the folder is still
    // absent.
    g_sqlMode = false;
    g_write80020 = true;
    Receive(1, 5, ProfileAnswer, ProfileData(MeterRecord(0, "0108071234", 9, 3, 24)));
    EXPECT_FALSE(std::filesystem::exists(folder));

    g_sqlMode = true;
    // With both on, the message is filed under the record's date: day 9, month 3 and year 24 give
    // 20240309.
    Receive(1, 5, ProfileAnswer, ProfileData(MeterRecord(0, "0108071234", 9, 3, 24)));
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    // Binary mode keeps the \r\n line ends that the search below relies on.
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // Slot 0 of terminal 5 (kt 1, kn 1); A+ of half hour 47 is 48.
    EXPECT_NE(text.str().find("<measuringpoint code=\"1\""), std::string::npos);
    EXPECT_NE(text.str().find("<period start=\"2330\" end=\"2400\">\r\n                    <value>48</value>"),
              std::string::npos);
    // The first and third receipts each stored the same day and the second stored nothing. So 48
    // rows means a repeated day replaces its rows rather than adding to them.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Profile"), 48);
}

TEST_F(AnswerTest, EnergyRegistersInChannelOrder) {
    Receive(1, 5, EnergyAnswer, EnergyData(MeterRecord(4, "21345678", 9, 3, 24)));
    const auto pane = TakeScreenLog();
    ASSERT_EQ(pane.size(), 1u);
    EXPECT_NE(pane[0].find("Счетчик 21345678, канал  Фидер 2: Получены показания счетчика на 9.3.24 "), std::string::npos);
    // The three columns read 100.5, 101.5 and 107.5. Each column takes the register at its channel
    // position, with R4 seven places after Ap.
    EXPECT_EQ(TextOf("SELECT ValueAp || ' ' || ValueAm || ' ' || ValueR4 FROM Energy"), "100.5 101.5 107.5");
    // One Measurement row of the energy type is dated from the record.
    EXPECT_EQ(TextOf("SELECT Type || ' ' || Date FROM Measurement"), "ЭНЕРГИЯ 2024.3.9");
}

TEST_F(AnswerTest, UnknownTerminalAndIdentifierStandUnderTheFirstOnes) {
    // Neither terminal 777 nor NEW-METER is configured. The pane text is that of terminal 5 and
    // its first meter, and the new counter is filed under terminal 5's substation.
    Receive(1, 777, EnergyAnswer, EnergyData(MeterRecord(2, "NEW-METER", 9, 3, 24)));
    const auto pane = TakeScreenLog();
    ASSERT_EQ(pane.size(), 1u);
    EXPECT_NE(pane[0].find("Терминал №5; Подстанция  ПС Северная; Счетчик 0108071234, канал  Ввод 1: "),
              std::string::npos);
    EXPECT_EQ(TextOf("SELECT s.Name FROM Counter c JOIN ElecStation s ON s.ID = c.ElecStationID WHERE c.NetAddress = "
                     "'NEW-METER'"),
              " ПС Северная");
    // The reading itself is still stored.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Energy"), 1);
}

TEST_F(AnswerTest, WithoutTheDatabaseOnlyTheNotice) {
    // With the database off, none of the three handlers stores anything.
    g_sqlMode = false;
    Receive(1, 5, ProfileAnswer, ProfileData(MeterRecord(0, "0108071234", 9, 3, 24)));
    Receive(1, 5, EnergyAnswer, EnergyData(MeterRecord(0, "0108071234", 9, 3, 24)));
    Receive(1, 5, InstantAnswer, MeterRecord(0, "0108071234", 9, 3, 24));
    // Three receipts give two notice lines, which differ only in their trailing line breaks. The
    // instant-values answer adds none, as the next test also shows with the database on.
    EXPECT_EQ(TakeScreenLog(),
              (std::vector<std::string>{"Данная функция работает только с SQL и пишет данные в Excel файлы  \r\n",
                                        "Данная функция работает только с SQL и пишет данные в Excel файлы  \r\n\r\n"}));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Counter"), 0);
}

TEST_F(AnswerTest, InstantValuesAndShortAnswersChangeNothing) {
    Receive(1, 5, InstantAnswer, MeterRecord(0, "0108071234", 9, 3, 24));
    Bytes shortProfile = ProfileData(MeterRecord(0, "0108071234", 9, 3, 24));
    // A profile cut to 500 bytes and an energy answer cut to 111 bytes are dropped without a pane
    // line or a stored row.
    shortProfile.resize(500);
    Receive(1, 5, ProfileAnswer, shortProfile);
    Bytes shortEnergy = EnergyData(MeterRecord(0, "0108071234", 9, 3, 24));
    shortEnergy.resize(111);
    Receive(1, 5, EnergyAnswer, shortEnergy);
    EXPECT_TRUE(TakeScreenLog().empty());
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Counter"), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Measurement"), 0);
}

TEST_F(AnswerTest, ChannelAnswerIsStoredAndAnsweredWithTheClock) {
    // Replies go to a UDP peer that the test reads with ReadDatagram.
    UseUdpPeer(0);
    const Bytes expected = {0x16, 0x16, 0x0E, 0x00, 0x01, 0x05, 0x00, 0x00, 0x00, 0x1B,
                            0x2A, 0xE8, 0x07, 0x03, 0x09, 0x0E, 0x05, 0x07, 0xFF, 0xFF};
    Bytes d = ChannelData(MeterRecord(0, "0108071234", 9, 3, 24), 0);
    // As in ChannelEntries, the first entry's value is all 0xFF and reads as missing.
    d[85] = d[86] = d[87] = d[88] = 0xFF;
    d[89] = 7;
    Receive(0x2A, 5, ChannelReport, d);
    EXPECT_EQ(HexOf(ReadDatagram()), HexOf(expected));
    // The missing value is stored as 0.0 with an empty Note. The report's register value becomes
    // the Energy row's ValueAp.
    EXPECT_EQ(TextOf("SELECT ValueAp || '|' || Note FROM Profile WHERE Date = '2024.3.9 0:0:00.000'"), "0.0|");
    EXPECT_EQ(TextOf("SELECT ValueAp FROM Energy"), "1234.5");
    const auto pane = TakeScreenLog();
    // The first pane line is the receipt, and the second logs the reply's bytes in unpadded hex.
    ASSERT_EQ(pane.size(), 2u);
    EXPECT_EQ(pane[1], "2024:3:9:14:5:7 Send to GPRS-modem c 0 1 5 0 1b 2a e8 7 3 9 e 5 7 \r\n");

    // Without the database, and with a database that fails, the reply still goes out.
    g_sqlMode = false;
    Receive(0x2B, 5, ChannelReport, d);
    // Byte 10 of the reply echoes the first Receive argument, here 0x2B. This shows the datagram
    // belongs to this frame and is not one left over from above.
    EXPECT_EQ(ReadDatagram()[10], 0x2B);
    g_sqlMode = true;
    // A connect string naming a folder that does not exist makes the database fail. The reply
    // still goes out, carrying this frame's 0x2C.
    g_odbcConnectString = "Driver=SQLite3;Database=/nonexistent-folder/x.db;";
    Receive(0x2C, 5, ChannelReport, d);
    EXPECT_EQ(ReadDatagram()[10], 0x2C);
}

TEST_F(AnswerTest, UntiedChannelAnswerGetsNoReplyAndOneBox) {
    // RecordingNotifier collects the message boxes shown while it lives.
    RecordingNotifier notifier;
    // No UseUdpPeer call is made here, so the reply has nowhere to go. The test expects one box
    // text and no logged reply.
    g_sqlMode = false;
    Receive(0x2A, 5, ChannelReport, ChannelData(MeterRecord(0, "0108071234", 9, 3, 24), 0));
    EXPECT_EQ(notifier.boxes, std::vector<std::string>{"клиент не подключен"});
    EXPECT_EQ(TakeScreenLog().size(), 1u);  // the notice only: no reply was logged
}

// A number no configured terminal has: the readings are handled, but no clock goes out, least of
// all to the first terminal, which stands in for the unknown number everywhere else.
TEST_F(AnswerTest, ChannelAnswerOfAnUnconfiguredNumberGetsNoClock) {
    RecordingNotifier notifier;
    const Bytes d = ChannelData(MeterRecord(0, "0108071234", 9, 3, 24), 0);
    struct Row {
        const char* name;
        bool udp;
        uint16_t terminal;
        std::size_t replyBytes;  // what reaches terminal 5
    } rows[] = {
        {"TCP, unconfigured", false, 777, 0},
        {"TCP, terminal 5", false, 5, 14},
        {"UDP, unconfigured", true, 777, 0},
        {"UDP, terminal 5", true, 5, 20},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // This is the socket the test reads as terminal 5's end of the link.
        int terminalEnd = -1;
        if (r.udp) {
            // For UDP rows, the reply goes to the fixture's peer socket.
            UseUdpPeer(0);
            terminalEnd = peer_;
        } else {
            // Terminal 5 tied to a connection of slot 0; the test holds the terminal's end.
            g_udpMode = false;
            int pair[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
            // Slot 0 gets a connection on one end of the pair. Terminal slot 0 holds that
            // connection's id, shifted left by eight bits.
            const uint64_t id = NextConnectionId();
            g_slotSockets[0].Fill(std::make_shared<Connection>(id, pair[0]));
            g_terminalSlot[0] = id << 8;
            terminalEnd = pair[1];
        }
        Receive(0x2A, r.terminal, ChannelReport, d);
        Bytes got(64);
        // MSG_DONTWAIT returns at once when nothing was sent, and a failed read counts as zero
        // bytes. So the unconfigured rows expect 0, while terminal 5 gets 14 bytes over TCP and 20
        // over UDP.
        const ssize_t n = recv(terminalEnd, got.data(), got.size(), MSG_DONTWAIT);
        EXPECT_EQ(n < 0 ? 0u : static_cast<std::size_t>(n), r.replyBytes);
        const auto pane = TakeScreenLog();
        ASSERT_FALSE(pane.empty());
        EXPECT_NE(pane[0].find("Счетчик 0108071234"), std::string::npos);  // the event still goes to the pane
        EXPECT_EQ(pane.size(), r.replyBytes ? 2u : 1u);                    // and only a sent reply is logged
        EXPECT_TRUE(notifier.boxes.empty());
        // Each row undoes its link so the next row starts with no terminal tied. TCP rows clear
        // slot 0 and the terminal states; UDP rows swap -1 into g_terminalSocket before closing
        // the old descriptor.
        if (!r.udp) {
            g_slotSockets[0].Clear();
            ClearTerminalStates();
            close(terminalEnd);
        } else {
            close(g_terminalSocket.exchange(-1));
            close(peer_);
            peer_ = -1;
        }
    }
    // All four rows stored the same meter and day, and the count stays 48.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Profile"), 48);  // one meter and day, written four times
}

TEST(MeterRecordDates, OnlyDatesACalendarHasArePossible) {
    // The rows cover the bounds of day and month, month lengths and leap years. The year is 2000
    // plus year2, so 29.2.0 (2000) is a leap day, while 29.2.100 (2100) is not under the century
    // rule.
    struct Row {
        uint8_t day, month, year2;
        bool possible;
    } rows[] = {
        {9, 3, 24, true},   {1, 1, 0, true},    {31, 12, 255, true}, {0, 3, 24, false},
        {32, 3, 24, false}, {9, 0, 24, false},  {9, 13, 24, false},  {255, 255, 255, false},
        {29, 2, 24, true},  {29, 2, 0, true},   {29, 2, 23, false},  {31, 2, 24, false},
        {29, 2, 100, false}, {30, 4, 24, true}, {31, 4, 24, false},  {31, 12, 24, true},
    };
    for (const Row& r : rows) {
        const auto record = DecodeMeterRecord(MeterRecord(0, "1", r.day, r.month, r.year2));
        ASSERT_TRUE(record);
        // Unary plus prints the uint8_t fields as numbers, not characters.
        EXPECT_EQ(record->DatePossible(), r.possible) << +r.day << "." << +r.month << "." << +r.year2;
    }
}

// A date no calendar has stores nothing in either mode: the frame stays in the traffic log, the
// traffic log and the pane say that it was not stored, and a channel report still gets its clock.
TEST_F(AnswerTest, ImpossibleDatesStoreNothing) {
    // A channel report must still get its reply here, so a UDP peer is set up. The traffic log is
    // opened so it can be checked at the end.
    UseUdpPeer(0);
    OpenTrafficLog();
    g_write80020 = true;
    struct Row {
        const char* name;
        uint8_t cmd;
        Bytes data;
        const char* told;
    } rows[] = {
        {"profile of day 0", ProfileAnswer, ProfileData(MeterRecord(0, "0108071234", 0, 3, 24)),
         "Терминал №5: данные с невозможной датой 0.3.24 (команда 0x14) не сохранены"},
        {"energy of month 13", EnergyAnswer, EnergyData(MeterRecord(0, "0108071234", 9, 13, 24)),
         "Терминал №5: данные с невозможной датой 9.13.24 (команда 0x16) не сохранены"},
        {"energy of day 32", EnergyAnswer, EnergyData(MeterRecord(0, "0108071234", 32, 1, 24)),
         "Терминал №5: данные с невозможной датой 32.1.24 (команда 0x16) не сохранены"},
        {"channel of month 0", ChannelReport, ChannelData(MeterRecord(0, "0108071234", 9, 0, 24), 0),
         "Терминал №5: данные с невозможной датой 9.0.24 (команда 0x1a) не сохранены"},
        {"profile of 31.4.24", ProfileAnswer, ProfileData(MeterRecord(0, "0108071234", 31, 4, 24)),
         "Терминал №5: данные с невозможной датой 31.4.24 (команда 0x14) не сохранены"},
        {"energy of 31.2.24", EnergyAnswer, EnergyData(MeterRecord(0, "0108071234", 31, 2, 24)),
         "Терминал №5: данные с невозможной датой 31.2.24 (команда 0x16) не сохранены"},
        {"energy of 29.2.23", EnergyAnswer, EnergyData(MeterRecord(0, "0108071234", 29, 2, 23)),
         "Терминал №5: данные с невозможной датой 29.2.23 (команда 0x16) не сохранены"},
    };
    // Every row runs first with the database on and then off, and neither mode may store.
    for (bool sql : {true, false}) {
        g_sqlMode = sql;
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(r.name) + (sql ? ", database" : ", no database"));
            Receive(0x2A, 5, r.cmd, r.data);
            const auto pane = TakeScreenLog();
            ASSERT_FALSE(pane.empty());
            // The refusal quotes the date as received and the command in hex.
            EXPECT_EQ(pane[0], std::string(r.told) + "\r\n");
            if (r.cmd == ChannelReport) {
                // Byte 9 of the reply is the same 0x1B as in the expected datagram of
                // ChannelAnswerIsStoredAndAnsweredWithTheClock.
                EXPECT_EQ(ReadDatagram().at(9), 0x1B);
            }
        }
    }
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Counter"), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Measurement"), 0);
    // g_write80020 is on, so the absent folder shows that no message was written for any
    // impossible date.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "макеты"));
    CloseTrafficLog();
    const std::string log = Cp1251ToUtf8(ReadFileBytes(dir_.path() / "log.txt"));
    std::size_t frames = 0;
    // Each receipt is logged once as a frame, so two modes times seven rows give fourteen. The
    // position at steps past each match so the search goes on.
    for (std::size_t at = 0; (at = log.find("Recv from GPRS-modem 2a 5 0 ", at)) != std::string::npos; ++at) ++frames;
    EXPECT_EQ(frames, 2 * std::size(rows));
    for (const Row& r : rows) EXPECT_NE(log.find(std::string(r.told) + "\r\n"), std::string::npos) << r.name;

    // 29 February of a leap year is a day like any other.
    g_sqlMode = true;
    // The profile and energy answers of 29.2.24 are both stored. That gives one Measurement row
    // each, the 48 profile rows and the day's 80020 message.
    Receive(0x2A, 5, ProfileAnswer, ProfileData(MeterRecord(0, "0108071234", 29, 2, 24)));
    Receive(0x2A, 5, EnergyAnswer, EnergyData(MeterRecord(0, "0108071234", 29, 2, 24)));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Measurement WHERE Date = '2024.2.29'"), 2);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Profile"), 48);
    EXPECT_TRUE(std::filesystem::exists(dir_.path() / "макеты" / "80020_1_20240229_1000.xml"));
}
