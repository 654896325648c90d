// Driver images: the shared object that a service's ImagePath names, loaded
// once per driver with its DriverEntry called, and unloaded after its last
// device has gone, with the verifier's checks for what it left behind.
#include <dlfcn.h>

#include <algorithm>
#include <cstring>

#include "kernel/io_objects.h"
#include "kernel/pnp_internal.h"
#include "kernel/pool.h"
#include "kernel/wide_text.h"

namespace tq58::sim {

namespace {

constexpr ULONG kRegSz = 1;
constexpr ULONG kRegExpandSz = 2;

std::filesystem::path defaultDriversDirectory()
{
    // The build puts the platform library in <build>/lib and the driver
    // images in <build>/drivers.
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&defaultDriversDirectory), &info) != 0 && info.dli_fname != nullptr) {
        std::filesystem::path library(info.dli_fname);
        return library.parent_path().parent_path() / "drivers";
    }
    return "drivers";
}

bool safeImageName(std::string_view name)
{
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

// Only the file name of ImagePath counts: both the \SystemRoot form and the
// "system32\DRIVERS" form of tq58bus.sys give tq58bus.so in the drivers
// folder. A name with anything but letters, digits, '_' and '-'
// before ".sys" is refused, so a registry value cannot point the loader at
// another file.
std::filesystem::path PnpManager::State::imageFileFor(const std::u16string &imagePath) const
{
    std::string path = narrow(imagePath);
    size_t slash = path.find_last_of("\\/");
    std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    if (file.size() < 5 || !inf::equalsNoCase(file.substr(file.size() - 4), ".sys")) return {};
    std::string stem = file.substr(0, file.size() - 4);
    if (!safeImageName(stem)) return {};
    std::filesystem::path directory = driversDirectory.empty() ? defaultDriversDirectory() : driversDirectory;
    return directory / (inf::toLowerAscii(stem) + ".so");
}

LoadedDriver *PnpManager::State::loadDriver(PnpDevice &device, const std::u16string &service)
{
    for (const auto &driver : drivers) {
        if (wide::equalIgnoringCase(driver->service, service)) return driver.get();
    }
    const std::u16string serviceKey = controlSetPath(u"Services\\" + service);
    RegistryValue imagePath;
    if (!NT_SUCCESS(registry->readValue(serviceKey, u"ImagePath", imagePath)) ||
        (imagePath.type != kRegSz && imagePath.type != kRegExpandSz)) {
        setProblem(device, kCmProbDriverServiceKeyInvalid);
        return nullptr;
    }
    std::u16string pathText(imagePath.data.size() / 2, u'\0');
    std::memcpy(pathText.data(), imagePath.data.data(), pathText.size() * 2);
    while (!pathText.empty() && pathText.back() == 0) pathText.pop_back();

    std::filesystem::path file = imageFileFor(pathText);
    if (file.empty()) {
        report(narrow(service) + ": image path " + narrow(pathText) + " refused");
        setProblem(device, kCmProbDriverFailedLoad, STATUS_DRIVER_UNABLE_TO_LOAD);
        return nullptr;
    }
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        report(narrow(service) + ": driver image missing: " + file.string());
        setProblem(device, kCmProbDriverFailedLoad, STATUS_OBJECT_NAME_NOT_FOUND);
        return nullptr;
    }
    void *handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *why = dlerror();
        report(narrow(service) + ": driver image " + file.string() + " not loaded: " + (why ? why : "unknown error"));
        setProblem(device, kCmProbDriverFailedLoad, STATUS_DRIVER_UNABLE_TO_LOAD);
        return nullptr;
    }
    auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(handle, "DriverEntry"));
    if (entry == nullptr) {
        report(narrow(service) + ": driver image " + file.string() + " has no DriverEntry");
        dlclose(handle);
        setProblem(device, kCmProbDriverFailedLoad, STATUS_DRIVER_UNABLE_TO_LOAD);
        return nullptr;
    }

    auto driver = std::make_unique<LoadedDriver>();
    driver->service = service;
    driver->image = file.stem().string();
    driver->file = file;
    driver->handle = handle;
    driver->registryPath = serviceKey;
    driver->object = io->createDriverObject(service, driver->image);
    // The driver sees its registry path only during DriverEntry and must
    // copy what it keeps; the buffer is the loader's.
    UNICODE_STRING registryPath;
    registryPath.Buffer = reinterpret_cast<PWSTR>(driver->registryPath.data());
    registryPath.Length = static_cast<USHORT>(driver->registryPath.size() * sizeof(char16_t));
    registryPath.MaximumLength = registryPath.Length;
    NTSTATUS status = entry(driver->object, &registryPath);
    if (!NT_SUCCESS(status)) {
        // A failed DriverEntry is unloaded without DriverUnload.
        setProblem(device, kCmProbFailedDriverEntry, status);
        io->deleteDriverObject(driver->object);
        dlclose(handle);
        return nullptr;
    }
    drivers.push_back(std::move(driver));
    return drivers.back().get();
}

void PnpManager::State::unloadIfUnused(LoadedDriver *driver)
{
    if (driver == nullptr) return;
    for (const auto &device : devices) {
        if (device->driver == driver && device->stackBuilt) return;
    }
    // Device objects of its own (a bus driver's children) keep it loaded.
    if (driver->object->DeviceObject != nullptr) return;
    if (driver->object->DriverUnload == nullptr) {
        report(narrow(driver->service) + ": no DriverUnload, the driver stays loaded");
        return;
    }
    driver->object->DriverUnload(driver->object);
    io->checkDriverUnload(driver->object);
    machine.checkNoPoolLeaks(driver->image);
    io->deleteDriverObject(driver->object);
    dlclose(driver->handle);
    drivers.erase(std::remove_if(drivers.begin(), drivers.end(), [&](const auto &p) { return p.get() == driver; }),
                  drivers.end());
}

void PnpManager::State::unloadAll()
{
    // The machine is going: its threads have ended, so no driver code runs
    // again. The images are closed so that the next machine loads them fresh.
    for (const auto &driver : drivers) {
        if (driver->handle != nullptr) dlclose(driver->handle);
    }
    drivers.clear();
}

}  // namespace tq58::sim
