// Files on drive C:, kept in a folder of the host's file system: paths resolved as Windows resolves them (either
// separator, repeated separators, "." and "..", trailing dots and blanks dropped, names matched without regard to
// case), dispositions and sharing checked as Windows checks them.
#include "um_disk.h"

#include "um/disk_host.h"

#include "machine/bugcheck.h"
#include "machine/scheduler.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

namespace fs = std::filesystem;

// Ends in a backslash because GetTempPathA hands the string out unchanged and callers append a
// file name to it.
constexpr std::string_view kDefaultTempPath = "C:\\Users\\user\\AppData\\Local\\Temp\\";
constexpr std::string_view kWindowsTemp = "C:\\Windows\\Temp\\";
// Device names that no file or folder may bear, in any case and with any extension; IsReservedName
// does the matching.
constexpr std::string_view kReservedNames[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
                                               "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
                                               "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
// GENERIC_ALL stands in this mask and in the write mask, so a handle opened with it counts as
// reader and writer both for sharing and for transfers.
constexpr ACCESS_MASK kReadRights = GENERIC_READ | GENERIC_ALL | FILE_READ_DATA;
constexpr ACCESS_MASK kWriteRights = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA;

// One open of a file, as later opens and deletes see it. The file pointer serves only as an
// identity, by which DestroyDiskFile finds its own entry; it is never followed.
struct Sharer
{
    const void* file;
    ACCESS_MASK access;
    DWORD share;
};

struct Disk
{
    // Guards all the other fields. Functions with Locked in their name, and Current, expect it to
    // be held.
    machine::HostMutex lock;
    uint64_t bootSerial = 0;
    std::string root;  // empty until the first access
    bool ownRoot = false; // made here, removed at shutdown
    // The folder asked for by DiskHostSetRoot; root takes it over at the first access, or gets a
    // fresh temporary folder if this is empty.
    std::string namedRoot;
    std::string tempPath{kDefaultTempPath};
    std::map<std::string, std::vector<Sharer>> open; // by host path
    // For each operation, the error to report and how many more times to report it.
    std::map<DiskOp, std::pair<uint32_t, int>> failures;
};

// Gives the one disk without looking at the boot serial, so it can be used to reach the lock
// before Current is called under it.
Disk& TheDisk()
{
    static Disk disk;
    return disk;
}

// Called with the lock held: a new machine starts with a disk of its own and the default settings.
Disk& Current()
{
    Disk& disk = TheDisk();
    // The fields are reset one by one and not by assigning a new Disk, because the lock among them
    // is held at this moment. The old folder is not removed here; the shutdown step made in
    // RootLocked has its own copy of the path.
    if (disk.bootSerial != machine::BootSerial())
    {
        disk.bootSerial = machine::BootSerial();
        disk.root.clear();
        disk.ownRoot = false;
        disk.namedRoot.clear();
        disk.tempPath = std::string(kDefaultTempPath);
        disk.open.clear();
        disk.failures.clear();
    }
    return disk;
}

bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    // Compared byte by byte; the cast is needed because toupper is undefined for negative char
    // values.
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool IsReservedName(std::string_view name)
{
    // Only the part before the first dot counts, without trailing blanks: "nul.txt" and "con .log"
    // are reserved, "COM10" is not.
    std::string_view base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ')
        base.remove_suffix(1);
    for (std::string_view reserved : kReservedNames)
        if (EqualNoCase(base, reserved))
            return true;
    return false;
}

bool IsValidName(std::string_view name)
{
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || std::strchr("<>:\"|?*", c) != nullptr)
            return false;
    return !IsReservedName(name);
}

// The components of a path on C:, normalised; false (with the Win32 error) when it is no such path.
bool Components(std::string_view path, std::vector<std::string>* parts, DWORD* error)
{
    // The long-path prefix is only dropped; the rest is normalised like any other path.
    if (path.starts_with("\\\\?\\"))
        path.remove_prefix(4);
    // Only absolute paths on C: pass, with a separator after the colon. "D:\x" and "C:x" both end
    // in ERROR_PATH_NOT_FOUND.
    if (path.size() < 3 || std::toupper(static_cast<unsigned char>(path[0])) != 'C' || path[1] != ':' ||
        (path[2] != '\\' && path[2] != '/'))
    {
        *error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    size_t start = 3;
    // Splits at either separator. For "C:\a\..\b.\" the part "a" is added and taken off again,
    // "b." is added as "b", and the empty rest is skipped, leaving just "b". The last part sets
    // start beyond the size, which ends the loop.
    while (start <= path.size())
    {
        size_t end = path.find_first_of("\\/", start);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view part = path.substr(start, end - start);
        start = end + 1;
        if (part == "." || part.empty())
            continue;
        if (part == "..")
        {
            // At the top of the drive ".." has no effect, so a path cannot climb above the root
            // folder.
            if (!parts->empty())
                parts->pop_back();
            continue;
        }
        // Done after the test for "..", so a part such as "..." becomes empty and is skipped. No
        // part in the result can be "." or "..", which lets Resolve append them as they are.
        while (!part.empty() && (part.back() == '.' || part.back() == ' '))
            part.remove_suffix(1);
        if (part.empty())
            continue;
        if (!IsValidName(part))
        {
            *error = ERROR_INVALID_NAME;
            return false;
        }
        parts->emplace_back(part);
    }
    return true;
}

// Makes a Windows folder with all its parents under the root. It is best effort: a path not on C:
// or a host error is passed over, and a later file access then reports the missing folder.
void MakeFolders(const std::string& root, std::string_view windowsFolder)
{
    std::vector<std::string> parts;
    DWORD error = 0;
    if (!Components(windowsFolder, &parts, &error))
        return;
    fs::path path(root);
    for (const std::string& part : parts)
        path /= part;
    std::error_code ignored;
    fs::create_directories(path, ignored);
}

// Called with the lock held.
const std::string& RootLocked(Disk& disk)
{
    if (!disk.root.empty())
        return disk.root;
    if (!disk.namedRoot.empty())
    {
        // A named folder belongs to the host, so no removal at shutdown is arranged for it.
        disk.root = disk.namedRoot;
    }
    else
    {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a string of our
        // own that can be written to.
        std::string pattern = (fs::temp_directory_path() / "marlok-disk-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            machine::BugCheck("HOST_DISK", std::string("cannot make the machine's disk folder: ") + strerror(errno));
        disk.root = pattern;
        disk.ownRoot = true;
        // The shutdown step captures a copy, since disk.root is cleared when the next machine
        // starts.
        const std::string root = disk.root;
        machine::AtShutdown([root] {
            std::error_code ignored;
            fs::remove_all(root, ignored);
        });
    }
    // Both folders are made as soon as the root exists, so programs can create files in them
    // without making them first.
    MakeFolders(disk.root, kWindowsTemp);
    MakeFolders(disk.root, disk.tempPath);
    return disk.root;
}

// The host path: each existing component found without regard to case, the rest as given.
std::string Resolve(const std::string& root, const std::vector<std::string>& parts)
{
    fs::path path(root);
    for (const std::string& part : parts)
    {
        fs::path next = path / part;
        std::error_code ec;
        // An exact match wins and saves the scan. Otherwise the folder is searched: with "Users"
        // on the host, "users" resolves to "Users". If several entries differ only in case, the
        // first one listed is taken. Below a missing component nothing is found, so the rest keeps
        // its spelling.
        if (!fs::exists(next, ec) && fs::is_directory(path, ec))
        {
            for (const fs::directory_entry& entry : fs::directory_iterator(path, ec))
                if (EqualNoCase(entry.path().filename().string(), part))
                {
                    next = entry.path();
                    break;
                }
        }
        path = next;
    }
    // This string is also the key of disk.open, so different spellings of an existing file share
    // one list of openers.
    return path.string();
}

bool TakeFailureLocked(Disk& disk, DiskOp op, DWORD* error)
{
    // Leaves the error untouched when nothing is due; TransferDiskFile relies on that and reads 0
    // as no failure.
    auto it = disk.failures.find(op);
    if (it == disk.failures.end() || it->second.second == 0)
        return false;
    *error = it->second.first;
    // A count of 2 fails two operations: the first leaves 1, the second brings it to 0 and removes
    // the entry.
    if (--it->second.second == 0)
        disk.failures.erase(it);
    return true;
}

// Sharing is checked both ways: the earlier opener must allow what the new one wants, and the new
// one must allow what the earlier one already has. A reader that shares only reading blocks a
// later writer, even one that shares everything.
bool Conflicts(const Sharer& open, ACCESS_MASK access, DWORD share)
{
    const bool openReads = (open.access & kReadRights) != 0, openWrites = (open.access & kWriteRights) != 0;
    const bool reads = (access & kReadRights) != 0, writes = (access & kWriteRights) != 0;
    return (reads && (open.share & FILE_SHARE_READ) == 0) || (writes && (open.share & FILE_SHARE_WRITE) == 0) ||
           (openReads && (share & FILE_SHARE_READ) == 0) || (openWrites && (share & FILE_SHARE_WRITE) == 0);
}

// The body of a disk file's object. It owns the host descriptor, and path is the key of its entry
// in disk.open, so it must not change after the open. The position is kept here because transfers
// name their offset and leave the descriptor's own alone.
struct DiskFile
{
    int fd = -1;
    std::string path;
    ACCESS_MASK access = 0;
    int64_t position = 0;
};

void DestroyDiskFile(void* body)
{
    auto* file = static_cast<DiskFile*>(body);
    {
        // Uses TheDisk and not Current, as closing a file should not start a new disk. If the list
        // was cleared by a restart in between, the search finds nothing and only the descriptor is
        // left to close.
        Disk& disk = TheDisk();
        std::lock_guard<machine::HostMutex> guard(disk.lock);
        auto it = disk.open.find(file->path);
        if (it != disk.open.end())
        {
            // Removes only this file's entry; other opens of the same path keep theirs and go on
            // counting for sharing.
            std::erase_if(it->second, [file](const Sharer& s) { return s.file == file; });
            if (it->second.empty())
                disk.open.erase(it);
        }
    }
    if (file->fd >= 0)
        close(file->fd);
    file->~DiskFile();
}

const machine::ObjectType kDiskFileType{"File", DestroyDiskFile};

// The disk file behind a handle, referenced; null when the handle is no disk file.
DiskFile* ReferenceDiskFile(HANDLE handle, uint32_t* access)
{
    // As for other object types, the address of the type tells the kinds apart. A reference taken
    // on a foreign object is dropped before null is returned.
    const machine::ObjectType* type = nullptr;
    void* body = machine::ReferenceHandle(machine::CurrentProcess(), handle, access, &type);
    if (body != nullptr && type != &kDiskFileType)
    {
        machine::DereferenceObject(body);
        return nullptr;
    }
    return static_cast<DiskFile*>(body);
}

} // namespace

namespace um
{

// Accepts any drive letter, not just C. A path such as "D:\x" is thus taken as a disk path here
// and then refused by Components with ERROR_PATH_NOT_FOUND.
bool IsDiskPath(std::u16string_view path)
{
    if (path.starts_with(u"\\\\?\\"))
        path.remove_prefix(4);
    return path.size() >= 2 && path[1] == u':' &&
           ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'));
}

HANDLE CreateDiskFile(std::u16string_view widePath, DWORD access, DWORD share, DWORD disposition, DWORD flags)
{
    const std::string path = WideToAnsi(widePath);
    std::vector<std::string> parts;
    DWORD error = 0;
    if (!Components(path, &parts, &error))
    {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    if ((flags & FILE_FLAG_OVERLAPPED) != 0)
    {
        SetLastError(ERROR_NOT_SUPPORTED); // disk files are read and written synchronously on the host
        return INVALID_HANDLE_VALUE;
    }
    Disk& disk = TheDisk();
    // A lock that can be released early, which is needed before the object's reference is dropped
    // at the end.
    std::unique_lock<machine::HostMutex> guard(disk.lock);
    // Called for its reset after a restart; it returns the same object that disk already refers
    // to.
    Current();
    if (TakeFailureLocked(disk, DiskOp::Create, &error))
    {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    const std::string host = Resolve(RootLocked(disk), parts);
    std::error_code ec;
    const fs::path hostPath(host);
    // No parts means the root of the drive. Folders cannot be opened as files, so both get
    // ERROR_ACCESS_DENIED whatever the disposition.
    if (parts.empty() || fs::is_directory(hostPath, ec))
    {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    if (!fs::is_directory(hostPath.parent_path(), ec))
    {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // Asked before the open, which may itself create the file; the answer is needed again for the
    // last error at the end.
    const bool exists = fs::exists(hostPath, ec);
    const bool writes = (access & kWriteRights) != 0;
    int mode = 0;
    switch (disposition)
    {
        case CREATE_NEW:
            if (exists)
                return SetLastError(ERROR_FILE_EXISTS), INVALID_HANDLE_VALUE;
            mode = O_CREAT;
            break;
        case CREATE_ALWAYS: mode = O_CREAT | O_TRUNC; break;
        case OPEN_EXISTING:
            if (!exists)
                return SetLastError(ERROR_FILE_NOT_FOUND), INVALID_HANDLE_VALUE;
            break;
        case OPEN_ALWAYS: mode = O_CREAT; break;
        case TRUNCATE_EXISTING:
            if (!exists)
                return SetLastError(ERROR_FILE_NOT_FOUND), INVALID_HANDLE_VALUE;
            // Truncating changes the file, so the handle must ask for write access; CREATE_ALWAYS
            // has no such rule.
            if (!writes)
                return SetLastError(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;
            mode = O_TRUNC;
            break;
        default: return SetLastError(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;
    }
    // Must come before the open: with O_TRUNC the file would be emptied even though the request is
    // then refused for sharing.
    for (const Sharer& other : disk.open[host])
        if (Conflicts(other, access, share))
            return SetLastError(ERROR_SHARING_VIOLATION), INVALID_HANDLE_VALUE;
    // Creating or truncating needs write access to the file even when the handle asks for none.
    const int fd = open(host.c_str(), mode | O_RDWR | O_CLOEXEC, 0644);
    if (fd < 0)
        return SetLastError(errno == ENOSPC ? ERROR_DISK_FULL : ERROR_ACCESS_DENIED), INVALID_HANDLE_VALUE;
    auto* file = machine::NewObject<DiskFile>(&kDiskFileType);
    file->fd = fd;
    file->path = host;
    file->access = access;
    // Entered under the same hold of the lock as the sharing check, so two conflicting opens
    // cannot both pass it.
    disk.open[host].push_back(Sharer{file, access, share});
    // DestroyDiskFile takes this lock, so it must be free before DereferenceObject, which could
    // drop the last reference.
    guard.unlock();
    HANDLE handle = machine::InsertHandle(machine::CurrentProcess(), file, access, false);
    machine::DereferenceObject(file);
    // A successful call also sets the last error: CREATE_ALWAYS and OPEN_ALWAYS report
    // ERROR_ALREADY_EXISTS for a file that was there before, which is how a caller tells it from a
    // new one.
    SetLastError((exists && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)) ? ERROR_ALREADY_EXISTS
                                                                                          : ERROR_SUCCESS);
    return handle;
}

bool IsDiskFile(HANDLE handle)
{
    DiskFile* file = ReferenceDiskFile(handle, nullptr);
    if (file == nullptr)
        return false;
    machine::DereferenceObject(file);
    return true;
}

// One read or write at the handle's position: the handle's rights checked, an injected failure taken for writes.
template <typename Transfer>
BOOL TransferDiskFile(HANDLE handle, ACCESS_MASK rights, bool writing, LPDWORD done, Transfer transfer)
{
    // Cleared first, so every failure below reports 0 bytes.
    if (done != nullptr)
        *done = 0;
    uint32_t access = 0;
    DiskFile* file = ReferenceDiskFile(handle, &access);
    if (file == nullptr)
        return Fail(ERROR_INVALID_HANDLE);
    DWORD injected = 0;
    // Taken before the rights are checked, so a write on a read-only handle also uses up an
    // injected failure; a handle that is no disk file does not.
    if (writing)
    {
        Disk& disk = TheDisk();
        std::lock_guard<machine::HostMutex> guard(disk.lock);
        TakeFailureLocked(Current(), DiskOp::Write, &injected);
    }
    BOOL result = TRUE;
    if (injected != 0)
        result = Fail(injected);
    else if ((access & rights) == 0)
        result = Fail(ERROR_ACCESS_DENIED);
    else
    {
        // Reading at the end of the file gives 0, which counts as success with 0 bytes done.
        const ssize_t count = transfer(file->fd, file->position);
        if (count < 0)
            result = Fail(errno == ENOSPC ? ERROR_DISK_FULL : writing ? ERROR_WRITE_FAULT : ERROR_READ_FAULT);
        else
        {
            // Moves on by what was really transferred: from position 10, a request for 8 bytes
            // that yields 4 leads to 14.
            file->position += count;
            if (done != nullptr)
                *done = DWORD(count);
        }
    }
    machine::DereferenceObject(file);
    return result;
}

BOOL ReadDiskFile(HANDLE handle, LPVOID buffer, DWORD length, LPDWORD read)
{
    return TransferDiskFile(handle, kReadRights, false, read,
                            [&](int fd, int64_t position) { return pread(fd, buffer, length, position); });
}

BOOL WriteDiskFile(HANDLE handle, LPCVOID buffer, DWORD length, LPDWORD written)
{
    return TransferDiskFile(handle, kWriteRights, true, written,
                            [&](int fd, int64_t position) { return pwrite(fd, buffer, length, position); });
}

// Only takes the failure and does not close anything. Handles of other kinds answer false before
// the count is touched.
bool TakeDiskCloseFailure(HANDLE handle, DWORD* error)
{
    if (!IsDiskFile(handle))
        return false;
    Disk& disk = TheDisk();
    std::lock_guard<machine::HostMutex> guard(disk.lock);
    return TakeFailureLocked(Current(), DiskOp::Close, error);
}

} // namespace um

namespace um
{

// Reads a file without a handle, so neither sharing nor injected failures apply. No value means
// there is no readable regular file; an empty file gives an empty vector.
std::optional<std::vector<uint8_t>> ReadWholeDiskFile(std::u16string_view path)
{
    std::vector<std::string> parts;
    DWORD error = 0;
    if (!Components(WideToAnsi(path), &parts, &error) || parts.empty())
        return std::nullopt;
    Disk& disk = TheDisk();
    std::string host;
    {
        // The lock covers only the path lookup; the file is read after it is released.
        std::lock_guard<machine::HostMutex> guard(disk.lock);
        Current();
        host = Resolve(RootLocked(disk), parts);
    }
    std::error_code ec;
    if (!fs::is_regular_file(host, ec))
        return std::nullopt;
    std::ifstream file(host, std::ios::binary);
    if (!file)
        return std::nullopt;
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

} // namespace um

BOOL DeleteFileA(LPCSTR lpFileName)
{
    if (lpFileName == nullptr)
        return um::Fail(ERROR_INVALID_PARAMETER);
    std::vector<std::string> parts;
    DWORD error = 0;
    if (!Components(lpFileName, &parts, &error))
        return um::Fail(error);
    Disk& disk = TheDisk();
    std::lock_guard<machine::HostMutex> guard(disk.lock);
    Current();
    const std::string host = Resolve(RootLocked(disk), parts);
    std::error_code ec;
    if (parts.empty() || fs::is_directory(host, ec))
        return um::Fail(ERROR_ACCESS_DENIED);
    // Tells a missing file from a missing folder: if the parent exists only the name is wrong,
    // otherwise the path is.
    if (!fs::exists(host, ec))
        return um::Fail(fs::is_directory(fs::path(host).parent_path(), ec) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
    // Windows refuses to delete a file open without FILE_SHARE_DELETE.
    for (const Sharer& other : disk.open[host])
        if ((other.share & FILE_SHARE_DELETE) == 0)
            return um::Fail(ERROR_SHARING_VIOLATION);
    // The host unlinks the name at once, while handles that shared deletion keep working on their
    // descriptors until closed.
    if (!fs::remove(host, ec))
        return um::Fail(ERROR_ACCESS_DENIED);
    return TRUE;
}

BOOL CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES)
{
    if (lpPathName == nullptr)
        return um::Fail(ERROR_INVALID_PARAMETER);
    std::vector<std::string> parts;
    DWORD error = 0;
    if (!Components(lpPathName, &parts, &error))
        return um::Fail(error);
    if (parts.empty())
        return um::Fail(ERROR_ACCESS_DENIED);
    Disk& disk = TheDisk();
    std::lock_guard<machine::HostMutex> guard(disk.lock);
    Current();
    const std::string host = Resolve(RootLocked(disk), parts);
    std::error_code ec;
    // An existing file of that name blocks the folder just as an existing folder does.
    if (fs::exists(host, ec))
        return um::Fail(ERROR_ALREADY_EXISTS);
    // Makes one level only; missing parents are an error and are not created.
    if (!fs::is_directory(fs::path(host).parent_path(), ec))
        return um::Fail(ERROR_PATH_NOT_FOUND);
    if (!fs::create_directory(host, ec))
        return um::Fail(ERROR_ACCESS_DENIED);
    return TRUE;
}

DWORD GetTempPathA(DWORD nBufferLength, LPSTR lpBuffer)
{
    std::string path;
    {
        Disk& disk = TheDisk();
        std::lock_guard<machine::HostMutex> guard(disk.lock);
        path = Current().tempPath;
    }
    // The buffer must hold the terminating zero too. The default path has 33 characters, so a
    // length of 33 gets the answer 34 and no copy, while 34 is enough and returns 33.
    if (nBufferLength <= path.size() || lpBuffer == nullptr)
        return DWORD(path.size() + 1); // the size needed, with the terminating zero
    std::memcpy(lpBuffer, path.c_str(), path.size() + 1);
    return DWORD(path.size());
}

void DiskHostSetRoot(const std::string& folder)
{
    Disk& disk = TheDisk();
    std::lock_guard<machine::HostMutex> guard(disk.lock);
    // Read only when the root is first settled, so it must be set before the first disk access of
    // a machine, and again for each new machine.
    Current().namedRoot = folder;
}

// Settles the root if nothing has used the disk yet, so the folder exists once this returns.
std::string DiskHostRoot()
{
    Disk& disk = TheDisk();
    std::lock_guard<machine::HostMutex> guard(disk.lock);
    Current();
    return RootLocked(disk);
}

// Gives the host path whether or not the file exists; a path not on C: or with an invalid name
// gives an empty string.
std::string DiskHostPath(std::string_view windowsPath)
{
    std::vector<std::string> parts;
    DWORD error = 0;
    if (!Components(windowsPath, &parts, &error))
        return {};
    Disk& disk = TheDisk();
    std::lock_guard<machine::HostMutex> guard(disk.lock);
    Current();
    return Resolve(RootLocked(disk), parts);
}

void DiskHostSetTempPath(std::string_view windowsFolder)
{
    Disk& disk = TheDisk();
    std::lock_guard<machine::HostMutex> guard(disk.lock);
    Current().tempPath = std::string(windowsFolder);
    // If the root is already there the folder is made now; otherwise RootLocked makes it at the
    // first access.
    if (!disk.root.empty())
        MakeFolders(disk.root, disk.tempPath);
}

void DiskHostInjectFailure(DiskOp op, uint32_t error, int count)
{
    Disk& disk = TheDisk();
    std::lock_guard<machine::HostMutex> guard(disk.lock);
    // Replaces what was pending for this operation instead of adding to it; a count of 0 therefore
    // cancels it.
    Current().failures[op] = {error, count};
}
