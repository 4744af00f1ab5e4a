// SPDX-License-Identifier: MIT
// An adversary for the lock tests, run as another user: it watches a temporary folder and a
// lock folder, and puts a named pipe wherever a lock could be named after what it sees there,
// to hang whoever reads it. Only names under the temporary folder's are planted, so that no
// other program on the machine meets them. Says "ready" once it watches; on SIGTERM, how
// many pipes it planted, "planted: 12".
//
//   th-lock-planter TEMPORARY-FOLDER LOCK-FOLDER
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t stopped = 0;

void stop(int)
{
    stopped = 1;
}

// As serial programs name a lock after a path: "/tmp/a/b" locks as "LCK.._tmp_a_b".
std::string lockName(std::string path)
{
    if (path.compare(0, 5, "/dev/") == 0)
        path.erase(0, 5);
    for (char &c : path) {
        if (c == '/')
            c = '_';
    }
    return "LCK.." + path;
}

struct Planter
{
    std::string temporary;
    std::string locks;
    std::string prefix; // of every lock named after a path in the temporary folder
    int planted = 0;

    void plant(const std::string &name)
    {
        if (::mkfifo((locks + '/' + name).c_str(), 0666) == 0)
            ++planted;
    }

    // A folder made in the temporary folder: the lock of what it may hold, by every name it
    // shows, and by the name a fixed one would have.
    void folderMade(const std::string &name)
    {
        const std::string folder = temporary + '/' + name;
        plant(lockName(folder + "/port"));
        if (DIR *dir = ::opendir(folder.c_str())) {
            while (const dirent *entry = ::readdir(dir)) {
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                    plant(lockName(folder + '/' + entry->d_name));
            }
            ::closedir(dir);
        }
    }

    // A lock taken by such a name: the file its removal would take; and the name itself,
    // once it is free again.
    void lockEvent(const std::string &name, bool made)
    {
        if (name.compare(0, prefix.size(), prefix) != 0)
            return;
        struct stat st
        {
        };
        if (!made)
            plant(name);
        else if (::lstat((locks + '/' + name).c_str(), &st) == 0 && !S_ISFIFO(st.st_mode))
            plant(name + ".rmlock"); // not one of its own
    }
};

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 3) {
        std::fputs("usage: th-lock-planter TEMPORARY-FOLDER LOCK-FOLDER\n", stderr);
        return 2;
    }
    Planter planter;
    planter.temporary = argv[1];
    planter.locks = argv[2];
    planter.prefix = lockName(planter.temporary) + '_';

    struct sigaction action
    {
    };
    action.sa_handler = stop;
    ::sigaction(SIGTERM, &action, nullptr);

    const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    const int temporaryWatch
        = ::inotify_add_watch(fd, planter.temporary.c_str(), IN_CREATE | IN_MOVED_TO);
    const int lockWatch
        = ::inotify_add_watch(fd, planter.locks.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM);
    if (fd < 0 || temporaryWatch < 0 || lockWatch < 0) {
        std::fprintf(stderr, "th-lock-planter: cannot watch: %s\n", std::strerror(errno));
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);

    alignas(inotify_event) char buffer[16384];
    while (!stopped) {
        pollfd p {fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        ssize_t n = 0;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                at += ssize_t(sizeof(inotify_event) + event->len);
                if (event->len == 0)
                    continue;
                const std::string name = event->name;
                if (event->wd == temporaryWatch)
                    planter.folderMade(name);
                else if (event->wd == lockWatch)
                    planter.lockEvent(name, (event->mask & IN_CREATE) != 0);
            }
        }
    }
    std::printf("planted: %d\n", planter.planted);
    return 0;
}
