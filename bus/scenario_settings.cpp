// Scenario settings: what the bus device's registry scenario makes of the
// function tree. Reading the per-scenario values (templates, disabled and
// grouped interfaces, names, per-mode children) is still to be built; until
// then every enabled top-level function gets the built-in templates of its
// kind, which is what a device without a scenario gets.
#include "bus.h"

NTSTATUS ApplyScenarioSettings(PDEVICE_OBJECT BusDevice, FunctionRecord *FirstRecord, BusExtension *Bus)
{
    if (Bus == NULL || FirstRecord == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    UNICODE_STRING scratch = {0, 0, NULL};
    NTSTATUS status = STATUS_SUCCESS;
    FunctionRecord *record = FirstRecord;
    do {
        if (!record->Disabled) {
            if (IsMcpcFunction(record) && record->PerModeRecord) {
                status = ApplyMcpcTemplates(record);
            } else {
                status = ApplyStandardTemplates(record, Bus->BusContext->PhysicalDeviceObject, 0, &scratch);
            }
        }
        record = record->NextSibling;
    } while (NT_SUCCESS(status) && record != FirstRecord);
    FreeCountedString(&scratch);
    return status;
}
