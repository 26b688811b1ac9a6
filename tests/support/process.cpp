/*
 * Starts a program with a prepared environment and redirected standard streams, waits for it
 * against a deadline, and returns its exit status and output. The constructor forks; wait and end
 * both go through wait_until, which reaps the child, collects what it printed and stores the
 * result in ended_ for later calls. Output is captured in files in the object's scratch folder or,
 * with time_lines, comes through a socket to a reader thread that fills piped_ and line_ms_
 * without a lock, so those two may be read only after the thread is joined.
 */
#include "support/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

// O_CLOEXEC keeps the descriptor itself out of the started program; the copies dup2 makes in the
// child do not carry the flag and stay open across exec. The mode counts only when the flags
// include O_CREAT.
int open_or_die(const std::string& path, int flags)
{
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
    // mkdtemp replaces the six X's in place, so the pattern holds the real folder name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot make a scratch folder: " + std::string(std::strerror(errno)));
    path_ = pattern;
}

scratch_folder::~scratch_folder()
{
    // With an error code, remove_all reports a file system error instead of throwing it, which
    // would terminate the process from a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

process::process(const std::vector<std::string>& argv, const process_options& options)
{
    // wait_until knows captured output by its path beginning with the scratch folder's, so a file
    // the caller named is not read back.
    out_path_ = options.stdout_path.empty() ? scratch_ / "out" : options.stdout_path;
    err_path_ = options.stderr_path.empty() ? scratch_ / "err" : options.stderr_path;

    // Everything the child needs is prepared here: after fork it only redirects and execs.
    const int in = open_or_die(options.stdin_path, O_RDONLY);
    // Lines are timed by the kernel as the program writes them, not as this process happens to
    // read them: a reader thread woken late on a busy machine would otherwise see a row late
    // that was printed on time. A packet socket stamps each write; a pipe stamps nothing.
    int line_ends[2] = {-1, -1};
    if (options.time_lines) {
        const int on = 1;
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, line_ends) != 0 ||
            ::setsockopt(line_ends[0], SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0)
            throw std::runtime_error("cannot make a socket for the output: " + std::string(std::strerror(errno)));
        ::shutdown(line_ends[0], SHUT_WR);
    }
    // With time_lines the child writes to its end of the socket pair, and out_path_ is not opened.
    const int out = options.time_lines ? line_ends[1] : open_or_die(out_path_, O_WRONLY | O_CREAT | O_TRUNC);
    // Here -1 means merged: the child then copies its standard output onto descriptor 2. err_path_
    // is then just the word "stdout", outside the scratch folder, so finished::err stays empty.
    const int err = options.stderr_path == "stdout" ? -1 : open_or_die(err_path_, O_WRONLY | O_CREAT | O_TRUNC);

    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const auto eq = text.find('=');
        // Splits at the first equals sign: "A=b=c" gives the name A and the value "b=c".
        if (eq != std::string::npos)
            env[text.substr(0, eq)] = text.substr(eq + 1);
    }
    // Removal comes before setting, so a name given in both lists ends up set.
    for (const auto& name : options.unset)
        env.erase(name);
    for (const auto& [name, value] : options.environment)
        env[name] = value;
    std::vector<std::string> env_text;
    for (const auto& [name, value] : env)
        env_text.push_back(name + "=" + value);
    // The pointers are taken only once env_text is complete, because a growing vector may move its
    // strings. Both vectors must live until execve.
    std::vector<char*> env_ptrs;
    for (auto& text : env_text)
        env_ptrs.push_back(text.data());
    env_ptrs.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> arg_ptrs;
    for (auto& arg : args)
        arg_ptrs.push_back(arg.data());
    arg_ptrs.push_back(nullptr);

    // Taken before the fork, so the limit given to wait and the elapsed time include starting the
    // program.
    started_ = std::chrono::steady_clock::now();
    pid_ = ::fork();
    // execve takes the first argument as a path, without searching PATH, and returns only when it
    // fails; the child then ends with 127, which the parent sees as an ordinary exit code.
    if (pid_ == 0) {
        // Signal actions as a shell's foreground job has them, whatever this process was started
        // with (a shell starts a background job with interrupts ignored, which exec keeps).
        for (const int number : {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU})
            ::signal(number, SIG_DFL);
        // A blocked signal mask survives exec, so it is emptied here as well.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // setsid already gives the child a new process group, so setpgid is not needed after it.
        if (options.own_session)
            ::setsid();
        else if (options.own_process_group)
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
        // A constructor that throws does not get its destructor run, so the reading end is closed
        // by hand.
        if (line_ends[0] >= 0)
            ::close(line_ends[0]);
        throw std::runtime_error("fork failed");
    }
    // The parent's copy of the writing end is closed by now. Were it still open, the reader would
    // never see the end of the output and joining it would hang.
    if (line_ends[0] >= 0)
        reader_ = std::thread([this, from = line_ends[0]] { read_lines(from); });
}

// Gives each newline the time of the packet it came in: one write of "a\nb\n" adds two equal
// times, and a line written in two pieces gets the time of the piece that ended it.
void process::read_lines(int socket)
{
    using milliseconds = std::chrono::duration<double, std::milli>;
    std::vector<char> buffer(1 << 16); // one write a packet: none is cut short
    for (;;) {
        iovec part{buffer.data(), buffer.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        // Built afresh for each packet, because recvmsg overwrites the control length with what it
        // received.
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(socket, &message, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        // The write's stamp is on the real-time clock: moved to the monotonic one by how far
        // apart the two are now.
        const auto now = std::chrono::steady_clock::now();
        double at = milliseconds(now.time_since_epoch()).count();
        // Without a stamp among the control messages, the time of receipt stands.
        for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr; item = CMSG_NXTHDR(&message, item)) {
            if (item->cmsg_level != SOL_SOCKET || item->cmsg_type != SCM_TIMESTAMPNS)
                continue;
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(item), sizeof stamp);
            timespec real{};
            ::clock_gettime(CLOCK_REALTIME, &real);
            // A stamp of 10.000 s read when the real-time clock says 10.004 s is 4 ms old, so a
            // monotonic 5000 ms becomes 4996. A negative age, from a real-time clock set back
            // meanwhile, counts as 0.
            const double age_ms = (real.tv_sec - stamp.tv_sec) * 1e3 + (real.tv_nsec - stamp.tv_nsec) / 1e6;
            at -= std::max(0.0, age_ms);
        }
        const char* const data = buffer.data();
        for (ssize_t i = 0; i < got; ++i)
            if (data[i] == '\n')
                line_ms_.push_back(at);
        piped_.append(data, static_cast<std::size_t>(got));
    }
    ::close(socket);
}

process::~process()
{
    // The kill comes before the join, as the reader waits for the writing end to close. The
    // scratch folder is a member, so it is removed only after this body has finished.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable())
        reader_.join();
}

void process::signal(int number) const
{
    // After the child is reaped pid_ is -1, and kill with -1 would signal every process this user
    // may signal.
    if (pid_ > 0)
        ::kill(pid_, number);
}

char process::state() const
{
    if (pid_ <= 0)
        return 0;
    // The command's name, in parentheses, may hold spaces and parentheses: the state follows the last.
    const std::string stat = read_file("/proc/" + std::to_string(pid_) + "/stat");
    const auto name_end = stat.rfind(')');
    // In "42 (a b) S 1" the last parenthesis is at index 7 and the state at 9. An unreadable file
    // gives empty text, and so 0.
    return name_end == std::string::npos || name_end + 2 >= stat.size() ? 0 : stat[name_end + 2];
}

finished process::wait(std::chrono::duration<double> limit)
{
    // The limit runs from the start, not from this call: wait(5 s) called 3 s after the start
    // leaves 2 s.
    return wait_until(started_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
}

finished process::end(int number, std::chrono::duration<double> limit)
{
    signal(number);
    return wait_until(std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
}

finished process::wait_until(std::chrono::steady_clock::time_point deadline)
{
    if (ended_)
        return *ended_;
    finished result;
    int status = 0;
    for (;;) {
        // Asked before the deadline is checked, so a program that has already ended is not
        // reported as timed out, however late the call.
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
    pid_ = -1;
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    if (reader_.joinable()) { // the output ends with the program, unless it left a child holding it
        reader_.join();
        result.out = piped_;
        result.line_ms = line_ms_;
    } else if (out_path_.rfind(scratch_.path(), 0) == 0) {
        result.out = read_file(out_path_);
    }
    if (err_path_.rfind(scratch_.path(), 0) == 0) {
        result.err = read_file(err_path_);
        static const std::regex database_error("^BDB[0-9]{4} .*$");
        const auto lines = split_lines(result.err);
        if (std::any_of(lines.begin(), lines.end(), [](const std::string& line) { return std::regex_match(line, database_error); })) {
            const bool unterminated = !result.err.ends_with('\n');
            result.err.clear();
            for (const auto& line : lines)
                (std::regex_match(line, database_error) ? result.jack_database_errors : result.err) += line + "\n";
            // split_lines does not tell whether the last line ended in a newline, and the loop
            // adds one to each. So "x\nBDB0126 m\ny" is rebuilt as "x\ny\n", and the last newline
            // is taken off again.
            if (unterminated && !std::regex_match(lines.back(), database_error))
                result.err.pop_back();
            std::printf("libjack's metadata database printed, as another test's JACK server stopped:\n%s",
                        result.jack_database_errors.c_str());
        }
    }
    ended_ = result;
    return result;
}

finished run(const std::vector<std::string>& argv, const process_options& options,
             std::chrono::duration<double> limit)
{
    process child(argv, options);
    return child.wait(limit);
}

// A file that cannot be opened gives empty text, not an error; process::state and read_xruns rely
// on that.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    // Flushing here brings out a failed write while it can still be reported; a failed open is
    // caught by the same test.
    if (!out.flush())
        throw std::runtime_error("cannot write " + path);
}

// Empty lines are kept, but a final newline starts no further line: "a\n\nb\n" gives "a", "" and
// "b", and empty text gives nothing.
std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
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
        // "1200.5 80 1" is a call at 1200.5 ms that took 80 ms and was heard. A blank line fails
        // here too, and throws.
        if (!(fields >> call.start_ms >> call.took_ms >> heard))
            throw std::runtime_error("not a line of tone_probe: " + line);
        call.heard = heard != 0;
        calls.push_back(call);
    }
    return calls;
}
