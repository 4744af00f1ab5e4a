// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QByteArrayView>

namespace thsensor {

// A translation between the serial frames the program speaks and what a network line carries
// instead (a Modbus TCP gateway's frames). The layer that knows the frames installs it; the
// line only hands its bytes through it, so everything above sees a serial line.
class LineFraming
{
public:
    virtual ~LineFraming() = default;
    // What goes on the line for one serial frame written.
    virtual QByteArray toLine(QByteArrayView serialFrame) = 0;
    // The serial bytes that the line's bytes received so far make; what does not make a whole
    // frame yet is kept for the next call.
    virtual QByteArray fromLine(QByteArrayView received) = 0;
    // The connection was opened again or closed: nothing kept belongs to what comes next.
    virtual void reset() = 0;
};

} // namespace thsensor
