/*
 * Asks data sources for their identities in helper processes, several at a time, and turns
 * whatever becomes of each helper into one IdentityReading. readIdentitiesApart starts the
 * helpers, polls their reply pipes and hands each one that answered, ended or ran out of time to
 * readingOf, which also reaps the process and closes the pipe. The application's identity travels
 * to the helper as hexadecimal text on its command line, and the reply comes back as the raw bytes
 * of an IdentityHelperReply. The hexadecimal and writing functions at the end serve the helper
 * program and the identity cache as well.
 */
#include "twain/manager/SourceIdentities.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawn, so a helper and the source in it see the application's environment.
extern char** environ;

namespace quillet {

namespace {

using Clock = std::chrono::steady_clock;

// Helpers running at once; the others wait for a place.
constexpr std::size_t helpersAtOnce = 8;
// The descriptor the helper writes its reply to.
constexpr int replyDescriptor = 3;

// One started helper. Its process and pipe end stay open until readingOf, which must run exactly
// once for each helper.
struct Helper {
    std::size_t index = 0;
    pid_t pid = -1;
    int reply = -1; // read end of the reply pipe
    Clock::time_point deadline;
    std::string received;
    bool ended = false; // the reply pipe reached its end
};

// Starts the helper for `path`; false (with the reason in `problem`) when it cannot be started.
bool start(const std::string& helper, const std::string& path, const std::string& application,
           Helper& running, std::string& problem) {
    // Both ends are close-on-exec, so a program the application starts meanwhile on another thread
    // does not keep the pipe open. The copy made on descriptor 3 for the helper stays open across
    // the exec; it has to be made before the closing of everything above 3, which takes the
    // original with it.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        problem = std::strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    // Nothing the source prints goes to the application's standard output, and nothing of the
    // application's open files reaches the source.
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, ends[1], replyDescriptor);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, replyDescriptor + 1);
    // The helper starts with every signal at its default and none blocked, whatever the
    // application set for its own threads.
    sigset_t none;
    // SIGKILL and SIGSTOP are taken out of this set because their action cannot be changed.
    sigset_t all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    ::sigdelset(&all, SIGKILL);
    ::sigdelset(&all, SIGSTOP);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes, &all);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // The helper compares this with its own parent's id after asking to die with the parent, which
    // covers a manager that was gone before that request took effect.
    const std::string parent = std::to_string(::getpid());
    // The order is the one the helper's main reads: source, identity, parent id. The pointers lead
    // into strings that must live until posix_spawn returns.
    std::vector<char*> arguments{const_cast<char*>(helper.c_str()), const_cast<char*>(path.c_str()),
                                 const_cast<char*>(application.c_str()),
                                 const_cast<char*>(parent.c_str()), nullptr};
    pid_t pid = -1;
    const int error =
        ::posix_spawn(&pid, helper.c_str(), &actions, &attributes, arguments.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    ::close(ends[1]);
    // The write end is closed by now on both paths: as long as this process held it, the pipe
    // would not reach its end when the helper dies.
    if (error != 0) {
        ::close(ends[0]);
        problem = std::strerror(error);
        return false;
    }
    running.pid = pid;
    running.reply = ends[0];
    return true;
}

// Takes what the helper wrote; at the end of the pipe (or on an error) the helper is done.
void receive(Helper& running) {
    // A reply may arrive in pieces; each read adds to `received` until hasWholeReply is satisfied.
    char buffer[sizeof(IdentityHelperReply)];
    const ssize_t got = ::read(running.reply, buffer, sizeof buffer);
    if (got > 0) {
        running.received.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        // An interrupted read or one with nothing to take leaves the helper running, to be polled
        // again.
        running.ended = true;
    }
}

bool hasWholeReply(const Helper& running) {
    return running.received.size() >= sizeof(IdentityHelperReply);
}

// Kills the helper if it is still running (one that answered is on its way out anyway) and
// waits for it; answers its wait status, or nullopt when it cannot be waited for.
std::optional<int> endAndWait(pid_t pid) {
    int status = 0;
    pid_t waited;
    do {
        // Looking first without waiting lets a helper that has already ended keep its own status,
        // which howItEnded reports, instead of being sent a signal.
        waited = ::waitpid(pid, &status, WNOHANG);
    } while (waited < 0 && errno == EINTR);
    if (waited == 0) {
        ::kill(pid, SIGKILL);
        do {
            waited = ::waitpid(pid, &status, 0);
        } while (waited < 0 && errno == EINTR);
    }
    // waitpid fails, for example, when the application ignores SIGCHLD and the system has reaped
    // the helper itself.
    return waited == pid ? std::optional<int>(status) : std::nullopt;
}

std::string howItEnded(std::optional<int> status) {
    if (!status) {
        return "its helper ended";
    }
    if (WIFSIGNALED(*status)) {
        const int signal = WTERMSIG(*status);
        const char* name = ::strsignal(signal);
        return "its helper was ended by signal " + std::to_string(signal) + ", " +
               (name != nullptr ? name : "unknown");
    }
    return "its helper ended with status " + std::to_string(WEXITSTATUS(*status));
}

// Gives 1500 ms as "1.5 seconds", 2050 ms as "2.05 seconds" and 1000 ms as "1 second".
std::string secondsText(std::chrono::milliseconds limit) {
    const auto whole = limit.count() / 1000;
    const auto rest = limit.count() % 1000;
    std::string text = std::to_string(whole);
    if (rest != 0) {
        char fraction[8];
        std::snprintf(fraction, sizeof fraction, ".%03lld", static_cast<long long>(rest));
        text += fraction;
        // Ends before the decimal point, because `rest` is not 0 and so one of the three digits is
        // not '0'.
        while (text.back() == '0') {
            text.pop_back();
        }
    }
    return text + (limit == std::chrono::seconds(1) ? " second" : " seconds");
}

IdentityReading readingOf(Helper& running, std::chrono::milliseconds limit) {
    IdentityReading reading;
    // A whole reply is tested first, so it counts even if the helper has since crashed on its way
    // out or its deadline has passed.
    if (hasWholeReply(running)) {
        IdentityHelperReply reply;
        // Copied out because the bytes in the string need not be aligned for the structure.
        std::memcpy(&reply, running.received.data(), sizeof reply);
        endAndWait(running.pid);
        if (reply.tag != IdentityHelperReply::expectedTag) {
            reading.outcome = IdentityReading::Outcome::Crashed;
            reading.problem = "its helper wrote something else";
        } else if (reply.outcome == IdentityHelperReply::Answered) {
            reading.outcome = IdentityReading::Outcome::Answered;
            reading.rc = reply.rc;
            reading.identity = reply.identity;
            reading.fromFiles = reply.fromFiles == 1;
        } else if (reply.outcome == IdentityHelperReply::Threw) {
            reading.outcome = IdentityReading::Outcome::Threw;
        } else {
            // Ends the text inside the array whatever the helper wrote, as the assignment below
            // reads up to the first zero byte.
            reply.problem[sizeof reply.problem - 1] = '\0';
            reading.outcome = IdentityReading::Outcome::NotLoaded;
            reading.problem = reply.problem;
        }
    } else if (running.ended) {
        reading.outcome = IdentityReading::Outcome::Crashed;
        reading.problem = howItEnded(endAndWait(running.pid));
    } else {
        endAndWait(running.pid);
        reading.outcome = IdentityReading::Outcome::TimedOut;
        reading.problem = "no answer within " + secondsText(limit) + ", its helper was killed";
    }
    ::close(running.reply);
    return reading;
}

} // namespace

std::vector<IdentityReading> readIdentitiesApart(const std::string& helper,
                                                 const std::vector<std::string>& paths,
                                                 const TW_IDENTITY& application,
                                                 std::chrono::milliseconds limit) {
    std::vector<IdentityReading> readings(paths.size());
    // Without a helper that can be run, every reading keeps its initial outcome and carries the
    // same reason.
    if (::access(helper.c_str(), X_OK) != 0) {
        const std::string problem = std::strerror(errno);
        for (IdentityReading& reading : readings) {
            reading.problem = problem;
        }
        return readings;
    }
    const std::string origin = identityToHex(application);
    std::vector<Helper> running;
    std::size_t next = 0;
    // With ten sources, eight helpers start at once and the ninth starts in the round after one of
    // them is finished.
    while (next < paths.size() || !running.empty()) {
        while (next < paths.size() && running.size() < helpersAtOnce) {
            Helper started;
            started.index = next;
            std::string problem;
            if (start(helper, paths[next], origin, started, problem)) {
                // The limit counts from each helper's own start, so the time a source spent
                // waiting for a place is not taken from it.
                started.deadline = Clock::now() + limit;
                running.push_back(std::move(started));
            } else {
                readings[next].problem = problem; // NotRead
            }
            ++next;
        }
        // Reached when the last starts all failed: nothing is left to wait for, and front() below
        // needs at least one helper.
        if (running.empty()) {
            break;
        }
        // Wait for any helper to write, or for the nearest deadline.
        Clock::time_point nearest = running.front().deadline;
        std::vector<pollfd> waiting;
        for (const Helper& h : running) {
            nearest = std::min(nearest, h.deadline);
            waiting.push_back({h.reply, POLLIN, 0});
        }
        // Rounded up, so that 0.4 ms left waits 1 ms rather than polling with 0 over and over. A
        // passed deadline gives 0, and a longer wait than a minute is simply taken up again by the
        // next round.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(nearest - Clock::now()).count();
        const int ready = ::poll(waiting.data(), waiting.size(),
                                 static_cast<int>(std::clamp<long long>(left, 0, 60000)));
        // `waiting` and `running` have the same order here, as helpers are removed only further
        // down. When poll fails, nothing is read and only the deadlines are looked at.
        for (std::size_t i = 0; ready > 0 && i < waiting.size(); ++i) {
            // Any event counts, not just POLLIN: a helper that dies without writing shows up as
            // POLLHUP alone, and the read then finds the end of the pipe.
            if (waiting[i].revents != 0) {
                receive(running[i]);
            }
        }
        const Clock::time_point now = Clock::now();
        for (auto it = running.begin(); it != running.end();) {
            if (hasWholeReply(*it) || it->ended || now >= it->deadline) {
                // Stored by the source's index, so the readings follow the order of `paths`
                // whichever helper finishes first.
                readings[it->index] = readingOf(*it, limit);
                it = running.erase(it);
            } else {
                ++it;
            }
        }
    }
    return readings;
}

std::chrono::milliseconds identityTimeLimit(const std::string& seconds) {
    if (seconds.empty()) {
        return defaultIdentityTimeLimit;
    }
    char* end = nullptr;
    const double value = std::strtod(seconds.c_str(), &end);
    // The whole text has to be a number: "2.5" gives 2500 ms, while "5s", "0", "nan" and anything
    // above a day give the default.
    if (end == seconds.c_str() || *end != '\0' || !std::isfinite(value) || value <= 0 ||
        value > 86400) {
        return defaultIdentityTimeLimit;
    }
    // A tiny value such as 0.0001 would become 0 ms, so it is raised to 1 ms.
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::milliseconds(static_cast<long long>(value * 1000)));
}

bool writeWhole(int descriptor, const void* data, std::size_t size) {
    const char* from = static_cast<const char*>(data);
    // write may take only part: of 100 bytes, a first call that takes 60 leaves 40 for the next. A
    // size of 0 succeeds without writing.
    while (size > 0) {
        const ssize_t written = ::write(descriptor, from, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        from += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Encodes the structure's bytes as they lie in memory, so the text reads back only where
// TW_IDENTITY has the same layout, as in a helper built along with the manager.
std::string identityToHex(const TW_IDENTITY& identity) {
    static constexpr char digits[] = "0123456789abcdef";
    unsigned char bytes[sizeof(TW_IDENTITY)];
    std::memcpy(bytes, &identity, sizeof bytes);
    std::string text;
    for (const unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0xf];
    }
    return text;
}

// Accepts just what identityToHex writes, lower-case digits of the exact length; on failure
// `identity` is left untouched.
bool identityFromHex(const std::string& text, TW_IDENTITY& identity) {
    if (text.size() != 2 * sizeof(TW_IDENTITY)) {
        return false;
    }
    auto value = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    unsigned char bytes[sizeof(TW_IDENTITY)];
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
        const int high = value(text[2 * i]);
        const int low = value(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        bytes[i] = static_cast<unsigned char>(high << 4 | low);
    }
    std::memcpy(&identity, bytes, sizeof bytes);
    return true;
}

} // namespace quillet
