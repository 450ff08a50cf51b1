/*
 * One mail thread sends queued report mails in the order they came, with a single mutex guarding
 * the queue and its flags. QueueReportMail appends a job and starts the thread if none runs and
 * mail is not held. The thread takes the front job into g_current and sends it without the lock,
 * then signals g_done. A hold makes the thread leave at its next wait. StopReportMail then waits
 * for it, cuts a late mail short and names every unsent job in log.txt and on stderr; jobs handed
 * over after that are named at once.
 */
#include "server/core/reports/report_mail_queue.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "server/core/logs/traffic_log.h"
#include "server/core/reports/report_files.h"
#include "server/core/reports/report_mail.h"

namespace {

// A cut-short exchange notices within a second; this is what it is given beyond.
constexpr auto kCutShortGrace = std::chrono::seconds(3);
// The cut comes this long before the shut-down's deadline, so that the exchange has noticed by then.
constexpr auto kCutShortNotice = std::chrono::seconds(2);

struct Job {
    std::string fileName, senderInn;
    int messageNumber = 0;
    WrittenFile written;
};

// g_wake wakes the thread for a new job or a hold; g_done tells waiters that a job or the thread
// has ended.
std::mutex g_lock;
std::condition_variable g_wake;
std::condition_variable g_done;
std::deque<Job> g_jobs;
std::optional<Job> g_current;
// Mails that failed once the shut-down had begun, whose pane is no longer read.
std::vector<Job> g_failedWhileHeld;
bool g_held = false;
bool g_stopped = false;
// A new thread starts only while this is false; RunMailThread clears it as it leaves.
bool g_running = false;
std::thread g_thread;

void NameUnsent(const Job& job) {
    const std::string line = "Письмо не отправлено: сервер остановлен. Путь к файлу для ручной отправки:" +
                             (Xml80020Folder() / job.fileName).string();
    LogTrafficText(line + "\n");
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

void RunMailThread() {
    std::unique_lock lock(g_lock);
    for (;;) {
        g_wake.wait(lock, [] { return g_held || !g_jobs.empty(); });
        // A hold ends the thread even with jobs waiting; they stay in g_jobs for StopReportMail to
        // name.
        if (g_held) break;
        g_current = std::move(g_jobs.front());
        g_jobs.pop_front();
        const Job job = *g_current;
        // Unlocked during the send, so queuing and holding never wait on a slow server.
        lock.unlock();
        const bool sent = SendReportMail(job.fileName, job.senderInn, job.messageNumber, job.written);
        lock.lock();
        // Kept because its pane lines may no longer be read once the shut-down has begun.
        if (!sent && g_held) g_failedWhileHeld.push_back(job);
        g_current.reset();
        g_done.notify_all();
    }
    g_running = false;
    g_done.notify_all();
}

// Ends the thread (the caller has held the queue); false when it did not end in time.
bool EndMailThread(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline) {
    // The mail under way runs until the deadline, then is cut short and given kCutShortGrace, and
    // the thread as much again to leave its loop; a thread still running is detached, not joined,
    // so the caller never blocks on it.
    g_done.wait_until(lock, deadline, [] { return !g_current; });
    if (g_current) {
        CutReportMailShort(true);
        g_done.wait_for(lock, kCutShortGrace, [] { return !g_current; });
    }
    g_done.wait_for(lock, kCutShortGrace, [] { return !g_running; });
    if (!g_thread.joinable()) return true;
    if (g_running) {
        g_thread.detach();
        return false;
    }
    lock.unlock();
    g_thread.join();
    lock.lock();
    return true;
}

}  // namespace

void QueueReportMail(std::string fileName, std::string senderInn, int messageNumber, WrittenFile written) {
    Job job{std::move(fileName), std::move(senderInn), messageNumber, written};
    std::unique_lock lock(g_lock);
    if (g_stopped) {
        lock.unlock();
        NameUnsent(job);
        return;
    }
    g_jobs.push_back(std::move(job));
    // While held no thread starts, so jobs queued between the hold and the stop wait to be named.
    if (!g_running && !g_held) {
        g_running = true;
        g_thread = std::thread(RunMailThread);
    }
    g_wake.notify_one();
}

void HoldReportMail() {
    const std::lock_guard lock(g_lock);
    g_held = true;
    g_wake.notify_all();
}

void StopReportMail(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(g_lock);
    g_held = true;
    g_wake.notify_all();
    // With a deadline 10 s away, the mail is cut at 8 s and notices within a second, before the
    // deadline.
    EndMailThread(lock, deadline - kCutShortNotice);
    // In the order they came: the mail that was under way, then those that waited.
    std::vector<Job> unsent = std::move(g_failedWhileHeld);
    g_failedWhileHeld.clear();
    if (g_current) unsent.push_back(*g_current);
    unsent.insert(unsent.end(), g_jobs.begin(), g_jobs.end());
    g_jobs.clear();
    g_stopped = true;
    lock.unlock();
    for (const Job& job : unsent) NameUnsent(job);
}

bool ReportMailRunning() {
    const std::lock_guard lock(g_lock);
    return g_running;
}

bool WaitForReportMail(std::chrono::milliseconds bound) {
    std::unique_lock lock(g_lock);
    return g_done.wait_for(lock, bound, [] { return g_jobs.empty() && !g_current; });
}

void ResetReportMailQueue() {
    {
        std::unique_lock lock(g_lock);
        g_held = true;
        g_wake.notify_all();
        // A deadline of now cuts the mail under way at once.
        EndMailThread(lock, std::chrono::steady_clock::now());
        g_jobs.clear();
        g_current.reset();
        g_failedWhileHeld.clear();
        g_held = false;
        g_stopped = false;
    }
    CutReportMailShort(false);
}
