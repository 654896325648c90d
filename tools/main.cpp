// tq58sim: boots a simulated Windows machine and shows the driver set at
// work on it. Subcommands pick a scenario; with none it runs the default one.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "simulator_options.h"

namespace {

void printUsage()
{
    std::printf(
        "usage: tq58sim [OPTIONS]               boot, plug the handset in, show the system\n"
        "       tq58sim uninstall [OPTIONS] [SWITCH...]   run TQ58Uninstall (tq58sim uninstall --help)\n"
        "\n"
        "options:\n"
        "  --seed N          seed of the scheduler's choices (default 0: fixed order)\n"
        "  --os-version N    the OsVersionCode the support drivers report (default 12)\n"
        "  --device SHAPE    the handset model: default, mcpc, whcm, audio, gaps; or klsi, the\n"
        "                    KLSI USB-serial converter, or uart, a USB-UART adapter, each with a\n"
        "                    short exchange through its loopback\n"
        "  --transfer-log    print every USB transfer\n"
        "  --sleep           with the handset plugged in, sleep (S3) and resume, printing the power IRPs\n"
        "  --bus-setting NAME=VALUE\n"
        "                    a DWORD in tq58bus's driver key before it starts; NAME may name a\n"
        "                    path below the key (Scenarios\\scenario_0\\ifc_02\\DisableIfc=1)\n"
        "  --help            this text\n");
}

} // namespace

// The word uninstall counts only as the first argument. Its handler gets argv shifted by one, so
// that word stands where a program name would and option parsing there starts at index 1 as well.
// A wrong option ends the command with code 2; otherwise the exit code is that of the scenario or
// the uninstaller.
int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "uninstall") == 0)
        return tq58::tools::runUninstallSubcommand(argc - 1, argv + 1);

    tq58::tools::SimulatorOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the word after the option and moves i onto it, so the loop does not read it again
        // as an option. In --seed 7, i goes from the position of --seed to that of 7. With no word
        // left it ends the process itself, so callers need no null check.
        auto value = [&](const char *name) -> const char * {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "tq58sim: %s needs a value\n", name);
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            printUsage();
            return 0;
        } else if (arg == "--seed") {
            // Base 0 lets the prefix choose the number system: 0x10 is 16, 010 is 8 and 10 is ten.
            options.seed = std::strtoull(value("--seed"), nullptr, 0);
        } else if (arg == "--os-version") {
            options.osVersionCode = std::atoi(value("--os-version"));
        } else if (arg == "--device") {
            std::string shape = value("--device");
            using tq58::devices::HandsetShape;
            if (shape == "default") {
                options.handsetShape = HandsetShape::Default;
            } else if (shape == "mcpc") {
                options.handsetShape = HandsetShape::Mcpc;
            } else if (shape == "whcm") {
                options.handsetShape = HandsetShape::Whcm;
            } else if (shape == "audio") {
                options.handsetShape = HandsetShape::Audio;
            } else if (shape == "gaps") {
                options.handsetShape = HandsetShape::InterfaceGaps;
            } else if (shape == "klsi") {
                // The two adapters are flags beside the handset shape, which keeps its value when
                // one of them is chosen.
                options.klsiConverter = true;
            } else if (shape == "uart") {
                options.uartAdapter = true;
            } else {
                std::fprintf(stderr, "tq58sim: unknown device %s (try --help)\n", shape.c_str());
                return 2;
            }
        } else if (arg == "--transfer-log") {
            options.transferLog = true;
        } else if (arg == "--sleep") {
            options.sleep = true;
        } else if (arg == "--bus-setting") {
            std::string setting = value("--bus-setting");
            // Only the first equals sign splits the setting, so backslashes of a path below the
            // key stay in the name.
            size_t equals = setting.find('=');
            char *end = nullptr;
            unsigned long long number =
                equals == std::string::npos ? 0 : std::strtoull(setting.c_str() + equals + 1, &end, 0);
            // The order of the tests matters: without an equals sign end is still null, and the
            // first test stops the chain before *end is read. Foo=0x10 passes with 16, while =1
            // has no name, Foo= has no digits and Foo=12x leaves text behind. A number too large
            // for strtoull comes back as its maximum, so the range test rejects it too.
            if (equals == std::string::npos || equals == 0 || end == setting.c_str() + equals + 1 || *end != '\0' ||
                number > 0xFFFFFFFFull) {
                std::fprintf(stderr, "tq58sim: --bus-setting wants NAME=VALUE with a 32-bit number, not %s\n",
                             setting.c_str());
                return 2;
            }
            // The range test above makes this narrowing lossless. Settings are kept in the order
            // given, and a repeated name is stored again.
            options.busSettings.emplace_back(setting.substr(0, equals), static_cast<uint32_t>(number));
        } else {
            std::fprintf(stderr, "tq58sim: unknown option %s (try --help)\n", arg.c_str());
            return 2;
        }
    }
    return tq58::tools::runDefaultScenario(options);
}
