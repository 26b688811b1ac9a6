// Running programs under test: the real sweep, its recording build, helper tools.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

// A fresh folder under the temporary directory, removed with everything in it at the end.
class scratch_folder {
public:
    scratch_folder();
    scratch_folder(const scratch_folder&) = delete;
    scratch_folder& operator=(const scratch_folder&) = delete;
    ~scratch_folder();
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct process_options {
    std::map<std::string, std::string> environment; // set on top of this process's own
    std::vector<std::string> unset;                 // removed from it
    std::string stdin_path = "/dev/null";
    std::string stdout_path; // empty: captured into finished::out
    std::string stderr_path; // empty: captured into finished::err; "stdout": merged with stdout
    // A process group of its own, as a shell gives each job. Needed for SIGTSTP to stop it:
    // the kernel discards stop signals sent to an orphaned process group, which the test's own
    // group can be when the tests are started from a script.
    bool own_process_group = false;
    // A session of its own, with a group of its own, which its parent outside the session makes
    // orphaned: the kernel discards the stop signals sent to it, as no shell could continue it.
    bool own_session = false;
    // Standard output read as it comes, the time each line was written kept in
    // finished::line_ms: a program that writes its lines as it goes is seen to.
    bool time_lines = false;
};

struct finished {
    int exit_code = -1;  // -1 when ended by a signal
    int signal = 0;
    bool timed_out = false;
    std::string out;
    // Standard error, less what libjack's metadata database printed (below).
    std::string err;
    // JACK keeps one metadata database for each user (Berkeley DB, /dev/shm/jack_db-UID), which
    // every client opens, creating it where it is missing, and which a JACK server deletes as it
    // stops. The tests run many private JACK servers side by side under one user, so a client
    // (sweep trying JACK first) may open it just as another test's server deletes it; Berkeley
    // DB then prints its own error ("BDB0126 mmap: Invalid argument"), which no client can
    // silence. A user's one JACK server never races with itself. Its lines, which begin "BDB"
    // and a four-digit number, are kept here, apart, and printed.
    std::string jack_database_errors;
    std::chrono::duration<double> elapsed{};
    // With time_lines: when each line of standard output was written, in milliseconds on the
    // monotonic clock (as std::chrono::steady_clock counts them).
    std::vector<double> line_ms;
};

// A started program. Its destructor kills it if it is still running.
class process {
public:
    process(const std::vector<std::string>& argv, const process_options& options = {});
    process(const process&) = delete;
    process& operator=(const process&) = delete;
    ~process();

    pid_t pid() const { return pid_; }
    void signal(int number) const;
    // Its state as the kernel reports it (/proc/PID/stat): 'R' running, 'S' sleeping, 'T'
    // stopped by a signal, and so on; 0 once it has ended and been waited for.
    char state() const;
    // Waits until it ends, killing it once it has run for the limit: a hang fails a test, it
    // does not stall it.
    finished wait(std::chrono::duration<double> limit);
    // Sends the signal, then waits until it ends, killing it if it is still running the limit
    // from now. Once it has ended, either gives what the first wait found.
    finished end(int number, std::chrono::duration<double> limit);

private:
    finished wait_until(std::chrono::steady_clock::time_point deadline);
    void read_lines(int socket);

    pid_t pid_ = -1;
    std::thread reader_; // with time_lines: reads the output until the program closes it
    std::string piped_;
    std::vector<double> line_ms_;
    std::string out_path_;
    std::string err_path_;
    scratch_folder scratch_;
    std::chrono::steady_clock::time_point started_;
    std::optional<finished> ended_;
};

finished run(const std::vector<std::string>& argv, const process_options& options = {},
             std::chrono::duration<double> limit = std::chrono::seconds(60));

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);
std::vector<std::string> split_lines(const std::string& text);

// One line of what tone_probe prints: a call of Beep.
struct beep_call {
    double start_ms = 0; // on the monotonic clock, as std::chrono::steady_clock counts
    double took_ms = 0;
    bool heard = false;
};
std::vector<beep_call> beep_calls(const std::string& probe_output);
