// sweep: a noisy diagonal trace of "#" marks down 100 rows, one rising tone per row.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>

#include "platform.h"

// A value from lo to hi, both included, taking exactly one draw of the generator. The plain
// remainder is used, so the lower values come up very slightly more often.
int random(int lo, int hi)
{
    const int draw = std::rand();
    const int width = hi - lo + 1;
    return lo + draw % width;
}

int main()
{
    const int spread = 10;
    int write_error = 0; // errno of the first failed write, before later calls overwrite it
    std::srand(static_cast<unsigned>(std::time(nullptr)));

    for (int i = 0; i < 100; ++i) {
        std::string row;

        // Walk right while a fresh draw from the row's window lies beyond the mark.
        int x = 0;
        while (x < random(i - spread, i + spread)) {
            row += " ";
            ++x;
        }
        row += "#";

        // Flushed row by row, so that through a pipe too each row arrives with its tone.
        errno = 0;
        std::cout << row << "\n" << std::flush;
        if (!std::cout && write_error == 0)
            write_error = errno != 0 ? errno : EIO;

        Beep(440 + 5 * x, 100);
        Sleep(100);
    }

    if (write_error != 0) {
        std::fprintf(stderr, "sweep: write error: %s\n", std::strerror(write_error));
        return 1;
    }
    return 0;
}
