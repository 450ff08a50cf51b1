#pragma once
// Files that fail as a user's disk fails them: a small filesystem filled to the last byte, and a file
// its owner may write but not read. Both need root; without it Ok() is false and the test skips.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

// A tmpfs of `bytes` (64 KiB unless told) mounted at `path` for the life of the object.
class SmallDisk {
public:
    explicit SmallDisk(std::filesystem::path path, std::uintmax_t bytes = 64 * 1024) : path_(std::move(path)) {
        std::filesystem::create_directories(path_);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        ok_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (ok_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool Ok() const { return ok_; }
    const std::filesystem::path& Path() const { return path_; }
    // Takes every free byte: afterwards any write that needs room fails with ENOSPC.
    bool Fill() const {
        const int fd = ::open((path_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) return false;
        char block[4096] = {};
        ssize_t n;
        while ((n = ::write(fd, block, sizeof block)) > 0) {
        }
        const int error = errno;
        ::close(fd);
        return n < 0 && error == ENOSPC;
    }

private:
    std::filesystem::path path_;
    bool ok_ = false;
};

// While it lives, this thread reads and writes files by their mode bits as any user does: root's
// overrides of them are off. Capabilities are a thread's own, so the window's thread must make it.
class NoRootOverride {
public:
    NoRootOverride() {
        ok_ = ::syscall(SYS_capget, &header_, saved_) == 0;
        if (!ok_) return;
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        ok_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~NoRootOverride() {
        if (ok_) ::syscall(SYS_capset, &header_, saved_);
    }
    NoRootOverride(const NoRootOverride&) = delete;
    NoRootOverride& operator=(const NoRootOverride&) = delete;

    bool Ok() const { return ok_; }

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2] = {};
    bool ok_ = false;
};

// `path` cannot be opened for reading by this thread now.
inline bool Unreadable(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd >= 0) ::close(fd);
    return fd < 0;
}
