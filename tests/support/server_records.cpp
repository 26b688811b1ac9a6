/*
 * Turns the timing logs of sound servers into time lost, late cycles and usual cycle lengths.
 * lost_time::read makes an offset between clock and recording position for each cycle, and most of
 * its queries compare those offsets; late_cycles::read makes a row of late flags for each log
 * line, which count folds into cycles. Each object is filled by its static read and only queried
 * after that, and with nothing read its public queries answer 0 or an empty list.
 */
#include "support/server_records.h"

#include <algorithm>
#include <functional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <time.h>

#include "support/process.h"

lost_time lost_time::read(const std::string& path, unsigned rate)
{
    lost_time lost;
    std::istringstream lines(read_file(path));
    std::size_t position = 0;
    double at_us = 0;
    while (lines >> position >> at_us) {
        // cycle_of searches the positions by halves, so they must not fall; equal neighbours are
        // accepted.
        if (!lost.positions_.empty() && position < lost.positions_.back())
            throw std::runtime_error(path + ": cycles out of order");
        lost.positions_.push_back(position);
        lost.times_ms_.push_back(at_us / 1000);
        // The arrival time less the time the position stands for: at a rate of 48000, position
        // 48000 arriving at 1005000 us gives 1005 - 1000 = 5 ms.
        lost.floors_ms_.push_back(at_us / 1000 - static_cast<double>(position) * 1000 / rate);
    }
    lost.rate_ = rate;
    // Going backwards, each offset becomes the lowest from there to the end: 5, 9, 5, 12 becomes
    // 5, 5, 5, 12. The single late cycle vanishes and the lasting rise stays. The floors therefore
    // never fall, and with fewer than two cycles the loop does not run.
    for (std::size_t k = lost.floors_ms_.size(); k-- > 1;)
        lost.floors_ms_[k - 1] = std::min(lost.floors_ms_[k - 1], lost.floors_ms_[k]);
    return lost;
}

// The cycle that holds a sample; the first for a sample before it. Only with cycles read.
std::size_t lost_time::cycle_of(std::size_t sample) const
{
    // With cycles at 0, 256 and 512, sample 300 finds 512 as the first position after it and so
    // belongs to cycle 1, as does sample 256 itself.
    const auto after = std::upper_bound(positions_.begin(), positions_.end(), sample);
    return after == positions_.begin() ? 0 : static_cast<std::size_t>(after - positions_.begin()) - 1;
}

double lost_time::between(std::size_t from, std::size_t to) const
{
    return positions_.empty() || to <= from ? 0 : floors_ms_[cycle_of(to)] - floors_ms_[cycle_of(from)];
}

std::vector<std::size_t> lost_time::losses(std::size_t from, std::size_t to, double at_least_ms) const
{
    std::vector<std::size_t> at;
    // A rise counts when the stretch between its two cycles overlaps the span. With cycles at 0,
    // 256 and 512, the span 300 to 400 looks only at the rise into 512, though that cycle begins
    // after the span.
    for (std::size_t k = 1; k < positions_.size(); ++k)
        if (positions_[k] > from && positions_[k - 1] < to && floors_ms_[k] - floors_ms_[k - 1] >= at_least_ms)
            at.push_back(positions_[k]);
    return at;
}

double lost_time::cycle_ms() const
{
    std::vector<std::size_t> steps;
    for (std::size_t k = 1; k < positions_.size(); ++k)
        steps.push_back(positions_[k] - positions_[k - 1]);
    if (steps.empty())
        return 0;
    // The median, so that a few odd steps do not shift it: 256, 256 and 1024 give 256 frames, or
    // 5.33 ms at 48000. nth_element puts only the middle one in its place.
    std::nth_element(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2), steps.end());
    return static_cast<double>(steps[steps.size() / 2]) * 1000 / rate_;
}

double lost_time::total() const
{
    return positions_.empty() ? 0 : floors_ms_.back() - floors_ms_.front();
}

double lost_time::time_ms(std::size_t sample) const
{
    // Undoes the subtraction made in read, but from the floor, so a recorder that merely woke late
    // does not move the result.
    return positions_.empty() ? 0 : floors_ms_[cycle_of(sample)] + static_cast<double>(sample) * 1000 / rate_;
}

double lost_time::longest_wait_ms(std::size_t from, std::size_t to) const
{
    double longest = 0;
    if (positions_.empty())
        return longest;
    // Uses the arrival times themselves, as the floors would hide a stall that was caught up. The
    // last cycle has none after it, hence the second condition.
    for (std::size_t k = cycle_of(from); k <= cycle_of(to) && k + 1 < times_ms_.size(); ++k)
        longest = std::max(longest, times_ms_[k + 1] - times_ms_[k]);
    return longest;
}

std::vector<std::size_t> read_xruns(const std::string& path)
{
    std::vector<std::size_t> positions;
    std::istringstream lines(read_file(path));
    std::size_t position = 0;
    double at_us = 0;
    while (lines >> position >> at_us)
        if (positions.empty() || positions.back() != position)
            positions.push_back(position);
    return positions;
}

double monotonic_ms_of_raw(double raw_ms)
{
    const auto ms = [](clockid_t clock) {
        timespec now{};
        clock_gettime(clock, &now);
        return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
    };
    // The clocks' present difference is applied to the given time: if monotonic is 10.4 ms ahead
    // now, 500 becomes 510.4.
    const double monotonic = ms(CLOCK_MONOTONIC);
    const double raw = ms(CLOCK_MONOTONIC_RAW);
    return raw_ms + (monotonic - raw);
}

namespace {

// pw-profiler's columns: four of the driver's (the time from the cycle before, the cycle's
// duration, the delay, the period, in microseconds), then eight for each client (its id, three
// times, two durations, its state, 0), blank where the client had no part in the cycle.
constexpr std::size_t driver_columns = 4;
constexpr std::size_t client_columns = 8;
constexpr std::size_t state_column = 6;
constexpr int finished_state = 3;

// Keeps empty fields, so that a client's columns stay at fixed indexes; an empty line gives one
// empty field.
std::vector<std::string> columns(const std::string& line)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const auto tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            return fields;
        start = tab + 1;
    }
}

bool blank(const std::string& field)
{
    return field.find_first_not_of(' ') == std::string::npos;
}

} // namespace

late_cycles late_cycles::read(const std::string& log, const std::string& nodes)
{
    late_cycles late;
    const std::string printed = read_file(nodes);
    const std::regex client(R"re(logging follower [0-9]+ \("([^"]*)"\))re");
    for (auto it = std::sregex_iterator(printed.begin(), printed.end(), client); it != std::sregex_iterator(); ++it)
        late.names_.push_back((*it)[1]);
    std::istringstream lines(read_file(log));
    std::vector<bool> started(late.names_.size(), false); // finished a cycle before
    for (std::string line; std::getline(lines, line);) {
        const auto fields = columns(line);
        // Skipped before anything is stored, so late_ and periods_us_ keep one entry each for the
        // same lines.
        if (fields.size() < driver_columns)
            continue;
        late.periods_us_.push_back(std::stod(fields[3]));
        std::vector<bool> clients(late.names_.size(), false);
        for (std::size_t k = 0; k < clients.size(); ++k) {
            // The first client's state is field 4 + 0 + 6 = 10, the second's 18. A blank or absent
            // one leaves the client not late, and keeps stoi from throwing on it.
            const std::size_t at = driver_columns + k * client_columns + state_column;
            if (at >= fields.size() || blank(fields[at]))
                continue;
            const bool finished = std::stoi(fields[at]) == finished_state;
            // For a client whose states run 1, 1, 3, 2, 3, only the fourth line is late: the first
            // two come before it ever finished.
            clients[k] = started[k] && !finished;
            started[k] = started[k] || finished;
        }
        late.late_.push_back(clients);
    }
    return late;
}

int late_cycles::of(const std::string& name) const
{
    return count([&](const std::string& client) { return client == name; });
}

int late_cycles::of_all_but(const std::vector<std::string>& names) const
{
    return count([&](const std::string& client) { return std::find(names.begin(), names.end(), client) == names.end(); });
}

int late_cycles::count(const std::function<bool(const std::string&)>& counted) const
{
    int cycles = 0;
    std::size_t run = 0; // lines in a row with a counted client late
    // Goes one step past the last line, where nothing is late, so that a run reaching the end of
    // the log is counted too.
    for (std::size_t line = 0; line <= late_.size(); ++line) {
        bool any = false;
        for (std::size_t k = 0; line < late_.size() && k < late_[line].size(); ++k)
            any = any || (late_[line][k] && counted(names_[k]));
        if (any) {
            ++run;
        } else {
            // Half the run, rounded up: 1 or 2 lines make one cycle, 3 or 4 make two, and an empty
            // run adds nothing.
            cycles += static_cast<int>((run + 1) / 2);
            run = 0;
        }
    }
    return cycles;
}

double late_cycles::cycle_ms() const
{
    if (periods_us_.empty())
        return 0;
    // A copy, because nth_element reorders what it works on and periods_us_ follows the order of
    // the log.
    std::vector<double> periods = periods_us_;
    std::nth_element(periods.begin(), periods.begin() + static_cast<std::ptrdiff_t>(periods.size() / 2), periods.end());
    return periods[periods.size() / 2] / 1000;
}
