// The registry store itself: names, enumeration order, exact data, errors,
// and the save/load round trip.
#include "kernel/registry_store.h"
#include "kernel/wide_text.h"
#include "registry_test_text.h"
#include "sim/nt_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

using namespace tq58::sim;
using tq58::test::dwordBytes;
using tq58::test::wideBytes;

namespace {

// Shared by the boot key test and by fillEveryKind, which puts its driver key below this path.
constexpr char16_t kServices[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services";

// Makes every missing key on the way, unlike a create with default options, and also succeeds when
// the key already exists. It returns a value, so it can only record a failure with EXPECT_EQ; the
// caller then goes on with the key as createKey left it.
RegistryKeyPtr mustCreate(RegistryStore &store, std::u16string_view path)
{
    RegistryKeyPtr key;
    RegistryCreateOptions options;
    options.createIntermediateKeys = true;
    EXPECT_EQ(store.createKey(nullptr, path, options, key), STATUS_SUCCESS);
    return key;
}

// Counts up until the first status other than success. An error such as a deleted key therefore
// gives a short or empty list and not a test failure, so callers have to compare with the names
// they expect.
std::vector<std::u16string> subkeyNames(const RegistryStore &store, const RegistryKeyPtr &key)
{
    std::vector<std::u16string> names;
    std::u16string name;
    for (std::size_t i = 0; store.enumerateSubkey(key, i, name) == STATUS_SUCCESS; ++i)
        names.push_back(name);
    return names;
}

// Checks what a store contains before anything is written. Code that opens these paths without
// creating them depends on it.
TEST(RegistryStore, FreshStoreHasTheBootKeys)
{
    RegistryStore store;
    for (const char16_t *path :
         {u"\\Registry\\Machine", u"\\Registry\\User", u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control",
          u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum", kServices, u"\\Registry\\Machine\\SOFTWARE",
          u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP",
          u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters",
          u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Media Center\\Service"})
        EXPECT_TRUE(store.keyExists(path)) << wide::toUtf8(path);
    // The loaded user hives: the default user, the service accounts, one
    // signed-in user and its classes.
    RegistryKeyPtr user;
    ASSERT_EQ(store.openKey(nullptr, u"\\Registry\\User", user), STATUS_SUCCESS);
    const std::u16string sid = kSignedInUserSid;
    std::vector<std::u16string> hives = subkeyNames(store, user);
    // Both lists are sorted the same way before comparing, so this test fixes which hives exist,
    // with none extra, and leaves their order to the enumeration test.
    std::sort(hives.begin(), hives.end());
    std::vector<std::u16string> expected{u".DEFAULT", u"S-1-5-18", u"S-1-5-19", u"S-1-5-20", sid, sid + u"_Classes"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(hives, expected);
    EXPECT_TRUE(store.keyExists(u"\\Registry\\User\\" + sid +
                                u"\\Software\\Microsoft\\Windows\\CurrentVersion\\Media Center"));
    // The path just found under the signed-in user must be absent here, which shows that hives are
    // filled separately and not from one common template.
    EXPECT_FALSE(store.keyExists(u"\\Registry\\User\\.DEFAULT\\Software\\Microsoft\\Windows\\CurrentVersion\\Media Center"));
}

// Lookup ignores case, but the spelling given at creation is the one reported from then on, for
// keys and values alike.
TEST(RegistryStore, NamesAreCaseInsensitiveAndCasePreserving)
{
    RegistryStore store;
    RegistryKeyPtr created = mustCreate(store, u"\\Registry\\Machine\\SOFTWARE\\MixedCase");
    RegistryKeyPtr opened;
    ASSERT_EQ(store.openKey(nullptr, u"\\REGISTRY\\machine\\software\\MIXEDCASE", opened), STATUS_SUCCESS);
    // Equal pointers, so both spellings lead to one and the same key and not to two keys with
    // equal content.
    EXPECT_EQ(opened, created);
    EXPECT_EQ(opened->path(), u"\\Registry\\Machine\\SOFTWARE\\MixedCase");

    ASSERT_EQ(store.setValue(opened, u"Value", REG_DWORD, dwordBytes(1)), STATUS_SUCCESS);
    // Replaces the data of the value above instead of adding a second one: the count stays 1 and
    // the data becomes 2.
    ASSERT_EQ(store.setValue(opened, u"VALUE", REG_DWORD, dwordBytes(2)), STATUS_SUCCESS);
    EXPECT_EQ(opened->valueCount(), 1u);
    RegistryValue value;
    ASSERT_EQ(store.queryValue(opened, u"value", value), STATUS_SUCCESS);
    EXPECT_EQ(value.name, u"Value"); // the first spelling stays
    EXPECT_EQ(value.data, dwordBytes(2));
}

TEST(RegistryStore, SubkeysEnumerateSortedIgnoringCaseAndValuesInCreationOrder)
{
    RegistryStore store;
    RegistryKeyPtr parent = mustCreate(store, u"\\Registry\\Machine\\SOFTWARE\\Order");
    RegistryCreateOptions options;
    RegistryKeyPtr child;
    for (const char16_t *name : {u"beta", u"Alpha", u"_under", u"GAMMA", u"0001", u"alpha2"})
        ASSERT_EQ(store.createKey(parent, name, options, child), STATUS_SUCCESS);
    // The underscore tells how case is folded. Its code lies after the capitals and before the
    // small letters, so it comes last only when names are compared in upper case; folding to lower
    // case would put it before "Alpha". "Alpha" precedes "alpha2" as the shorter of two names with
    // the same start.
    std::vector<std::u16string> expected{u"0001", u"Alpha", u"alpha2", u"beta", u"GAMMA", u"_under"};
    EXPECT_EQ(subkeyNames(store, parent), expected);
    EXPECT_EQ(subkeyNames(store, parent), expected); // stable

    // The names are given out of alphabetical order, so a sorted list would show at once. A null
    // pointer is fine here because the size is 0.
    for (const char16_t *name : {u"z", u"a", u"m"})
        ASSERT_EQ(store.setValue(parent, name, REG_NONE, nullptr, 0), STATUS_SUCCESS);
    RegistryValue value;
    std::vector<std::u16string> order;
    for (std::size_t i = 0; store.enumerateValue(parent, i, value) == STATUS_SUCCESS; ++i)
        order.push_back(value.name);
    EXPECT_EQ(order, (std::vector<std::u16string>{u"z", u"a", u"m"}));
    // Three values take indexes 0 to 2 and six subkeys 0 to 5, so 3 and 6 are the first positions
    // past the end.
    EXPECT_EQ(store.enumerateValue(parent, 3, value), STATUS_NO_MORE_ENTRIES);
    std::u16string name;
    EXPECT_EQ(store.enumerateSubkey(parent, 6, name), STATUS_NO_MORE_ENTRIES);
}

// The type is only a label kept beside the bytes: it neither pads a short REG_DWORD, nor cuts a
// long one, nor completes a string. Drivers can thus be shown malformed data.
TEST(RegistryStore, DataIsKeptExactlyAsWritten)
{
    RegistryStore store;
    RegistryKeyPtr key = mustCreate(store, u"\\Registry\\Machine\\SOFTWARE\\Exact");
    struct Case {
        const char16_t *name;
        ULONG type;
        std::vector<std::uint8_t> data;
    };
    std::vector<Case> cases{
        {u"SzWithoutNul", REG_SZ, wideBytes(u"12", false)},
        {u"OddSz", REG_SZ, {0x41, 0x00, 0x42}},
        {u"ShortDword", REG_DWORD, {1, 2}},
        {u"LongDword", REG_DWORD, {1, 2, 3, 4, 5, 6}},
        {u"Empty", REG_BINARY, {}},
        {u"Unknown", 0x12345, {9, 8, 7}},
    };
    for (const auto &c : cases)
        ASSERT_EQ(store.setValue(key, c.name, c.type, c.data), STATUS_SUCCESS);
    // Read in a second loop, after everything has been written, so that a later write disturbing
    // an earlier value would be noticed.
    for (const auto &c : cases) {
        RegistryValue value;
        ASSERT_EQ(store.queryValue(key, c.name, value), STATUS_SUCCESS);
        EXPECT_EQ(value.type, c.type);
        EXPECT_EQ(value.data, c.data) << wide::toUtf8(c.name);
    }
}

struct BadPathCase {
    const char *what;
    // Selects the base key: true resolves the path from \Registry\Machine\SOFTWARE, false passes
    // no base at all.
    bool relative;
    // A string object and not a pointer, because one case contains a NUL character at which a
    // pointer's text would end.
    std::u16string path;
    NTSTATUS expected;
};

class RegistryStoreBadPath : public ::testing::TestWithParam<BadPathCase> {};

TEST_P(RegistryStoreBadPath, CreateAndOpenFailWithoutChangingTheStore)
{
    RegistryStore store;
    const BadPathCase &c = GetParam();
    RegistryKeyPtr base;
    if (c.relative) {
        ASSERT_EQ(store.openKey(nullptr, u"\\Registry\\Machine\\SOFTWARE", base), STATUS_SUCCESS);
    }
    // The saved text stands for the whole lasting content of the store, so comparing it before and
    // after catches any key left behind by a create that failed partway.
    std::string before = store.saveText();
    RegistryKeyPtr key;
    // Default options do not ask for intermediate keys, which is what makes the "missing parent"
    // case an error.
    EXPECT_EQ(store.createKey(base, c.path, RegistryCreateOptions{}, key), c.expected);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(store.saveText(), before);
}

// A trailing separator counts as an empty last component, which is why it gives the same status as
// a doubled one. "New hive" has a valid name, yet nothing may be created directly below \Registry.
// The NUL case passes its length, 3, because the literal would otherwise stop after "a".
INSTANTIATE_TEST_SUITE_P(
    Errors, RegistryStoreBadPath,
    ::testing::Values(
        BadPathCase{"missing parent", false, u"\\Registry\\Machine\\SOFTWARE\\NoSuch\\Child",
                    STATUS_OBJECT_NAME_NOT_FOUND},
        BadPathCase{"relative without base", false, u"Registry\\Machine", STATUS_OBJECT_PATH_SYNTAX_BAD},
        BadPathCase{"absolute with base", true, u"\\Registry\\Machine", STATUS_OBJECT_PATH_SYNTAX_BAD},
        BadPathCase{"empty component", false, u"\\Registry\\Machine\\\\SOFTWARE", STATUS_OBJECT_NAME_INVALID},
        BadPathCase{"trailing separator", true, u"New\\", STATUS_OBJECT_NAME_INVALID},
        BadPathCase{"name of 256 characters", true, std::u16string(256, u'k'), STATUS_OBJECT_NAME_INVALID},
        BadPathCase{"embedded NUL", true, std::u16string(u"a\0b", 3), STATUS_OBJECT_NAME_INVALID},
        BadPathCase{"not under the root", false, u"\\Machine\\SOFTWARE", STATUS_OBJECT_NAME_NOT_FOUND},
        BadPathCase{"new hive", false, u"\\Registry\\Hive", STATUS_ACCESS_DENIED}),
    [](const auto &info) {
        // GoogleTest does not accept spaces in test names, so "missing parent" becomes
        // missing_parent. The cast is needed because isalnum is undefined for negative char
        // values.
        std::string name = info.param.what;
        for (char &ch : name)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

// Tries each limit at the last permitted value and then one past it: 255 characters for a key name
// is tested here and 256 among the bad paths, 16383 and 16384 for a value name, 512 and 513 for
// depth.
TEST(RegistryStore, NameLengthLimits)
{
    RegistryStore store;
    RegistryKeyPtr base = mustCreate(store, u"\\Registry\\Machine\\SOFTWARE\\Limits");
    RegistryKeyPtr key;
    EXPECT_EQ(store.createKey(base, std::u16string(255, u'k'), RegistryCreateOptions{}, key), STATUS_SUCCESS);
    EXPECT_EQ(store.setValue(base, std::u16string(16383, u'v'), REG_NONE, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(store.setValue(base, std::u16string(16384, u'v'), REG_NONE, nullptr, 0), STATUS_OBJECT_NAME_INVALID);
    // Four bytes are announced but no data is given. The null pointers above are accepted only
    // because their size is 0.
    EXPECT_EQ(store.setValue(base, u"v", REG_BINARY, nullptr, 4), STATUS_INVALID_PARAMETER);

    // Machine\SOFTWARE\Limits is 3 deep; 509 more reach the limit of 512.
    std::u16string chain = u"d";
    // The chain starts with one "d" and the loop adds 508 more, which gives the 509 components
    // needed.
    for (int i = 1; i < 509; ++i)
        chain += u"\\d";
    RegistryCreateOptions intermediates;
    intermediates.createIntermediateKeys = true;
    EXPECT_EQ(store.createKey(base, chain, intermediates, key), STATUS_SUCCESS);
    // The key from the line above is both the parent and the output. It is at depth 512, so a
    // child would be at 513; the name itself is short and valid, which leaves the depth as the
    // only cause.
    EXPECT_EQ(store.createKey(key, u"one-too-deep", RegistryCreateOptions{}, key), STATUS_OBJECT_NAME_INVALID);
}

TEST(RegistryStore, CreateOnlyTheLastKeyUnlessAskedForIntermediates)
{
    RegistryStore store;
    RegistryKeyPtr key;
    // Starts as true so that the false expected after the failed call must have been written by
    // it.
    bool created = true;
    EXPECT_EQ(store.createKey(nullptr, u"\\Registry\\Machine\\SOFTWARE\\A\\B", RegistryCreateOptions{}, key, &created),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_FALSE(created);
    // That this reports a newly created key also proves that the failed call above did not leave
    // "A" behind.
    EXPECT_EQ(store.createKey(nullptr, u"\\Registry\\Machine\\SOFTWARE\\A", RegistryCreateOptions{}, key, &created),
              STATUS_SUCCESS);
    EXPECT_TRUE(created);
    EXPECT_EQ(store.createKey(nullptr, u"\\Registry\\Machine\\SOFTWARE\\a", RegistryCreateOptions{}, key, &created),
              STATUS_SUCCESS);
    EXPECT_FALSE(created);
}

// A held pointer stays usable after its key is gone, but every operation through it answers
// STATUS_KEY_DELETED. That is different from STATUS_OBJECT_NAME_NOT_FOUND, which is for a path
// that leads nowhere.
TEST(RegistryStore, DeletedKeyFailsEveryOperation)
{
    RegistryStore store;
    RegistryKeyPtr parent = mustCreate(store, u"\\Registry\\Machine\\SOFTWARE\\Doomed");
    RegistryKeyPtr child = mustCreate(store, u"\\Registry\\Machine\\SOFTWARE\\Doomed\\Child");
    ASSERT_EQ(store.setValue(child, u"v", REG_DWORD, dwordBytes(7)), STATUS_SUCCESS);

    EXPECT_EQ(store.deleteKey(parent), STATUS_CANNOT_DELETE); // has a subkey
    // Removes the subkeys along with the key, where deleteKey refuses. The pointer to the child,
    // held since before, must be marked as deleted too.
    ASSERT_EQ(store.deleteKeyTree(parent), STATUS_SUCCESS);
    EXPECT_FALSE(store.keyExists(u"\\Registry\\Machine\\SOFTWARE\\Doomed"));
    EXPECT_TRUE(child->isDeleted());

    RegistryValue value;
    RegistryKeyPtr key;
    std::u16string name;
    EXPECT_EQ(store.queryValue(child, u"v", value), STATUS_KEY_DELETED);
    EXPECT_EQ(store.setValue(child, u"v", REG_DWORD, dwordBytes(1)), STATUS_KEY_DELETED);
    EXPECT_EQ(store.createKey(child, u"x", RegistryCreateOptions{}, key), STATUS_KEY_DELETED);
    EXPECT_EQ(store.enumerateSubkey(child, 0, name), STATUS_KEY_DELETED);
    EXPECT_EQ(store.deleteKey(child), STATUS_KEY_DELETED);

    RegistryKeyPtr hive;
    ASSERT_EQ(store.openKey(nullptr, u"\\Registry\\Machine", hive), STATUS_SUCCESS);
    // The tree form is used because it accepts keys with subkeys, so the refusal here is due to
    // the key being a hive. The root is protected in the same way.
    EXPECT_EQ(store.deleteKeyTree(hive), STATUS_CANNOT_DELETE);
    EXPECT_EQ(store.deleteKey(store.root()), STATUS_CANNOT_DELETE);
}

// A volatile key may not hold a lasting child, because that child would have no parent to return
// to after a save and load.
TEST(RegistryStore, VolatileKeysNeedVolatileChildrenAndAreNotSaved)
{
    RegistryStore store;
    RegistryKeyPtr base = mustCreate(store, u"\\Registry\\Machine\\SOFTWARE\\Base");
    RegistryCreateOptions options;
    options.isVolatile = true;
    RegistryKeyPtr fleeting;
    ASSERT_EQ(store.createKey(base, u"Fleeting", options, fleeting), STATUS_SUCCESS);
    RegistryKeyPtr child;
    // Default options mean a non-volatile key. The next line repeats the attempt with the volatile
    // option and succeeds, so only that flag decides.
    EXPECT_EQ(store.createKey(fleeting, u"Stable", RegistryCreateOptions{}, child), STATUS_CHILD_MUST_BE_VOLATILE);
    EXPECT_EQ(store.createKey(fleeting, u"AlsoFleeting", options, child), STATUS_SUCCESS);

    RegistryStore loaded;
    ASSERT_EQ(loaded.loadText(store.saveText()), STATUS_SUCCESS);
    EXPECT_TRUE(loaded.keyExists(u"\\Registry\\Machine\\SOFTWARE\\Base"));
    EXPECT_FALSE(loaded.keyExists(u"\\Registry\\Machine\\SOFTWARE\\Base\\Fleeting"));
}

// Fills a store with every kind of value, in forms readable and not.
void fillEveryKind(RegistryStore &store)
{
    // The assertions in this helper leave the helper alone when one fails, and the calling test
    // goes on with a partly filled store. SavedTextIsReadable looks for several of these values by
    // their exact text, so changing one here means changing it there.
    const std::u16string key = std::u16string(kServices) + u"\\tq58bus";
    ASSERT_EQ(store.writeDword(key, u"Start", 3), STATUS_SUCCESS);
    ASSERT_EQ(store.writeString(key, u"ImagePath", u"\\SystemRoot\\System32\\drivers\\tq58bus.sys", REG_EXPAND_SZ),
              STATUS_SUCCESS);
    // Quotes and backslashes in both the name and the text have to be escaped in the saved form,
    // and the two last characters lie outside ASCII.
    ASSERT_EQ(store.writeString(key, u"Quote\"And\\Slash", u"say \"hi\" \\ \u3042\u30FC"), STATUS_SUCCESS);
    ASSERT_EQ(store.writeMultiString(key, u"Ids", {u"USB\\VID_1234&PID_5678", u"USB\\Class_02"}), STATUS_SUCCESS);
    ASSERT_EQ(store.writeMultiString(key, u"NoIds", {}), STATUS_SUCCESS);
    // Text without its closing NUL is still written as readable text, with a mark that it is
    // unterminated, so loading gives back 10 bytes and not 12.
    auto unterminated = wideBytes(u"16384", false);
    ASSERT_EQ(store.writeValue(key, u"Digits", REG_SZ, unterminated.data(), unterminated.size()), STATUS_SUCCESS);
    // Three bytes cannot be split into 16-bit characters, so this value is saved as hex in spite
    // of its string type.
    const std::uint8_t odd[] = {0x31, 0x00, 0x32};
    ASSERT_EQ(store.writeValue(key, u"OddSz", REG_SZ, odd, sizeof odd), STATUS_SUCCESS);
    auto embedded = wideBytes(std::u16string(u"a\0b", 3), true);
    ASSERT_EQ(store.writeValue(key, u"EmbeddedNul", REG_SZ, embedded.data(), embedded.size()), STATUS_SUCCESS);
    // The characters are A, NUL, B, NUL, without the second NUL that normally closes such a list,
    // so writing it back from a plain list of strings would change the bytes.
    const std::uint8_t multiBad[] = {0x41, 0, 0, 0, 0x42, 0, 0, 0};
    ASSERT_EQ(store.writeValue(key, u"MultiWithEmpty", REG_MULTI_SZ, multiBad, sizeof multiBad), STATUS_SUCCESS);
    // Two bytes are too few for the number its type promises, so the length has to survive the
    // round trip as well as the content.
    const std::uint8_t shortDword[] = {0x10, 0x27};
    ASSERT_EQ(store.writeValue(key, u"ShortDword", REG_DWORD, shortDword, sizeof shortDword), STATUS_SUCCESS);
    std::uint64_t q = 0x0123456789ABCDEFull;
    ASSERT_EQ(store.writeValue(key, u"Q", REG_QWORD, &q, sizeof q), STATUS_SUCCESS);
    const std::uint8_t blob[] = {0x00, 0xFF, 0x7F, 0x80};
    ASSERT_EQ(store.writeValue(key, u"Blob", REG_BINARY, blob, sizeof blob), STATUS_SUCCESS);
    ASSERT_EQ(store.writeValue(key, u"", REG_NONE, nullptr, 0), STATUS_SUCCESS);
    ASSERT_EQ(store.writeValue(key, u"Odd type", 0x4321, blob, 2), STATUS_SUCCESS);
    // Ten characters: "tab", a tab, "here", a control character and half of a surrogate pair. The
    // last has no valid UTF-8 form of its own, so a plain conversion of the text would lose it.
    auto control = wideBytes(std::u16string(u"tab\there\x01\xD800", 10), true);
    ASSERT_EQ(store.writeValue(key, u"Control\nChars", REG_SZ, control.data(), control.size()), STATUS_SUCCESS);
    // Empty keys and user keys are kept too.
    RegistryKeyPtr k = mustCreate(store, u"\\Registry\\User\\S-1-5-21-1\\Software\\Empty Key");
    (void)k;
}

// Compares the two stores twice: by their saved text, and value by value through enumeration,
// since the text alone could hide a loss that saving makes in both.
TEST(RegistryStore, SaveAndLoadGiveBackEveryKeyAndByte)
{
    RegistryStore original;
    fillEveryKind(original);
    std::string text = original.saveText();

    RegistryStore loaded;
    // Put in before loading to show that the old contents go away; a load that merged would keep
    // it.
    loaded.writeDword(u"\\Registry\\Machine\\SOFTWARE\\Stale", u"x", 1);
    std::string error;
    ASSERT_EQ(loaded.loadText(text, &error), STATUS_SUCCESS) << error;
    EXPECT_EQ(loaded.saveText(), text);
    EXPECT_FALSE(loaded.keyExists(u"\\Registry\\Machine\\SOFTWARE\\Stale")); // replaced, not merged
    EXPECT_TRUE(loaded.keyExists(u"\\Registry\\User\\S-1-5-21-1\\Software\\Empty Key"));

    RegistryKeyPtr a, b;
    const std::u16string key = std::u16string(kServices) + u"\\tq58bus";
    ASSERT_EQ(original.openKey(nullptr, key, a), STATUS_SUCCESS);
    ASSERT_EQ(loaded.openKey(nullptr, key, b), STATUS_SUCCESS);
    // Has to be an assertion, because the loop takes its bound from the first key and uses the
    // index on both.
    ASSERT_EQ(a->valueCount(), b->valueCount());
    // Walking by index and not by name means that the creation order of the values must survive as
    // well.
    for (std::size_t i = 0; i < a->valueCount(); ++i) {
        RegistryValue va, vb;
        ASSERT_EQ(original.enumerateValue(a, i, va), STATUS_SUCCESS);
        ASSERT_EQ(loaded.enumerateValue(b, i, vb), STATUS_SUCCESS);
        EXPECT_EQ(va.name, vb.name);
        EXPECT_EQ(va.type, vb.type) << wide::toUtf8(va.name);
        EXPECT_EQ(va.data, vb.data) << wide::toUtf8(va.name);
    }
}

TEST(RegistryStore, SavedTextIsReadable)
{
    RegistryStore store;
    fillEveryKind(store);
    std::string text = store.saveText();
    // Backslashes are escaped twice here, once for C++ and once for the saved text, so four in the
    // source are two in the file and one in the name. The lines cover the forms a value can take:
    // number, text, list, marked text and hex. In the order check, the closing quote after Machine
    // keeps the search from matching one of its subkeys.
    for (const char *line :
         {"key \"\\\\Registry\\\\Machine\\\\SYSTEM\\\\CurrentControlSet\\\\Services\\\\tq58bus\"",
          "value \"Start\" REG_DWORD 0x00000003",
          "value \"ImagePath\" REG_EXPAND_SZ \"\\\\SystemRoot\\\\System32\\\\drivers\\\\tq58bus.sys\"",
          "value \"Ids\" REG_MULTI_SZ [\"USB\\\\VID_1234&PID_5678\", \"USB\\\\Class_02\"]",
          "value \"Digits\" REG_SZ \"16384\" unterminated", "value \"Blob\" REG_BINARY hex 00 ff 7f 80",
          "value \"OddSz\" REG_SZ hex 31 00 32", "value \"Q\" REG_QWORD 0x0123456789ABCDEF"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // Parents come before their children.
    EXPECT_LT(text.find("key \"\\\\Registry\\\\Machine\""), text.find("key \"\\\\Registry\\\\Machine\\\\SOFTWARE\""));
}

struct BadTextCase {
    const char *what;
    std::string text;
    const char *line;
};

class RegistryStoreBadText : public ::testing::TestWithParam<BadTextCase> {};

TEST_P(RegistryStoreBadText, LoadFailsAndLeavesTheStoreAlone)
{
    RegistryStore store;
    ASSERT_EQ(store.writeDword(u"\\Registry\\Machine\\SOFTWARE\\Keep", u"v", 5), STATUS_SUCCESS);
    RegistryKeyPtr held;
    ASSERT_EQ(store.openKey(nullptr, u"\\Registry\\Machine\\SOFTWARE\\Keep", held), STATUS_SUCCESS);
    std::string before = store.saveText();
    std::string error;
    EXPECT_EQ(store.loadText(GetParam().text, &error), STATUS_DATA_ERROR);
    EXPECT_NE(error.find(GetParam().line), std::string::npos) << error;
    EXPECT_EQ(store.saveText(), before);
    EXPECT_FALSE(held->isDeleted());
}

INSTANTIATE_TEST_SUITE_P(
    Errors, RegistryStoreBadText,
    ::testing::Values(
        BadTextCase{"empty", "", "line 1"}, BadTextCase{"no header", "key \"\\\\Registry\\\\Machine\"\n", "line 1"},
        BadTextCase{"value before key", "tq58-registry 1\n  value \"a\" REG_DWORD 0x1\n", "line 2"},
        BadTextCase{"unknown type", "tq58-registry 1\nkey \"\\\\Registry\\\\Machine\"\n value \"a\" REG_FOO 0x1\n",
                    "line 3"},
        BadTextCase{"dword too big",
                    "tq58-registry 1\nkey \"\\\\Registry\\\\Machine\"\n value \"a\" REG_DWORD 0x100000000\n", "line 3"},
        BadTextCase{"bad hex", "tq58-registry 1\nkey \"\\\\Registry\\\\Machine\"\n value \"a\" REG_BINARY hex 0g\n",
                    "line 3"},
        BadTextCase{"unclosed string", "tq58-registry 1\nkey \"\\\\Registry\\\\Machine\n", "line 2"},
        BadTextCase{"key outside the root", "tq58-registry 1\nkey \"\\\\Other\\\\Machine\"\n", "line 2"},
        BadTextCase{"key name too long",
                    "tq58-registry 1\nkey \"\\\\Registry\\\\Machine\\\\" + std::string(256, 'k') + "\"\n", "line 2"},
        BadTextCase{"garbage line", "tq58-registry 1\nhello\n", "line 2"}),
    [](const auto &info) {
        std::string name = info.param.what;
        for (char &ch : name)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

// The counterpart of the failed load: here held keys do become invalid, so a caller has to open
// its keys again after a successful load.
TEST(RegistryStore, LoadingReplacesContentsAndInvalidatesHeldKeys)
{
    RegistryStore store;
    RegistryKeyPtr held = mustCreate(store, u"\\Registry\\Machine\\SOFTWARE\\Old");
    // The comment and the blank line must be skipped. The path is given without lines for its
    // parents, which loading then has to supply.
    ASSERT_EQ(store.loadText("tq58-registry 1\n# a comment\n\nkey \"\\\\Registry\\\\Machine\\\\SOFTWARE\\\\New\"\n"
                             "  value \"n\" REG_DWORD 0x0000002A\n"),
              STATUS_SUCCESS);
    EXPECT_TRUE(held->isDeleted());
    EXPECT_FALSE(store.keyExists(u"\\Registry\\Machine\\SOFTWARE\\Old"));
    EXPECT_TRUE(store.keyExists(u"\\Registry\\User")); // the hives always exist
    RegistryValue value;
    // The file says "n" and the lookup says "N", so loaded names follow the same rules on case;
    // 0x2A is 42.
    ASSERT_EQ(store.readValue(u"\\Registry\\Machine\\SOFTWARE\\New", u"N", value), STATUS_SUCCESS);
    EXPECT_EQ(value.data, dwordBytes(42));
}

TEST(RegistryStore, SaveToFileAndLoadFromFile)
{
    // The process number keeps test programs that run at the same time from using each other's
    // file.
    auto path = std::filesystem::temp_directory_path() / ("tq58-registry-" + std::to_string(getpid()) + ".txt");
    RegistryStore original;
    fillEveryKind(original);
    ASSERT_EQ(original.saveToFile(path.string()), STATUS_SUCCESS);
    RegistryStore loaded;
    std::string error;
    // Only recorded and not asserted, so that a failed load does not skip the removal of the file
    // below.
    EXPECT_EQ(loaded.loadFromFile(path.string(), &error), STATUS_SUCCESS) << error;
    EXPECT_EQ(loaded.saveText(), original.saveText());
    std::filesystem::remove(path);
    // The file has just been removed, so loading reports a missing name, whereas a save into a
    // directory that does not exist reports denied access.
    EXPECT_EQ(loaded.loadFromFile(path.string(), &error), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(original.saveToFile((path / "no-such-dir" / "x").string()), STATUS_ACCESS_DENIED);
}

} // namespace
