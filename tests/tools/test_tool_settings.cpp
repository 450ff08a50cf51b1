// Config.ini of the three tools when the file is not what it should be: a folder in its place, a
// full disk, a file that can be written but not read, a text in UTF-16. Each tool starts, and no
// save loses a line of the file.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QMainWindow>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>

#include "file_faults.h"
#include "tests/test_support.h"
#include "tools/common/config_ini.h"
#include "tools/common/log_list.h"
#include "tools/common/tool_dialogs.h"
#include "tools/kv19conf/main_form.h"
#include "tools/linkdesk/link_window.h"
#include "tools/linkdesk/phone_list.h"
#include "tools/vkdconf/vkd_window.h"

extern char** environ;

namespace {

struct Tool {
    const char* name;
    bool saves;  // writes COM back as its window closes
    std::function<std::unique_ptr<QMainWindow>(const std::string& ini)> make;
    std::function<QStringList(QMainWindow&)> log;
};

const Tool kTools[] = {
    {"kv19conf", true,
     [](const std::string& ini) {
         Kv19Options o;
         o.configIni = ini;
         o.udpListenPort = 0;
         return std::unique_ptr<QMainWindow>(new TForm1(o));
     },
     [](QMainWindow& w) { return static_cast<TForm1&>(w).Log()->Lines(); }},
    {"vkdconf", true,
     [](const std::string& ini) { return std::unique_ptr<QMainWindow>(new VkdWindow(QString::fromStdString(ini))); },
     [](QMainWindow& w) { return static_cast<VkdWindow&>(w).Log().Lines(); }},
    {"linkdesk", false,
     [](const std::string& ini) { return std::unique_ptr<QMainWindow>(new LinkWindow(QString::fromStdString(ini))); },
     [](QMainWindow& w) { return static_cast<LinkWindow&>(w).Log().Lines(); }},
};

// A Config.ini of all three tools, 4090 bytes: the COM line a save adds takes it past a 4 KiB page, so
// a file rewritten in place on a full disk is cut at 4096 bytes, in the phone list.
std::string FullConfig() {
    std::string text = "[Link]\r\nHOST=192.168.7.7\r\nCOMVIRT=9\r\n";
    std::string phones = "[PHONE]\r\n";
    for (int i = 0; i < 31; ++i)
        phones += linkdesk::PhoneKey(i) + "=+7912345" + std::to_string(1000 + i) + " " +
                  Utf8ToCp1251("Подстанция номер " + std::to_string(i) + " фидер северный, ячейка " +
                               std::to_string(100 + i) + " (резерв)") + "\r\n";
    const std::size_t pad = 4090 - text.size() - phones.size() - 4;
    return text + "; " + std::string(pad, '-') + "\r\n" + phones;
}

int CountLines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

class ToolSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetToolDialogHooks({.message = [this](const QString& t) { messages << t; },
                            .selectPort = [] { return std::optional<int>(); }});
    }
    void TearDown() override { SetToolDialogHooks({}); }

    // The window made, closed and destroyed; its log list as it was just before closing. It is not
    // shown: kv19conf would take its port then, and with no port set ask for one.
    QStringList RunWindow(const Tool& tool, const std::string& ini) {
        auto window = tool.make(ini);
        QApplication::processEvents();
        const QStringList log = tool.log(*window);
        window->close();
        window.reset();
        QApplication::processEvents();
        return log;
    }

    ScratchDir scratch;
    QStringList messages;
};

}  // namespace

TEST_F(ToolSettingsTest, AFolderWhereConfigIniGoesGivesDefaultsToldOnceAndIsLeftAlone) {
    for (const Tool& tool : kTools) {
        SCOPED_TRACE(tool.name);
        messages.clear();
        const auto ini = scratch.path() / tool.name / "Config.ini";
        std::filesystem::create_directories(ini);
        const QStringList log = RunWindow(tool, ini.string());
        std::string told = "Не удалось прочитать " + ini.string() + ": Is a directory; взяты значения по умолчанию";
        if (tool.saves) told += ", настройки в этот файл сохранены не будут";
        EXPECT_EQ(log, QStringList{QString::fromStdString(told)});
        EXPECT_TRUE(messages.isEmpty()) << messages.join("|").toStdString();
        EXPECT_TRUE(std::filesystem::is_directory(ini));
        EXPECT_TRUE(std::filesystem::is_empty(ini));
        EXPECT_FALSE(std::filesystem::exists(ini.string() + ".new"));
    }
}

// The programs themselves, each copied into a folder whose Config.ini is a folder: they must keep
// running (before, each aborted at once with status 134).
TEST_F(ToolSettingsTest, EachProgramRunsWithAFolderWhereConfigIniGoes) {
    const std::pair<const char*, const char*> programs[] = {
        {"kv19conf", KV19CONF_BIN}, {"vkdconf", VKDCONF_BIN}, {"linkdesk", LINKDESK_BIN}};
    for (const auto& [name, built] : programs) {
        SCOPED_TRACE(name);
        const auto folder = scratch.path() / (std::string(name) + "-run");
        std::filesystem::create_directories(folder / "Config.ini");
        const auto program = folder / name;
        std::filesystem::copy_file(built, program);
        std::string platform = "QT_QPA_PLATFORM=offscreen";
        std::vector<char*> env;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0) env.push_back(*e);
        env.push_back(platform.data());
        env.push_back(nullptr);
        std::string path = program.string();
        char* argv[] = {path.data(), nullptr};
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, env.data()), 0);
        int status = 0;
        pid_t ended = 0;
        for (int i = 0; i < 40 && ended == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ended = waitpid(pid, &status, WNOHANG);
        }
        EXPECT_EQ(ended, 0) << "ended with status " << status;
        if (ended == 0) {
            kill(pid, SIGTERM);
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
        }
        EXPECT_TRUE(std::filesystem::is_directory(folder / "Config.ini"));
    }
}

TEST_F(ToolSettingsTest, AFullDiskKeepsEveryLineOfConfigIniAndTheFailureIsTold) {
    const std::string old = FullConfig();
    for (const Tool& tool : kTools) {
        if (!tool.saves) continue;
        SCOPED_TRACE(tool.name);
        messages.clear();
        SmallDisk disk(scratch.path() / (std::string(tool.name) + "-disk"));
        if (!disk.Ok()) GTEST_SKIP() << "no tmpfs mount: " << std::strerror(errno);
        const auto ini = disk.Path() / "Config.ini";
        std::ofstream(ini, std::ios::binary) << old;
        ASSERT_TRUE(disk.Fill());
        RunWindow(tool, ini.string());
        const std::string now = ReadFileBytes(ini);
        std::cout << tool.name << ": Config.ini before " << old.size() << " bytes, " << CountLines(old)
                  << " lines; after the window closed " << now.size() << " bytes, " << CountLines(now) << " lines\n";
        EXPECT_EQ(now, old);
        EXPECT_EQ(messages, QStringList{QString::fromStdString("Не удалось сохранить настройки в " + ini.string() +
                                                               ": No space left on device; файл оставлен как был")});
        // Nothing left beside it: the filler and the file only.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(disk.Path()), {}), 2);
    }
}

// Another user's file, mode 0200: the window starts with defaults, tells so, and leaves it as it was.
TEST_F(ToolSettingsTest, AConfigIniThatCanBeWrittenButNotReadIsLeftAsItWas) {
    const std::string old = FullConfig() + "[Link]\r\nCOM=4\r\n";
    for (const Tool& tool : kTools) {
        SCOPED_TRACE(tool.name);
        messages.clear();
        const auto ini = scratch.path() / (std::string(tool.name) + "-0200.ini");
        std::ofstream(ini, std::ios::binary) << old;
        std::filesystem::permissions(ini, std::filesystem::perms::owner_write);
        QStringList log;
        {
            NoRootOverride asAnyUser;
            if (!asAnyUser.Ok()) GTEST_SKIP() << "capabilities cannot be lowered";
            ASSERT_TRUE(Unreadable(ini));
            log = RunWindow(tool, ini.string());
            ASSERT_TRUE(Unreadable(ini));
        }
        std::string told = "Не удалось прочитать " + ini.string() + ": Permission denied; взяты значения по умолчанию";
        if (tool.saves) told += ", настройки в этот файл сохранены не будут";
        EXPECT_EQ(log, QStringList{QString::fromStdString(told)});
        EXPECT_TRUE(messages.isEmpty()) << messages.join("|").toStdString();
        const std::string now = ReadFileBytes(ini);
        std::cout << tool.name << ": mode 0200 Config.ini before " << old.size() << " bytes, " << CountLines(old)
                  << " lines; after the window closed " << now.size() << " bytes, " << CountLines(now) << " lines\n";
        EXPECT_EQ(now, old);
        EXPECT_EQ(std::filesystem::status(ini).permissions(), std::filesystem::perms::owner_write);
    }
}

TEST_F(ToolSettingsTest, AConfigIniInUtf16IsNamedAsSuchAndLeftAsItWas) {
    // "[Link]\r\nCOM=3\r\n" as an editor saves it in UTF-16 with its byte-order mark.
    std::string old = "\xFF\xFE";
    for (char c : std::string("[Link]\r\nCOM=3\r\n[PHONE]\r\nPH00=+79121234567 A\r\n")) old += std::string{c, '\0'};
    for (const Tool& tool : kTools) {
        SCOPED_TRACE(tool.name);
        messages.clear();
        const auto ini = scratch.path() / (std::string(tool.name) + "-utf16.ini");
        std::ofstream(ini, std::ios::binary) << old;
        auto window = tool.make(ini.string());
        std::string told =
            "Не удалось прочитать " + ini.string() + ": файл в кодировке UTF-16; взяты значения по умолчанию";
        if (tool.saves) told += ", настройки в этот файл сохранены не будут";
        EXPECT_EQ(tool.log(*window), QStringList{QString::fromStdString(told)});
        window.reset();
        EXPECT_TRUE(messages.isEmpty()) << messages.join("|").toStdString();
        EXPECT_EQ(ReadFileBytes(ini), old);
    }
}

namespace {
// Bytes this process has read through system calls so far.
long long BytesRead() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return -1;
}
}  // namespace

TEST_F(ToolSettingsTest, LinkdeskReadsConfigIniOnce) {
    // A phone list and 5 MB of comments after it.
    std::string text = FullConfig();
    const std::string comment = "; " + std::string(1000, 'x') + "\r\n";
    while (text.size() < 5'000'000) text += comment;
    const auto ini = scratch.path() / "Config.ini";
    std::ofstream(ini, std::ios::binary) << text;
    const long long before = BytesRead();
    LinkWindow window(QString::fromStdString(ini.string()));
    const long long read = BytesRead() - before;
    std::cout << "linkdesk read " << read << " bytes for a Config.ini of " << text.size() << " bytes\n";
    EXPECT_LT(read, static_cast<long long>(text.size()) * 3 / 2);
    EXPECT_EQ(window.Phones()->count(), 32);  // the form's empty item and 31 entries
    EXPECT_TRUE(window.Log().Lines().isEmpty());
}
