// `tq58sim uninstall`: options choose the machine and the answers; the
// command exits with the program's exit code.
#include "uninstall_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

int runCommand(std::vector<std::string> words)
{
    words.insert(words.begin(), "uninstall");
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int code = RunUninstallCommand(static_cast<int>(argv.size()), argv.data());
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    return code;
}

struct CommandCase {
    std::vector<std::string> words;
    int exitCode;
};

void PrintTo(const CommandCase &command, std::ostream *out)
{
    for (const std::string &word : command.words)
        *out << word << ' ';
}

class UninstallCommand : public ::testing::TestWithParam<CommandCase> {};

TEST_P(UninstallCommand, ExitsWithTheProgramsCode) { EXPECT_EQ(runCommand(GetParam().words), GetParam().exitCode); }

INSTANTIATE_TEST_SUITE_P(
    Options, UninstallCommand,
    ::testing::Values(CommandCase{{}, 2}, CommandCase{{"--restart", "yes"}, 2},
                      CommandCase{{"--dialog=cancel"}, 5}, CommandCase{{"--dialog", "close"}, 5},
                      CommandCase{{"-leaveserviceregistrykey", "-leave_source"}, 0},
                      // The running program's deletion still waits for the restart.
                      CommandCase{{"-leaveserviceregistrykey"}, 2}, CommandCase{{"--windows", "13", "-quiet"}, 2},
                      CommandCase{{"--windows", "18"}, 9}, CommandCase{{"--user", "standard"}, 13},
                      // An unelevated administrator gets through the checks, and the removal fails.
                      CommandCase{{"--user=filtered", "-msi_mode"}, 6}, CommandCase{{"--handset", "connected"}, 14},
                      CommandCase{{"--driver", "missing"}, 12}, CommandCase{{"--second-instance"}, 4},
                      CommandCase{{"-ensure_winvista"}, 10}, CommandCase{{"--", "--not-an-option"}, 8},
                      CommandCase{{"-before_rebooting"}, 0}, CommandCase{{"--help"}, 0},
                      // Usage errors of the command get a code the uninstaller never returns.
                      CommandCase{{"--windows", "19"}, kUsageErrorExitCode},
                      CommandCase{{"--answers", "maybe"}, kUsageErrorExitCode},
                      CommandCase{{"--bogus"}, kUsageErrorExitCode}, CommandCase{{"--windows"}, kUsageErrorExitCode}));

} // namespace

namespace {

TEST(UninstallCommandOutput, ShowsEachBoxInReadableTextWithItsAnswer)
{
    std::vector<std::string> words = {"uninstall", "--handset", "connected"};
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    testing::internal::CaptureStdout();
    EXPECT_EQ(RunUninstallCommand(static_cast<int>(argv.size()), argv.data()), 14);
    std::string output = testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find("[message box] ドライバのアンインストール"), std::string::npos) << output;
    EXPECT_NE(output.find("Orvo K5 USB Driver のアンインストールは失敗しました。 (14)\n"
                          "    携帯電話がコンピュータに接続されています。\n"
                          "    切断した後で、もう一度、アンインストールを行ってください。"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("buttons: OK, icon: error"), std::string::npos);
    EXPECT_NE(output.find("answer: OK"), std::string::npos);
    EXPECT_NE(output.find("exit code: 14"), std::string::npos);
}

} // namespace
