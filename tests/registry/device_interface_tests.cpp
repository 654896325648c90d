// Device interfaces: registration, state, the registry record, the query of
// enabled interfaces, and opening an interface through the I/O manager.
#include "device_test_fixture.h"

#include "kernel/io_manager.h"
#include "kernel/pool.h"
#include "kernel/wide_text.h"

#include <gtest/gtest.h>

using namespace tq58::sim;
using tq58::test::DeviceFixture;

namespace {

// The product's own interface class.
const GUID kProductClass = {0x2430A4AC, 0x857D, 0x4A0E, {0x86, 0x50, 0x6D, 0x08, 0x80, 0xE1, 0x53, 0x88}};
const GUID kOtherClass = {0x6BAFC5D1, 0xEDF0, 0x417E, {0x8E, 0x85, 0xEA, 0x89, 0xD1, 0x7F, 0x14, 0xCB}};

constexpr char16_t kExpectedLink[] = u"\\??\\USB#VID_1234&PID_5678#6&1a2b3c&0&1#{2430a4ac-857d-4a0e-8650-6d0880e15388}";

// Length counts bytes, not characters, so a Length of 10 yields 5 characters. The copy is bounded
// by Length and does not look for a terminator.
std::u16string text(const UNICODE_STRING &s)
{
    return std::u16string(reinterpret_cast<const char16_t *>(s.Buffer), s.Length / 2);
}

class DeviceInterfaceTest : public DeviceFixture {
protected:
    // Returns a string whose buffer the caller owns and must release with RtlFreeUnicodeString. A
    // failed registration is recorded by EXPECT, since ASSERT cannot be used in a function that
    // returns a value, and the test then goes on with whatever is in link.
    UNICODE_STRING registerProduct(PUNICODE_STRING reference = nullptr)
    {
        UNICODE_STRING link{0, 0, nullptr};
        EXPECT_EQ(IoRegisterDeviceInterface(pdo, &kProductClass, reference, &link), STATUS_SUCCESS);
        return link;
    }
    DeviceInterfaces &interfaces() { return machine.component<DeviceInterfaces>(); }
};

TEST_F(DeviceInterfaceTest, RegisteringGivesAPoolLinkNamedByInstanceAndClass)
{
    UNICODE_STRING link = registerProduct();
    EXPECT_EQ(text(link), kExpectedLink);
    // MaximumLength also covers the two-byte terminator that Length leaves out; the next check
    // reads that terminator at index Length / 2, one past the last character.
    EXPECT_EQ(link.MaximumLength, link.Length + 2);
    EXPECT_EQ(link.Buffer[link.Length / 2], 0);
    EXPECT_TRUE(machine.pool().isLive(link.Buffer));

    // The same device, class and reference string give the same name.
    UNICODE_STRING again = registerProduct();
    EXPECT_EQ(text(again), text(link));
    // Each call allocates its own string, so both must be freed, yet the set of interfaces still
    // holds one entry.
    EXPECT_NE(again.Buffer, link.Buffer);
    EXPECT_EQ(interfaces().allInterfaces().size(), 1u);

    UNICODE_STRING reference;
    RtlInitUnicodeString(&reference, L"Port0");
    // A reference string makes a different name: it is appended to the plain link after a
    // backslash.
    UNICODE_STRING withReference = registerProduct(&reference);
    EXPECT_EQ(text(withReference), std::u16string(kExpectedLink) + u"\\Port0");

    // The address is saved first because RtlFreeUnicodeString resets the descriptor, and the pool
    // is asked about this block afterwards.
    const void *buffer = link.Buffer;
    RtlFreeUnicodeString(&link);
    RtlFreeUnicodeString(&again);
    RtlFreeUnicodeString(&withReference);
    EXPECT_FALSE(machine.pool().isLive(buffer));
}

TEST_F(DeviceInterfaceTest, RegistrationIsRecordedUnderDeviceClasses)
{
    UNICODE_STRING link = registerProduct();
    const std::u16string key =
        u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{2430a4ac-857d-4a0e-8650-6d0880e15388}"
        u"\\##?#USB#VID_1234&PID_5678#6&1a2b3c&0&1#{2430a4ac-857d-4a0e-8650-6d0880e15388}";
    RegistryValue value;
    ASSERT_EQ(registry.readValue(key, u"DeviceInstance", value), STATUS_SUCCESS);
    EXPECT_EQ(value.type, static_cast<ULONG>(REG_SZ));
    // The data is read as a wide string up to its terminator, so this check also depends on the
    // terminator being stored with the value.
    EXPECT_EQ(wide::fromWide(reinterpret_cast<const wchar_t *>(value.data.data())), node->instancePath);
    ASSERT_EQ(registry.readValue(key + u"\\#", u"SymbolicLinkName", value), STATUS_SUCCESS);
    EXPECT_EQ(wide::fromWide(reinterpret_cast<const wchar_t *>(value.data.data())),
              u"\\\\?\\USB#VID_1234&PID_5678#6&1a2b3c&0&1#{2430a4ac-857d-4a0e-8650-6d0880e15388}");

    ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    ASSERT_EQ(registry.readValue(key + u"\\#\\Control", u"Linked", value), STATUS_SUCCESS);
    // Linked is a four-byte little-endian number, so 1 is stored as 1, 0, 0, 0.
    EXPECT_EQ(value.data, (std::vector<std::uint8_t>{1, 0, 0, 0}));
    ASSERT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_SUCCESS);
    ASSERT_EQ(registry.readValue(key + u"\\#\\Control", u"Linked", value), STATUS_SUCCESS);
    // Disabling rewrites the value as zero; neither the value nor its key is removed.
    EXPECT_EQ(value.data, (std::vector<std::uint8_t>{0, 0, 0, 0}));

    // The enabled state does not survive a save and load (a restart); the record does.
    ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    RegistryStore reloaded;
    // The text is saved while the interface is enabled and Linked is 1, so the missing Control key
    // below comes from saving and loading, not from an earlier disable.
    ASSERT_EQ(reloaded.loadText(registry.saveText()), STATUS_SUCCESS);
    EXPECT_TRUE(reloaded.keyExists(key + u"\\#"));
    EXPECT_FALSE(reloaded.keyExists(key + u"\\#\\Control"));
    // The link string names the interface to disable, so this call has to come before the string
    // is freed.
    IoSetDeviceInterfaceState(&link, FALSE);
    RtlFreeUnicodeString(&link);
}

TEST_F(DeviceInterfaceTest, EnableAndDisableFollowTheDocumentedStatuses)
{
    UNICODE_STRING link = registerProduct();
    ObjectNamespace &names = machine.component<ObjectNamespace>();
    // Registration alone creates no symbolic link; the name resolves only between enabling and
    // disabling.
    EXPECT_TRUE(names.linkTarget(kExpectedLink).empty());

    EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    // The target is the device name that the fixture gave its PDO.
    EXPECT_EQ(names.linkTarget(kExpectedLink), u"\\Device\\TestPdo-1");
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_OBJECT_NAME_EXISTS); // not an error
    // NT_SUCCESS accepts any status that is not negative as a signed number, and this one is
    // informational. A driver that checks its result this way carries on after enabling twice.
    EXPECT_TRUE(NT_SUCCESS(STATUS_OBJECT_NAME_EXISTS));

    EXPECT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_SUCCESS);
    EXPECT_TRUE(names.linkTarget(kExpectedLink).empty());
    // Disabling twice is not symmetrical with enabling twice: the second call gets a real error
    // status.
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_OBJECT_NAME_NOT_FOUND);

    UNICODE_STRING unknown;
    // The name is well formed and uses a known class, but nothing was registered under it, so the
    // call has no interface to change.
    RtlInitUnicodeString(&unknown, L"\\??\\USB#VID_0000#x#{2430a4ac-857d-4a0e-8650-6d0880e15388}");
    EXPECT_EQ(IoSetDeviceInterfaceState(&unknown, TRUE), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(IoSetDeviceInterfaceState(nullptr, TRUE), STATUS_INVALID_PARAMETER);
    // The copy shares link's buffer, so only link is freed at the end. A Length of 3 bytes cannot
    // hold a whole number of two-byte characters.
    UNICODE_STRING odd = link;
    odd.Length = 3;
    EXPECT_EQ(IoSetDeviceInterfaceState(&odd, TRUE), STATUS_INVALID_PARAMETER);
    RtlFreeUnicodeString(&link);
}

TEST_F(DeviceInterfaceTest, OnlyPdosWithADeviceNodeRegister)
{
    // makePdo creates the device object but no node in the device tree, and that missing node is
    // what the first call is refused for.
    PDEVICE_OBJECT loner = makePdo(L"\\Device\\NotEnumerated");
    UNICODE_STRING link{0, 0, nullptr};
    EXPECT_EQ(IoRegisterDeviceInterface(loner, &kProductClass, nullptr, &link), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(link.Buffer, nullptr);
    // A null PDO gets the same status as a PDO without a node, while a null class or a null output
    // string counts as an invalid parameter.
    EXPECT_EQ(IoRegisterDeviceInterface(nullptr, &kProductClass, nullptr, &link), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(IoRegisterDeviceInterface(pdo, nullptr, nullptr, &link), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(IoRegisterDeviceInterface(pdo, &kProductClass, nullptr, nullptr), STATUS_INVALID_PARAMETER);
    UNICODE_STRING badReference;
    // The backslash is what separates the reference string from the rest of the link, so it may
    // not occur inside one.
    RtlInitUnicodeString(&badReference, L"a\\b");
    EXPECT_EQ(IoRegisterDeviceInterface(pdo, &kProductClass, &badReference, &link), STATUS_INVALID_PARAMETER);
    // None of the refused calls may leave a record behind.
    EXPECT_TRUE(interfaces().allInterfaces().empty());
}

TEST_F(DeviceInterfaceTest, UserModeSeesOnlyEnabledInterfacesOfTheClass)
{
    PDEVICE_OBJECT second = makePdo(L"\\Device\\TestPdo-2");
    DeviceNode *secondNode = nullptr;
    ASSERT_EQ(tree.createNode(second, u"USB\\VID_1234&PID_5678&MI_02\\7&2&0&2", node, &secondNode), STATUS_SUCCESS);
    UNICODE_STRING first = registerProduct();
    UNICODE_STRING other{0, 0, nullptr}, secondLink{0, 0, nullptr};
    ASSERT_EQ(IoRegisterDeviceInterface(pdo, &kOtherClass, nullptr, &other), STATUS_SUCCESS);
    ASSERT_EQ(IoRegisterDeviceInterface(second, &kProductClass, nullptr, &secondLink), STATUS_SUCCESS);
    // Three interfaces are registered by now, two of them in this class, but none is enabled.
    EXPECT_TRUE(interfaces().enabledInterfaces(kProductClass).empty());

    ASSERT_EQ(IoSetDeviceInterfaceState(&secondLink, TRUE), STATUS_SUCCESS);
    ASSERT_EQ(IoSetDeviceInterfaceState(&other, TRUE), STATUS_SUCCESS);
    // At this point the first product interface is disabled and the other enabled one has a
    // different class, so state and class must both be applied to get a single result.
    auto enabled = interfaces().enabledInterfaces(kProductClass);
    ASSERT_EQ(enabled.size(), 1u);
    EXPECT_EQ(enabled[0].pdo, second);
    EXPECT_EQ(enabled[0].instancePath, u"USB\\VID_1234&PID_5678&MI_02\\7&2&0&2");
    EXPECT_EQ(enabled[0].userPath, u"\\\\?\\USB#VID_1234&PID_5678&MI_02#7&2&0&2#{2430a4ac-857d-4a0e-8650-6d0880e15388}");

    ASSERT_EQ(IoSetDeviceInterfaceState(&first, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(interfaces().enabledInterfaces(kProductClass).size(), 2u);

    // What a removed device left enabled is disabled when its PDO leaves the tree.
    tree.detachPdo(second);
    // The test still owns the link string, so it can look the name up after the device has left
    // the tree.
    EXPECT_TRUE(machine.component<ObjectNamespace>().linkTarget(text(secondLink)).empty());
    enabled = interfaces().enabledInterfaces(kProductClass);
    ASSERT_EQ(enabled.size(), 1u);
    EXPECT_EQ(enabled[0].pdo, pdo);
    EXPECT_NE(interfaces().find(enabled[0].userPath), nullptr);

    // This covers both the product and the other-class interface of the PDO; the second device's
    // was already disabled by detachPdo.
    interfaces().disableInterfacesOf(pdo);
    // The list holds pointers so that each free acts on the variable itself and not on a copy of
    // its descriptor.
    for (UNICODE_STRING *s : {&first, &other, &secondLink})
        RtlFreeUnicodeString(s);
}

TEST_F(DeviceInterfaceTest, ApplicationsOpenAnEnabledInterfaceThroughTheIoManager)
{
    UNICODE_STRING link = registerProduct();
    IoManager &io = machine.component<IoManager>();
    // The path differs from the registered link in its prefix and in the case of the GUID, and
    // must still reach the same interface.
    const std::u16string path = u"\\\\?\\USB#VID_1234&PID_5678#6&1a2b3c&0&1#{2430A4AC-857D-4A0E-8650-6D0880E15388}";

    // The interface is registered but not yet enabled, so the request completes with a failure
    // status. Waiting comes first because the status is read from the finished request.
    Request closed = io.open(path);
    ASSERT_TRUE(closed->wait());
    EXPECT_EQ(closed->status(), STATUS_OBJECT_NAME_NOT_FOUND);

    ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    Request opened = io.open(path);
    ASSERT_TRUE(opened->wait());
    ASSERT_EQ(opened->status(), STATUS_SUCCESS);
    // The open reaches the PDO itself, whose driver completes requests with success through the
    // fixture's dispatch routine.
    EXPECT_EQ(opened->handle()->device(), pdo);
    Request closing = io.close(opened->handle());
    ASSERT_TRUE(closing->wait());

    ASSERT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_SUCCESS);
    Request again = io.open(path);
    ASSERT_TRUE(again->wait());
    EXPECT_EQ(again->status(), STATUS_OBJECT_NAME_NOT_FOUND);
    RtlFreeUnicodeString(&link);
}

TEST_F(DeviceInterfaceTest, AFailedLinkStringAllocationReportsNoMemory)
{
    PoolFaultRule rule;
    // The rule selects allocations by pool tag, which aims the fault at the link string.
    rule.tag = 0x49446F49; // the interface link tag
    int id = machine.pool().addFaultRule(rule);
    UNICODE_STRING link{0, 0, nullptr};
    EXPECT_EQ(IoRegisterDeviceInterface(pdo, &kProductClass, nullptr, &link), STATUS_INSUFFICIENT_RESOURCES);
    // On failure the output string stays empty, so the caller has nothing to free.
    EXPECT_EQ(link.Buffer, nullptr);
    machine.pool().removeFaultRule(id);
}

} // namespace

namespace {

TEST_F(DeviceFixture, DosDeviceLinksResolveThroughTheIoManager)
{
    IoManager &io = machine.component<IoManager>();
    UNICODE_STRING link, target;
    RtlInitUnicodeString(&link, L"\\DosDevices\\TQTEST1");
    RtlInitUnicodeString(&target, L"\\Device\\TestPdo-1");
    ASSERT_EQ(IoCreateUnprotectedSymbolicLink(&link, &target), STATUS_SUCCESS);
    for (const char16_t *path : {u"\\\\.\\TQTEST1", u"\\\\.\\tqtest1", u"\\??\\TQTEST1", u"\\DosDevices\\TQTEST1"}) {
        Request open = io.open(std::u16string_view(path));
        ASSERT_TRUE(open->wait());
        ASSERT_EQ(open->status(), STATUS_SUCCESS) << tq58::sim::wide::toUtf8(path);
        EXPECT_EQ(open->handle()->device(), pdo);
        ASSERT_TRUE(io.close(open->handle())->wait());
    }
    ASSERT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
    // Only the link was deleted; the device still exists, so the failure shows that the name
    // itself no longer resolves.
    Request gone = io.open(std::u16string_view(u"\\\\.\\TQTEST1"));
    ASSERT_TRUE(gone->wait());
    EXPECT_EQ(gone->status(), STATUS_OBJECT_NAME_NOT_FOUND);
}

} // namespace
