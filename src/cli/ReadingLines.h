// SPDX-License-Identifier: MIT
#pragma once

#include "cli/Invocation.h"
#include "comm/RequestOutcome.h"
#include "comm/SensorSearch.h"

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <optional>

namespace thsensor {

// One line of output per request, for programs to read: numbers always with a full stop and
// one decimal, whatever the region, the time in UTC; every format with the same fields under
// the same names.
struct ReadingLine
{
    QDateTime sentAt; // UTC, when the request went to the port
    std::uint8_t address = 0;
    RequestOutcome outcome;
};

// What a line heard from another master adds: the registers of a read of others than the
// sensor's two, and the sensor's among them when they were.
struct HeardRegisters
{
    std::uint16_t first = 0;
    std::uint16_t count = 0;
    bool others = false; // not the sensor's two: named on the line
    std::optional<Reading> reading;
};

// The CSV header of what is heard: a reading's, and the registers' column.
QString heardHeader(OutputFormat format);

// "answered", "rejected", "no-reply", "went-nowhere", "port-lost", "stopped".
QString endingName(Ending ending);

// The CSV header, or nothing for the formats that have none.
QString readingHeader(OutputFormat format);
QString readingLine(OutputFormat format, const ReadingLine &line,
                    const HeardRegisters *heard = nullptr);

// What a search found, one line a device: the CSV header, and its line in each format.
QString searchHeader(OutputFormat format);
QString searchLine(OutputFormat format, const SearchHit &hit);

// "1 request, 0 failed", "120 requests, 2 failed".
QString requestSummary(int requests, int failed);

} // namespace thsensor
