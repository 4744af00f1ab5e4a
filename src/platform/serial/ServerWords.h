// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QByteArrayView>

namespace thsensor {

// A serial device server speaks before the line does when it turns a client away (ser2net:
// "Port already in use\r\n", then it closes), and a wrong port answers in its own protocol
// ("HTTP/1.1 400 Bad Request\r\n"). What a connection receives first is judged here: a line
// of text is the server's words, anything else the line's data. Nothing here touches a socket.
struct FirstBytes
{
    enum class Verdict {
        Undecided, // text so far, no line break yet: more may make it words
        Words, // a whole line of text, and no frame
        Data, // the line's own bytes: a frame, or anything that is no text
    };
    Verdict verdict = Verdict::Undecided;
    QByteArray words; // the line without its break, as received
};

// A held line that grows past this without a break is taken as data.
constexpr qsizetype LongestServerLine = 1024;

// `bytes` are all a connection has received so far; `closed` when the server has closed it
// after them. `isFrame` tells a frame with a right CRC, which is never words; none: no line
// is taken for a frame.
FirstBytes judgeFirstBytes(QByteArrayView bytes, bool closed,
                           bool (*isFrame)(QByteArrayView) = nullptr);

} // namespace thsensor
