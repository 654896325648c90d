// INF text through the reader the PnP manager and SetupAPI share: parsing,
// then every query an installation makes (the models for each platform, a
// match for the handset's IDs, the install and service sections, strings and
// version values). Input: the bytes of an INF file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/inf_file.h"

namespace {

using namespace tq58;

const std::vector<std::string> kHardwareIds = {"USB\\VID_1B3C&PID_0A25&REV_0100", "USB\\VID_1B3C&PID_0A25",
                                               "TQ58BUS\\MODEM"};
const std::vector<std::string> kCompatibleIds = {"USB\\Class_02&SubClass_02&Prot_01", "USB\\Class_02",
                                                 "USB\\COMPOSITE"};
const inf::InfTarget kTargets[] = {{"amd64", 10, 0}, {"x86", 5, 1}, {"amd64", 6, 1}};

void query(const inf::InfFile &file)
{
    file.isWin4Style();
    for (const char *key : {"Signature", "Class", "ClassGuid", "Provider", "DriverVer", "CatalogFile"}) {
        file.versionValue(key);
        file.versionValue(key, 2);
    }
    for (const inf::InfSection &section : file.sections()) {
        for (const inf::InfLine &line : section.lines) {
            for (size_t i = 0; i <= line.fieldCount() + 1; ++i)
                line.field(i);
            if (line.hasKey)
                file.stringValue(line.key);
        }
    }
    for (const inf::InfTarget &target : kTargets) {
        if (const inf::InfSection *manufacturers = file.section("Manufacturer")) {
            for (const inf::InfLine &line : manufacturers->lines)
                file.modelsSectionFor(line, target);
        }
        for (const inf::InfModel &model : file.models(target)) {
            std::string install = file.actualInstallSection(model.installSection, target);
            if (!install.empty()) {
                file.findLine(install, "AddReg");
                file.findLine(install, "CopyFiles");
                file.section(install + ".Services");
                file.findLine(install + ".Services", "AddService");
            }
        }
        file.findModel(kHardwareIds, kCompatibleIds, target);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    inf::InfError error;
    std::string_view text(reinterpret_cast<const char *>(data), size);
    if (auto file = inf::InfFile::parse(text, &error)) {
        query(*file);
    } else if (error.kind == inf::InfErrorKind::None) {
        std::abort(); // a refusal always says why
    }
    return 0;
}
