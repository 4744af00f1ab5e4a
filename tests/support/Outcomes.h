// SPDX-License-Identifier: MIT
#pragma once

#include "comm/RequestOutcome.h"
#include "support/Fixtures.h"

#include <chrono>

// The cycle's outcome for a burst answering a read of address 1, judged as the cycle judges it.
inline thsensor::RequestOutcome readOutcome(const QByteArray &burst, qint64 roundTripMs = 0,
                                            int sequence = 1)
{
    using namespace std::chrono_literals;
    thsensor::RequestOutcome o;
    o.sequence = sequence;
    o.request = ReadRequest1;
    o.burst = burst;
    o.verdict = thsensor::judgeReadReply(burst, ReadRequest1);
    o.ending = thsensor::endingOf(o.verdict);
    o.roundTrip = std::chrono::milliseconds(roundTripMs);
    o.replyTimeout = 500ms;
    return o;
}
