// The machine's disks as Windows programs see them: one in-memory,
// case-insensitive and case-preserving tree of folders and files under drive
// letters ("C:\Windows\INF\oem0.inf"). Files carry attributes and bytes; a
// file can be held open by another process (it cannot be deleted then), and
// a folder can be a junction (a reparse point) whose contents are another
// folder's. The Plug and Play manager writes the driver packages here and
// the Win32 file routines read and change it.
//
// Paths are absolute Windows paths with '\' separators. A junction met in the
// middle of a path is followed, as the file system follows it; a junction
// named last is the junction itself.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tq58::sim {

class Machine;

// The FILE_ATTRIBUTE_ bits the file system keeps.
inline constexpr uint32_t kFileAttributeReadOnly = 0x01;
inline constexpr uint32_t kFileAttributeHidden = 0x02;
inline constexpr uint32_t kFileAttributeSystem = 0x04;
inline constexpr uint32_t kFileAttributeDirectory = 0x10;
inline constexpr uint32_t kFileAttributeArchive = 0x20;
inline constexpr uint32_t kFileAttributeNormal = 0x80;
inline constexpr uint32_t kFileAttributeReparsePoint = 0x400;

// Win32 error codes of the file operations.
inline constexpr uint32_t kFileErrorNone = 0;
inline constexpr uint32_t kFileErrorNotFound = 2;
inline constexpr uint32_t kFileErrorPathNotFound = 3;
inline constexpr uint32_t kFileErrorAccessDenied = 5;
inline constexpr uint32_t kFileErrorSharingViolation = 32;
inline constexpr uint32_t kFileErrorInvalidName = 123;
inline constexpr uint32_t kFileErrorDirectoryNotEmpty = 145;
inline constexpr uint32_t kFileErrorAlreadyExists = 183;

struct FileEntry {
    std::string name; // as first written
    uint32_t attributes = kFileAttributeArchive;
    std::string content;
    bool inUse = false;         // held open by another process
    std::string junctionTarget; // non-empty for a junction
};

class FileSystem {
public:
    FileSystem() = default;
    explicit FileSystem(Machine &) {}

    // Folders, created with their missing parents; true when it exists now.
    bool createDirectories(std::string_view path);
    // Writes a file, creating its folders; false when the path is a folder.
    bool writeFile(std::string_view path, std::string_view content, uint32_t attributes = kFileAttributeArchive);
    // A junction at `path` (a new folder entry) that shows `target`.
    bool createJunction(std::string_view path, std::string_view target);

    std::optional<FileEntry> entry(std::string_view path) const;
    bool exists(std::string_view path) const { return entry(path).has_value(); }
    std::optional<std::string> readFile(std::string_view path) const;
    uint32_t setAttributes(std::string_view path, uint32_t attributes);
    uint32_t setInUse(std::string_view path, bool inUse);
    // Every process has ended (a restart): no file is held open any more.
    void releaseAll();

    uint32_t deleteFile(std::string_view path);
    // Removes an empty folder (or a junction, without touching its target).
    uint32_t removeDirectory(std::string_view path);
    // Renames a file or folder; the new name must not exist.
    uint32_t move(std::string_view from, std::string_view to);

    // The entries of a folder (following a junction), in name order.
    std::optional<std::vector<FileEntry>> list(std::string_view folder) const;

    // Every entry as "path<TAB>attributes<TAB>size", sorted, for
    // before-and-after comparisons.
    std::vector<std::string> describe() const;

    // Canonical form of a path: components checked, junctions in the middle
    // followed. Empty when the path is malformed or a middle folder is missing.
    std::string resolve(std::string_view path) const;
    // The generated 8.3 name of an entry name (upper case), or the name
    // itself (upper case) when it is one already.
    static std::string shortName(std::string_view name);

private:
    struct Node {
        FileEntry entry;
        std::map<std::string, Node> children; // by folded name
    };
    static const Node *findChild(const Node &parent, std::string_view name);
    Node *findNode(std::string_view path);
    const Node *findNode(std::string_view path) const;
    Node *parentOf(std::string_view path, std::string &leaf);
    uint32_t findInParent(std::string_view path, Node *&parent, std::map<std::string, Node>::iterator &found);
    static std::vector<std::string> split(std::string_view path, bool &valid);
    void describeNode(const Node &node, const std::string &path, std::vector<std::string> &lines) const;

    std::map<std::string, Node> drives_; // "C:" folded
};

} // namespace tq58::sim
