/*
 * Keeps the device records in one owning list, nodes_, while the parent and children fields hold
 * plain pointers into it. Lookups walk that list from the front, by PDO or by instance path.
 * createNode links a node to its parent in both directions, detachPdo tells the listeners before
 * it clears the PDO, and removeNode unlinks and frees a whole subtree, so pointers handed out
 * earlier to those nodes dangle afterwards.
 */
#include "kernel/device_node.h"

#include "kernel/wide_text.h"

#include <algorithm>

namespace tq58::sim {

NTSTATUS DeviceTree::createNode(PDEVICE_OBJECT pdo, std::u16string_view instancePath, DeviceNode *parent,
                                DeviceNode **node)
{
    if (node != nullptr)
        *node = nullptr;
    if (instancePath.empty())
        return STATUS_OBJECT_NAME_INVALID;
    // Paths that differ only in case collide. A null pdo skips the second check, so several nodes
    // may have no PDO.
    if (findByInstancePath(instancePath) != nullptr || (pdo != nullptr && findByPdo(pdo) != nullptr))
        return STATUS_OBJECT_NAME_COLLISION;
    auto created = std::make_unique<DeviceNode>();
    created->pdo = pdo;
    created->instancePath = std::u16string(instancePath);
    created->parent = parent;
    if (parent != nullptr)
        parent->children.push_back(created.get());
    if (node != nullptr)
        *node = created.get();
    nodes_.push_back(std::move(created));
    return STATUS_SUCCESS;
}

DeviceNode *DeviceTree::findByPdo(PDEVICE_OBJECT pdo) const
{
    if (pdo == nullptr)
        return nullptr;
    for (const auto &node : nodes_)
        if (node->pdo == pdo)
            return node.get();
    return nullptr;
}

DeviceNode *DeviceTree::findByInstancePath(std::u16string_view instancePath) const
{
    for (const auto &node : nodes_)
        if (wide::equalIgnoringCase(node->instancePath, instancePath))
            return node.get();
    return nullptr;
}

void DeviceTree::detachPdo(PDEVICE_OBJECT pdo)
{
    if (pdo == nullptr)
        return;
    auto listeners = detachListeners_; // a listener may remove itself
    // Runs while the node still has its PDO, so a listener can find the node with findByPdo.
    for (auto &entry : listeners)
        entry.second(pdo);
    if (DeviceNode *node = findByPdo(pdo))
        node->pdo = nullptr;
}

int DeviceTree::addDetachListener(std::function<void(PDEVICE_OBJECT)> listener)
{
    int id = ++nextListener_;
    detachListeners_.emplace(id, std::move(listener));
    return id;
}

void DeviceTree::removeDetachListener(int id) { detachListeners_.erase(id); }

void DeviceTree::removeNode(DeviceNode *node)
{
    if (node == nullptr)
        return;
    // The recursive call erases the child from this node's children, which is what ends the loop.
    while (!node->children.empty())
        removeNode(node->children.back());
    if (node->parent != nullptr) {
        auto &siblings = node->parent->children;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), node), siblings.end());
    }
    // Frees the node, so it comes after the steps that read its children and parent.
    nodes_.erase(std::remove_if(nodes_.begin(), nodes_.end(), [node](const auto &p) { return p.get() == node; }),
                 nodes_.end());
}

std::vector<DeviceNode *> DeviceTree::nodes() const
{
    std::vector<DeviceNode *> out;
    for (const auto &node : nodes_)
        out.push_back(node.get());
    return out;
}

std::u16string DeviceTree::mangledInstancePath(std::u16string_view instancePath)
{
    std::u16string out(instancePath);
    std::replace(out.begin(), out.end(), u'\\', u'#');
    return out;
}

} // namespace tq58::sim
