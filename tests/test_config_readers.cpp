#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "reset_server.h"
#include "platform/text_codec.h"
#include "server/core/config/com_port_settings.h"
#include "server/core/config/config_tokens.h"
#include "server/core/config/mail_settings.h"
#include "server/core/config/server_settings.h"
#include "server/core/config/terminal_table.h"
#include "server/core/config/udp_addresses.h"
#include "server/core/logs/screen_log.h"
#include "test_support.h"

namespace {

class ConfigReaders : public ::testing::Test {
protected:
    void SetUp() override {
        ResetServerModules();
    }
    // The five files of the current folder, in the order the window reads them.
    static void LoadEveryFile() {
        LoadTerminalTable();
        LoadServerSettings();
        LoadMailSettings();
        LoadUdpAddresses();
        LoadComPortSettings();
    }
    RecordingNotifier notifier;
};

std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// A whole terminal entry head: every element is there, as a short entry would eat the next one.
std::string Term(int number, int meters) {
    return "terminal " + std::to_string(number) + " # S # " + std::to_string(meters) +
           " SenderName # N # SenderInn 1 AreaName # A # AreaInn 2\n";
}

std::string Meter(const std::string& type, const std::string& id) {
    return "meter # M # type " + type + " id " + id + " mcode 1 kn 1 kt 1\n";
}

}  // namespace

TEST_F(ConfigReaders, TerminalEntryFillsEveryTable) {
    ParseTerminalTable(
        "head er\n"
        "terminal 5 #  ПС   110 кВ\tСеверная # 2\n"
        "SenderName # ООО  Энергосбыт # SenderInn 7810123456\n"
        "AreaName # Северная # AreaInn 7810654321\n"
        "meter # Ввод  Т-1 # type СЕТ4ТМ-03 id 0108071234 mcode 78101 kn 100 kt 40\n"
        "meter # Фидер 12 # type МЕРКУРИЙ id 21345678 mcode 78102 kn 10 kt 20\n");
    ASSERT_EQ(g_terminalCount, 1);
    EXPECT_EQ(g_terminalNumbers[0], 5);
    EXPECT_EQ(g_stationNames[0], " ПС 110 кВ Северная");
    EXPECT_EQ(g_senderNames[0], "ООО Энергосбыт");
    EXPECT_EQ(g_senderInns[0], "7810123456");
    EXPECT_EQ(g_areaNames[0], "Северная");
    EXPECT_EQ(g_areaInns[0], "7810654321");
    EXPECT_EQ(MeterListLength(0), 2);
    EXPECT_EQ(g_meterNames[0][0], " Ввод Т-1");
    EXPECT_EQ(g_meterSerialTexts[0][1], "10");
    EXPECT_EQ(g_meterTypes[0][0], 0);
    EXPECT_EQ(g_meterTypes[0][1], 4);
    EXPECT_EQ(g_meterIds[0][0], "0108071234");
    EXPECT_EQ(g_meterNumbers[0][0], 108071234);  // a СЭТ-4ТМ.03 is numbered by its identifier
    EXPECT_EQ(g_meterNumbers[0][1], 1);
    EXPECT_EQ(g_meterMcodes[0][1], "78102");
    EXPECT_EQ(g_meterKn[0][0], 100);
    EXPECT_EQ(g_meterKt[0][1], 20);
    EXPECT_EQ(g_meterNumbers[0][2], 0);
    EXPECT_EQ(g_meterIds[0][2], "");
    EXPECT_EQ(g_terminalNumbers[1], 0);
}

TEST_F(ConfigReaders, TypeWords) {
    const char* words[] = {"СЕТ4ТМ-03", "ЦЭ6850", "ПРОТОН-К", "ИМПУЛЬСНЫЙ", "МЕРКУРИЙ", "ЦЭ6850М"};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(MeterTypeFromWord(words[i]), i) << words[i];
    EXPECT_EQ(MeterTypeFromWord("сет4тм-03"), -1);
    EXPECT_EQ(MeterTypeFromWord("СЭТ-4ТМ.03"), -1);
}

TEST_F(ConfigReaders, MeterListEnds) {
    // Slot 1 lacks its "meter" keyword: the list ends there although slot 2 is stored.
    // Terminal 7's СЭТ-4ТМ.03 with a non-numeric identifier gets number 0 and ends its list;
    // an unknown type word counts as type 0. Terminal 0 keeps number 1 for every meter.
    ParseTerminalTable("a b " + Term(5, 3) + Meter("МЕРКУРИЙ", "1") + "stray " +
                       Meter("МЕРКУРИЙ", "3") + Term(7, 3) + Meter("ЦЭ6850", "1") +
                       Meter("СЕТ4ТМ-03", "A123") + Meter("UNKNOWN", "42") + Term(0, 1) +
                       Meter("СЕТ4ТМ-03", "X"));
    ASSERT_EQ(g_terminalCount, 3);
    EXPECT_EQ(MeterListLength(0), 1);
    EXPECT_EQ(g_meterIds[0][2], "3");
    EXPECT_EQ(g_meterNumbers[0][2], 1);
    EXPECT_EQ(MeterListLength(1), 1);
    EXPECT_EQ(g_meterNumbers[1][1], 0);
    EXPECT_EQ(g_meterTypes[1][2], 0);
    EXPECT_EQ(g_meterNumbers[1][2], 42);
    EXPECT_EQ(g_meterNumbers[2][0], 1);
}

TEST_F(ConfigReaders, MeterCountsAgainstEntries) {
    // 31 meters: no end slot. 0 meters: slot 0 ends the list.
    ParseTerminalTable("a b " + Term(1, 31) + Repeat(Meter("МЕРКУРИЙ", "9"), 31) + Term(2, 0));
    EXPECT_EQ(MeterListLength(0), 31);
    EXPECT_EQ(g_meterIds[0][30], "9");
    EXPECT_EQ(MeterListLength(1), 0);

    // A count too large swallows the next entry's "terminal" and loses that terminal; a count
    // too small leaves the extra meters as stray tokens.
    SetUp();
    ParseTerminalTable("a b " + Term(1, 2) + Meter("МЕРКУРИЙ", "1") + Term(2, 0) + Term(3, 1) +
                       Meter("МЕРКУРИЙ", "1") + Meter("МЕРКУРИЙ", "2") + Term(4, 0));
    ASSERT_EQ(g_terminalCount, 3);
    EXPECT_EQ(g_terminalNumbers[0], 1);
    EXPECT_EQ(g_terminalNumbers[1], 3);
    EXPECT_EQ(MeterListLength(1), 1);
    EXPECT_EQ(g_terminalNumbers[2], 4);
}

TEST_F(ConfigReaders, BoundsAreNeverPassed) {
    // 101 terminals: the last is read and dropped. 40 meters: 31 read, the rest skipped, and the
    // following terminal is still found.
    std::string text = "a b " + Term(1, 40) + Repeat(Meter("МЕРКУРИЙ", "5"), 40) + Term(2, 0);
    for (int i = 3; i <= 101; ++i) text += Term(i, 0);
    ParseTerminalTable(text);
    EXPECT_EQ(g_terminalCount, 100);
    EXPECT_EQ(MeterListLength(0), 31);
    EXPECT_EQ(g_terminalNumbers[1], 2);
    EXPECT_EQ(g_terminalNumbers[99], 100);

    // Names are cut at 49 characters (with their leading blank), tokens at 255 characters.
    SetUp();
    ParseTerminalTable("a b terminal 1 # " + Repeat("Ж", 60) + " # 1 SenderName # N # SenderInn 1 AreaName # A # AreaInn 2 meter # " + Repeat("Щ", 10) + " " +
                       Repeat("Щ", 50) + " # type МЕРКУРИЙ id " + Repeat("Я", 300));
    EXPECT_EQ(g_stationNames[0], " " + Repeat("Ж", 48));
    EXPECT_EQ(Utf8Length(g_meterNames[0][0]), 49u);
    EXPECT_EQ(g_meterIds[0][0], Repeat("Я", 255));
}

TEST_F(ConfigReaders, NumbersReadLikeScanf) {
    ConfigTokens in("12abc -7 + x 99");
    int v = 0;
    EXPECT_TRUE(in.ReadInt(v));
    EXPECT_EQ(v, 12);
    EXPECT_EQ(in.Next(), "abc");
    EXPECT_TRUE(in.ReadInt(v));
    EXPECT_EQ(v, -7);
    EXPECT_FALSE(in.ReadInt(v));  // nothing consumed, the value kept
    EXPECT_EQ(v, -7);
    EXPECT_EQ(in.Next(), "+");
    EXPECT_EQ(LeadingNumber("0108071234"), 108071234);
    EXPECT_EQ(LeadingNumber("A1"), 0);
}

TEST_F(ConfigReaders, ServerSettingsInTheirFixedOrder) {
    ParseServerSettings("a 250 b SQL c D:\\Ведомости\\ d #  Driver=SQLite3;  Database=x.db # e 7000 f 3 g 6001 h COM i Yes");
    EXPECT_EQ(g_acceptPollMs, 250);
    EXPECT_TRUE(g_sqlMode);
    EXPECT_EQ(g_reportDir, "D:\\Ведомости\\");
    EXPECT_EQ(g_odbcConnectString, " Driver=SQLite3; Database=x.db");
    EXPECT_EQ(g_terminalPort, 7000);
    EXPECT_EQ(g_comPortNumber, 3);
    EXPECT_EQ(g_relayPort, 6001);
    EXPECT_TRUE(g_comMode);
    EXPECT_TRUE(g_write80020);

    ParseServerSettings("a 0 b sql c dir d x e 1 f 1 g 1 h Com i yes");
    EXPECT_FALSE(g_sqlMode);
    EXPECT_FALSE(g_comMode);
    EXPECT_FALSE(g_write80020);
    EXPECT_EQ(g_odbcConnectString, " Driver=SQLite3; Database=x.db");  // "x" is no opening mark

    // A non-numeric port: it stays, its token becomes item 6's label, and items 7 to 9 each
    // take the value meant for the item before them.
    ResetServerSettings();
    ParseServerSettings("a 0 b SQL c dir d # x # e port f 3 g 6001 h COM i Yes");
    EXPECT_EQ(g_terminalPort, 65500);
    EXPECT_EQ(g_comPortNumber, 0);
    EXPECT_EQ(g_relayPort, 3);
    EXPECT_FALSE(g_comMode);    // took "6001"
    EXPECT_FALSE(g_write80020);  // took "COM"

    ResetServerSettings();
    ParseServerSettings("a 0 b SQL c dir d # " + Repeat("W", 300) + " #");
    EXPECT_EQ(Utf8Length(g_odbcConnectString), kMaxConnectStringChars);
}

// A number no 16-bit port holds is named on the pane and the port keeps what it held; it is never
// cut to 16 bits. 0 asks for any free port.
TEST_F(ConfigReaders, PortsOutsideTheirRangeAreReportedNotWrapped) {
    struct Case {
        std::string terminal, relay;
        int terminalPort, relayPort;
        std::vector<std::string> pane;
    };
    const Case cases[] = {
        {"1", "65535", 1, 65535, {}},
        {"0", "0", 0, 0, {}},
        {"70000", "6001", 65500, 6001, {"conf.txt: порт терминалов 70000 вне 0..65535, используется порт 65500\r\n"}},
        {"7000", "65536", 7000, 5001, {"conf.txt: порт ретрансляции 65536 вне 0..65535, используется порт 5001\r\n"}},
        {"-1", "-5001", 65500, 5001,
         {"conf.txt: порт терминалов -1 вне 0..65535, используется порт 65500\r\n",
          "conf.txt: порт ретрансляции -5001 вне 0..65535, используется порт 5001\r\n"}},
        {"99999999999", "6001", 65500, 6001,
         {"conf.txt: порт терминалов 2147483647 вне 0..65535, используется порт 65500\r\n"}},
    };
    for (const Case& c : cases) {
        ResetServerSettings();
        TakeScreenLog();
        ParseServerSettings("a 0 b SQL c dir d # x # e " + c.terminal + " f 3 g " + c.relay + " h COM i Yes");
        EXPECT_EQ(g_terminalPort, c.terminalPort) << c.terminal;
        EXPECT_EQ(g_relayPort, c.relayPort) << c.relay;
        // The items after a refused port are read as usual.
        EXPECT_EQ(g_comPortNumber, 3) << c.terminal;
        EXPECT_TRUE(g_comMode) << c.relay;
        EXPECT_EQ(TakeScreenLog(), c.pane) << c.terminal << " " << c.relay;
    }
}

TEST_F(ConfigReaders, MailKeysInOrder) {
    struct Row {
        const char* text;
        bool sentEmail;
        const char *from, *login, *password, *server, *sendTo;
    } rows[] = {
        {"SentEmail Yes From a@b Login lg Password pw ServerSMTP smtp SendTo c@d", true, "a@b", "lg", "pw", "smtp",
         "c@d"},
        // "yes" is not "Yes"; a key standing before the one searched for is skipped as a token, so
        // that key is missing, and the keys after it are still read.
        {"SentEmail yes Login lg From a@b Password pw ServerSMTP smtp SendTo c@d", false, "a@b", "", "pw", "smtp",
         "c@d"},
        // A key that is missing leaves its value empty and costs the others nothing.
        {"SentEmail Yes\r\nFrom a@b\r\nServerSMTP relay\r\nSendTo c@d\r\n", true, "a@b", "", "", "relay", "c@d"},
        {"SentEmail Yes Login lg Password pw ServerSMTP smtp SendTo c@d", true, "", "lg", "pw", "smtp", "c@d"},
        {"From a@b Login lg Password pw ServerSMTP smtp SendTo c@d", true, "a@b", "lg", "pw", "smtp", "c@d"},
        {"SentEmail Yes From a@b Login lg Password pw ServerSMTP smtp", true, "a@b", "lg", "pw", "smtp", ""},
        // An empty Login whose Password line is gone: a later key ends a value too.
        {"SentEmail Yes\r\nFrom a@b\r\nLogin\r\nServerSMTP relay\r\nSendTo c@d\r\n", true, "a@b", "", "", "relay",
         "c@d"},
        // A key directly followed by the next key of the order has an empty value.
        {"SentEmail Yes\r\nFrom a@b\r\nLogin\r\nPassword\r\nServerSMTP relay\r\nSendTo c@d\r\n", true, "a@b", "",
         "", "relay", "c@d"},
        {"SentEmail Yes From a@b Login lg Password ServerSMTP smtp SendTo c@d", true, "a@b", "lg", "", "smtp", "c@d"},
        {"SentEmail From a@b Login lg Password pw ServerSMTP smtp SendTo c@d", false, "a@b", "lg", "pw", "smtp", "c@d"},
        {"SentEmail Yes From Login Password ServerSMTP SendTo c@d", true, "", "", "", "", "c@d"},
        // A file that reads whole with every value as it stands reads so, a later key's name as a value.
        {"SentEmail Yes From a@b Login ServerSMTP Password pw ServerSMTP smtp SendTo c@d", true, "a@b", "ServerSMTP",
         "pw", "smtp", "c@d"},
        // Files that name every value read as always, even when a value is the next key's name.
        {"SentEmail Yes From a@b Login Password Password pw ServerSMTP smtp SendTo c@d", true, "a@b", "Password", "pw",
         "smtp", "c@d"},
        {"SentEmail Yes From a@b Login lg Password ServerSMTP ServerSMTP smtp SendTo c@d", true, "a@b", "lg",
         "ServerSMTP", "smtp", "c@d"},
        {"SentEmail Yes From Login Login lg Password pw ServerSMTP smtp SendTo c@d", true, "Login", "lg", "pw", "smtp",
         "c@d"},
        // A last key without a value keeps what it held.
        {"SentEmail Yes From a@b Login lg Password pw ServerSMTP smtp SendTo", true, "a@b", "lg", "pw", "smtp", ""},
    };
    for (const Row& r : rows) {
        ResetMailSettings();
        ParseMailSettings(r.text);
        EXPECT_EQ(g_sentEmail, r.sentEmail) << r.text;
        EXPECT_EQ(g_mailFrom, r.from) << r.text;
        EXPECT_EQ(g_mailLogin, r.login) << r.text;
        EXPECT_EQ(g_mailPassword, r.password) << r.text;
        EXPECT_EQ(g_mailServer, r.server) << r.text;
        EXPECT_EQ(g_mailSendTo, r.sendTo) << r.text;
    }
}

// With mailing on, a value that had to be cut or an empty From or SendTo is named on the pane, and
// mailing goes off; the value itself is never shown.
TEST_F(ConfigReaders, MailSettingsThatCannotServeTurnMailingOff) {
    const std::string longPassword = "P" + Repeat("x", 300);
    const std::string longAddress = Repeat("a", 250) + "@example.ru";
    struct Row {
        std::string text;
        bool sentEmail;
        std::vector<std::string> pane;
    } rows[] = {
        {"SentEmail Yes From a@b Login lg Password pw ServerSMTP smtp SendTo c@d", true, {}},
        {"SentEmail Yes From a@b Login Password ServerSMTP smtp SendTo", false,
         {"conf_email.txt: нет значения SendTo, письма не отправляются\r\n"}},
        {"SentEmail Yes From a@b Login Password ServerSMTP smtp SendTo\r\n", false,
         {"conf_email.txt: нет значения SendTo, письма не отправляются\r\n"}},
        {"SentEmail Yes Login lg Password pw ServerSMTP smtp SendTo c@d", false,
         {"conf_email.txt: нет значения From, письма не отправляются\r\n"}},
        {"SentEmail Yes", false,
         {"conf_email.txt: нет значения From, письма не отправляются\r\n",
          "conf_email.txt: нет значения SendTo, письма не отправляются\r\n"}},
        {"SentEmail Yes From a@b Login lg Password " + longPassword + " ServerSMTP smtp SendTo c@d", false,
         {"conf_email.txt: значение Password длиннее 255 символов, письма не отправляются\r\n"}},
        {"SentEmail Yes From a@b Login lg Password pw ServerSMTP smtp SendTo " + longAddress, false,
         {"conf_email.txt: значение SendTo длиннее 255 символов, письма не отправляются\r\n"}},
        // With mailing off nothing is used, so nothing is told.
        {"SentEmail No Password " + longPassword, false, {}},
    };
    for (const Row& r : rows) {
        ResetMailSettings();
        TakeScreenLog();
        CheckMailSettings(ParseMailSettings(r.text));
        EXPECT_EQ(g_sentEmail, r.sentEmail) << r.text;
        const auto pane = TakeScreenLog();
        EXPECT_EQ(pane, r.pane) << r.text;
        for (const auto& line : pane) EXPECT_EQ(line.find("xxxx"), std::string::npos) << line;
    }
    // A value of exactly 255 characters is whole.
    ResetMailSettings();
    EXPECT_TRUE(ParseMailSettings("Password " + Repeat("y", 255)).empty());
    EXPECT_EQ(g_mailPassword.size(), 255u);
}

TEST_F(ConfigReaders, UdpAddresses) {
    ParseTerminalTable("a b " + Term(5, 0) + Term(5, 0) + Term(9, 0) + Term(11, 0));
    g_terminalPort = 7000;
    ParseUdpAddresses(
        "terminal 5 IP 10.1.2.3 TNum 1\n"
        "terminal 9 IP 10.1.2.300 TNum 2\n"
        "terminal 77 IP 10.9.9.9 TNum 3\n"
        "terminal 11 IP 10.1.2.4");  // cut short before its TNum value: not stored
    BuildTerminalPeers();
    EXPECT_EQ(g_terminalIps[0], "10.1.2.3");
    EXPECT_EQ(g_terminalIps[1], "10.1.2.3");  // two entries with one number share the address
    ASSERT_TRUE(g_terminalPeers[1].has_value());
    EXPECT_EQ(ntohs(g_terminalPeers[1]->sin_port), 7000);
    EXPECT_EQ(ntohl(g_terminalPeers[1]->sin_addr.s_addr), 0x0A010203u);
    EXPECT_EQ(g_terminalIps[2], "10.1.2.300");
    EXPECT_FALSE(g_terminalPeers[2].has_value());  // not a dotted IPv4 address
    EXPECT_EQ(g_terminalIps[3], "");
    EXPECT_FALSE(g_terminalPeers[3].has_value());
}

TEST_F(ConfigReaders, ComPortSettings) {
    ParseComPortSettings("Speed 19200 Parity чет data 7 stopbit 2");
    EXPECT_EQ(g_comPortSettings.baud, 19200);
    EXPECT_EQ(g_comPortSettings.parity, 2);
    EXPECT_EQ(g_comPortSettings.dataBits, 7);
    EXPECT_EQ(g_comPortSettings.stopBits, 2);
    ParseComPortSettings("Speed 2400 Parity нечет");
    EXPECT_EQ(g_comPortSettings.parity, 1);

    ResetComPortSettings();
    ParseComPortSettings("Speed fast Parity odd stopbit 3");
    EXPECT_EQ(g_comPortSettings.baud, 9600);
    EXPECT_EQ(g_comPortSettings.parity, 0);
    EXPECT_EQ(g_comPortSettings.dataBits, 8);
    EXPECT_EQ(g_comPortSettings.stopBits, 0);
}

// The boxes of a start with none of the four files that must be there.
static const std::vector<std::string> kEveryFileCannotBeOpened = {
    "Cannot open file <conf_adr.txt>", "Cannot open file <conf.txt>", "Cannot open file <conf_email.txt>",
    "Cannot open file <ComSetup.txt>"};

TEST_F(ConfigReaders, MissingFilesAreReportedAndKeepDefaults) {
    ScratchDir dir;
    LoadEveryFile();
    EXPECT_EQ(notifier.boxes, kEveryFileCannotBeOpened);
    EXPECT_EQ(g_terminalCount, 0);
    EXPECT_TRUE(g_sqlMode);
    EXPECT_TRUE(g_comMode);
    EXPECT_TRUE(g_write80020);
    EXPECT_EQ(g_terminalPort, 65500);
    EXPECT_EQ(g_relayPort, 5001);
    // Mailing would be on, but with no From and no SendTo it goes off, and the pane says why.
    EXPECT_FALSE(g_sentEmail);
    EXPECT_EQ(TakeScreenLog(), (std::vector<std::string>{
                                   "conf_email.txt: нет значения From, письма не отправляются\r\n",
                                   "conf_email.txt: нет значения SendTo, письма не отправляются\r\n"}));
    EXPECT_FALSE(g_udpMode);

    // An empty UDP_con.txt selects UDP mode with no addresses.
    dir.Write("UDP_con.txt", "");
    LoadUdpAddresses();
    EXPECT_TRUE(g_udpMode);
    EXPECT_EQ(notifier.boxes.size(), 4u);
}

// A folder in place of each file is a file that cannot be opened, whatever its name.
TEST_F(ConfigReaders, FoldersInPlaceOfTheFilesAreFilesThatCannotBeOpened) {
    ScratchDir dir;
    for (const char* name : {"conf_adr.txt", "conf.txt", "conf_email.txt", "ComSetup.txt", "UDP_con.txt"})
        std::filesystem::create_directory(dir.File(name));
    LoadEveryFile();
    EXPECT_EQ(notifier.boxes, kEveryFileCannotBeOpened);
    EXPECT_EQ(g_terminalCount, 0);
    EXPECT_TRUE(g_sqlMode);
    EXPECT_EQ(g_terminalPort, 65500);
    EXPECT_EQ(g_relayPort, 5001);
    EXPECT_FALSE(g_udpMode);
    TakeScreenLog();
}

// A byte-order mark in front of the first key must not hide it.
TEST_F(ConfigReaders, FilesWithAByteOrderMarkReadAsWithout) {
    const std::string mark = "\xEF\xBB\xBF";
    ScratchDir dir;
    dir.Write("conf_email.txt", mark + "SentEmail No From a@b Login lg Password pw ServerSMTP smtp SendTo c@d\r\n");
    dir.Write("ComSetup.txt", mark + "Speed 19200 Parity чет data 7 stopbit 2\r\n");
    dir.Write("conf.txt", mark + "a 250 b SQL c dir d # DSN=x # e 7000 f 3 g 6001 h COM i Yes\r\n");
    dir.Write("conf_adr.txt", mark + "h h terminal 5 # S # 0 SenderName # N # SenderInn 1 AreaName # A # AreaInn 2\r\n");
    dir.Write("UDP_con.txt", mark + "terminal 5 IP 10.1.2.3 TNum 1\r\n");
    LoadEveryFile();
    EXPECT_TRUE(notifier.boxes.empty());
    EXPECT_FALSE(g_sentEmail);
    EXPECT_EQ(g_mailFrom, "a@b");
    EXPECT_EQ(g_mailSendTo, "c@d");
    EXPECT_EQ(g_comPortSettings.baud, 19200);
    EXPECT_EQ(g_comPortSettings.stopBits, 2);
    EXPECT_EQ(g_acceptPollMs, 250);
    EXPECT_EQ(g_terminalPort, 7000);
    ASSERT_EQ(g_terminalCount, 1);
    EXPECT_EQ(g_terminalNumbers[0], 5);
    EXPECT_EQ(g_terminalIps[0], "10.1.2.3");
}

TEST_F(ConfigReaders, ExampleConfigurationLoads) {
    ScratchDir dir;
    for (const auto& f : std::filesystem::directory_iterator(VELMORA_EXAMPLES_DIR))
        std::filesystem::copy_file(f.path(), dir.path() / f.path().filename());
    LoadEveryFile();
    EXPECT_TRUE(notifier.boxes.empty());
    ASSERT_EQ(g_terminalCount, 2);
    EXPECT_EQ(g_terminalNumbers[0], 5);
    EXPECT_EQ(g_terminalNumbers[1], 300);
    EXPECT_EQ(g_stationNames[0], " ПС 110 кВ Северная");  // read from Windows-1251
    EXPECT_EQ(MeterListLength(0), 4);
    EXPECT_EQ(MeterListLength(1), 3);
    EXPECT_EQ(g_meterNumbers[0][0], 45);
    EXPECT_EQ(g_meterTypes[0][3], 3);
    EXPECT_TRUE(g_sqlMode);
    EXPECT_EQ(g_odbcConnectString, " Driver=SQLite3;Database=velmora.db;NoCreat=1;JournalMode=WAL;SyncPragma=NORMAL");
    EXPECT_FALSE(g_comMode);
    EXPECT_FALSE(g_udpMode);
    EXPECT_FALSE(g_sentEmail);
    EXPECT_EQ(g_comPortSettings.parity, 0);
}
