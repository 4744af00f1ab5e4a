// SPDX-License-Identifier: MIT
#include "platform/serial/Rfc2217.h"

namespace thsensor::rfc2217 {

namespace {

// A subnegotiation longer than any COM-PORT-OPTION answer is a server gone wrong; what
// follows is taken as data again rather than kept without bound.
constexpr qsizetype MaxSubnegotiation = 256;

} // namespace

// Works byte by byte, so a 0xFF is doubled wherever it stands: 01 FF 02 becomes 01 FF FF 02. The
// reserve leaves room for four doublings; more only make the array grow.
QByteArray escaped(QByteArrayView data)
{
    QByteArray out;
    out.reserve(data.size() + 4);
    for (const char c : data) {
        out.append(c);
        if (std::uint8_t(c) == Iac)
            out.append(c);
    }
    return out;
}

QByteArray negotiation(std::uint8_t command, std::uint8_t option)
{
    const char bytes[] = {char(Iac), char(command), char(option)};
    // The length is given because the array has no terminating zero and OptionBinary is itself a
    // zero byte.
    return QByteArray(bytes, 3);
}

QByteArray comPortCommand(std::uint8_t command, QByteArrayView value)
{
    const char head[] = {char(Iac), char(Sb), char(OptionComPort), char(command)};
    QByteArray out(head, 4);
    // Only the value is escaped: the IAC bytes that frame it must stay single to be read as
    // commands.
    out += escaped(value);
    out += char(Iac);
    out += char(Se);
    return out;
}

QByteArray setBaudRate(std::uint32_t baudRate)
{
    // Most significant byte first, whatever the host's byte order: 9600 goes out as 00 00 25 80.
    const char value[]
        = {char(baudRate >> 24), char(baudRate >> 16), char(baudRate >> 8), char(baudRate)};
    return comPortCommand(SetBaudRate, QByteArrayView(value, 4));
}

QByteArray opening(std::uint32_t baudRate)
{
    const auto one = [](std::uint8_t command, std::uint8_t value) {
        const char byte = char(value);
        return comPortCommand(command, QByteArrayView(&byte, 1));
    };
    // COM-PORT-OPTION is offered ahead of the settings that depend on it, and no answer is awaited
    // in between. SetControl carries one value at a time, hence three of them.
    return negotiation(Will, OptionBinary) + negotiation(Do, OptionBinary)
        + negotiation(Will, OptionComPort) + setBaudRate(baudRate) + one(SetDataSize, 8)
        + one(SetParity, ParityNone) + one(SetStopSize, StopSizeOne)
        + one(SetControl, ControlNoFlow) + one(SetControl, ControlDtrOff)
        + one(SetControl, ControlRtsOff);
}

// The state outlives the call, so a piece may end anywhere, even between an IAC and its command.
// Data and commands come back apart, without their order relative to each other.
Decoder::Result Decoder::feed(QByteArrayView bytes)
{
    Result result;
    for (const char c : bytes) {
        const std::uint8_t b = std::uint8_t(c);
        switch (m_state) {
        case State::Data:
            if (b == Iac)
                m_state = State::Iac;
            else
                result.data.append(c);
            break;
        case State::Iac:
            if (b == Iac) {
                result.data.append(c);
                m_state = State::Data;
            } else if (b >= Will || b == Sb) {
                m_command = b;
                m_state = State::Option;
            } else {
                m_state = State::Data; // NOP, GA and the like carry nothing here
            }
            break;
        case State::Option:
            if (m_command == Sb) {
                // The option byte goes first, so m_sub is never empty when SubIac reads it at
                // index 0.
                m_sub = QByteArray(1, c);
                m_state = State::Sub;
            } else {
                result.commands.push_back({m_command, b, {}});
                m_state = State::Data;
            }
            break;
        case State::Sub:
            if (b == Iac)
                m_state = State::SubIac;
            else if (m_sub.size() < MaxSubnegotiation)
                m_sub.append(c);
            else {
                // Over the limit, what was gathered is not reported, and the next SB overwrites
                // it.
                m_state = State::Data;
                result.data.append(c);
            }
            break;
        case State::SubIac:
            if (b == Iac) {
                m_sub.append(c);
                m_state = State::Sub;
            } else {
                // SE ends it; anything else is a broken server's, and ends it too.
                result.commands.push_back({Sb, std::uint8_t(m_sub.at(0)), m_sub.mid(1)});
                m_sub.clear();
                m_state = State::Data;
            }
            break;
        }
    }
    return result;
}

std::uint32_t baudRateOf(const QByteArray &value)
{
    // The command byte is still in front of the rate: 101, then 00 00 25 80, gives 9600.
    if (value.size() != 5 || std::uint8_t(value.at(0)) != SetBaudRate + ServerOffset)
        return 0;
    std::uint32_t rate = 0;
    for (int i = 1; i < 5; ++i)
        rate = (rate << 8) | std::uint8_t(value.at(i));
    return rate;
}

} // namespace thsensor::rfc2217
