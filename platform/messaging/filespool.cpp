#include "messaging/filespool.h"

#include "textconversion.h"
#include "utf16.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace qel::messaging {

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds remeasureInterval{1000};

std::string ErrorText(int error) { return std::generic_category().message(error); }

[[noreturn]] void Fail(const std::string& folder, const std::string& what, int error)
{
    throw std::runtime_error("cannot store the message in the spool folder " + folder + ": " + what + ": " +
                             ErrorText(error));
}

// Makes every missing folder of `path`, private to this user.
int MakeDirectories(const std::string& path)
{
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string prefix = path.substr(0, end);
        if (!prefix.empty() && mkdir(prefix.c_str(), 0700) != 0) {
            const int error = errno;
            struct stat info {};
            if (error != EEXIST) {
                return error;
            }
            if (stat(prefix.c_str(), &info) != 0) {
                return errno;
            }
            if (!S_ISDIR(info.st_mode)) {
                return ENOTDIR;
            }
        }
        if (end == std::string::npos) {
            return 0;
        }
    }
}

std::uint32_t ProcessToken()
{
    static const std::uint32_t token = [] {
        std::uint32_t value = 0;
        if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
            value = static_cast<std::uint32_t>(std::time(nullptr)) ^ static_cast<std::uint32_t>(getpid());
        }
        return value;
    }();
    return token;
}

bool Unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

const std::string replyMarker = ";reply=";

std::string NextName(const std::u16string& replyAddress)
{
    // The time of hand-over, never repeating or going back within the
    // process, then what makes it unique across processes.
    static std::atomic<std::uint64_t> lastStamp{0};
    static std::atomic<std::uint64_t> sequence{0};
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::uint64_t clockStamp =
        static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
    std::uint64_t previous = lastStamp.load();
    std::uint64_t stamp = 0;
    do {
        stamp = std::max(clockStamp, previous + 1);
    } while (!lastStamp.compare_exchange_weak(previous, stamp));

    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%020llu.%d_%08x.%010llu", static_cast<unsigned long long>(stamp),
                  static_cast<int>(getpid()), static_cast<unsigned>(ProcessToken()),
                  static_cast<unsigned long long>(++sequence));
    std::string name = buffer;
    if (!replyAddress.empty()) {
        name += replyMarker;
        for (const unsigned char c : platform::Utf16ToUtf8(replyAddress)) {
            if (Unreserved(c)) {
                name += static_cast<char>(c);
            } else {
                char escape[4];
                std::snprintf(escape, sizeof escape, "%%%02X", c);
                name += escape;
            }
        }
    }
    return name;
}

std::u16string ReplyAddressOf(const std::string& name)
{
    const std::size_t marker = name.find(replyMarker);
    if (marker == std::string::npos) {
        return std::u16string();
    }
    std::string encoded = name.substr(marker + replyMarker.size());
    std::string decoded;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '%' && i + 2 < encoded.size() && std::isxdigit(static_cast<unsigned char>(encoded[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(encoded[i + 2]))) {
            decoded += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            decoded += encoded[i];
        }
    }
    std::u16string reply;
    platform::Utf8ToUtf16(decoded, reply);
    return reply;
}

bool IsWaitingFile(const fs::directory_entry& entry)
{
    std::error_code error;
    const std::string name = entry.path().filename().string();
    return !name.empty() && name[0] != '.' && entry.is_regular_file(error);
}

} // namespace

std::string DestinationPath(const std::u16string& destination)
{
    const auto refuse = [&](const std::string& why) {
        throw std::invalid_argument("destination \"" + platform::Utf16ToUtf8(destination) +
                                    "\" cannot name a spool folder: " + why);
    };
    if (destination.empty()) {
        refuse("it is empty");
    }
    if (destination.find(u'\0') != std::u16string::npos) {
        refuse("it holds a NUL");
    }
    if (destination.find(u'\\') != std::u16string::npos) {
        refuse("it holds a backslash");
    }
    if (!platform::IsWellFormedUtf16(destination)) {
        refuse("it is not valid UTF-16");
    }
    const std::string path = platform::Utf16ToUtf8(destination);
    std::size_t start = 0;
    while (true) {
        const std::size_t end = path.find('/', start);
        const std::string segment = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (segment.empty() || segment == "." || segment == "..") {
            refuse("it has an empty, \".\" or \"..\" segment");
        }
        if (end == std::string::npos) {
            return path;
        }
        start = end + 1;
    }
}

CFileSpool::CFileSpool(std::string folder, CSpoolLimits limits) : folder(std::move(folder)), limits(limits) {}

std::string CFileSpool::ReadyDestination(const std::u16string& destination)
{
    const std::string path = folder + "/" + DestinationPath(destination);
    if (readyFolders.count(path) == 0) {
        for (const char* sub : {"/tmp", "/new", "/cur"}) {
            if (const int error = MakeDirectories(path + sub)) {
                Fail(folder, "cannot make " + path + sub, error);
            }
        }
        readyFolders.insert(path);
    }
    return path;
}

std::pair<std::uint64_t, std::uint64_t> CFileSpool::Measure() const
{
    std::uint64_t fileCount = 0;
    std::uint64_t byteCount = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
        const fs::path parent = it->path().parent_path().filename();
        if ((parent == "new" || parent == "cur") && IsWaitingFile(*it)) {
            ++fileCount;
            std::error_code sizeError;
            const auto size = it->file_size(sizeError);
            byteCount += sizeError ? 0 : size;
        }
    }
    return {fileCount, byteCount};
}

void CFileSpool::RequireRoom(std::uint64_t size)
{
    const auto now = std::chrono::steady_clock::now();
    const auto over = [&] { return files + 1 > limits.maxFiles || bytes + size > limits.maxBytes; };
    // Counting is dear on a large spool: count once, keep the count up to
    // date, and count again only when it says full (a relay may have emptied
    // the spool since).
    if (!measured || (over() && now - lastMeasure >= remeasureInterval)) {
        std::tie(files, bytes) = Measure();
        measured = true;
        lastMeasure = now;
    }
    if (over()) {
        throw std::runtime_error("cannot store the message in the spool folder " + folder + ": the spool is full (" +
                                 std::to_string(files) + " files, " + std::to_string(bytes) +
                                 " bytes; max_files=" + std::to_string(limits.maxFiles) +
                                 ", max_bytes=" + std::to_string(limits.maxBytes) + ")");
    }
}

void CFileSpool::Store(const SentMessage& message)
{
    const std::string path = ReadyDestination(message.destination);
    const std::string data = platform::Utf16ToUtf8(message.contents);
    RequireRoom(data.size());

    const std::string name = NextName(message.replyAddress);
    const std::string temporary = path + "/tmp/" + name;
    const std::string waiting = path + "/new/" + name;
    const auto create = [&] {
        return open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    };
    int file = create();
    if (file < 0 && errno == ENOENT) {
        // Someone removed the destination's folders since they were made:
        // make them again.
        readyFolders.erase(path);
        ReadyDestination(message.destination);
        file = create();
    }
    if (file < 0) {
        Fail(folder, "cannot create " + temporary, errno);
    }
    const auto abandon = [&](const std::string& what, int error) {
        close(file);
        unlink(temporary.c_str());
        Fail(folder, what, error);
    };
    for (std::size_t written = 0; written < data.size();) {
        const ssize_t count = write(file, data.data() + written, data.size() - written);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            abandon("cannot write " + temporary, errno);
        }
        written += static_cast<std::size_t>(count);
    }
    if (limits.fsync && fsync(file) != 0) {
        abandon("cannot sync " + temporary, errno);
    }
    if (close(file) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        Fail(folder, "cannot write " + temporary, error);
    }
    if (rename(temporary.c_str(), waiting.c_str()) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        Fail(folder, "cannot move " + temporary + " to new/", error);
    }
    if (limits.fsync) {
        const int directory = open((path + "/new").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (directory < 0 || fsync(directory) != 0) {
            const int error = errno;
            if (directory >= 0) {
                close(directory);
            }
            Fail(folder, "cannot sync " + path + "/new", error);
        }
        close(directory);
    }
    ++files;
    bytes += data.size();
}

std::vector<CSpoolEntry> CFileSpool::ListWaiting() const
{
    std::vector<CSpoolEntry> entries;
    std::error_code error;
    const fs::path root(folder);
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
        if (it->path().parent_path().filename() == "new" && IsWaitingFile(*it)) {
            const fs::path destination = it->path().parent_path().parent_path().lexically_relative(root);
            entries.push_back(CSpoolEntry{destination.generic_string(), it->path().filename().string()});
        }
    }
    std::sort(entries.begin(), entries.end(), [](const CSpoolEntry& a, const CSpoolEntry& b) {
        return a.name != b.name ? a.name < b.name : a.destinationFolder < b.destinationFolder;
    });
    return entries;
}

bool CFileSpool::Claim(const CSpoolEntry& entry) const
{
    const std::string base = folder + "/" + entry.destinationFolder;
    if (MakeDirectories(base + "/cur") != 0) {
        return false;
    }
    return rename((base + "/new/" + entry.name).c_str(), (base + "/cur/" + entry.name).c_str()) == 0;
}

SentMessage CFileSpool::ReadClaimed(const CSpoolEntry& entry) const
{
    const std::string path = folder + "/" + entry.destinationFolder + "/cur/" + entry.name;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        throw std::runtime_error("cannot read " + path + ": " + ErrorText(errno));
    }
    std::string data;
    char buffer[65536];
    std::size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        data.append(buffer, count);
    }
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    SentMessage message;
    if (failed) {
        throw std::runtime_error("cannot read " + path);
    }
    if (!platform::Utf8ToUtf16(data, message.contents)) {
        throw std::runtime_error(path + " is not valid UTF-8");
    }
    platform::Utf8ToUtf16(entry.destinationFolder, message.destination);
    message.replyAddress = ReplyAddressOf(entry.name);
    return message;
}

void CFileSpool::RemoveClaimed(const CSpoolEntry& entry) const
{
    unlink((folder + "/" + entry.destinationFolder + "/cur/" + entry.name).c_str());
}

std::size_t CFileSpool::ReclaimStale(std::chrono::seconds age) const
{
    // A claim is a rename, which sets the file's change time: that is when it
    // was claimed.
    const std::time_t cutoff = std::time(nullptr) - static_cast<std::time_t>(age.count());
    std::size_t reclaimed = 0;
    std::error_code error;
    const fs::path root(folder);
    std::vector<CSpoolEntry> stale;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
        struct stat info {};
        if (it->path().parent_path().filename() == "cur" && IsWaitingFile(*it) &&
            stat(it->path().c_str(), &info) == 0 && info.st_ctime <= cutoff) {
            const fs::path destination = it->path().parent_path().parent_path().lexically_relative(root);
            stale.push_back(CSpoolEntry{destination.generic_string(), it->path().filename().string()});
        }
    }
    for (const CSpoolEntry& entry : stale) {
        const std::string base = folder + "/" + entry.destinationFolder;
        reclaimed += rename((base + "/cur/" + entry.name).c_str(), (base + "/new/" + entry.name).c_str()) == 0;
    }
    return reclaimed;
}

void CFileSpool::Unclaim(const CSpoolEntry& entry) const
{
    const std::string base = folder + "/" + entry.destinationFolder;
    rename((base + "/cur/" + entry.name).c_str(), (base + "/new/" + entry.name).c_str());
}

} // namespace qel::messaging
