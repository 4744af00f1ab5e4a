// SPDX-License-Identifier: MIT
#pragma once

#include "platform/core/Exceptions.h"

#include <QString>
#include <QStringList>

#include <chrono>

namespace thsensor {

enum class Command { Read, Configure, Find };
enum class OutputFormat { Text, Csv, Json };

// What one run of th-sensor-cli is asked to do. Addresses and baud rates stay as typed: the
// frame builders and the serial link check them, with the window's words.
struct Invocation
{
    Command command = Command::Read;
    QString port;
    QString baudText = QStringLiteral("9600");
    QString addressText = QStringLiteral("1");
    int count = 1;
    bool watch = false; // poll until a signal ends it
    OutputFormat format = OutputFormat::Text;
    QString newAddressText;
    QString newBaudText;
    bool verify = false;
    bool all = false; // find: keep looking after the first sensor
    std::chrono::milliseconds allowance {50};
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
