// velmora as a process writing the statement files without the database onto a small filesystem of
// the test's own that fills up while meters' rows and a month's statement are written, then gets its
// space back: each meter's four rows stand whole and once, the monthly file is the old one or the new
// one and never a part; and a daily file that an earlier run left torn is mended by the next answer.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/text_codec.h"
#include "tests/sim/sim_answers.h"
#include "tests/sim/vkd_sim.h"
#include "tests/support/velmora_process.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kBound = 10s;
constexpr SimDay kDay{9, 3, 24};
const std::string kStation = "ПС Северная";
constexpr int kFirstMeter = 45;
constexpr int kMeters = 6;

std::string TerminalTableText() {
    std::string table = "Список терминалов\r\nterminal 5 # " + kStation + " # " + std::to_string(kMeters) +
                        "\r\nSenderName # ООО Энергосбыт # SenderInn 7810123456\r\nAreaName # " + kStation +
                        " # AreaInn 7810654321\r\n";
    for (int m = kFirstMeter; m < kFirstMeter + kMeters; ++m)
        table += "meter # Ввод " + std::to_string(m) + " # type СЕТ4ТМ-03 id " + std::to_string(m) +
                 " mcode 7810123456011" + std::to_string(m) + " kn 1 kt 1\r\n";
    return table;
}

SimOldMeter Meter(uint8_t number) {
    SimOldMeter m;
    m.number = number;
    m.kt = 10;
    m.kn = 2;
    for (std::size_t i = 0; i < 48; ++i)
        m.profile[i] = {static_cast<uint16_t>(100 + 7 * i), static_cast<uint16_t>(number), static_cast<uint16_t>(i),
                        1000};
    return m;
}

// The file as it is on the disk; empty when it is missing.
std::string ReadFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1)
        parts.push_back(text.substr(start, end - start));
    parts.push_back(text.substr(start));
    return parts;
}

// The meters of a daily statement, each with the number of its blocks; every row must be whole (its
// 48 half hours, the total and the closing tab) and each block its four channels in order.
std::map<std::string, int> DailyBlocks(const std::string& bytes) {
    static const char* const kLabels[4] = {"A+, Квт", "A-, Квт", "R+, квар", "R-, квар"};
    std::map<std::string, int> blocks;
    EXPECT_FALSE(bytes.empty());
    if (bytes.empty()) return blocks;
    EXPECT_EQ(bytes.back(), '\n') << "the file ends in part of a row at byte " << bytes.size();
    std::vector<std::string> lines = Split(Cp1251ToUtf8(bytes), '\n');
    lines.pop_back();
    EXPECT_GE(lines.size(), 5u);
    for (std::size_t i = 5; i < lines.size(); i += 4) {
        const std::string meter = Split(lines[i], '\t')[0];
        ++blocks[meter];
        for (std::size_t c = 0; c < 4; ++c) {
            if (i + c >= lines.size()) {
                ADD_FAILURE() << "meter " << meter << " has " << c << " rows";
                break;
            }
            const auto cells = Split(lines[i + c], '\t');
            EXPECT_EQ(cells.size(), 53u) << lines[i + c];
            EXPECT_EQ(cells[0], meter) << lines[i + c];
            if (cells.size() > 2) {
                EXPECT_EQ(cells[2], kLabels[c]) << lines[i + c];
            }
        }
    }
    return blocks;
}

// A monthly statement whole: five heading lines and four rows of `days` values, the total and a tab.
void ExpectWholeMonth(const std::string& bytes, std::size_t days) {
    std::vector<std::string> lines = Split(Cp1251ToUtf8(bytes), '\n');
    ASSERT_EQ(lines.size(), 10u) << Cp1251ToUtf8(bytes);
    EXPECT_EQ(lines.back(), "");
    for (std::size_t i = 5; i < 9; ++i) EXPECT_EQ(Split(lines[i], '\t').size(), 3 + days + 2) << lines[i];
}

class ProcessFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/velmora-statements-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        folder_ = name;
        server_ = std::make_unique<VelmoraProcess>(folder_);
        for (int m = kFirstMeter; m < kFirstMeter + kMeters; ++m) answers_.AddOldMeter(Meter(static_cast<uint8_t>(m)));
    }
    void TearDown() override {
        sim_.reset();
        server_.reset();
        std::error_code ec;
        if (!HasFailure()) std::filesystem::remove_all(folder_, ec);
    }

    void Start(const std::string& reportDir) {
        VelmoraSetup setup;
        setup.terminalTable = TerminalTableText();
        setup.reportDir = reportDir;
        ASSERT_TRUE(server_->Start(setup)) << server_->Error();
        SimConfig config;
        config.terminal = 5;
        config.serverPort = server_->Port();
        sim_ = std::make_unique<SimTerminal>(config);
        sim_->SetResponder(answers_.Responder());
        ASSERT_TRUE(sim_->Connect()) << sim_->LastError();
        Settle();
    }

    // The frames of one connection are handled in order: once the ping is echoed, every answer sent
    // before it has been written.
    void Settle() {
        sim_->ClearReceived();
        sim_->SendPing(0x00, ++ping_);
        ASSERT_TRUE(sim_->WaitForFrame([](const SimFrame& f) { return f.wellFormed && f.cmd == 0x01; }, kBound));
    }

    void SendProfiles(int from, int to) {
        for (int m = from; m <= to; ++m)
            ASSERT_TRUE(answers_.SendOldAnswer(*sim_, static_cast<uint8_t>(m), 0x09, kDay));
        Settle();
    }

    void SendMonth(std::size_t days) {
        std::vector<SimMonthRow> rows;
        for (std::size_t d = 1; d <= days; ++d)
            rows.push_back({static_cast<uint8_t>(d), {static_cast<int32_t>(100000 + d), 2000, 30, 4}});
        ASSERT_TRUE(answers_.SendMonthEnergy(*sim_, kFirstMeter, {1, 3, 24}, rows));
        Settle();
    }

    std::filesystem::path folder_;
    std::unique_ptr<VelmoraProcess> server_;
    std::unique_ptr<SimTerminal> sim_;
    SimMeterAnswers answers_;
    uint8_t ping_ = 0;
};

enum class Fs { Tmpfs, Ext2 };

// A filesystem of a few hundred kilobytes mounted for the test: tmpfs (4 KiB pages), or ext2 with
// 1 KiB blocks on a loop device, where a file's blocks are smaller than a statement.
class SmallFilesystem {
public:
    SmallFilesystem(const std::filesystem::path& folder, Fs fs) : mountPoint_(folder / "reports") {
        std::filesystem::create_directory(mountPoint_);
        if (geteuid() != 0) {
            error_ = "the test does not run as root";
            return;
        }
        if (fs == Fs::Tmpfs) {
            if (mount("tmpfs", mountPoint_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0) {
                error_ = std::string("mount -t tmpfs: ") + std::strerror(errno);
                return;
            }
        } else {
            image_ = folder / "reports.img";
            std::ofstream(image_).close();
            std::filesystem::resize_file(image_, 256 * 1024);
            const std::string quiet = " >/dev/null 2>&1";
            if (std::system(("mkfs.ext2 -q -F -b 1024 -m 0 " + image_.string() + quiet).c_str()) != 0) {
                error_ = "mkfs.ext2 failed";
                return;
            }
            if (std::system(("mount -o loop " + image_.string() + " " + mountPoint_.string() + quiet).c_str()) != 0) {
                error_ = "mount -o loop failed";
                return;
            }
        }
        mounted_ = true;
    }
    ~SmallFilesystem() {
        if (mounted_ && umount(mountPoint_.c_str()) != 0) umount2(mountPoint_.c_str(), MNT_DETACH);
        std::error_code ec;
        if (!image_.empty()) std::filesystem::remove(image_, ec);
    }
    SmallFilesystem(const SmallFilesystem&) = delete;
    SmallFilesystem& operator=(const SmallFilesystem&) = delete;

    bool Mounted() const { return mounted_; }
    const std::string& Error() const { return error_; }
    const std::filesystem::path& Path() const { return mountPoint_; }

    // Takes every free block with a file of its own.
    void Fill() const {
        const int fd = ::open((mountPoint_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const std::vector<char> chunk(4096, 'x');
        for (std::size_t size = chunk.size(); size > 0; size /= 2)
            while (::write(fd, chunk.data(), size) > 0) {
            }
        ::fsync(fd);
        ::close(fd);
    }
    void Free() const { std::filesystem::remove(mountPoint_ / "filler"); }

private:
    std::filesystem::path mountPoint_;
    std::filesystem::path image_;
    bool mounted_ = false;
    std::string error_;
};

class StatementsOnAFullDisk : public ProcessFixture, public ::testing::WithParamInterface<Fs> {
protected:
    void SetUp() override {
        ProcessFixture::SetUp();
        fs_ = std::make_unique<SmallFilesystem>(folder_, GetParam());
        if (!fs_->Mounted())
            GTEST_SKIP() << "no small filesystem can be mounted here (" << fs_->Error()
                         << "); the statement files' own tests fill the disk through their write seam";
    }
    void TearDown() override {
        sim_.reset();
        server_.reset();
        fs_.reset();
        ProcessFixture::TearDown();
    }

    std::unique_ptr<SmallFilesystem> fs_;
};

}  // namespace

TEST_P(StatementsOnAFullDisk, RowsStandWholeAndOnceAndTheMonthIsNeverPartial) {
    ASSERT_NO_FATAL_FAILURE(Start(fs_->Path().string() + "/"));
    const auto daily = fs_->Path() / ("Суточная ведомость_ " + kStation + "_9.3.24.xls");
    const auto monthly = fs_->Path() / ("Месячная ведомость_ " + kStation + "_45_1.3.24.xls");
    ASSERT_NO_FATAL_FAILURE(SendMonth(1));
    ASSERT_NO_FATAL_FAILURE(SendProfiles(kFirstMeter, kFirstMeter));
    const std::string oldMonth = ReadFileBytes(monthly);
    ASSERT_NO_FATAL_FAILURE(ExpectWholeMonth(oldMonth, 1));

    // The disk fills up: the next meters' rows and the month's new statement run out of space.
    ASSERT_NO_FATAL_FAILURE(fs_->Fill());
    ASSERT_NO_FATAL_FAILURE(SendProfiles(kFirstMeter + 1, kFirstMeter + kMeters - 1));
    ASSERT_NO_FATAL_FAILURE(SendMonth(31));
    const std::string fullDaily = ReadFileBytes(daily);
    const std::string fullMonth = ReadFileBytes(monthly);
    const auto blocksWhenFull = DailyBlocks(fullDaily);
    EXPECT_LT(blocksWhenFull.size(), static_cast<std::size_t>(kMeters)) << "the disk did not fill up";
    for (const auto& [meter, count] : blocksWhenFull) EXPECT_EQ(count, 1) << "meter " << meter;
    EXPECT_FALSE(std::filesystem::exists(monthly.string() + ".new"));

    // Space back: every meter answers again.
    fs_->Free();
    ASSERT_NO_FATAL_FAILURE(SendProfiles(kFirstMeter, kFirstMeter + kMeters - 1));
    ASSERT_NO_FATAL_FAILURE(SendMonth(31));
    const std::string spaceDaily = ReadFileBytes(daily);
    const auto blocks = DailyBlocks(spaceDaily);
    EXPECT_EQ(blocks.size(), static_cast<std::size_t>(kMeters));
    for (const auto& [meter, count] : blocks) EXPECT_EQ(count, 1) << "meter " << meter;
    const std::string newMonth = ReadFileBytes(monthly);
    ASSERT_NO_FATAL_FAILURE(ExpectWholeMonth(newMonth, 31));
    EXPECT_TRUE(fullMonth == oldMonth || fullMonth == newMonth)
        << "the monthly statement was " << fullMonth.size() << " bytes while the disk was full (old "
        << oldMonth.size() << ", new " << newMonth.size() << ")";
    RecordProperty("daily_bytes_when_full", std::to_string(fullDaily.size()));
    RecordProperty("meters_when_full", std::to_string(blocksWhenFull.size()));
    RecordProperty("daily_bytes_after", std::to_string(spaceDaily.size()));
    EXPECT_TRUE(server_->Stop()) << server_->Error();
}

INSTANTIATE_TEST_SUITE_P(Filesystems, StatementsOnAFullDisk, ::testing::Values(Fs::Tmpfs, Fs::Ext2),
                         [](const ::testing::TestParamInfo<Fs>& p) {
                             return std::string(p.param == Fs::Tmpfs ? "Tmpfs" : "Ext2With1KBlocks");
                         });

using TornStatementEndToEnd = ProcessFixture;

// An earlier run stopped in the middle of meter 46's first row: its next answer is written, and the
// rows of meter 47 start a line of their own.
TEST_F(TornStatementEndToEnd, TheTornRowIsCutAndTheMeterWritten) {
    ASSERT_NO_FATAL_FAILURE(Start("./"));
    ASSERT_NO_FATAL_FAILURE(SendProfiles(kFirstMeter, kFirstMeter));
    const auto daily = folder_ / ("Суточная ведомость_ " + kStation + "_9.3.24.xls");
    {
        std::ofstream out(daily, std::ios::binary | std::ios::app);
        out << Utf8ToCp1251("46\t Ввод 46\tA+, Квт\t4.0000\t4.28");
    }
    ASSERT_NO_FATAL_FAILURE(SendProfiles(kFirstMeter + 1, kFirstMeter + 2));
    const auto blocks = DailyBlocks(ReadFileBytes(daily));
    EXPECT_EQ(blocks, (std::map<std::string, int>{{"45", 1}, {"46", 1}, {"47", 1}}));
    EXPECT_TRUE(server_->Stop()) << server_->Error();
}
