// SPDX-License-Identifier: MIT
#pragma once

#include "platform/core/Exceptions.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>

namespace thsensor {

enum class Command { Read, Configure, Find, Listen };
enum class OutputFormat { Text, Csv, Json };

// What one run of th-sensor-cli is asked to do, every value checked before anything is sent:
// addresses a master can reach (1-247), the sensor's own baud rates.
struct Invocation
{
    static constexpr int FirstAddress = 1; // 0 is the broadcast address no sensor answers
    static constexpr int LastAddress = 247; // 248-255 are reserved

    Command command = Command::Read;
    QString port;
    QString baudText = QStringLiteral("9600");
    QString addressText = QStringLiteral("1"); // configure: the address the sensor has now
    QList<std::uint8_t> addresses {1}; // read: polled in turn; listen: those kept, all if none
    bool autoBaud = false; // listen: the bus's rate is to be found
    int count = 1; // requests to each address
    bool watch = false; // poll until a signal ends it
    OutputFormat format = OutputFormat::Text;
    QString newAddressText;
    QString newBaudText;
    bool verify = false;
    bool all = false; // find: keep looking after the first sensor
    std::chrono::milliseconds allowance {50};
    std::chrono::milliseconds timeout {500}; // the wait for the reply's first byte
    std::chrono::milliseconds byteTimeout {50}; // the silence that ends a reply short of it
    std::chrono::milliseconds interval {1000}; // read: from one round of requests to the next
    std::chrono::milliseconds connectTimeout {3000}; // for tcp:// and rfc2217:// ports
};

// The command line is not one this program takes; the message says what is wrong with it.
class UsageError : public Exception
{
public:
    using Exception::Exception;
};

// What the arguments ask: a command to run, or a text to print to standard output and leave
// (--help, --version).
struct ParsedCommandLine
{
    Invocation invocation;
    QString printAndLeave;
};

// Throws UsageError.
ParsedCommandLine parseCommandLine(const QStringList &arguments);

} // namespace thsensor
