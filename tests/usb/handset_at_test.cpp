// The modem's AT command interpreter through the simulated host controller:
// echo on and off, echo and answer in one transfer, answers split over
// transfers or longer than the host's 1024-byte answer buffer.
#include "handset_host_fixture.h"

namespace tq58::test {
namespace {

using devices::HandsetAtOptions;

// What the host writes, and the IN transfers it then reads.
struct Exchange {
    // One bulk OUT transfer. It need not hold a whole command: CommandOverTwoTransfers sends "A"
    // and then "T\r", and the answer follows the second.
    std::string written;
    // Compared whole and in order, so the place where the device cuts its text counts as much as
    // the text. An empty list means that nothing may come back.
    std::vector<std::string> transfers;
};

// The exchanges run in order on one plugged-in handset, so state left by one, such as the echo
// after ATE0, carries over to the next.
struct AtCase {
    const char *name;
    HandsetAtOptions at;
    std::vector<Exchange> exchanges;
};

// 2 + 1100 + 6 = 1108 bytes, past the 1024 of the host's answer buffer. The fixture reads with
// 4096-byte transfers, so the test still expects it in one piece.
const std::string kLongAnswer = "\r\n" + std::string(1100, 'i') + "\r\nOK\r\n";

class HandsetAt : public HandsetHostTest, public ::testing::WithParamInterface<AtCase> {};

TEST_P(HandsetAt, AnswersAsConfigured)
{
    HandsetOptions options;
    options.at = GetParam().at;
    plug(options);
    for (const Exchange &exchange : GetParam().exchanges) {
        SCOPED_TRACE(exchange.written);
        ASSERT_EQ(write(handset().layout().modemDataOut, exchange.written), STATUS_SUCCESS);
        std::vector<std::vector<uint8_t>> transfers;
        // Reads until the pipe gives nothing more, so a late or surplus transfer is charged to
        // this exchange and not to the next one.
        modemText(&transfers);
        std::vector<std::string> texts;
        for (const auto &t : transfers)
            texts.emplace_back(t.begin(), t.end());
        EXPECT_EQ(texts, exchange.transfers);
    }
}

// With answerPiece 3 the six bytes of the OK answer arrive as "\r\nO" and "K\r\n". With piece 1
// and echoWithAnswer, the echo "AT\r" shares a transfer with the first answer byte and the other
// five follow singly. Answer keys match commands in either case.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandsetAt,
    ::testing::Values(
        AtCase{"Default", {}, {{"AT\r", {"\r\nOK\r\n"}}, {"at\r", {"\r\nOK\r\n"}}, {"hello\r", {"\r\nERROR\r\n"}}}},
        AtCase{"LinesInOneTransfer", {}, {{"AT\rATI\r", {"\r\nOK\r\n", "\r\nOK\r\n"}}, {"\r\n\r", {}}}},
        AtCase{"CommandOverTwoTransfers", {.echo = true}, {{"A", {"A"}}, {"T\r", {"T\r", "\r\nOK\r\n"}}}},
        AtCase{"Echo", {.echo = true}, {{"AT\r", {"AT\r", "\r\nOK\r\n"}}}},
        AtCase{"EchoWithAnswer", {.echo = true, .echoWithAnswer = true}, {{"AT\r", {"AT\r\r\nOK\r\n"}}}},
        // ATE0 is echoed itself, then the echo stops; ATE1 starts it again.
        AtCase{"EchoOffAndOn",
               {.echo = true},
               {{"ATE0\r", {"ATE0\r", "\r\nOK\r\n"}},
                {"AT\r", {"\r\nOK\r\n"}},
                {"ATE1\r", {"\r\nOK\r\n"}},
                {"AT\r", {"AT\r", "\r\nOK\r\n"}}}},
        AtCase{"AnswerSplit", {.answerPiece = 3}, {{"AT\r", {"\r\nO", "K\r\n"}}}},
        AtCase{"AnswerSplitWithEcho",
               {.echo = true, .echoWithAnswer = true, .answerPiece = 1},
               {{"AT\r", {"AT\r\r", "\n", "O", "K", "\r", "\n"}}}},
        AtCase{"OwnAnswers",
               {.answers = {{"ATI", "0\r\nERROR\r\n"}, {"at+silent", ""}, {"ATL", kLongAnswer}}},
               {{"ati\r", {"0\r\nERROR\r\n"}}, {"AT+SILENT\r", {}}, {"ATL\r", {kLongAnswer}}}}),
    [](const auto &info) { return std::string(info.param.name); });

class HandsetAtModes : public HandsetHostTest {};

TEST_F(HandsetAtModes, WithoutTheInterpreterTheModemLoopsBack)
{
    HandsetOptions options;
    options.answerAtCommands = false;
    plug(options);
    ASSERT_EQ(write(handset().layout().modemDataOut, std::string("AT\r")), STATUS_SUCCESS);
    EXPECT_EQ(modemText(), "AT\r");
    // Looped-back bytes must not be recorded as commands either.
    EXPECT_TRUE(handset().atCommands().empty());
}

TEST_F(HandsetAtModes, AnswersChangeWhilePluggedIn)
{
    plug();
    const uint8_t out = handset().layout().modemDataOut;
    ASSERT_EQ(write(out, std::string("ATI\r")), STATUS_SUCCESS);
    EXPECT_EQ(modemText(), "\r\nOK\r\n");
    // Options are changed on the live device; the next command already gets the new answer.
    handset().atOptions().answers = {{"ATI", "\r\nK5\r\n\r\nOK\r\n"}};
    handset().atOptions().echoWithAnswer = true;
    handset().atOptions().echo = true; // the power-up echo: no effect until a reset
    ASSERT_EQ(write(out, std::string("ATI\r")), STATUS_SUCCESS);
    EXPECT_EQ(modemText(), "\r\nK5\r\n\r\nOK\r\n");
    // The reset copies the power-up echo into the current one, which atEcho() reports.
    handset().busReset();
    EXPECT_TRUE(handset().atEcho());
}

TEST_F(HandsetAtModes, EchoStartsAgainAfterABusReset)
{
    HandsetOptions options;
    options.at.echo = true;
    plug(options);
    // ATE0 changes the current echo and leaves options.at.echo alone, so the reset has a value to
    // go back to.
    ASSERT_EQ(write(handset().layout().modemDataOut, std::string("ATE0\r")), STATUS_SUCCESS);
    EXPECT_FALSE(handset().atEcho());
    handset().busReset();
    EXPECT_TRUE(handset().atEcho());
}

} // namespace
} // namespace tq58::test
