// The tools as processes on an X server of the test's own, with Config.ini where a user's setup puts
// it: a FIFO in its place, a folder its user may not write, two tools closing at once on a slow disk.
// Each window shows, closes when asked as its close button asks, and the file holds what it should.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/x_display.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

std::string ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <typename Pred>
bool WaitFor(Pred done, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return done();
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A folder under /tmp that every user may enter and read, but only root may write; removed at the end.
class OpenFolder {
public:
    OpenFolder() {
        char tmpl[] = "/tmp/velmora-tools-XXXXXX";
        path_ = ::mkdtemp(tmpl);
        std::filesystem::permissions(path_, std::filesystem::perms(0755));
    }
    ~OpenFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        std::filesystem::remove(ErrorFile(), ec);
    }
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;
    const std::filesystem::path& Path() const { return path_; }
    // Where a tool run from the folder writes its standard error: beside the folder, not in it.
    std::filesystem::path ErrorFile() const { return path_.string() + ".stderr"; }
    // The names in the folder, sorted.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(path_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::filesystem::path path_;
};

// One tool run from `program` with DISPLAY set, as user `uid` when it is not -1, with `extra` added to
// its environment.
class ToolProcess {
public:
    ToolProcess(const std::filesystem::path& program, const XDisplay& x, int uid = -1,
                std::vector<std::string> extra = {}) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string v(*e);
            if (!v.starts_with("QT_QPA_PLATFORM=") && !v.starts_with("DISPLAY=") && !v.starts_with("XDG_RUNTIME_DIR="))
                env.push_back(v);
        }
        env.push_back("QT_QPA_PLATFORM=xcb");
        env.push_back("DISPLAY=" + x.Name());
        for (std::string& v : extra) env.push_back(std::move(v));
        std::vector<std::string> args;
        if (uid >= 0) {
            const std::string id = std::to_string(uid);
            args = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--inh-caps=-all", "--"};
        }
        args.push_back(program.string());
        std::vector<char*> argv, envp;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string& v : env) envp.push_back(v.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, program.parent_path().c_str());
        const std::string errors = program.parent_path().string() + ".stderr";
        posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ToolProcess() {
        if (pid_ > 0 && !Ended(0ms)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    bool Started() const { return pid_ > 0; }
    // True once the process has ended within `bound`; its status is then Status().
    bool Ended(std::chrono::milliseconds bound) {
        if (ended_) return true;
        WaitFor([this] { return ended_ = ::waitpid(pid_, &status_, WNOHANG) == pid_; }, bound);
        return ended_;
    }
    int Status() const { return status_; }

private:
    pid_t pid_ = -1;
    bool ended_ = false;
    int status_ = -1;
};

constexpr const char* kVkdTitle = "Конфигуратор VKD V2.03";

// What a user's Config.ini of the three tools holds besides the COM line a save changes.
const std::string kRest = "HOST=192.168.7.7\r\nCOMVIRT=9\r\n\r\n[PHONE]\r\nPH00=+79121234567 A\r\n";

// What was on the screen and what the tools said, for a window that did not show.
std::string Seen(const XDisplay& x, const OpenFolder& folder) {
    std::string seen = "windows:";
    for (const std::string& t : x.Titles()) seen += " \"" + t + "\"";
    return seen + "; standard error: " + ReadBytes(folder.ErrorFile());
}

}  // namespace

class ToolProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!x.Ok()) GTEST_SKIP() << "no X server: " << x.Error();
    }
    XDisplay x;
};

// A FIFO where Config.ini goes is no file to read: the window shows with the defaults, closes, and
// the FIFO is left as it was (before, the window never showed: the tool waited in open()).
TEST_F(ToolProcessTest, AFifoWhereConfigIniGoesLeavesTheWindowShowing) {
    const struct {
        const char* name;
        const char* built;
        const char* title;
    } tools[] = {{"vkdconf", VKDCONF_BIN, kVkdTitle}, {"linkdesk", LINKDESK_BIN, "Диспетчер соединений V1.25"}};
    for (const auto& tool : tools) {
        SCOPED_TRACE(tool.name);
        OpenFolder folder;
        const auto program = folder.Path() / tool.name;
        std::filesystem::copy_file(tool.built, program);
        ASSERT_EQ(::mkfifo((folder.Path() / "Config.ini").c_str(), 0666), 0);
        ToolProcess run(program, x);
        ASSERT_TRUE(run.Started());
        ASSERT_TRUE(WaitFor([&] { return x.Shown(tool.title).size() == 1; }, 20s))
            << "no window; " << Seen(x, folder);
        for (unsigned long w : x.Shown(tool.title)) x.Close(w);
        ASSERT_TRUE(run.Ended(20s)) << "did not end once its window closed";
        EXPECT_TRUE(WIFEXITED(run.Status()) && WEXITSTATUS(run.Status()) == 0) << run.Status();
        EXPECT_TRUE(std::filesystem::is_fifo(folder.Path() / "Config.ini"));
        EXPECT_EQ(folder.Names(), (std::vector<std::string>{"Config.ini", tool.name}));
    }
}

// An installed layout: the folder is root's, 0755, Config.ini 0666. Another user closing vkdconf
// saves the file where it is: same file, same owner and mode, only its COM line changed (before, the
// save wanted a new file beside it and was refused: "Permission denied").
TEST_F(ToolProcessTest, AnotherUserSavesAWritableConfigIniInAFolderItMayNotWrite) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the tool as another user";
    OpenFolder folder;
    const auto program = folder.Path() / "vkdconf";
    std::filesystem::copy_file(VKDCONF_BIN, program);
    const auto ini = folder.Path() / "Config.ini";
    std::ofstream(ini, std::ios::binary) << "[Link]\r\nCOM=5\r\n" + kRest;
    std::filesystem::permissions(ini, std::filesystem::perms(0666));
    struct stat before{};
    ASSERT_EQ(::stat(ini.c_str(), &before), 0);

    constexpr int kNobody = 65534;
    ToolProcess run(program, x, kNobody);
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(WaitFor([&] { return x.Shown(kVkdTitle).size() == 1; }, 20s))
        << "no window; " << Seen(x, folder);
    for (unsigned long w : x.Shown(kVkdTitle)) x.Close(w);
    // A failed save would hold the tool in its message box.
    ASSERT_TRUE(run.Ended(20s)) << "did not end once its window closed; " << Seen(x, folder);
    EXPECT_TRUE(WIFEXITED(run.Status()) && WEXITSTATUS(run.Status()) == 0) << run.Status();
    EXPECT_EQ(ReadBytes(ini), "[Link]\r\nCOM=0\r\n" + kRest);
    struct stat after{};
    ASSERT_EQ(::stat(ini.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, 0u);
    EXPECT_EQ(after.st_mode & 07777, 0666u);
    EXPECT_EQ(folder.Names(), (std::vector<std::string>{"Config.ini", "vkdconf"}));
}

// Two vkdconf windows on one Config.ini closed at the same moment, every fsync 300 ms slow: each save
// runs in turn, neither tells of a failure (so both end), and the file holds every line (before, both
// wrote one Config.ini.new: one rename failed with ENOENT and its window said the save had failed).
TEST_F(ToolProcessTest, TwoToolsClosedAtOnceBothSaveAndNeitherTellsOfAFailure) {
    OpenFolder folder;
    const auto program = folder.Path() / "vkdconf";
    std::filesystem::copy_file(VKDCONF_BIN, program);
    const auto ini = folder.Path() / "Config.ini";
    std::ofstream(ini, std::ios::binary) << "[Link]\r\nCOM=5\r\n" + kRest;
    const std::vector<std::string> slow = {std::string("LD_PRELOAD=") + SLOW_FSYNC_LIB, "SLOW_FSYNC_MS=300"};
    ToolProcess first(program, x, -1, slow), second(program, x, -1, slow);
    ASSERT_TRUE(first.Started() && second.Started());
    ASSERT_TRUE(WaitFor([&] { return x.Shown(kVkdTitle).size() == 2; }, 20s))
        << "no two windows; " << Seen(x, folder);
    for (unsigned long w : x.Shown(kVkdTitle)) x.Close(w);
    EXPECT_TRUE(first.Ended(20s)) << "the first did not end; " << Seen(x, folder);
    EXPECT_TRUE(second.Ended(20s)) << "the second did not end; " << Seen(x, folder);
    EXPECT_TRUE(WIFEXITED(first.Status()) && WEXITSTATUS(first.Status()) == 0) << first.Status();
    EXPECT_TRUE(WIFEXITED(second.Status()) && WEXITSTATUS(second.Status()) == 0) << second.Status();
    EXPECT_EQ(ReadBytes(ini), "[Link]\r\nCOM=0\r\n" + kRest);
    EXPECT_EQ(folder.Names(), (std::vector<std::string>{"Config.ini", "vkdconf"}));
}
