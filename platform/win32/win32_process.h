// The user-mode process that a simulated program runs in: its command line,
// module, last error, handle table and heap, and the machine-wide named
// mutexes. runWin32Program starts a program's entry point in a fresh process
// and, like process exit, closes what the program left open.
#pragma once

#include "kernel/file_system.h"
#include "kernel/inf_file.h"
#include "kernel/registry_store.h"
#include "sim/nt_types.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct HINSTANCE__;

namespace tq58::sim {

class Machine;

namespace win32 {

// A named mutex; it lives while a handle or an outside holder keeps it.
struct MutexObject {
    std::string name;
    std::size_t handleCount = 0;
    std::size_t outsideHolders = 0;
    bool ownedByProcess = false;
};

class NamedObjects {
public:
    explicit NamedObjects(Machine &) {}
    // Another process (for example a second instance) keeps a mutex of
    // this name open until releaseOutsideHolder.
    void holdMutexElsewhere(const std::string &name);
    void releaseOutsideHolder(const std::string &name);
    bool mutexExists(const std::string &name) const { return mutexes_.count(name) != 0; }

    // Names are case-sensitive, as the object manager keeps them.
    std::shared_ptr<MutexObject> openOrCreate(const std::string &name, bool &existed);
    void dropHandle(const std::shared_ptr<MutexObject> &mutex);

private:
    std::map<std::string, std::shared_ptr<MutexObject>> mutexes_;
};

struct KeyObject {
    RegistryKeyPtr key;
    uint32_t granted = 0;
    bool machineHive = false;
};
struct TokenObject {
    uint32_t granted = 0;
};
// A folder search (FindFirstFileA): the matching entries, read in order.
struct FindObject {
    std::vector<FileEntry> entries;
    std::size_t next = 0;
};
// An open INF file (SetupOpenInfFileA).
struct InfObject {
    std::shared_ptr<const inf::InfFile> file;
};

using HandleObject = std::variant<std::shared_ptr<MutexObject>, KeyObject, TokenObject, FindObject, InfObject>;

// One privilege of the process token.
struct TokenPrivilege {
    std::string name;
    uint32_t luid = 0;
    bool enabled = false;
};

class Win32Process {
public:
    explicit Win32Process(Machine &machine);
    ~Win32Process();

    // Starts a new process image: clears handles, heap and token state.
    void begin(const std::string &modulePath, const std::string &commandLine, HINSTANCE__ *module);
    // Process exit: closes every handle, frees the heap; returns how many
    // heap blocks were still allocated.
    std::size_t end();

    const std::string &modulePath() const { return modulePath_; }
    std::string &commandLine() { return commandLine_; }
    HINSTANCE__ *module() const { return module_; }

    uint32_t lastError = 0;

    // Handles (mutexes, registry keys, tokens, searches, INF files). As on
    // Windows, a closed handle's value is given to the next object opened,
    // so a use after close reaches another object instead of failing.
    void *addHandle(HandleObject object);
    HandleObject *findHandle(const void *handle);
    bool closeHandle(const void *handle);
    std::size_t openHandleCount() const { return handles_.size(); }

    // The process heap. Blocks are tracked so tests can see leaks.
    void *heapAllocate(std::size_t size, bool zero);
    bool heapFree(void *block);
    std::size_t liveHeapBlocks() const { return heap_.size(); }
    // Makes the Nth allocation from now (1 = the next) fail; 0: none.
    uint64_t failHeapAllocationAt = 0;

    // The token's privileges (built at begin from the settings).
    std::vector<TokenPrivilege> privileges;

private:
    Machine &machine_;
    std::string modulePath_;
    std::string commandLine_;
    HINSTANCE__ *module_ = nullptr;
    std::map<uintptr_t, HandleObject> handles_;
    static constexpr uintptr_t kFirstHandle = 0x1000;
    std::set<void *> heap_;
    uint64_t allocationCount_ = 0;
};

// A program the simulated user mode can run.
struct ProgramImage {
    std::string modulePath;
    int (*entry)(HINSTANCE__ *instance, HINSTANCE__ *previous, char *commandLine, int showState) = nullptr;
    // The resource script whose dialogs the program's module carries.
    std::string resourceScript;
};

// The module handle a program's image gets.
HINSTANCE__ *programModuleHandle();

struct ProgramRun {
    int exitCode = 0;
    // Heap blocks the program left allocated at exit.
    std::size_t leakedHeapBlocks = 0;
    // Handles the program left open at exit.
    std::size_t leakedHandles = 0;
};

// Runs the program with `arguments` behind its quoted path on the command
// line; WinMain gets the arguments as its command line.
ProgramRun runWin32Program(Machine &machine, const ProgramImage &image, std::string_view arguments);

} // namespace win32
} // namespace tq58::sim
