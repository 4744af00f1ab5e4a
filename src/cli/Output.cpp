// SPDX-License-Identifier: MIT
#include "cli/Output.h"

#include <QMetaObject>
#include <QSocketNotifier>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <thread>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <io.h>
#endif

namespace thsensor {

namespace {

long writeSome(int fd, const char *data, size_t size)
{
#ifdef Q_OS_UNIX
    return long(::write(fd, data, size));
#else
    return long(::_write(fd, data, unsigned(size)));
#endif
}

// All of `bytes`, or errno of the write that failed; 0 when all went.
int writeAll(int fd, const QByteArray &bytes)
{
    qsizetype written = 0;
    while (written < bytes.size()) {
        const long n = writeSome(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        written += n;
    }
    return 0;
}

} // namespace

// Shared with the thread, which may outlive the Output while a reader keeps it waiting.
struct Output::Queue
{
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<QByteArray> pending;
    bool writing = false;
    bool leaving = false;
    int error = 0;
    Output *owner = nullptr; // while it lives; it clears this under the lock as it goes
};

Output::Output(int fd, bool closed, QObject *parent)
    : QObject(parent)
    , m_queue(std::make_shared<Queue>())
    , m_fd(fd)
{
    m_queue->owner = this;
    if (closed) {
        m_queue->error = EBADF;
        return;
    }
#ifdef Q_OS_UNIX
    // The write end of a pipe never reads as readable; it reads as an error once the reader
    // has gone. Only a write end: another descriptor would wake for whatever comes in.
    struct stat st
    {
    };
    if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)
        && (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY) {
        m_readerGone = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(m_readerGone, &QSocketNotifier::activated, this, &Output::checkReader);
    }
#endif
    std::thread writer([queue = m_queue, fd] {
#ifdef Q_OS_UNIX
        // The termination signals go to the GUI thread, never interrupt a write here.
        sigset_t ending;
        sigemptyset(&ending);
        for (const int s : {SIGTERM, SIGINT, SIGHUP})
            sigaddset(&ending, s);
        ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
#endif
        std::unique_lock<std::mutex> lock(queue->mutex);
        for (;;) {
            queue->wake.wait(lock, [&] { return queue->leaving || !queue->pending.empty(); });
            if (queue->leaving)
                return;
            const QByteArray bytes = std::move(queue->pending.front());
            queue->pending.pop_front();
            queue->writing = true;
            lock.unlock();
            const int error = writeAll(fd, bytes);
            lock.lock();
            queue->writing = false;
            if (error != 0) {
                if (queue->error != 0)
                    return; // told already, by the watch on the reader
                queue->error = error;
                queue->pending.clear();
            }
            const bool over = error != 0 || queue->pending.empty();
            if (over && queue->owner) {
                // Told on the GUI thread, where the owner lives; Qt drops the call with it.
                Output *owner = queue->owner;
                QMetaObject::invokeMethod(
                    owner,
                    [owner, error] {
                        if (error != 0)
                            emit owner->failed(error);
                        else if (owner->isDone())
                            emit owner->done();
                    },
                    Qt::QueuedConnection);
            }
            if (error != 0)
                return;
        }
    });
    writer.detach();
}

Output::~Output()
{
    const std::lock_guard<std::mutex> lock(m_queue->mutex);
    m_queue->leaving = true;
    m_queue->owner = nullptr;
    m_queue->wake.notify_one();
}

void Output::write(const QByteArray &bytes)
{
    int error = 0;
    {
        const std::lock_guard<std::mutex> lock(m_queue->mutex);
        if (m_queue->error != 0 && m_queue->pending.empty() && !m_queue->writing) {
            error = m_queue->error;
        } else if (m_queue->error == 0) {
            m_queue->pending.push_back(bytes);
            m_queue->wake.notify_one();
            return;
        }
    }
    // Closed from the start: said once, at the first write, as a failed write says it.
    if (error == EBADF && !m_toldClosed) {
        m_toldClosed = true;
        QMetaObject::invokeMethod(
            this, [this] { emit failed(EBADF); }, Qt::QueuedConnection);
    }
}

void Output::checkReader()
{
#ifdef Q_OS_UNIX
    pollfd watched {m_fd, 0, 0};
    if (::poll(&watched, 1, 0) != 1 || !(watched.revents & POLLERR))
        return;
    m_readerGone->setEnabled(false);
    {
        const std::lock_guard<std::mutex> lock(m_queue->mutex);
        if (m_queue->error != 0)
            return; // the writer found out first
        m_queue->error = EPIPE;
        m_queue->pending.clear();
    }
    emit failed(EPIPE);
#endif
}

bool Output::isDone() const
{
    const std::lock_guard<std::mutex> lock(m_queue->mutex);
    return m_queue->error != 0 || (m_queue->pending.empty() && !m_queue->writing);
}

int Output::error() const
{
    const std::lock_guard<std::mutex> lock(m_queue->mutex);
    return m_queue->error;
}

} // namespace thsensor
