// The registry's text form as loadText reads it (a saved machine registry
// given back to a new machine). What loads must save to a text that loads
// again to the same text: a load keeps every byte it accepted. Input: the
// text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kernel/registry_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using tq58::sim::RegistryStore;
    std::string_view text(reinterpret_cast<const char *>(data), size);
    RegistryStore store;
    std::string error;
    if (!NT_SUCCESS(store.loadText(text, &error)))
        return 0;
    std::string saved = store.saveText();
    RegistryStore again;
    if (!NT_SUCCESS(again.loadText(saved, &error))) {
        std::fprintf(stderr, "saved text does not load: %s\n%s\n", error.c_str(), saved.c_str());
        std::abort();
    }
    if (again.saveText() != saved) {
        std::fprintf(stderr, "saved text changed on a second load:\n%s\n", saved.c_str());
        std::abort();
    }
    return 0;
}
