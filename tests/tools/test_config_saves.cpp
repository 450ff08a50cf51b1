// Saves of Config.ini where other tools save too and where the folder is not the user's: saves at
// once each keep their key, a file the user may write is saved in a folder the user may not, and a
// key joins the file with the line end its lines have.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "file_faults.h"
#include "platform/whole_files.h"
#include "tests/test_support.h"
#include "tools/common/config_ini.h"

namespace {

std::vector<std::string> NamesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The file calls of the saves while it lives: the real ones, with `change` made to them.
struct CallsForTest {
    explicit CallsForTest(const std::function<void(FileCalls&)>& change) {
        FileCalls calls = SystemFileCalls();
        change(calls);
        SetFileCallsForTests(std::move(calls));
    }
    ~CallsForTest() { SetFileCallsForTests(SystemFileCalls()); }
};

}  // namespace

TEST(ConfigSaves, AKeyAddedTakesTheLineEndTheFileUses) {
    ScratchDir dir;
    struct Row { const char* name; const char* before; const char* after; };
    const Row rows[] = {
        {"LF", "[Link]\nHOST=1.2.3.4\n\n[PHONE]\nPH00=1\n", "[Link]\nHOST=1.2.3.4\nCOM=5\n\n[PHONE]\nPH00=1\n"},
        {"LF, a last line with no end", "[Link]\nHOST=1.2.3.4", "[Link]\nHOST=1.2.3.4\nCOM=5\n"},
        {"LF, a new section", "[PHONE]\nPH00=1\n", "[PHONE]\nPH00=1\n[Link]\nCOM=5\n"},
        {"CR LF", "[Link]\r\nHOST=1.2.3.4\r\n", "[Link]\r\nHOST=1.2.3.4\r\nCOM=5\r\n"},
        {"CR LF, a new section", "[PHONE]\r\nPH00=1", "[PHONE]\r\nPH00=1\r\n[Link]\r\nCOM=5\r\n"},
        {"no line end yet", "[Link]", "[Link]\r\nCOM=5\r\n"},
        {"empty", "", "[Link]\r\nCOM=5\r\n"},
        {"new file", nullptr, "[Link]\r\nCOM=5\r\n"},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string name = "c" + std::to_string(n++) + ".ini";
        if (r.before) dir.Write(name, r.before);
        ASSERT_TRUE(IniFile(dir.File(name)).WriteString("Link", "COM", "5"));
        EXPECT_EQ(ReadFileBytes(dir.File(name)), r.after);
    }
}

// Four tools save their own keys into one Config.ini at once while every flush takes 300 ms: each
// save reads the file after the one before it, so every key is there, and none is told of a failure.
// A Config.ini.new an earlier run left is nobody's file now and stays as it was.
TEST(ConfigSaves, SavesAtOnceEachKeepTheirKey) {
    ScratchDir dir;
    const std::string ini = dir.File("Config.ini");
    dir.Write("Config.ini", "[Link]\r\nCOM=5\r\n");
    dir.Write("Config.ini.new", "stale");
    const CallsForTest slow([](FileCalls& c) {
        c.fsync = [](int fd) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return ::fsync(fd);
        };
    });
    constexpr int kSavers = 4;
    std::vector<IniFile> files(kSavers, IniFile(ini));
    std::vector<std::string> errors(kSavers);
    std::atomic<int> ready{0};
    std::vector<std::thread> savers;
    for (int i = 0; i < kSavers; ++i)
        savers.emplace_back([&, i] {
            ++ready;
            while (ready < kSavers) std::this_thread::yield();
            files[i].WriteString("Tool" + std::to_string(i), "COM", std::to_string(i + 1), &errors[i]);
        });
    for (auto& t : savers) t.join();
    for (int i = 0; i < kSavers; ++i) EXPECT_EQ(errors[i], "") << "saver " << i;
    const IniFile now(ini);
    EXPECT_EQ(now.ReadString("Link", "COM", ""), "5");
    for (int i = 0; i < kSavers; ++i) EXPECT_EQ(now.ReadString("Tool" + std::to_string(i), "COM", ""), std::to_string(i + 1));
    EXPECT_EQ(ReadFileBytes(dir.File("Config.ini.new")), "stale");
    EXPECT_EQ(NamesIn(dir.path()), (std::vector<std::string>{"Config.ini", "Config.ini.new"}));
}

// An installed layout: a folder the user may read but not write, a Config.ini the user may write.
// The save goes into the file where it is: the same file, its mode, and nothing made beside it. A
// write that fails there puts the old bytes back and is told.
class InPlaceSave : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directory(folder);
        dir.Write("installed/Config.ini", old);
        std::filesystem::permissions(ini, std::filesystem::perms(0666));
        std::filesystem::permissions(folder, std::filesystem::perms(0555));
    }
    void TearDown() override { std::filesystem::permissions(folder, std::filesystem::perms(0755)); }

    ScratchDir dir;
    const std::filesystem::path folder = dir.path() / "installed";
    const std::filesystem::path ini = folder / "Config.ini";
    const std::string old = "[Link]\r\nCOM=12345\r\nHOST=192.168.7.7\r\n";
};

TEST_F(InPlaceSave, AWritableFileInAFolderTheUserMayNotWriteIsSavedWhereItIs) {
    struct stat before{};
    ASSERT_EQ(::stat(ini.c_str(), &before), 0);
    const std::filesystem::path link = dir.path() / "linked.ini";
    std::filesystem::create_symlink(ini, link);
    NoRootOverride asAnyUser;
    if (!asAnyUser.Ok()) GTEST_SKIP() << "capabilities cannot be lowered";
    std::string error;
    // Shorter than before: the file is cut to the new bytes.
    EXPECT_TRUE(IniFile(ini.string()).WriteString("Link", "COM", "0", &error)) << error;
    EXPECT_EQ(ReadFileBytes(ini), "[Link]\r\nCOM=0\r\nHOST=192.168.7.7\r\n");
    // Longer, through a link: the link stays.
    EXPECT_TRUE(IniFile(link.string()).WriteString("Link", "COMVIRT", "9", &error)) << error;
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(ReadFileBytes(ini), "[Link]\r\nCOM=0\r\nHOST=192.168.7.7\r\nCOMVIRT=9\r\n");
    struct stat after{};
    ASSERT_EQ(::stat(ini.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0666u);
    EXPECT_EQ(NamesIn(folder), std::vector<std::string>{"Config.ini"});
}

TEST_F(InPlaceSave, AFailedWriteInPlacePutsTheOldBytesBackAndIsTold) {
    // `lost`: the old bytes could not go back either, and the message must not say the file is as it was.
    struct Fault { const char* name; std::function<void(FileCalls&)> change; const char* told; bool lost = false; };
    const Fault faults[] = {
        {"disk full after 10 bytes",
         [](FileCalls& c) {
             auto taken = std::make_shared<std::size_t>(0);
             c.write = [taken](int fd, const void* p, size_t n) -> ssize_t {
                 // The old bytes going back fit where they were.
                 if (*taken >= 10 && *taken < 1000) {
                     *taken = 1000;
                     errno = ENOSPC;
                     return -1;
                 }
                 const size_t now = *taken < 10 ? std::min<size_t>(n, 10 - *taken) : n;
                 *taken += now;
                 return ::write(fd, p, now);
             };
         },
         "No space left on device"},
        {"flush refused once",
         [](FileCalls& c) {
             auto refused = std::make_shared<bool>(false);
             c.fsync = [refused](int fd) {
                 if (*refused) return ::fsync(fd);
                 *refused = true;
                 errno = EIO;
                 return -1;
             };
         },
         "Input/output error"},
        {"disk full after 10 bytes for good",
         [](FileCalls& c) {
             auto taken = std::make_shared<std::size_t>(0);
             c.write = [taken](int fd, const void* p, size_t n) -> ssize_t {
                 if (*taken >= 10) {
                     errno = ENOSPC;
                     return -1;
                 }
                 const size_t now = std::min<size_t>(n, 10 - *taken);
                 *taken += now;
                 return ::write(fd, p, now);
             };
         },
         "No space left on device", true},
    };
    NoRootOverride asAnyUser;
    if (!asAnyUser.Ok()) GTEST_SKIP() << "capabilities cannot be lowered";
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        const CallsForTest failing(f.change);
        std::string error;
        bool lost = false;
        const IniFile file(ini.string());
        EXPECT_FALSE(file.WriteString("Link", "COMVIRT", std::string(40, '9'), &error, &lost));
        EXPECT_EQ(error, f.told);
        EXPECT_EQ(lost, f.lost);
        const std::string box = IniSaveFailedText(file, error, lost);
        EXPECT_EQ(box.find("файл оставлен как был") != std::string::npos, !f.lost) << box;
        if (!f.lost) EXPECT_EQ(ReadFileBytes(ini), old);
        EXPECT_EQ(NamesIn(folder), std::vector<std::string>{"Config.ini"});
    }
}

// Whether a file can be saved, asked before a long read whose end is written there: yes when a file
// can be made beside it or the file itself can be written; nothing is left behind by the asking.
TEST_F(InPlaceSave, WhetherAFileCanBeSavedIsKnownBeforehand) {
    std::filesystem::create_directory(dir.path() / "open");
    dir.Write("installed/readonly.cfg", "1,A,1,1,1,1,0;\r\n");
    std::filesystem::permissions(folder / "readonly.cfg", std::filesystem::perms(0444));
    NoRootOverride asAnyUser;
    if (!asAnyUser.Ok()) GTEST_SKIP() << "capabilities cannot be lowered";
    struct Row { std::filesystem::path path; int error; };
    const Row rows[] = {
        {dir.path() / "open" / "counterread.cfg", 0},
        {ini, 0},
        {folder / "counterread.cfg", EACCES},
        {folder / "readonly.cfg", EACCES},
    };
    for (const Row& r : rows) EXPECT_EQ(CheckReplaceable(r.path.string()), r.error) << r.path;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "open"));
    EXPECT_EQ(NamesIn(folder), (std::vector<std::string>{"Config.ini", "readonly.cfg"}));
}
