// Reading and writing the device's driver key: DWORD values of REG_DWORD
// and REG_BINARY form, strings, and the whole parameter table.
#include "stub_bus_fixture.h"

namespace tq58::test {
namespace {

// One stored value and the outcome expected of reading it. The status picks the check: success
// also compares value, STATUS_UNSUCCESSFUL is compared exactly, and anything else only asks for
// some failure other than "not found".
struct DwordCase {
    const char *name;
    ULONG type;
    std::vector<uint8_t> data;
    NTSTATUS status;
    ULONG value; // expected when status is success
};

class ReadDwordTest : public StubBusTest, public ::testing::WithParamInterface<DwordCase> {};

TEST_P(ReadDwordTest, ReadsOrRefusesTheValue)
{
    PDEVICE_OBJECT pdo = createPdo();
    // The bytes go into the store as given, so type and length may disagree, as in a REG_DWORD of
    // two bytes.
    setDriverValue(pdo, u"SSIdleDetectionInterval", GetParam().type, GetParam().data);
    // No case expects this number, so a read that reports success without writing the output is
    // caught.
    ULONG value = 0xDEADBEEF;
    NTSTATUS status = ReadDriverKeyDword(pdo, PLUGPLAY_REGKEY_DEVICE, L"SSIdleDetectionInterval", &value);
    if (GetParam().status == STATUS_SUCCESS) {
        EXPECT_EQ(STATUS_SUCCESS, status);
        EXPECT_EQ(GetParam().value, value);
    } else if (GetParam().status == STATUS_UNSUCCESSFUL) {
        EXPECT_EQ(STATUS_UNSUCCESSFUL, status);
    } else {
        // Too long for the query buffer: the query's own failure.
        EXPECT_FALSE(NT_SUCCESS(status));
        // The query's failure must not look like an absent value, for which a caller might fall
        // back to a default.
        EXPECT_NE(STATUS_OBJECT_NAME_NOT_FOUND, status);
    }
}

// Bytes are little-endian: 0x10, 0x27 is 0x2710, or 10000. Data longer than four bytes gives its
// first four, so 1, 2, 3, 4, 5 and so on read as 0x04030201. A short REG_DWORD is refused, while
// the same two bytes as REG_BINARY are accepted with the high bytes taken as zero; only empty
// binary data is refused.
INSTANTIATE_TEST_SUITE_P(
    Values, ReadDwordTest,
    ::testing::Values(DwordCase{"dword", REG_DWORD, {0x10, 0x27, 0, 0}, STATUS_SUCCESS, 10000},
                      DwordCase{"dword_short", REG_DWORD, {0x10, 0x27}, STATUS_UNSUCCESSFUL, 0},
                      DwordCase{"dword_long", REG_DWORD, {1, 2, 3, 4, 5, 6, 7, 8}, STATUS_SUCCESS, 0x04030201},
                      DwordCase{"binary_two_bytes", REG_BINARY, {0x10, 0x27}, STATUS_SUCCESS, 10000},
                      DwordCase{"binary_one_byte", REG_BINARY, {0x7F}, STATUS_SUCCESS, 0x7F},
                      DwordCase{"binary_six_bytes", REG_BINARY, {1, 2, 3, 4, 5, 6}, STATUS_SUCCESS, 0x04030201},
                      DwordCase{"binary_empty", REG_BINARY, {}, STATUS_UNSUCCESSFUL, 0},
                      DwordCase{"string", REG_SZ, {'1', 0, 0, 0}, STATUS_UNSUCCESSFUL, 0},
                      DwordCase{"qword", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, STATUS_UNSUCCESSFUL, 0},
                      DwordCase{"binary_too_long", REG_BINARY, std::vector<uint8_t>(100, 1), STATUS_BUFFER_OVERFLOW,
                                0}),
    [](const ::testing::TestParamInfo<DwordCase> &info) { return std::string(info.param.name); });

TEST_F(StubBusTest, AnAbsentValueLeavesTheOutputAlone)
{
    PDEVICE_OBJECT pdo = createPdo();
    ULONG value = 0xDEADBEEF;
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, ReadDriverKeyDword(pdo, PLUGPLAY_REGKEY_DRIVER, L"Nothing", &value));
    // The preset survives, so a caller can load its default before the call and keep it when the
    // value is absent.
    EXPECT_EQ(0xDEADBEEFu, value);
}

TEST_F(StubBusTest, AMissingKeyOpenerFailsTheAccessWithTheFindersStatus)
{
    PDEVICE_OBJECT pdo = createPdo();
    setDriverDword(pdo, u"Value", 1);
    // The value was stored first, directly in the registry store, so the failures below come from
    // the missing routine and not from an absent value.
    support.setRoutineMissing(sim::SupportRoutine::FindIoOpenDeviceRegistryKey);
    ULONG value = 0;
    EXPECT_EQ(STATUS_PROCEDURE_NOT_FOUND, ReadDriverKeyDword(pdo, PLUGPLAY_REGKEY_DRIVER, L"Value", &value));
    EXPECT_EQ(STATUS_PROCEDURE_NOT_FOUND, WriteDriverKeyDword(pdo, PLUGPLAY_REGKEY_DRIVER, L"Value", &value));
}

TEST_F(StubBusTest, WriteDriverKeyDwordSetsAndDeletes)
{
    PDEVICE_OBJECT pdo = createPdo();
    ULONG value = 42;
    ASSERT_EQ(STATUS_SUCCESS, WriteDriverKeyDword(pdo, PLUGPLAY_REGKEY_DEVICE, L"Value", &value));
    ULONG stored = 0;
    // Reads the store directly, so the write is checked without relying on ReadDriverKeyDword.
    ASSERT_TRUE(readDriverDword(pdo, u"Value", stored));
    EXPECT_EQ(42u, stored);
    // A null value pointer asks for deletion.
    ASSERT_EQ(STATUS_SUCCESS, WriteDriverKeyDword(pdo, PLUGPLAY_REGKEY_DEVICE, L"Value", nullptr));
    EXPECT_FALSE(readDriverDword(pdo, u"Value", stored));
}

TEST_F(StubBusTest, ReadDriverKeyStringCopiesAStringAndTerminatesIt)
{
    PDEVICE_OBJECT pdo = createPdo();
    setDriverString(pdo, u"PublishedDeviceName", u"Modem");
    PWSTR text = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, ReadDriverKeyString(pdo, PLUGPLAY_REGKEY_DRIVER, L"PublishedDeviceName", &text));
    EXPECT_EQ(u"Modem", std::u16string(reinterpret_cast<const char16_t *>(text)));
    // The string belongs to the caller, who frees it with the framework's tag. The count of zero
    // afterwards shows that no working buffer was left behind either.
    ExFreePoolWithTag(text, FRAMEWORK_POOL_TAG);
    EXPECT_EQ(0u, frameworkPoolBlocks());
}

TEST_F(StubBusTest, ReadDriverKeyStringTerminatesDataWithoutTerminatorOrOfOddLength)
{
    PDEVICE_OBJECT pdo = createPdo();
    // Three bytes are one and a half UTF-16 units. The missing high byte of 'B' must read as zero
    // and a whole terminator must follow, so the result needs room for three characters.
    setDriverValue(pdo, u"Name", REG_SZ, {'A', 0, 'B'});
    PWSTR text = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, ReadDriverKeyString(pdo, PLUGPLAY_REGKEY_DRIVER, L"Name", &text));
    EXPECT_EQ(u'A', text[0]);
    EXPECT_EQ(u'B', text[1]);
    EXPECT_EQ(u'\0', text[2]);
    ExFreePoolWithTag(text, FRAMEWORK_POOL_TAG);
}

TEST_F(StubBusTest, ReadDriverKeyStringAcceptsOnlyRegSz)
{
    PDEVICE_OBJECT pdo = createPdo();
    // The data would be a well-formed "A" as REG_SZ, so the type alone causes the refusal. A
    // refused read leaves the pointer null and nothing to free.
    setDriverValue(pdo, u"Name", REG_EXPAND_SZ, {'A', 0, 0, 0});
    PWSTR text = nullptr;
    EXPECT_EQ(STATUS_UNSUCCESSFUL, ReadDriverKeyString(pdo, PLUGPLAY_REGKEY_DRIVER, L"Name", &text));
    EXPECT_EQ(nullptr, text);
    EXPECT_EQ(0u, frameworkPoolBlocks());
}

// The framework's parameter rows, in their order, with their defaults.
struct ParameterRowCase {
    const char16_t *name;
    ULONG defaultValue;
};

// The tests index this array and the block's rows with the same number, so the order must match
// DeviceParameterTable. If the row count grows without an entry here, the extra element has a null
// name and a default of 0.
const ParameterRowCase kParameterRows[DeviceParameterRowCount] = {
    {u"MCPCOperationalLink", 0},
    {u"MCPCOperationalMode", 0},
    {u"MinimumIntPipeInterval", 0},
    {u"EnableCR3329", 0},
    {u"AllowRemoteWakeup", 0},
    {u"EnableSelectiveSuspend", 0},
    {u"SSIdleDetectionInterval", 5000},
    {u"RemovableChildren", 1},
    {u"EnableCR3840", 0},
    {u"EnableCR6394", 0},
    {u"Configuration", 0},
    {u"TQUSB_DebugLevel", 0},
    {u"DeviceWatchdogIntervalInMsec", 1000},
    {u"InitActivityBugCheck", 0},
};

TEST_F(StubBusTest, AnEmptyDriverKeyGivesEveryRowItsDefault)
{
    PDEVICE_OBJECT pdo = createPdo();
    DeviceParameterBlock *block = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, ReadDeviceParameters(&block, DeviceParameterTable, DeviceParameterRowCount, pdo));
    // All rows share one allocation, so a single free releases the whole result.
    EXPECT_EQ(1u, machine.pool().usageByTag(FRAMEWORK_POOL_TAG).liveBlocks);
    for (ULONG row = 0; row < DeviceParameterRowCount; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(kParameterRows[row].defaultValue, block->Rows[row].Value);
        EXPECT_EQ(kParameterRows[row].defaultValue, block->Rows[row].Default);
        // Value holds the default here, so Present is what tells a default from a stored value
        // that happens to equal it.
        EXPECT_EQ(0u, block->Rows[row].Present);
    }
    ExFreePoolWithTag(block, FRAMEWORK_POOL_TAG);
}

TEST_F(StubBusTest, EveryRowReadsItsOwnValue)
{
    PDEVICE_OBJECT pdo = createPdo();
    // Each row gets a number that differs from the others and from the listed defaults, for
    // instance 106 for SSIdleDetectionInterval in row 6, so a row that reads another row's name
    // shows up.
    for (ULONG row = 0; row < DeviceParameterRowCount; ++row)
        setDriverDword(pdo, kParameterRows[row].name, 100 + row);
    DeviceParameterBlock *block = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, ReadDeviceParameters(&block, DeviceParameterTable, DeviceParameterRowCount, pdo));
    for (ULONG row = 0; row < DeviceParameterRowCount; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(100 + row, block->Rows[row].Value);
        EXPECT_EQ(kParameterRows[row].defaultValue, block->Rows[row].Default);
        EXPECT_EQ(1u, block->Rows[row].Present);
    }
    ExFreePoolWithTag(block, FRAMEWORK_POOL_TAG);
}

TEST_F(StubBusTest, ReadParameterRowsRefusesAnEmptyTable)
{
    // Starts as a bogus non-null pointer to show that the refusal still clears the output.
    DeviceParameterBlock *block = reinterpret_cast<DeviceParameterBlock *>(1);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, ReadParameterRows(&block, DeviceParameterTable, 0, nullptr));
    EXPECT_EQ(nullptr, block);
}

TEST_F(StubBusTest, AWrongTypeEndsTheTableReadButKeepsTheBlock)
{
    PDEVICE_OBJECT pdo = createPdo();
    setDriverDword(pdo, u"MCPCOperationalLink", 3);
    // Row 5 holds a string where a number is wanted. Row 0 comes before it and is read; row 7
    // comes after it and is not reached, although a value is stored for it.
    setDriverString(pdo, u"EnableSelectiveSuspend", u"1");
    setDriverDword(pdo, u"RemovableChildren", 0);
    DeviceParameterBlock *block = nullptr;
    EXPECT_EQ(STATUS_UNSUCCESSFUL, ReadDeviceParameters(&block, DeviceParameterTable, DeviceParameterRowCount, pdo));
    ASSERT_NE(nullptr, block);
    EXPECT_EQ(3u, block->Rows[ParamMCPCOperationalLink].Value);
    EXPECT_EQ(1u, block->Rows[ParamMCPCOperationalLink].Present);
    EXPECT_EQ(0u, block->Rows[ParamMinimumIntPipeInterval].Present);
    // Rows after the failing one stay zero.
    EXPECT_EQ(0u, block->Rows[ParamRemovableChildren].Value);
    // This is the telling check: the value stored for the row is 0 as well, but its default is 1,
    // so a zero Default proves that the row was not processed.
    EXPECT_EQ(0u, block->Rows[ParamRemovableChildren].Default);
    // The block is the caller's to free even though the read returned a failure.
    ExFreePoolWithTag(block, FRAMEWORK_POOL_TAG);
}

} // namespace
} // namespace tq58::test
