// The modem's AT command interpreter on its data pipes.
#include <algorithm>
#include <cctype>

#include "handset/handset_device.h"

namespace tq58::devices {

namespace {

using Bytes = std::vector<uint8_t>;

std::string upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

Bytes bytesOf(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

} // namespace

// Each command line ends with a carriage return (line feeds are ignored). The
// echo is what the transfer carried, sent before the answers to its lines,
// or with the first of them when echo and answer share a transfer. An
// overlong line is cut rather than kept growing.
void HandsetDevice::answerAt(std::span<const uint8_t> data)
{
    constexpr std::size_t kMaxLine = 512;
    const HandsetAtOptions &at = options_.at;
    Bytes echo;
    if (atEcho_)
        echo.assign(data.begin(), data.end());
    std::vector<Bytes> messages;
    for (uint8_t byte : data) {
        if (byte == '\n')
            continue;
        if (byte != '\r') {
            if (atLine_.size() < kMaxLine)
                atLine_ += static_cast<char>(byte);
            continue;
        }
        std::string line;
        line.swap(atLine_);
        if (line.empty())
            continue;
        atCommands_.push_back(line);
        const std::string command = upper(line);
        auto own = std::find_if(at.answers.begin(), at.answers.end(),
                                [&](const auto &entry) { return upper(entry.first) == command; });
        std::string answer;
        if (own != at.answers.end()) {
            answer = own->second;
        } else if (command.rfind("AT", 0) == 0) {
            if (command == "ATE" || command == "ATE0")
                atEcho_ = false;
            if (command == "ATE1")
                atEcho_ = true;
            answer = "\r\nOK\r\n";
        } else {
            answer = "\r\nERROR\r\n";
        }
        const std::size_t piece = at.answerPiece ? at.answerPiece : std::max<std::size_t>(answer.size(), 1);
        for (std::size_t from = 0; from < answer.size(); from += piece)
            messages.push_back(bytesOf(answer.substr(from, piece)));
    }
    if (!echo.empty()) {
        if (at.echoWithAnswer && !messages.empty())
            messages.front().insert(messages.front().begin(), echo.begin(), echo.end());
        else
            messages.insert(messages.begin(), std::move(echo));
    }
    for (Bytes &message : messages)
        pushModemData(std::move(message));
}

} // namespace tq58::devices
