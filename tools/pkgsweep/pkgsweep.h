// PkgSweep: lists and deletes the suite's driver packages from the driver store.
//
//   PkgSweep -e | -r | -r1 | -r2 | -r3 [-l LOCALE]
//
// It looks at every published INF file oem0.INF .. oem998.INF of the Windows INF folder,
// recognises the suite's packages by their INF class and model texts, writes a block for each
// one it lists or is about to delete and deletes packages with "devcon dp_delete oemN.INF".
#pragma once

#include <cstdio>

#include <windows.h>

namespace pkgsweep {

// What the mode option selects.
struct Selection {
    bool list = false;
    bool control = false;  // control-driver packages
    bool relay = false;    // the relay-driver package
    bool effects = false;  // the audio-effect packages
    bool removes() const { return control || relay || effects; }
};

// Exit codes besides the HRESULT of a devcon that cannot be started.
inline constexpr int kScanDone = 0;
inline constexpr int kUsage = 1;
inline constexpr int kNotRemoved = 3;  // some delete failed

// The whole program over its arguments (argv[0] the program).
int Run(int argc, WCHAR** argv);

// The scan of oem0 .. oem998 in `infFolder` with the locale text `locale`, writing to `out`.
int Scan(const Selection& selection, const WCHAR* infFolder, const char* locale, std::FILE* out);

}  // namespace pkgsweep
