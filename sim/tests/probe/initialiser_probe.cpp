// A module whose loading shows: its initialiser creates the file that SOUNDRY_PROBE_MARK names.
#include <cstdio>
#include <cstdlib>

namespace {

struct Mark {
    Mark() {
        if (const char* path = std::getenv("SOUNDRY_PROBE_MARK"))
            if (std::FILE* f = std::fopen(path, "w")) std::fclose(f);
    }
} mark;

}  // namespace
