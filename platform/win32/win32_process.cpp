/*
 * Models one process at a time. runWin32Program passes the program to begin, which first calls end
 * to clear whatever an earlier program left, then runs the entry point and calls end again. Mutex
 * state is shared between the process's handle table and the machine's NamedObjects. handleCount
 * rises in addHandle and falls in closeHandle, outsideHolders stands for other processes, and a
 * named mutex disappears when both reach zero. Heap blocks are kept in a set, so that end can
 * count and free the leftovers.
 */
#include "win32/win32_process.h"

#include "kernel/machine.h"
#include "win32/user_interface.h"
#include "win32/win32_settings.h"

#include <cstdlib>
#include <cstring>

namespace tq58::sim::win32 {

void NamedObjects::holdMutexElsewhere(const std::string &name)
{
    // The flag is not used here: joining an existing mutex and creating a new one both add a
    // holder.
    bool existed = false;
    std::shared_ptr<MutexObject> mutex = openOrCreate(name, existed);
    ++mutex->outsideHolders;
}

void NamedObjects::releaseOutsideHolder(const std::string &name)
{
    auto found = mutexes_.find(name);
    if (found == mutexes_.end() || found->second->outsideHolders == 0)
        return;
    --found->second->outsideHolders;
    // A mutex the program still has open (handleCount 1) stays registered after the last outside
    // holder goes; dropHandle erases it later.
    if (found->second->outsideHolders == 0 && found->second->handleCount == 0)
        mutexes_.erase(found);
}

std::shared_ptr<MutexObject> NamedObjects::openOrCreate(const std::string &name, bool &existed)
{
    auto found = mutexes_.find(name);
    existed = found != mutexes_.end();
    if (existed)
        return found->second;
    auto mutex = std::make_shared<MutexObject>();
    mutex->name = name;
    // Unnamed mutexes are not registered, so each request without a name gets a new object and
    // reports existed as false.
    if (!name.empty())
        mutexes_[name] = mutex;
    return mutex;
}

void NamedObjects::dropHandle(const std::shared_ptr<MutexObject> &mutex)
{
    if (mutex->handleCount != 0)
        --mutex->handleCount;
    // The caller's reference keeps the object, and with it the name passed to erase, alive during
    // the removal.
    if (mutex->handleCount == 0 && mutex->outsideHolders == 0 && !mutex->name.empty())
        mutexes_.erase(mutex->name);
}

Win32Process::Win32Process(Machine &machine) : machine_(machine)
{
    machine.component<NamedObjects>();
}

Win32Process::~Win32Process()
{
    // Frees the heap without closing handles, so mutex counts in NamedObjects change through end,
    // not here.
    for (void *block : heap_)
        std::free(block);
}

namespace {

// The privileges a token of each kind of user holds, all disabled but the
// change-notify privilege, with the LUIDs Windows assigns them.
std::vector<TokenPrivilege> privilegesFor(AdministratorKind user)
{
    std::vector<TokenPrivilege> privileges = {
        {"SeShutdownPrivilege", 19, false},
        {"SeChangeNotifyPrivilege", 23, true},
        {"SeUndockPrivilege", 25, false},
        {"SeIncreaseWorkingSetPrivilege", 33, false},
        {"SeTimeZonePrivilege", 34, false},
    };
    // A FilteredAdministrator gets the same five privileges as a StandardUser; the full
    // administrator's list has twelve.
    if (user == AdministratorKind::Administrator) {
        privileges.push_back({"SeSecurityPrivilege", 8, false});
        privileges.push_back({"SeTakeOwnershipPrivilege", 9, false});
        privileges.push_back({"SeLoadDriverPrivilege", 10, false});
        privileges.push_back({"SeSystemtimePrivilege", 12, false});
        privileges.push_back({"SeBackupPrivilege", 17, false});
        privileges.push_back({"SeRestorePrivilege", 18, false});
        privileges.push_back({"SeDebugPrivilege", 20, false});
    }
    return privileges;
}

} // namespace

void Win32Process::begin(const std::string &modulePath, const std::string &commandLine, HINSTANCE__ *module)
{
    end();
    modulePath_ = modulePath;
    commandLine_ = commandLine;
    module_ = module;
    lastError = 0;
    allocationCount_ = 0;
    // Clearing the count and the requested failure together keeps a fault set for one program from
    // reaching the next.
    failHeapAllocationAt = 0;
    privileges = privilegesFor(machine_.component<Win32Settings>().user);
}

std::size_t Win32Process::end()
{
    // closeHandle erases the entry, so the loop takes the first one afresh each time instead of
    // holding an iterator.
    while (!handles_.empty())
        closeHandle(reinterpret_cast<void *>(handles_.begin()->first));
    std::size_t leaked = heap_.size();
    for (void *block : heap_)
        std::free(block);
    heap_.clear();
    return leaked;
}

void *Win32Process::addHandle(HandleObject object)
{
    // The lowest free value, as the handle table hands them out.
    uintptr_t value = kFirstHandle;
    // The map is sorted, so the first mismatch is the lowest gap: with 0x1000 and 0x1008 in use,
    // the second step expects 0x1004, meets 0x1008 and stops at 0x1004.
    for (const auto &[used, object] : handles_) {
        if (used != value)
            break;
        value += 4;
    }
    if (auto *mutex = std::get_if<std::shared_ptr<MutexObject>>(&object))
        ++(*mutex)->handleCount;
    handles_.emplace(value, std::move(object));
    return reinterpret_cast<void *>(value);
}

HandleObject *Win32Process::findHandle(const void *handle)
{
    auto found = handles_.find(reinterpret_cast<uintptr_t>(handle));
    return found == handles_.end() ? nullptr : &found->second;
}

bool Win32Process::closeHandle(const void *handle)
{
    auto found = handles_.find(reinterpret_cast<uintptr_t>(handle));
    if (found == handles_.end())
        return false;
    // Moved out before the erase, because dropHandle still needs the mutex after its table entry
    // is gone.
    HandleObject object = std::move(found->second);
    handles_.erase(found);
    if (auto *mutex = std::get_if<std::shared_ptr<MutexObject>>(&object))
        machine_.component<NamedObjects>().dropHandle(*mutex);
    return true;
}

void *Win32Process::heapAllocate(std::size_t size, bool zero)
{
    ++allocationCount_;
    // The count runs from begin and includes the failed request: with the value 3, the third
    // request returns null and the fourth succeeds.
    if (failHeapAllocationAt != 0 && allocationCount_ == failHeapAllocationAt)
        return nullptr;
    // Zero-size requests take one byte, so they too yield a block that can be tracked and freed.
    void *block = zero ? std::calloc(1, size == 0 ? 1 : size) : std::malloc(size == 0 ? 1 : size);
    if (block != nullptr)
        heap_.insert(block);
    return block;
}

bool Win32Process::heapFree(void *block)
{
    // A pointer that is not in the set, such as one already freed, is reported as false and does
    // not reach std::free.
    auto found = heap_.find(block);
    if (found == heap_.end())
        return false;
    heap_.erase(found);
    std::free(block);
    return true;
}

HINSTANCE__ *programModuleHandle()
{
    return reinterpret_cast<HINSTANCE__ *>(static_cast<uintptr_t>(0x140000000ULL));
}

ProgramRun runWin32Program(Machine &machine, const ProgramImage &image, std::string_view arguments)
{
    Win32Process &process = machine.component<Win32Process>();
    std::string commandLine = "\"" + image.modulePath + "\"";
    if (!arguments.empty())
        commandLine += " " + std::string(arguments);
    process.begin(image.modulePath, commandLine, programModuleHandle());
    machine.component<UserInterface>().setProgramResources(programModuleHandle(), image.resourceScript);

    // The start-up code hands WinMain the command line behind the program's
    // own name and the blanks that follow it.
    std::string &line = process.commandLine();
    // The search starts behind the opening quote. For "C:\a.exe" /s the closing quote is at 9,
    // start becomes 10, and the blank moves it to 11, leaving /s.
    std::size_t start = line.find('"', 1) + 1;
    while (start < line.size() && (line[start] == ' ' || line[start] == '\t'))
        ++start;
    // A copy, so a program that edits its argument string leaves the process's command line as it
    // was.
    std::vector<char> winMainLine(line.begin() + static_cast<std::ptrdiff_t>(start), line.end());
    winMainLine.push_back('\0');

    // The running program's own file is in use: it cannot be deleted.
    FileSystem &files = machine.component<FileSystem>();
    bool imageOnDisk = files.setInUse(image.modulePath, true) == kFileErrorNone;
    ProgramRun run;
    run.exitCode = image.entry(programModuleHandle(), nullptr, winMainLine.data(), 1 /* SW_SHOWNORMAL */);
    if (imageOnDisk)
        files.setInUse(image.modulePath, false);
    // Has to be read before end, which empties the handle table.
    run.leakedHandles = process.openHandleCount();
    run.leakedHeapBlocks = process.end();
    return run;
}

} // namespace tq58::sim::win32
