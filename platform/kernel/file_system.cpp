/*
 * Holds a Windows-style file tree in memory: one root node per drive, children in maps keyed by
 * their upper-cased name, and the spelling to show in each entry. A path is first checked and cut
 * up by split, then resolve follows its junctions and gives a canonical path, and findNode or
 * parentOf walks the maps to the node that the public calls read or change. Failure shows as an
 * empty string, a null pointer, an empty optional, false or an error code, depending on the call.
 * A key and its entry's name must change together, since lookups go by one and listings by the
 * other.
 */
#include "kernel/file_system.h"

#include <algorithm>
#include <cctype>

namespace tq58::sim {

namespace {

// Changes ASCII letters only, whatever the locale. Other bytes stay as they are, so names that
// differ in the case of a non-ASCII letter are different entries.
std::string fold(std::string_view text)
{
    std::string folded(text);
    for (char &c : folded)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return folded;
}

bool validComponent(std::string_view name)
{
    if (name.empty() || name == "." || name == ".." || name.size() > 255)
        return false;
    for (char c : name) {
        // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative,
        // count as control characters and be refused.
        if (static_cast<unsigned char>(c) < 0x20 || std::string_view("<>:\"/|?*").find(c) != std::string_view::npos)
            return false;
    }
    return true;
}

std::string join(const std::vector<std::string> &parts, std::size_t count)
{
    std::string path;
    for (std::size_t index = 0; index < count; ++index)
        path += (index == 0 ? "" : "\\") + parts[index];
    return path;
}

constexpr int kMaxJunctionHops = 32;

} // namespace

// Cuts "c:\Dir\f.txt" into "C:", "Dir" and "f.txt": the drive is folded, the rest keeps its
// spelling. On failure the parts read so far are still returned, so callers must test valid first.
std::vector<std::string> FileSystem::split(std::string_view path, bool &valid)
{
    std::vector<std::string> parts;
    valid = false;
    if (path.size() < 2 || path[1] != ':' || !std::isalpha(static_cast<unsigned char>(path[0])))
        return parts;
    parts.push_back(fold(path.substr(0, 2)));
    std::string_view rest = path.substr(2);
    // One trailing backslash is allowed, so "C:\" and "C:" both give the bare drive.
    if (!rest.empty() && rest.back() == '\\')
        rest.remove_suffix(1);
    if (!rest.empty()) {
        if (rest[0] != '\\')
            return parts;
        rest.remove_prefix(1);
        std::size_t start = 0;
        // The test is <= so that an empty last name is still checked: "a\" left over from a
        // doubled trailing backslash fails here instead of passing as "a".
        while (start <= rest.size()) {
            std::size_t end = rest.find('\\', start);
            std::string_view name =
                rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
            if (!validComponent(name))
                return parts;
            parts.emplace_back(name);
            if (end == std::string_view::npos)
                break;
            start = end + 1;
        }
    }
    valid = true;
    return parts;
}

// Gives the canonical path: stored spelling, short names expanded, junctions replaced by their
// targets. A junction in last place is not followed, so the link itself can be examined or
// removed.
std::string FileSystem::resolve(std::string_view path) const
{
    bool valid = false;
    std::vector<std::string> parts = split(path, valid);
    if (!valid)
        return {};
    // Each pass follows at most one junction and the last must follow none, so up to 31 are
    // accepted and a cycle ends in an empty result.
    for (int hops = 0; hops < kMaxJunctionHops; ++hops) {
        auto drive = drives_.find(parts[0]);
        if (drive == drives_.end())
            return parts.size() == 1 ? parts[0] : std::string();
        const Node *node = &drive->second;
        bool redirected = false;
        for (std::size_t index = 1; index < parts.size(); ++index) {
            const Node *child = findChild(*node, parts[index]);
            if (child == nullptr) {
                // Only the last name may be missing. It is then kept as the caller spelled it,
                // which lets the create calls resolve a path before its entry exists.
                if (index + 1 < parts.size())
                    return {};
                break;
            }
            parts[index] = child->entry.name;
            if (index + 1 == parts.size())
                break;
            node = child;
            if (!node->entry.junctionTarget.empty()) {
                bool targetValid = false;
                std::vector<std::string> target = split(node->entry.junctionTarget, targetValid);
                if (!targetValid)
                    return {};
                // With C:\J leading to D:\t, C:\J\x becomes D:\t\x. The walk restarts at the drive
                // because the target may lie on another drive or pass through further junctions.
                target.insert(target.end(), parts.begin() + static_cast<std::ptrdiff_t>(index) + 1, parts.end());
                parts = std::move(target);
                redirected = true;
                break;
            }
        }
        if (!redirected)
            return join(parts, parts.size());
    }
    return {};
}

// A name that fits 8.3 is only folded. Otherwise "Program Files" gives PROGRA~1 and "readme.html"
// gives README~1.HTM. The number is fixed at 1, so long names with the same beginning can share a
// short name.
std::string FileSystem::shortName(std::string_view name)
{
    std::size_t dot = name.rfind('.');
    std::string base(dot == std::string_view::npos ? name : name.substr(0, dot));
    std::string extension(dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1));
    bool fits = !base.empty() && base.size() <= 8 && extension.size() <= 3 &&
                base.find_first_of(" .+,;=[]") == std::string::npos && extension.find(' ') == std::string::npos;
    if (fits)
        return fold(name);
    std::string shortBase;
    for (char c : base)
        if (c != ' ' && c != '.' && shortBase.size() < 6)
            shortBase.push_back(c);
    std::string shortExtension;
    for (char c : extension)
        if (c != ' ' && shortExtension.size() < 3)
            shortExtension.push_back(c);
    return fold(shortBase + "~1" + (shortExtension.empty() ? "" : "." + shortExtension));
}

const FileSystem::Node *FileSystem::findChild(const Node &parent, std::string_view name)
{
    auto found = parent.children.find(fold(name));
    if (found != parent.children.end())
        return &found->second;
    // A short (8.3) name reaches the entry too.
    if (name.find('~') == std::string_view::npos)
        return nullptr;
    // Reached only when the exact name failed, so a real entry with '~' in its name wins. If
    // several children share the short name, the first in key order is taken.
    for (const auto &[key, child] : parent.children)
        if (shortName(child.entry.name) == fold(name))
            return &child;
    return nullptr;
}

// The cast holds only as long as the other overload leaves the tree unchanged.
const FileSystem::Node *FileSystem::findNode(std::string_view path) const
{
    return const_cast<FileSystem *>(this)->findNode(path);
}

FileSystem::Node *FileSystem::findNode(std::string_view path)
{
    std::string canonical = resolve(path);
    if (canonical.empty())
        return nullptr;
    bool valid = false;
    std::vector<std::string> parts = split(canonical, valid);
    auto drive = drives_.find(parts[0]);
    if (drive == drives_.end())
        return nullptr;
    Node *node = &drive->second;
    for (std::size_t index = 1; index < parts.size(); ++index) {
        // A plain key lookup is enough, since resolve has already expanded short names and removed
        // the junctions on the way.
        auto child = node->children.find(fold(parts[index]));
        if (child == node->children.end())
            return nullptr;
        node = &child->second;
    }
    return node;
}

// Returns null for a bare drive, which has no parent; this keeps deleteFile, removeDirectory and
// move away from drive roots.
FileSystem::Node *FileSystem::parentOf(std::string_view path, std::string &leaf)
{
    std::string canonical = resolve(path);
    if (canonical.empty())
        return nullptr;
    std::size_t slash = canonical.rfind('\\');
    if (slash == std::string::npos)
        return nullptr;
    leaf = canonical.substr(slash + 1);
    Node *parent = findNode(canonical.substr(0, slash));
    // Needed because resolve does not check kinds: for a file C:\f it accepts C:\f\x, whose parent
    // is no folder.
    if (parent == nullptr || !(parent->entry.attributes & kFileAttributeDirectory))
        return nullptr;
    return parent;
}

// Succeeds if the folders already exist. Whatever was created before a failure stays, including
// the drive, which is added on first use.
bool FileSystem::createDirectories(std::string_view path)
{
    bool valid = false;
    std::vector<std::string> parts = split(path, valid);
    if (!valid)
        return false;
    Node *node = &drives_[parts[0]];
    node->entry.name = parts[0];
    node->entry.attributes = kFileAttributeDirectory;
    for (std::size_t index = 1; index < parts.size(); ++index) {
        // Each prefix is resolved anew, so names after a junction are created inside its target,
        // which must already exist.
        std::string current = resolve(join(parts, index + 1));
        if (current.empty())
            return false;
        Node *existing = findNode(current);
        if (existing == nullptr) {
            std::string leaf;
            Node *parent = parentOf(current, leaf);
            if (parent == nullptr)
                return false;
            Node &created = parent->children[fold(leaf)];
            created.entry.name = leaf;
            created.entry.attributes = kFileAttributeDirectory;
            existing = &created;
        }
        if (!(existing->entry.attributes & kFileAttributeDirectory))
            return false;
    }
    return true;
}

// Creates missing parent folders, then creates the file or replaces its content and attributes.
bool FileSystem::writeFile(std::string_view path, std::string_view content, uint32_t attributes)
{
    std::size_t rawSlash = path.rfind('\\');
    if (rawSlash == std::string_view::npos || !createDirectories(path.substr(0, rawSlash)))
        return false;
    std::string canonical = resolve(path);
    if (canonical.empty())
        return false;
    std::string leaf;
    Node *parent = parentOf(canonical, leaf);
    if (parent == nullptr)
        return false;
    // The subscript adds a node if there is none; an empty name marks it as new, and the directory
    // check below applies only to a node that was there before.
    Node &node = parent->children[fold(leaf)];
    if (node.entry.attributes & kFileAttributeDirectory && !node.entry.name.empty())
        return false;
    if (node.entry.name.empty())
        node.entry.name = leaf;
    node.entry.attributes = attributes & ~kFileAttributeDirectory;
    node.entry.content = std::string(content);
    return true;
}

// The target is stored as text and not checked here; a bad or missing one shows only when a path
// goes through the junction.
bool FileSystem::createJunction(std::string_view path, std::string_view target)
{
    std::size_t rawSlash = path.rfind('\\');
    if (rawSlash == std::string_view::npos || !createDirectories(path.substr(0, rawSlash)))
        return false;
    std::string canonical = resolve(path);
    if (canonical.empty() || exists(canonical))
        return false;
    std::string leaf;
    Node *parent = parentOf(canonical, leaf);
    if (parent == nullptr)
        return false;
    Node &node = parent->children[fold(leaf)];
    node.entry.name = leaf;
    node.entry.attributes = kFileAttributeDirectory | kFileAttributeReparsePoint;
    node.entry.junctionTarget = std::string(target);
    return true;
}

std::optional<FileEntry> FileSystem::entry(std::string_view path) const
{
    const Node *node = findNode(path);
    if (node == nullptr)
        return std::nullopt;
    return node->entry;
}

// Junctions carry the directory attribute, so they give no content either.
std::optional<std::string> FileSystem::readFile(std::string_view path) const
{
    const Node *node = findNode(path);
    if (node == nullptr || (node->entry.attributes & kFileAttributeDirectory))
        return std::nullopt;
    return node->entry.content;
}

uint32_t FileSystem::setAttributes(std::string_view path, uint32_t attributes)
{
    Node *node = findNode(path);
    // An empty resolve means the way to the entry is broken; otherwise only the last name is
    // missing.
    if (node == nullptr)
        return resolve(path).empty() ? kFileErrorPathNotFound : kFileErrorNotFound;
    // The kind of an entry is not an attribute a caller can change.
    uint32_t kept = node->entry.attributes & (kFileAttributeDirectory | kFileAttributeReparsePoint);
    uint32_t settable =
        attributes & (kFileAttributeReadOnly | kFileAttributeHidden | kFileAttributeSystem | kFileAttributeArchive);
    node->entry.attributes = kept | settable;
    if (node->entry.attributes == 0)
        node->entry.attributes = kFileAttributeNormal;
    else
        node->entry.attributes &= ~kFileAttributeNormal;
    return kFileErrorNone;
}

uint32_t FileSystem::setInUse(std::string_view path, bool inUse)
{
    Node *node = findNode(path);
    if (node == nullptr)
        return kFileErrorNotFound;
    node->entry.inUse = inUse;
    return kFileErrorNone;
}

namespace {

// Visits stored children and does not follow junction targets, so a junction cycle cannot make it
// recurse forever.
template <typename Node> void releaseTree(Node &node)
{
    node.entry.inUse = false;
    for (auto &[name, child] : node.children)
        releaseTree(child);
}

} // namespace

void FileSystem::releaseAll()
{
    for (auto &[name, drive] : drives_)
        releaseTree(drive);
}

// found may be used only when the result is kFileErrorNone; it belongs to parent->children.
uint32_t FileSystem::findInParent(std::string_view path, Node *&parent, std::map<std::string, Node>::iterator &found)
{
    std::string leaf;
    parent = parentOf(path, leaf);
    if (parent == nullptr)
        return kFileErrorPathNotFound;
    found = parent->children.find(fold(leaf));
    return found == parent->children.end() ? kFileErrorNotFound : kFileErrorNone;
}

// Junctions are refused here as directories; removeDirectory takes them.
uint32_t FileSystem::deleteFile(std::string_view path)
{
    Node *parent = nullptr;
    std::map<std::string, Node>::iterator found;
    if (uint32_t error = findInParent(path, parent, found); error != kFileErrorNone)
        return error;
    const FileEntry &entry = found->second.entry;
    if (entry.attributes & (kFileAttributeDirectory | kFileAttributeReadOnly))
        return kFileErrorAccessDenied;
    if (entry.inUse)
        return kFileErrorAccessDenied;
    parent->children.erase(found);
    return kFileErrorNone;
}

// Removing a junction drops only the link, since its target's children are not stored under it.
uint32_t FileSystem::removeDirectory(std::string_view path)
{
    Node *parent = nullptr;
    std::map<std::string, Node>::iterator found;
    if (uint32_t error = findInParent(path, parent, found); error != kFileErrorNone)
        return error;
    const Node &node = found->second;
    if (!(node.entry.attributes & kFileAttributeDirectory))
        return kFileErrorInvalidName; // ERROR_DIRECTORY would be 267; callers see a failure
    if (node.entry.attributes & kFileAttributeReadOnly || node.entry.inUse)
        return kFileErrorAccessDenied;
    if (!node.children.empty())
        return kFileErrorDirectoryNotEmpty;
    parent->children.erase(found);
    return kFileErrorNone;
}

// A rename is a move where both parents are the same node. The entry takes its attributes, content
// and children along, and a junction moves as a link.
uint32_t FileSystem::move(std::string_view from, std::string_view to)
{
    std::string fromLeaf, toLeaf;
    Node *fromParent = parentOf(from, fromLeaf);
    Node *toParent = parentOf(to, toLeaf);
    if (fromParent == nullptr || toParent == nullptr)
        return kFileErrorPathNotFound;
    auto found = fromParent->children.find(fold(fromLeaf));
    if (found == fromParent->children.end())
        return kFileErrorNotFound;
    if (toParent->children.count(fold(toLeaf)) != 0)
        return kFileErrorAlreadyExists;
    if (found->second.entry.inUse)
        return kFileErrorSharingViolation;
    Node moved = std::move(found->second);
    fromParent->children.erase(found);
    moved.entry.name = toLeaf;
    toParent->children.emplace(fold(toLeaf), std::move(moved));
    return kFileErrorNone;
}

std::optional<std::vector<FileEntry>> FileSystem::list(std::string_view folder) const
{
    const Node *node = findNode(folder);
    // findNode stops at a final junction, so its target is followed here to list the folder it
    // leads to.
    for (int hops = 0; node != nullptr && !node->entry.junctionTarget.empty() && hops < kMaxJunctionHops; ++hops)
        node = findNode(node->entry.junctionTarget);
    if (node == nullptr || !(node->entry.attributes & kFileAttributeDirectory))
        return std::nullopt;
    std::vector<FileEntry> entries;
    for (const auto &[name, child] : node->children)
        entries.push_back(child.entry);
    return entries;
}

// Writes a node before its children, with tabs between fields: a five-byte file with attributes 32
// ends in "32", then "5". A junction adds its target.
void FileSystem::describeNode(const Node &node, const std::string &path, std::vector<std::string> &lines) const
{
    std::string line =
        path + "\t" + std::to_string(node.entry.attributes) + "\t" + std::to_string(node.entry.content.size());
    if (!node.entry.junctionTarget.empty())
        line += "\t-> " + node.entry.junctionTarget;
    lines.push_back(line);
    for (const auto &[name, child] : node.children)
        describeNode(child, path + "\\" + child.entry.name, lines);
}

std::vector<std::string> FileSystem::describe() const
{
    std::vector<std::string> lines;
    for (const auto &[name, drive] : drives_)
        for (const auto &[childName, child] : drive.children)
            describeNode(child, drive.entry.name + "\\" + child.entry.name, lines);
    // Orders by the spelled paths, where the maps go by folded keys. Drive roots get no line of
    // their own.
    std::sort(lines.begin(), lines.end());
    return lines;
}

} // namespace tq58::sim
