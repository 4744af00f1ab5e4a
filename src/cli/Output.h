// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QObject>

#include <memory>

class QSocketNotifier;

namespace thsensor {

// Standard output that cannot hold the program up: what is written is queued and written out
// by a thread of its own, so that a reader who stops reading delays the output, never the
// program's end. A write that fails (the reader gone, the disc full, the descriptor closed)
// ends the output: nothing more is written, and `failed` says why, once. A pipe's reader that
// goes is noticed at once, not at the next write, which may be a long search away.
class Output : public QObject
{
    Q_OBJECT

public:
    // `closed`: the descriptor was closed when the program started (and is /dev/null now):
    // what would go there is lost, as a write to a closed descriptor fails.
    explicit Output(int fd, bool closed = false, QObject *parent = nullptr);
    ~Output() override; // leaves a write still waiting for its reader to the program's exit

    void write(const QByteArray &bytes);
    // Everything written is out, or the output failed.
    bool isDone() const;
    int error() const; // errno of the write that failed; 0 while none did

signals:
    void failed(int errorNumber);
    void done(); // everything written is out, after a write

private:
    void checkReader();

    struct Queue;
    std::shared_ptr<Queue> m_queue;
    int m_fd;
    QSocketNotifier *m_readerGone = nullptr;
    bool m_toldClosed = false;
};

} // namespace thsensor
