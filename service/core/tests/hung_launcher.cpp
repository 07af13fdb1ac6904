// A launcher that never ends: it stands where the system's launcher is, for the test of a
// worker that outlives the restart's wait.
#include <unistd.h>

int main() {
    for (;;) pause();
}
