// The chain of spool files: the spool file, then readings_spool.<n>.txt for the blocks kept while an
// earlier one could not be read; each read into the queue from its position, appended to whole.
#include "server/core/readings/spool_chain.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/whole_files.h"
#include "server/core/logs/screen_log.h"
#include "server/core/readings/spool_line.h"
#include "server/core/readings/spool_positions.h"

namespace spool {

namespace {

std::filesystem::path ChainPath(int number) {
    const std::filesystem::path& p = S().path;
    if (number == 0) return p;
    return p.parent_path() / (p.stem().string() + "." + std::to_string(number) + p.extension().string());
}

std::string NotRegular(int error) {
    if (error == EINVAL) return "не обычный файл";
    return ErrorText(error);
}

// Appends `text` to the regular file at `path`, made when missing, flushed: empty, else why not.
// `at` gets where the text begins in the file.
std::string AppendDurably(const std::filesystem::path& path, std::string_view text, std::uint64_t* at = nullptr) {
    const int fd = OpenRegularFile(path.string(), O_WRONLY | O_CREAT | O_APPEND);
    if (fd < 0) return NotRegular(errno);
    const AppendOutcome a = AppendWhole(fd, path.string(), text);
    if (at) *at = a.at;
    return a.error == 0 ? std::string() : ErrorText(a.error);
}

// The hash of the first `length` bytes of a file that holds bytes not appended by this velmora (an
// edit meanwhile): a position counted on it names what is there.
std::uint64_t HashOfHead(const std::filesystem::path& path, std::uint64_t length) {
    const WholeRead r = ReadRegularWhole(path.string());
    return ExtendHash(kNoBytesHash, std::string_view(r.bytes).substr(0, length));
}

// The file written anew with only the blocks still to come: the new file first, then the position
// goes, then the new file takes the old one's place. A failure leaves the old file and its position
// as they were, and no new file behind. True when rewritten.
bool RewriteFile(int index, std::vector<Entry>& entries) {
    SpoolFile& f = S().files[static_cast<std::size_t>(index)];
    std::string text;
    std::vector<std::uint64_t> ends;
    std::vector<std::uint64_t> hashes;
    for (const Entry& e : entries) {
        const std::string line = EncodeSpooledBlock(e.block) + "\n";
        hashes.push_back(ExtendHash(hashes.empty() ? kNoBytesHash : hashes.back(), line));
        text += line;
        ends.push_back(text.size());
    }
    std::error_code ec;
    const std::filesystem::path temporary = f.path.string() + ".new";
    std::filesystem::remove(temporary, ec);
    std::string error = AppendDurably(temporary, text);
    if (error.empty()) {
        ClosePosition(f);
        std::filesystem::remove(PositionPath(f), ec);
        if (!ec) std::filesystem::rename(temporary, f.path, ec);
        if (ec) {
            error = ec.message();
            WritePosition(f, true);
        }
    }
    if (!error.empty()) {
        std::filesystem::remove(temporary, ec);
        StoreScreenMessage("Не удалось переписать файл " + f.path.string() + ": " + error + " \r\n");
        return false;
    }
    f.committed = 0;
    f.committedHash = kNoBytesHash;
    f.length = text.size();
    f.lengthHash = hashes.empty() ? kNoBytesHash : hashes.back();
    f.tornEnd = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        entries[i].end = ends[i];
        entries[i].endHash = hashes[i];
    }
    return true;
}

// Reads one file of the chain whole and returns its blocks from its position on. A file that
// cannot be read is named on the pane and left as it is. Damaged lines go to the .bad file and the
// file is written anew without them; when the .bad file cannot take them the file stays as it is.
std::vector<Entry> LoadFile(int index) {
    Spool& s = S();
    SpoolFile& f = s.files[static_cast<std::size_t>(index)];
    std::vector<Entry> entries;
    const WholeRead r = ReadRegularWhole(f.path.string());
    if (r.error == ENOENT) {
        f.unreadable.clear();
        std::error_code ec;
        std::filesystem::remove(PositionPath(f), ec);
        f.positionDue = true;
        return entries;
    }
    if (r.error != 0) {
        const std::string error = NotRegular(r.error);
        if (f.unreadable != error)
            StoreScreenMessage("Файл " + f.path.string() + " не удалось прочитать: " + error +
                               "; он оставлен как есть \r\n");
        f.unreadable = error;
        return entries;
    }
    if (!f.unreadable.empty()) StoreScreenMessage("Файл " + f.path.string() + " прочитан \r\n");
    f.unreadable.clear();
    const std::string& data = r.bytes;
    bool foreign = false;
    const std::uint64_t position = ReadPosition(f, data, &foreign);
    if (foreign) {
        TellForeignPosition(f);
        // Its own position replaces it before anything of the file counts as written or kept.
        f.positionDue = !StartPosition(f);
    }
    const std::string where = f.number == 0 ? std::string() : f.path.filename().string() + ":";
    std::size_t lineNumber = 0;
    std::size_t bad = 0;
    std::string aside;
    std::uint64_t hash = kNoBytesHash;
    // A position ends a line (or is 0), so the walk passes it.
    std::uint64_t committedHash = kNoBytesHash;
    for (std::size_t at = 0; at < data.size();) {
        ++lineNumber;
        const std::size_t end = data.find('\n', at);
        const bool torn = end == std::string::npos;
        const std::string_view line(data.data() + at, (torn ? data.size() : end) - at);
        const std::size_t next = torn ? data.size() : end + 1;
        hash = ExtendHash(hash, std::string_view(data).substr(at, next - at));
        if (next == position) committedHash = hash;
        if (!Blank(line)) {
            std::string why;
            std::optional<SpooledBlock> block;
            if (torn) why = "строка оборвана";
            else block = DecodeSpooledBlock(line, &why);
            // Lines before the position are written; a damaged one there was not moved aside yet.
            if (!block) {
                aside += AsideLine(where + std::to_string(lineNumber), why, line);
                ++bad;
            } else if (at >= position) {
                entries.push_back({std::move(*block), index, next, hash});
            }
        }
        at = next;
    }
    f.committed = position;
    f.committedHash = committedHash;
    f.length = data.size();
    f.lengthHash = hash;
    f.tornEnd = !data.empty() && data.back() != '\n';
    f.keptDamaged = false;
    if (bad == 0) return entries;
    const std::string count = "Файл " + f.path.string() + ": строк, которые не удалось прочитать: " + std::to_string(bad);
    if (!MoveAside(aside)) {
        f.keptDamaged = true;
        StoreScreenMessage(count + ", они оставлены в нем \r\n");
        return entries;
    }
    StoreScreenMessage(count + ", они перенесены в " + SpoolBadPath().string() + " \r\n");
    RewriteFile(index, entries);
    return entries;
}

// The index of the file new blocks go to: the chain's last, or one made after it when that one
// could not be read. kInMemory when there is none.
int TailFile() {
    Spool& s = S();
    if (s.files.back().unreadable.empty()) return static_cast<int>(s.files.size()) - 1;
    for (int n = s.files.back().number + 1; n <= kMaxSpoolFiles; ++n) {
        // Anything there, or what cannot be looked at, is not ours to write into.
        std::error_code ec;
        const auto there = std::filesystem::symlink_status(ChainPath(n), ec);
        if (there.type() != std::filesystem::file_type::not_found) continue;
        SpoolFile f;
        f.path = ChainPath(n);
        f.number = n;
        f.positionDue = true;
        StoreScreenMessage("Блоки данных сохраняются в файл " + f.path.string() + ", пока не прочитан файл " +
                           s.files.back().path.string() + " \r\n");
        s.files.push_back(std::move(f));
        return static_cast<int>(s.files.size()) - 1;
    }
    return kInMemory;
}

}  // namespace

std::filesystem::path WithExtension(std::filesystem::path p, const char* extension) {
    return p.replace_extension(extension);
}

// Damaged lines go to the .bad file with where they stood and why. True when they are on the disk.
bool MoveAside(const std::string& text) {
    const std::string error = AppendDurably(SpoolBadPath(), text);
    if (error.empty()) return true;
    StoreScreenMessage("Не удалось записать файл " + SpoolBadPath().string() + ": " + error + " \r\n");
    return false;
}

// Every block held only in memory appended to the tail file, in order, flushed. True when none is
// left only in memory.
bool FlushMemoryBlocks() {
    Spool& s = S();
    if (s.inMemory == 0) return true;
    const int tail = TailFile();
    std::string error = "нет файла, в который можно записать";
    if (tail != kInMemory) {
        SpoolFile& f = s.files[static_cast<std::size_t>(tail)];
        std::string text = f.tornEnd ? "\n" : "";
        std::vector<std::uint64_t> ends;
        for (auto e = s.blocks.end() - static_cast<std::ptrdiff_t>(s.inMemory); e != s.blocks.end(); ++e) {
            text += EncodeSpooledBlock(e->block) + "\n";
            ends.push_back(text.size());
        }
        std::uint64_t at = 0;
        std::string why;
        const bool positioned = !f.positionDue || StartPosition(f, &why);
        error = positioned ? AppendDurably(f.path, text, &at) : PositionPath(f).string() + ": " + why;
        if (error.empty()) {
            f.tornEnd = false;
            f.positionDue = false;
            std::uint64_t hash = at == f.length ? f.lengthHash : HashOfHead(f.path, at);
            std::uint64_t from = 0;
            auto e = s.blocks.end() - static_cast<std::ptrdiff_t>(s.inMemory);
            for (const std::uint64_t end : ends) {
                hash = ExtendHash(hash, std::string_view(text).substr(from, end - from));
                from = end;
                e->file = tail;
                e->end = at + end;
                e->endHash = hash;
                ++e;
            }
            f.length = at + text.size();
            f.lengthHash = hash;
            s.inMemory = 0;
            s.writeError.clear();
            return true;
        }
        if (positioned) error = f.path.string() + ": " + error;
    }
    if (s.writeError != error) StoreScreenMessage("Не удалось записать файл " + error + " \r\n");
    s.writeError = error;
    return false;
}

// Every file of the chain that was read is emptied: the queue holds no block.
void EmptySpool() {
    Spool& s = S();
    std::vector<SpoolFile> left;
    for (std::size_t i = 0; i < s.files.size(); ++i) {
        SpoolFile& f = s.files[i];
        if (!f.unreadable.empty() || !RemoveEmptied(f) || i == 0) left.push_back(std::move(f));
    }
    s.files = std::move(left);
}

// Files of the chain that could not be read are looked at again now and then while nothing is on its
// way to the database; the blocks of one that can be read now go before those of the files after it.
void LookAgainAtUnreadable() {
    Spool& s = S();
    if (s.inFlight || s.directTry || Now() < s.nextLook) return;
    s.nextLook = Now() + kDbRetryInterval;
    for (std::size_t i = 0; i < s.files.size(); ++i) {
        if (s.files[i].unreadable.empty()) continue;
        std::vector<Entry> entries = LoadFile(static_cast<int>(i));
        auto before = s.blocks.begin();
        while (before != s.blocks.end() && before->file != kInMemory && before->file < static_cast<int>(i)) ++before;
        s.blocks.insert(before, std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
    }
}

// With the queue empty the drain still looks now and then at a file that could not be read and a
// position that could not be written.
bool Watching() {
    for (const SpoolFile& f : S().files)
        if (!f.unreadable.empty() || f.positionUnwritten) return true;
    return false;
}

void LoadSpool() {
    Spool& s = S();
    if (s.loaded) return;
    s.loaded = true;
    s.files.clear();
    s.blocks.clear();
    s.inMemory = 0;
    for (int n = 0; n <= kMaxSpoolFiles; ++n) {
        std::error_code ec;
        if (n > 0 && !std::filesystem::exists(std::filesystem::symlink_status(ChainPath(n), ec))) {
            // A position without its file (one moved aside) must not count for the next file of that
            // name; a spool named without an extension shares its own with the chain's.
            const std::filesystem::path position = WithExtension(ChainPath(n), ".pos");
            if (position != WithExtension(ChainPath(0), ".pos")) std::filesystem::remove(position, ec);
            continue;
        }
        SpoolFile f;
        f.path = ChainPath(n);
        f.number = n;
        s.files.push_back(std::move(f));
    }
    for (std::size_t i = 0; i < s.files.size(); ++i) {
        std::vector<Entry> entries = LoadFile(static_cast<int>(i));
        s.blocks.insert(s.blocks.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
    }
    s.nextLook = Now() + kDbRetryInterval;
    if (!s.blocks.empty()) return;
    EmptySpool();
    for (const auto& old : s.oldFiles) {
        std::error_code ec;
        std::filesystem::remove(old, ec);
    }
    s.oldFiles.clear();
}

}  // namespace spool
