// PkgSweep's entry: the wide arguments of the command line.
#include "pkgsweep.h"

int main() {
    int argc = 0;
    WCHAR** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv) return pkgsweep::kUsage;
    const int code = pkgsweep::Run(argc, argv);
    LocalFree(argv);
    std::fflush(stdout);
    return code;
}
