// The registrar: registry scripts ("REGISTRY" resources) run against the platform registry.
//
//   HKCR
//   {
//       NoRemove CLSID
//       {
//           ForceRemove {GUID} = s 'Sample Class'
//           {
//               InprocServer32 = s '%MODULE%'
//               {
//                   val ThreadingModel = s 'Both'
//               }
//           }
//       }
//   }
//
// Roots: HKCR (HKEY_CLASSES_ROOT), HKCU (HKEY_CURRENT_USER), HKLM (HKEY_LOCAL_MACHINE). A key
// is an optional flag, its name (a word or a quoted text), an optional default value
// (`= s 'text'` a REG_SZ, `= d 'n'` a REG_DWORD, n decimal or 0x hexadecimal) and an optional
// block of subkeys and named values (`val Name = s 'text'`). Tokens are separated by blanks; a
// quoted text ('' stands for one quote) may hold blanks. %NAME% inside a word or a text is
// replaced by its value (%% is one percent sign); the values are taken as text, so they can
// never change the script's structure.
//
// Register: a ForceRemove key is deleted with its subtree and written again; a Delete key is
// deleted (with its subtree) and nothing below it is written; every other key is created or
// opened and its values written. Unregister: ForceRemove keys go with their subtree; NoRemove
// keys stay (their contents are unregistered); a key without a flag loses the values the
// script names and goes when no subkey is left in it; Delete keys are left alone.
//
// The whole script is parsed before anything is written: a parse error writes nothing, sends
// "Registrar: line N: ..." to the debugger output and answers DISP_E_EXCEPTION. The first
// failing write ends the run with its error (HRESULT_FROM_WIN32); keys that are already gone
// are not an error when unregistering.
//
// Per-user registration writes what the script puts under HKCR to HKCU\Software\Classes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "com/com.h"
#include "win32/module.h"

namespace soundry::com::registrar {

struct Replacement {
    std::u16string name;   // without the percent signs
    std::u16string value;
};

HRESULT run_script(std::u16string_view script, bool do_register, const std::vector<Replacement>& replacements,
                   bool per_user);

// The REGISTRY resource `id` of `module` (UTF-8, or UTF-16 with its byte-order mark), with
// %MODULE% set to the module's file name (GetModuleFileNameW) before `replacements`.
HRESULT run_resource(HMODULE module, UINT id, bool do_register, const std::vector<Replacement>& replacements,
                     bool per_user);

}  // namespace soundry::com::registrar
