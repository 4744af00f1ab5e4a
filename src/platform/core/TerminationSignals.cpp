// SPDX-License-Identifier: MIT
#include "platform/core/TerminationSignals.h"

#include <csignal>

#ifdef Q_OS_UNIX
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#else
#include <QMetaObject>

#include <atomic>
#include <chrono>
#include <thread>

#include <windows.h>
#endif

namespace thsensor {

namespace {

#ifdef Q_OS_UNIX

constexpr int Signals[] = {SIGTERM, SIGINT, SIGHUP};
int wakeFds[2] = {-1, -1}; // [0] written by the handler, [1] read on the GUI thread
volatile std::sig_atomic_t takenSignal = 0; // the signal's number
bool closedAtStart[3] = {false, false, false};
std::atomic<int> statusOnSecond {0};

// What a second signal removes, read by the handler on whatever thread it runs: a slot is
// filled while Filling and read only once Ready.
enum SlotState : int { Free, Filling, Ready };
struct RemovedAtEnd
{
    std::atomic<int> state {Free};
    char path[512] {};
};
RemovedAtEnd removedAtEnd[8];
static_assert(std::atomic<int>::is_always_lock_free);

// A second signal: only the async-signal-safe unlink and _exit.
void endAtOnce()
{
    for (RemovedAtEnd &slot : removedAtEnd) {
        if (slot.state.load() == Ready)
            ::unlink(slot.path);
    }
    ::_exit(statusOnSecond.load());
}

void setAll(void (*action)(int))
{
    struct sigaction setting
    {
    };
    setting.sa_handler = action;
    sigemptyset(&setting.sa_mask);
    setting.sa_flags = SA_RESTART;
    for (const int s : Signals)
        ::sigaction(s, &setting, nullptr);
}

void onSignal(int signalNumber)
{
    // Only async-signal-safe calls here. The first signal is the one taken; a second one
    // means the way out takes too long (or is stuck): it ends the program now, its locks
    // removed. Before there is a socket, the first signal is only noted.
    if (takenSignal)
        endAtOnce();
    takenSignal = signalNumber;
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    if (wakeFds[0] >= 0) {
        [[maybe_unused]] const ssize_t n = ::write(wakeFds[0], &byte, 1);
    }
    errno = saved;
}

#else

// Windows asks a console program to end through a handler that runs on a thread of its own.
std::atomic<TerminationSignals *> instance {nullptr};
std::atomic<bool> takenEvent {false};
std::atomic<bool> handled {false};

BOOL WINAPI onConsoleEvent(DWORD event)
{
    int signalNumber = 0;
    switch (event) {
    case CTRL_C_EVENT: signalNumber = SIGINT; break;
    case CTRL_BREAK_EVENT: signalNumber = SIGBREAK; break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: signalNumber = SIGTERM; break;
    default: return FALSE;
    }
    TerminationSignals *receiver = instance.load();
    if (!receiver)
        return FALSE;
    if (!takenEvent.exchange(true)) {
        QMetaObject::invokeMethod(
            receiver,
            [receiver, signalNumber] {
                emit receiver->received(signalNumber);
                handled = true;
            },
            Qt::QueuedConnection);
    }
    // The program ends when this returns from a close, logoff or shutdown event: give the
    // GUI thread the time Windows allows to close the port first.
    if (signalNumber == SIGTERM) {
        for (int i = 0; i < 400 && !handled; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return TRUE;
}

#endif

} // namespace

#ifdef Q_OS_UNIX

void takeControlAtStart()
{
    // In order, so that each open takes the lowest number free: the one that was closed.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        closedAtStart[fd] = true;
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) { // something else was closed meanwhile
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    setAll(onSignal);
}

bool standardDescriptorWasClosed(int fd)
{
    return fd >= 0 && fd <= 2 && closedAtStart[fd];
}

bool TerminationSignals::taken()
{
    return takenSignal != 0;
}

void TerminationSignals::setStatusOnSecondSignal(int status)
{
    statusOnSecond = status;
}

int TerminationSignals::removeOnForcedEnd(const QByteArray &path)
{
    if (path.isEmpty() || path.size() >= qsizetype(sizeof RemovedAtEnd::path))
        return -1;
    for (int i = 0; i < int(std::size(removedAtEnd)); ++i) {
        RemovedAtEnd &slot = removedAtEnd[i];
        int free = Free;
        if (!slot.state.compare_exchange_strong(free, Filling))
            continue;
        std::memcpy(slot.path, path.constData(), size_t(path.size()));
        slot.path[path.size()] = '\0';
        slot.state = Ready;
        return i;
    }
    return -1;
}

void TerminationSignals::keepOnForcedEnd(int handle)
{
    if (handle >= 0 && handle < int(std::size(removedAtEnd)))
        removedAtEnd[handle].state = Free;
}

TerminationSignals::TerminationSignals(QObject *parent)
    : QObject(parent)
{
    if (wakeFds[0] >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, wakeFds) != 0)
        return; // one instance a process; without a socket the default actions stay
    ::fcntl(wakeFds[0], F_SETFL, O_NONBLOCK); // a flood of signals must not block the handler
    ::fcntl(wakeFds[1], F_SETFL, O_NONBLOCK);
    m_notifier = new QSocketNotifier(wakeFds[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignals::readPending);
    // The handler is in place from the start already; a signal taken before now is raised
    // from here.
    sigset_t all;
    sigset_t before;
    sigemptyset(&all);
    for (const int s : Signals)
        sigaddset(&all, s);
    ::pthread_sigmask(SIG_BLOCK, &all, &before);
    if (const int pending = takenSignal) {
        const unsigned char byte = static_cast<unsigned char>(pending);
        [[maybe_unused]] const ssize_t n = ::write(wakeFds[0], &byte, 1);
    }
    setAll(onSignal); // again, after an instance before this one left the defaults
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

TerminationSignals::~TerminationSignals()
{
    if (!m_notifier)
        return;
    // Once a signal was taken a second one still ends the program at once.
    if (!takenSignal)
        setAll(SIG_DFL);
    ::close(wakeFds[0]);
    ::close(wakeFds[1]);
    wakeFds[0] = wakeFds[1] = -1;
}

void TerminationSignals::readPending()
{
    unsigned char bytes[16];
    const ssize_t n = ::read(wakeFds[1], bytes, sizeof bytes);
    if (n > 0 && !m_raised) {
        m_raised = true;
        emit received(bytes[0]);
    }
}

#else

// A Windows program has no descriptors to reopen and no SIGPIPE; its console events are
// handled once there is a TerminationSignals.
void takeControlAtStart() { }

bool standardDescriptorWasClosed(int)
{
    return false;
}

bool TerminationSignals::taken()
{
    return takenEvent;
}

TerminationSignals::TerminationSignals(QObject *parent)
    : QObject(parent)
{
    TerminationSignals *none = nullptr;
    if (instance.compare_exchange_strong(none, this))
        ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

TerminationSignals::~TerminationSignals()
{
    if (instance.load() != this)
        return;
    ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    instance = nullptr;
}

void TerminationSignals::setStatusOnSecondSignal(int) { }

// Windows removes nothing of a program that ends: its ports keep no lock files.
int TerminationSignals::removeOnForcedEnd(const QByteArray &)
{
    return -1;
}

void TerminationSignals::keepOnForcedEnd(int) { }

void TerminationSignals::readPending() { }

#endif

} // namespace thsensor
