/*
 * Tests the Windows-1251 and UTF-8 conversions, the UTF-8 validity, length and cut helpers, how
 * config bytes in either encoding are read, and the rule that turns a COM number into a device
 * path. Each test calls the functions directly on literal bytes, and the only shared state is the
 * COM7 variable and a FIFO made and removed under /tmp.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "platform/com_port_path.h"
#include "platform/config_text.h"
#include "platform/text_codec.h"

TEST(TextCodec, EveryWindows1251CharacterRoundTrips) {
    // Byte values 1 to 255 are each tried alone, and each coming back unchanged means no two of
    // them share a UTF-8 form.
    for (int c = 1; c < 256; ++c) {
        const std::string one(1, static_cast<char>(c));
        const std::string utf8 = Cp1251ToUtf8(one);
        EXPECT_TRUE(IsValidUtf8(utf8)) << c;
        EXPECT_EQ(Utf8ToCp1251(utf8), one) << c;
    }
    EXPECT_EQ(Cp1251ToUtf8("\xD1\xE5\xE2\xE5\xF0\xED\xE0\xFF"), "Северная");
    // The literal is split after \xB9 so that the 5 is not read as part of the hex escape.
    EXPECT_EQ(Utf8ToCp1251("ПС №5"), "\xCF\xD1 \xB9" "5");
}

// Meter identifiers are compared byte for byte after the trip into UTF-8: no two bytes may meet,
// not even 0x98, which the code page leaves undefined.
TEST(TextCodec, IdentifiersOfEveryUpperByteRoundTripAndStayDistinct) {
    std::set<std::string> seen;
    for (int c = 0x80; c <= 0xFF; ++c) {
        // The upper byte sits between ASCII digits, as in "01\x98" "7" for 0x98, so it is
        // converted inside a longer identifier.
        const std::string id = std::string("01") + static_cast<char>(c) + "7";
        const std::string utf8 = Cp1251ToUtf8(id);
        EXPECT_TRUE(IsValidUtf8(utf8)) << c;
        EXPECT_EQ(Utf8ToCp1251(utf8), id) << c;
        // insert() reports false for a UTF-8 form already seen, and the message names the byte
        // that collided.
        EXPECT_TRUE(seen.insert(utf8).second) << c;
    }
    EXPECT_EQ(Cp1251ToUtf8("\x98"), "\xC2\x98");
}

TEST(TextCodec, CharactersOutsideWindows1251BecomeQuestionMarks) {
    // Each character outside the code page becomes one '?', not one per UTF-8 byte.
    EXPECT_EQ(Utf8ToCp1251("a\xE4\xB8\xADz"), "a?z");   // a CJK character
    EXPECT_EQ(Utf8ToCp1251("a\xF0\x9F\x98\x80z"), "a?z");  // an emoji
}

TEST(TextCodec, Utf8Validity) {
    struct Row {
        const char* name;
        std::string text;
        bool valid;
    } rows[] = {
        {"ascii", "conf.txt", true},
        {"cyrillic", "ПС Северная", true},
        {"cp1251 bytes", "\xCF\xD1", false},
        {"cut sequence", "\xD0", false},
        {"overlong", "\xC0\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"four bytes", "\xF0\x9F\x98\x80", true},
    };
    for (const auto& r : rows) EXPECT_EQ(IsValidUtf8(r.text), r.valid) << r.name;
}

TEST(TextCodec, CutsCountCharacters) {
    // Five Cyrillic letters take ten bytes, so the length is 5, the cut to 3 keeps six bytes, and
    // a limit of 10 changes nothing.
    std::string s = "АБВГД";
    EXPECT_EQ(Utf8Length(s), 5u);
    Utf8Truncate(s, 3);
    EXPECT_EQ(s, "АБВ");
    Utf8Truncate(s, 10);
    EXPECT_EQ(s, "АБВ");
}

TEST(ConfigText, Windows1251AndUtf8FilesReadAlike) {
    EXPECT_EQ(ConfigBytesToUtf8("type \xCC\xC5\xD0\xCA\xD3\xD0\xc8\xc9"), "type МЕРКУРИЙ");
    EXPECT_EQ(ConfigBytesToUtf8("type МЕРКУРИЙ"), "type МЕРКУРИЙ");
    EXPECT_FALSE(ReadConfigText("/nonexistent/conf.txt").has_value());
    EXPECT_FALSE(ReadConfigText("/tmp").has_value());  // a folder: no text, and no exception
    // A FIFO nobody writes into, a device: no text, and no wait.
    char fifo[] = "/tmp/velmora-fifo-XXXXXX";
    ASSERT_NE(mkdtemp(fifo), nullptr);
    const std::string name = std::string(fifo) + "/conf.txt";
    ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
    // Reaching this line at all shows that the read did not wait for a writer to open the FIFO.
    EXPECT_FALSE(ReadConfigText(name).has_value());
    unlink(name.c_str());
    rmdir(fifo);
    // /dev/zero never reaches end of file, so it must give no text as well.
    EXPECT_FALSE(ReadConfigText("/dev/zero").has_value());
}

TEST(ConfigText, ByteOrderMarkOfAUtf8FileIsDropped) {
    const struct {
        const char* name;
        std::string bytes, text;
    } rows[] = {
        {"UTF-8 with a mark", "\xEF\xBB\xBFtype МЕРКУРИЙ", "type МЕРКУРИЙ"},
        {"mark only", "\xEF\xBB\xBF", ""},
        {"mark inside", "a \xEF\xBB\xBF", "a \xEF\xBB\xBF"},
        // Not valid UTF-8 as a whole, so the same bytes are Windows-1251 letters.
        {"Windows-1251 that begins alike", "\xEF\xBB\xBF \xCC", "п»ї М"},
    };
    for (const auto& r : rows) EXPECT_EQ(ConfigBytesToUtf8(r.bytes), r.text) << r.name;
}

TEST(ComPortPath, EnvironmentNamesTheDeviceElseTtyS) {
    // With COM7 unset, port 7 falls back to /dev/ttyS6 because port numbers count from 1 and ttyS
    // names count from 0. Port 0 has no device.
    unsetenv("COM7");
    EXPECT_EQ(ComPortDevicePath(7), "/dev/ttyS6");
    setenv("COM7", "/dev/ttyUSB0", 1);
    EXPECT_EQ(ComPortDevicePath(7), "/dev/ttyUSB0");
    unsetenv("COM7");
    EXPECT_EQ(ComPortDevicePath(0), "");
}
