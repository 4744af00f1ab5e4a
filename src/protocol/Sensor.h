// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace thsensor {

// What this sensor is, said once: the holding registers one read asks for and how each is
// read, and the baud rates it can be moved to. The request's register count, the answer's
// length and the reading's values all follow from these tables.

enum class Decoding {
    SignedTenths, // above 32768 counts down from 65536: FF FF is -0.1; 80 00 is 3276.8
    Tenths,
};

struct RegisterRow
{
    std::uint16_t address;
    Decoding decoding;
    const char *name; // for people and programs that read the values: "temperature"
    const char16_t *unit; // as the program's texts write it: "°C"
    const char16_t *displayName; // for a person, capitalised: "Temperature"
};

// In the order they come back. They must be consecutive: one request reads them all.
constexpr std::array<RegisterRow, 2> ReadRegisters = {{
    {0, Decoding::SignedTenths, "temperature", u"°C", u"Temperature"},
    {1, Decoding::Tenths, "humidity", u"%RH", u"Humidity"},
}};

// Where each value sits in a reading.
enum RegisterIndex : std::size_t { Temperature, Humidity, RegisterIndexCount };
static_assert(RegisterIndexCount == ReadRegisters.size(),
              "every row of the register table has its index, and every index its row");

// The sensor's own two values are told apart by their units; where more are shown, each is
// named by its row.
constexpr bool ValuesNamed = ReadRegisters.size() > 2;

constexpr std::uint16_t FirstRegister = ReadRegisters.front().address;
constexpr std::uint16_t RegisterCount = std::uint16_t(ReadRegisters.size());

constexpr bool registersAreConsecutive()
{
    for (std::size_t i = 1; i < ReadRegisters.size(); ++i) {
        if (ReadRegisters[i].address != ReadRegisters[i - 1].address + 1)
            return false;
    }
    return true;
}
static_assert(registersAreConsecutive(), "one read request asks for one run of registers");

// Address, function, byte count, two bytes a register, CRC: what libmodbus derives as well.
constexpr std::uint8_t ReadByteCount = std::uint8_t(2 * RegisterCount);
constexpr std::size_t ReadReplyLength = 3 + ReadByteCount + 2;
constexpr std::size_t ExceptionReplyLength = 5; // address, function | 0x80, code, CRC

struct BaudRow
{
    std::int32_t rate;
    std::uint8_t code; // what the configuration frame carries
};

constexpr std::array<BaudRow, 5> SensorBaudRates = {{
    {1200, 3},
    {2400, 4},
    {4800, 5},
    {9600, 6},
    {19200, 7},
}};
constexpr std::int32_t FactoryBaudRate = 9600;
constexpr std::uint8_t FactoryAddress = 1;

// "1200" ... "19200", for lists a person picks from.
QStringList sensorBaudTexts();

// The sensor's code for a baud text ("1200" -> 3 ... "19200" -> 7); exact match only.
std::optional<std::uint8_t> BaudCode(const QString &baudText);
// The rate a code moves the sensor to, if it is one of the list.
std::optional<std::int32_t> baudOfCode(std::uint8_t code);

} // namespace thsensor
