// SPDX-License-Identifier: MIT
#pragma once

#include "protocol/Reply.h"

#include <QByteArray>
#include <QMetaType>
#include <QString>

#include <chrono>
#include <optional>

namespace thsensor {

enum class RequestKind {
    Read, // function 3: the reading
    Configuration, // function 6: a new address and baud rate
};

// How a request ended: the one word for it that the cycle, the traffic log and the command line
// share. A burst's own faults are its verdict's (ReplyCheck), not a second list here.
enum class Ending {
    Answered, // the burst was the answer ("Success!")
    Rejected, // a burst came, but not the answer: the verdict says why ("Failure！")
    NoReply, // the reply timer ran out ("Failure！")
    WentNowhere, // the port was closed when it was written ("Failure！")
    PortLost, // the port died while the answer was awaited ("Failure！")
    Stopped, // polling stopped before the reply: no verdict
};
inline constexpr int EndingCount = int(Ending::Stopped) + 1;

// How a burst that was judged ends its request.
inline Ending endingOf(const ReplyVerdict &verdict)
{
    return verdict.isAnswer() ? Ending::Answered : Ending::Rejected;
}

// One value for the end of one request: what was asked, how it ended and with what evidence,
// and this run's counts after it. Whoever shows it turns it into words.
struct RequestOutcome
{
    // The request's number in this run, as requestSent gave it: whoever hears of a request
    // matches its outcomes by it. A request may end more than once (a late answer).
    int sequence = 0;
    // A burst for a request whose wait had ended already: it changes how that request counts.
    bool late = false;
    RequestKind kind = RequestKind::Read;
    QByteArray request; // as it went out
    QByteArray burst; // what ended it, when a burst did
    Ending ending = Ending::NoReply;
    ReplyVerdict verdict; // Answered and Rejected
    // From the request's last byte on the line to the burst's last byte; without a burst,
    // from the write to the end of the wait.
    std::chrono::milliseconds roundTrip {0};
    std::chrono::milliseconds replyTimeout {0};
    // NoReply: bytes that came while the wait ran and were still coming at its end, so that
    // no silence closed them into a burst (a flood), 0 when the line was quiet.
    qsizetype bytesMeanwhile = 0;
    // NoReply: the line never fell silent for the request to go, so it was not sent.
    bool heldBack = false;
    int sent = 0; // requests this run
    int failed = 0; // of them, those whose last word was a failure

    // Whether it ends the request that went out as `sentSequence`: the one way an outcome is
    // matched to its request, whatever order the signals came in.
    bool isOf(int sentSequence) const { return sequence == sentSequence; }
    bool succeeded() const { return ending == Ending::Answered; }
    // A burst ended it, whatever the burst was: its verdict and round trip tell.
    bool endedByBurst() const { return ending == Ending::Answered || ending == Ending::Rejected; }
    bool failedNow() const { return ending != Ending::Answered && ending != Ending::Stopped; }
    // The reading, when a read was answered.
    std::optional<Reading> reading() const
    {
        if (kind == RequestKind::Read && ending == Ending::Answered)
            return verdict.reading;
        return std::nullopt;
    }
};

// Why a request ended as it did, in a few words, for every place that shows it: "round trip
// 218 ms", "no reply within 500 ms", "wrong CRC: received AA DD, computed AA 87".
QString describeEnding(const RequestOutcome &outcome);

// "1 of 2 requests failed".
QString describeCounts(int failed, int sent);

} // namespace thsensor

Q_DECLARE_METATYPE(thsensor::RequestOutcome)
