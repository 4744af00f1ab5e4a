// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <vector>

// Telnet with the COM-PORT-OPTION (RFC 2217), as bytes: what a client sends to set a serial
// device server's line, and a decoder that takes the server's stream apart into the line's
// data and the server's telnet commands. Nothing here touches a socket.
namespace thsensor::rfc2217 {

enum : std::uint8_t {
    Se = 240,
    Sb = 250,
    Will = 251,
    Wont = 252,
    Do = 253,
    Dont = 254,
    Iac = 255,
};
enum : std::uint8_t { OptionBinary = 0, OptionSuppressGoAhead = 3, OptionComPort = 44 };
// Client to server; the server answers each with the same command plus ServerOffset.
enum : std::uint8_t {
    SetBaudRate = 1,
    SetDataSize = 2,
    SetParity = 3,
    SetStopSize = 4,
    SetControl = 5,
    ServerOffset = 100,
};
enum : std::uint8_t { ParityNone = 1, StopSizeOne = 1 };
enum : std::uint8_t { ControlNoFlow = 1, ControlDtrOff = 9, ControlRtsOff = 12 };

// Line data with each 0xFF doubled, as telnet carries it.
QByteArray escaped(QByteArrayView data);

// IAC command option, e.g. IAC WILL COM-PORT-OPTION.
QByteArray negotiation(std::uint8_t command, std::uint8_t option);
// IAC SB COM-PORT-OPTION command value IAC SE, the value escaped.
QByteArray comPortCommand(std::uint8_t command, QByteArrayView value);
QByteArray setBaudRate(std::uint32_t baudRate);
// What a client opens with: binary both ways, COM-PORT-OPTION offered, and the line set to
// `baudRate` 8N1 with no flow control and DTR and RTS off.
QByteArray opening(std::uint32_t baudRate);

struct Command
{
    std::uint8_t command = 0; // Will, Wont, Do, Dont or Sb
    std::uint8_t option = 0;
    QByteArray value; // of a subnegotiation, unescaped, without the option byte
    bool operator==(const Command &other) const
    {
        return command == other.command && option == other.option && value == other.value;
    }
};

// Takes the server's stream in pieces as they come; a command split across pieces is kept
// until its end arrives.
class Decoder
{
public:
    struct Result
    {
        QByteArray data;
        std::vector<Command> commands;
    };
    Result feed(QByteArrayView bytes);

private:
    enum class State { Data, Iac, Option, Sub, SubIac };
    State m_state = State::Data;
    std::uint8_t m_command = 0;
    QByteArray m_sub;
};

// The 4-byte value of a SET-BAUDRATE answer, or 0 when it is no such value.
std::uint32_t baudRateOf(const QByteArray &value);

} // namespace thsensor::rfc2217
