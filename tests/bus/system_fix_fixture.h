// A machine on which the bus device's driver key asks for system fixes: the
// handset plugged with the fixes' settings in the bus package, the system
// values and the SystemUpdateRecord read back from the registry.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "kernel/registry_store.h"
#include "support/support_settings.h"

namespace tq58::test {

// The tests also use these paths, with a backslash and the value's name appended, as entry names
// in the record, so they must be spelled as the driver records them.
inline const std::u16string kTcpipKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Tcpip\\Parameters";
inline const std::u16string kMstcpKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\VxD\\MSTCP";
inline const std::u16string kMediaCenterKey =
    u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Media Center";
inline const std::u16string kUserMediaCenter = u"\\Software\\Microsoft\\Windows\\CurrentVersion\\Media Center";
inline const std::u16string kSignedInUserMediaCenter =
    std::u16string(u"\\Registry\\User\\") + sim::kSignedInUserSid + kUserMediaCenter;

inline constexpr ULONG kRegSz = 1;
inline constexpr ULONG kRegBinary = 3;
inline constexpr ULONG kRegDword = 4;
inline constexpr ULONG kRegMultiSz = 7;

// A registry value's type and bytes.
struct TypedValue {
    ULONG type = 0;
    std::vector<uint8_t> data;
    // Type and bytes must both match: the DWORD 8192 differs from the text 8192, and text with a
    // terminating zero differs from text without one.
    bool operator==(const TypedValue &) const = default;
};

inline TypedValue dwordValue(uint32_t value)
{
    // Lowest byte first: 16384 is 0x4000 and gives the bytes 0, 64, 0, 0.
    return {kRegDword, {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)}};
}

// UTF-16 text without a terminating zero, as the bus driver writes numbers.
inline TypedValue textValue(const std::u16string &text, bool terminated = false)
{
    TypedValue value{kRegSz, {}};
    for (char16_t c : text) {
        value.data.push_back(uint8_t(c));
        value.data.push_back(uint8_t(c >> 8));
    }
    if (terminated) {
        value.data.insert(value.data.end(), {0, 0});
    }
    return value;
}

// GoogleTest finds this through the argument's namespace, so it has to stay beside TypedValue.
inline void PrintTo(const TypedValue &value, std::ostream *out)
{
    *out << "type " << value.type << " [";
    for (uint8_t byte : value.data) {
        *out << ' ' << int(byte);
    }
    *out << " ]";
}

// The fixes run while the bus device is added, so a test sets the system version and the starting
// values first, then calls plugWith, and only then reads the values and the record.
class SystemFixTest : public BusPnpTest {
protected:
    uint32_t port = 0;

    sim::RegistryStore &registry() { return machine().component<sim::RegistryStore>(); }
    void setOsVersion(LONG code) { machine().component<sim::SupportDrivers>().settings.osVersionCode = code; }

    void write(const std::u16string &key, const std::u16string &name, const TypedValue &value)
    {
        // A failed ASSERT leaves only this helper; the calling test runs on, though it is marked
        // as failed.
        ASSERT_EQ(registry().writeValue(key, name, value.type, value.data.data(), value.data.size()), STATUS_SUCCESS);
    }

    void removeKey(const std::u16string &path)
    {
        sim::RegistryKeyPtr key;
        ASSERT_EQ(registry().openKey(nullptr, path, key), STATUS_SUCCESS);
        ASSERT_EQ(registry().deleteKeyTree(key), STATUS_SUCCESS);
    }

    std::optional<TypedValue> read(const std::u16string &key, const std::u16string &name)
    {
        sim::RegistryValue value;
        // Any failure counts as absent, a missing key as much as a missing value.
        if (registry().readValue(key, name, value) != STATUS_SUCCESS) {
            return std::nullopt;
        }
        return TypedValue{value.type, value.data};
    }

    void plugWith(const std::vector<std::string> &settings)
    {
        // The settings have to be in the package before the plug, so that the driver key holds
        // them when AddDevice runs.
        installPackagesWithBusValues(settings);
        port = plug({});
    }

    // The bus device's driver key, as the uninstaller names it and as a
    // kernel path.
    std::u16string driverKey()
    {
        for (const sim::PnpDeviceInfo &info : pnp().devices()) {
            if (info.service == u"tq58bus") {
                return info.driverKey;
            }
        }
        return u"";
    }
    std::u16string driverKeyPath()
    {
        // With no bus device this ends at the Class key itself, and reads of the record then just
        // find nothing.
        return u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\" + driverKey();
    }

    std::optional<TypedValue> newEntry(const std::u16string &key, const std::u16string &name)
    {
        return read(driverKeyPath() + u"\\SystemUpdates_NewValues", key + u"\\" + name);
    }
    // No entry here beside a new entry means the value did not exist before the driver's change.
    std::optional<TypedValue> originalEntry(const std::u16string &key, const std::u16string &name)
    {
        return read(driverKeyPath() + u"\\SystemUpdates_OriginalValues", key + u"\\" + name);
    }
    size_t entryCount(const char16_t *subkey)
    {
        sim::RegistryKeyPtr key;
        if (registry().openKey(nullptr, driverKeyPath() + u"\\" + subkey, key) != STATUS_SUCCESS) {
            // A record that was never made counts the same as an empty one.
            return 0;
        }
        size_t count = 0;
        sim::RegistryValue value;
        // count is also the index asked for, so the loop ends at the first index that gives no
        // value.
        while (registry().enumerateValue(key, count, value) == STATUS_SUCCESS) {
            ++count;
        }
        return count;
    }

    // Unplugs and plugs the handset again: a second AddDevice on the same
    // driver key.
    void replug()
    {
        controller().disconnect(port);
        // The removal has to finish before the next plug, or the second AddDevice could overlap
        // the first device's teardown.
        ASSERT_TRUE(pnp().waitUntilIdle());
        port = plug({});
    }
};

} // namespace tq58::test
