// SPDX-License-Identifier: MIT
#include "comm/RequestOutcome.h"

#include "protocol/Words.h"

namespace thsensor {

// Words the end of a request for people: describeEnding() picks a phrase by the ending, leaving a
// rejected burst to describeVerdict(), and describeCounts() words a run's tally; both work from
// their arguments alone.
QString describeEnding(const RequestOutcome &outcome)
{
    switch (outcome.ending) {
    case Ending::Answered: {
        QString text = QStringLiteral("round trip %1 ms").arg(outcome.roundTrip.count());
        // A read whose verdict has no extra gives the time alone; otherwise the verdict's words go
        // first, then a comma and the round trip.
        if (outcome.verdict.extra > 0 || outcome.kind == RequestKind::Configuration)
            text = describeVerdict(outcome.verdict) + QStringLiteral(", ") + text;
        return text;
    }
    case Ending::Rejected: return describeVerdict(outcome.verdict);
    case Ending::NoReply:
        // Checked before the byte count, since a held-back outcome may carry bytes too and the
        // next wording would hide that the request was not sent.
        if (outcome.heldBack)
            return QStringLiteral("the line never fell silent: %1 came within %2 ms, "
                                  "and the request was not sent")
                .arg(plural(outcome.bytesMeanwhile, "byte", "bytes"),
                     QString::number(outcome.replyTimeout.count()));
        if (outcome.bytesMeanwhile > 0)
            return QStringLiteral("the line never fell silent: %1 came within %2 ms, "
                                  "and no pause closed a reply")
                .arg(plural(outcome.bytesMeanwhile, "byte", "bytes"))
                .arg(outcome.replyTimeout.count());
        return QStringLiteral("no reply within %1 ms").arg(outcome.replyTimeout.count());
    case Ending::WentNowhere: return QStringLiteral("the request went nowhere: the port is closed");
    case Ending::PortLost: return QStringLiteral("the port was lost before the reply");
    case Ending::Stopped: return QStringLiteral("stopped before the reply");
    }
    // Each Ending returns inside the switch, so only a value outside the enum gets here.
    return QString();
}

QString describeCounts(int failed, int sent)
{
    return QStringLiteral("%1 of %2 failed").arg(failed).arg(plural(sent, "request", "requests"));
}

} // namespace thsensor
