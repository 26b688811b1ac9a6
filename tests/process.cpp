/*
 * Starts a child program with chosen streams, environment and signal state, then waits for it with
 * a deadline and collects its output, exit code or fatal signal. The constructor forks and execs;
 * wait and end both go through wait_until, which reaps the child once and keeps the result. Output
 * goes either to files, read back after the exit, or through a pipe that a reader thread drains
 * while timing each line. The remaining functions read and write whole files and parse line-based
 * output.
 */
#include "process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

int open_or_die(const std::string& path, int flags)
{
    // The close-on-exec flag keeps this descriptor out of the executed program, which gets its
    // streams through dup2 copies. The mode matters only when O_CREAT is among the flags.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    return fd;
}

} // namespace

scratch_folder::scratch_folder()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/sweep-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern holds the real folder name
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot make a scratch folder: " + std::string(std::strerror(errno)));
    path_ = pattern;
}

scratch_folder::~scratch_folder()
{
    std::error_code ignored;
    // The error_code overload reports failure without throwing a filesystem error out of the
    // destructor.
    std::filesystem::remove_all(path_, ignored);
}

process::process(const std::vector<std::string>& argv, const process_options& options)
{
    out_path_ = options.stdout_path.empty() ? scratch_ / "out" : options.stdout_path;
    err_path_ = options.stderr_path.empty() ? scratch_ / "err" : options.stderr_path;

    // Everything the child needs is prepared here: after fork it only redirects and execs.
    const int in = open_or_die(options.stdin_path, O_RDONLY);
    int pipe_ends[2] = {-1, -1};
    if (options.time_lines && ::pipe2(pipe_ends, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot make a pipe: " + std::string(std::strerror(errno)));
    // In timed mode the child writes to the pipe instead of a file. The parent must close its own
    // copy of this end after the fork, or the reader would never see end of file.
    const int out = options.time_lines ? pipe_ends[1] : open_or_die(out_path_, O_WRONLY | O_CREAT | O_TRUNC);
    // The value "stdout" is a keyword, not a path: -1 makes the child point descriptor 2 at the
    // same place as descriptor 1.
    const int err = options.stderr_path == "stdout" ? -1 : open_or_die(err_path_, O_WRONLY | O_CREAT | O_TRUNC);

    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // Only the first equals sign separates, so "A=b=c" gives name "A" and value "b=c".
        const auto eq = text.find('=');
        if (eq != std::string::npos)
            env[text.substr(0, eq)] = text.substr(eq + 1);
    }
    // Removal comes before the additions, so a name in both lists ends up set.
    for (const auto& name : options.unset)
        env.erase(name);
    for (const auto& [name, value] : options.environment)
        env[name] = value;
    std::vector<std::string> env_text;
    for (const auto& [name, value] : env)
        env_text.push_back(name + "=" + value);
    // Pointers are taken only once env_text is complete, because growing the vector could move the
    // strings and leave them dangling.
    std::vector<char*> env_ptrs;
    for (auto& text : env_text)
        env_ptrs.push_back(text.data());
    env_ptrs.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> arg_ptrs;
    for (auto& arg : args)
        arg_ptrs.push_back(arg.data());
    arg_ptrs.push_back(nullptr);

    // Taken before the fork, so elapsed time and the limit of wait include process startup.
    started_ = std::chrono::steady_clock::now();
    pid_ = ::fork();
    if (pid_ == 0) {
        // Signal actions as a shell's foreground job has them, whatever this process was started
        // with (a shell starts a background job with interrupts ignored, which exec keeps).
        for (const int number : {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU})
            ::signal(number, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (options.own_process_group)
            ::setpgid(0, 0);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err < 0 ? out : err, 2);
        ::execve(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
        ::_exit(127);
    }
    ::close(in);
    ::close(out);
    if (err >= 0)
        ::close(err);
    if (pid_ < 0) {
        if (pipe_ends[0] >= 0)
            ::close(pipe_ends[0]);
        throw std::runtime_error("fork failed");
    }
    if (pipe_ends[0] >= 0)
        reader_ = std::thread([this, from = pipe_ends[0]] { read_lines(from); });
}

void process::read_lines(int pipe)
{
    using milliseconds = std::chrono::duration<double, std::milli>;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(pipe, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        // One time is taken per read and shared by its newlines: a read of "a\nb\n" adds two equal
        // entries. An unterminated last line adds none.
        const double now = milliseconds(std::chrono::steady_clock::now().time_since_epoch()).count();
        for (ssize_t i = 0; i < got; ++i)
            if (buffer[i] == '\n')
                line_ms_.push_back(now);
        piped_.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe);
}

process::~process()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // Joined after the kill, since the reader stops only when the write end of the pipe is closed.
    if (reader_.joinable())
        reader_.join();
}

void process::signal(int number) const
{
    if (pid_ > 0)
        ::kill(pid_, number);
}

char process::state() const
{
    if (pid_ <= 0)
        return 0;
    // The command's name, in parentheses, may hold spaces and parentheses: the state follows the last.
    const std::string stat = read_file("/proc/" + std::to_string(pid_) + "/stat");
    // For "123 (a b) S 1" the last parenthesis is at index 8 and the state at index 10. An
    // unreadable stat file gives empty text and so returns 0.
    const auto name_end = stat.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= stat.size() ? 0 : stat[name_end + 2];
}

finished process::wait(std::chrono::duration<double> limit)
{
    // The limit counts from the start, not from this call: wait(5s) called 3s after the start
    // leaves 2s.
    return wait_until(started_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
}

finished process::end(int number, std::chrono::duration<double> limit)
{
    signal(number);
    // Here the limit counts from the moment after the signal is sent.
    return wait_until(std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
}

finished process::wait_until(std::chrono::steady_clock::time_point deadline)
{
    // The child can be reaped only once, so later calls get the stored result, whatever their
    // deadline.
    if (ended_)
        return *ended_;
    finished result;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_)
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            result.timed_out = true;
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    result.elapsed = std::chrono::steady_clock::now() - started_;
    // A reaped pid may be reused by the system; -1 stops signal, state and the destructor from
    // touching another process.
    pid_ = -1;
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    if (reader_.joinable()) { // the pipe ends with the program, unless it left a child holding it
        // Joining first means piped_ and line_ms_ are no longer being written when copied, so they
        // need no lock.
        reader_.join();
        result.out = piped_;
        result.line_ms = line_ms_;
    } else if (out_path_.rfind(scratch_.path(), 0) == 0) {
        result.out = read_file(out_path_);
    }
    // A prefix test: only files in the scratch folder are read back. With a path named by the
    // caller, or "stdout", err stays empty.
    if (err_path_.rfind(scratch_.path(), 0) == 0)
        result.err = read_file(err_path_);
    ended_ = result;
    return result;
}

finished run(const std::vector<std::string>& argv, const process_options& options,
             std::chrono::duration<double> limit)
{
    process child(argv, options);
    return child.wait(limit);
}

std::string read_file(const std::string& path)
{
    // A file that cannot be opened yields an empty string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    // Flushing before the check brings out errors in text still held in the buffer.
    if (!out.flush())
        throw std::runtime_error("cannot write " + path);
}

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    // "a\n\nb" gives "a", "" and "b", while "a\n" gives only "a": a final newline adds no empty
    // line.
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start)); // an unterminated last line
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::vector<beep_call> beep_calls(const std::string& probe_output)
{
    std::vector<beep_call> calls;
    for (const auto& line : split_lines(probe_output)) {
        std::istringstream fields(line);
        beep_call call;
        int heard = 0;
        // An empty line fails here too; text after the third field is ignored.
        if (!(fields >> call.start_ms >> call.took_ms >> heard))
            throw std::runtime_error("not a line of tone_probe: " + line);
        call.heard = heard != 0;
        calls.push_back(call);
    }
    return calls;
}
